// The simulator's own messages to fdmi, over the platform codec; layouts in
// docs/platform-messages.md, docs/fabric-services.md and docs/fabricsim.md.
// Every read goes through bio::reader, every write through bio::writer into
// a buffer sized beforehand.
#include "tools/fabricsim/sim_wire.h"

namespace sim {

namespace {

// Builds and reads the simulator's messages as byte vectors and keeps no state between calls. The
// fabric builders return a payload only, which still needs a header from zuno_response or
// zuno_oneway. The decoders read big-endian fields in order, return nullopt when the payload is
// too short and ignore bytes after the last field they need.
constexpr size_t k_vsan_set_bytes = 512;

}  // namespace

// ---- platform-message datagram ---------------------------------------------

bytes zuno_response(const zuno_hdr& req, uint32_t from_service, std::span<const uint8_t> payload) {
  zuno_hdr h = wire::answer_hdr(req);
  // The answer comes from the service named by the caller, whatever destination the request
  // carried.
  h.src = {ZUNO_NODE_LOCAL, from_service};
  return zuno_encode(h, payload);
}

bytes zuno_reject(const zuno_hdr& req) {
  zuno_hdr h = wire::answer_hdr(req, ZUNO_F_REJECT);
  h.src = req.dst;  // the transport answers for the service asked
  return zuno_encode(h, {});
}

bytes zuno_oneway(uint32_t from_service, uint32_t opcode, std::span<const uint8_t> payload) {
  // The token keeps its default, as no answer has to be matched to it.
  zuno_hdr h;
  h.opcode = opcode;
  h.src = {ZUNO_NODE_LOCAL, from_service};
  h.dst = {ZUNO_NODE_LOCAL, ZUNO_SERVICE_FDMI};
  return zuno_encode(h, payload);
}

// ---- fabric services --------------------------------------------------------

bytes status_only(uint32_t status) { return codec::status_payload(status); }

bytes switch_wwn_resp(uint16_t vsan, wwn_t wwn) { return codec::switch_wwn_payload(vsan, wwn); }

bytes domain_ids_resp(uint32_t vsan, std::span<const uint8_t> domains) {
  return codec::domain_ids_payload(vsan, domains);
}

bytes principal_resp(uint32_t vsan, std::span<const assigned_domain> entries) {
  return codec::principal_payload(vsan, entries);
}

bytes ns_reply(std::span<const ns_entry> entries) { return codec::ns_reply_payload(entries); }

// The set is a length word of 512 and then 4096 bits, the lowest bit of each byte first: bit 4 of
// byte 12 is VSAN 12 * 8 + 4 = 100. Scanning upwards makes the lowest member the result.
std::optional<uint16_t> switch_wwn_req_vsan(std::span<const uint8_t> p) {
  bio::reader r(p);
  if (r.be32() != k_vsan_set_bytes) return std::nullopt;
  const std::span<const uint8_t> bits = r.view(k_vsan_set_bytes);
  if (r.failed()) return std::nullopt;
  for (size_t byte = 0; byte < bits.size(); ++byte)
    for (uint32_t bit = 0; bit < 8; ++bit)
      if ((uint32_t{bits[byte]} >> bit & 1u) != 0) return static_cast<uint16_t>(byte * 8 + bit);
  // A set without members gives the same result as a malformed one.
  return std::nullopt;
}

std::optional<uint32_t> vsan_req(std::span<const uint8_t> p) {
  bio::reader r(p);
  const uint32_t v = r.be32();
  if (r.failed()) return std::nullopt;
  return v;
}

std::optional<ns_query> ns_query_decode(std::span<const uint8_t> p) {
  bio::reader r(p);
  ns_query q;
  // An FCID has 24 bits, so the top byte of the word is dropped: 0x01010203 becomes 0x010203.
  q.fcid = r.be32() & 0xFFFFFFu;
  q.vsan = r.be32();
  r.skip(12);  // query kind and the rest of the descriptor
  // One check covers all three reads, so a request needs at least 4 + 4 + 12 = 20 bytes.
  if (r.failed()) return std::nullopt;
  return q;
}

bytes domain_valid_notif(uint32_t vsan, uint8_t domain) { return codec::domain_valid_payload(vsan, {&domain, 1}); }

bytes domain_invalid_notif(uint32_t vsan) { return codec::domain_invalid_payload(vsan); }

bytes route_update_notif(uint32_t vsan, const domain_set& reachable, const domain_set& unreachable) {
  return codec::route_update_payload(vsan, reachable, unreachable);
}

bytes port_dereg_notif(uint32_t vsan, uint32_t fcid) {
  return codec::port_dereg_payload(1, vsan, fcid & 0xFFFFFFu);  // kind 1: a port left the fabric
}

// The VSAN goes in twice, as the single value and in one of the two lists. Deleting VSAN 100 sets
// single to 100 and deleted to 1, puts 100 in del and ignores interop.
bytes vsan_change_notif(uint16_t vsan, bool deleted, uint8_t interop) {
  codec::vsan_change c;
  c.range_flag = 0;  // a single VSAN
  c.single = vsan;
  c.word = 0;
  c.deleted = deleted ? 1 : 0;
  (deleted ? c.del : c.configure).push_back(vsan);
  if (!deleted) c.attrs.push_back({codec::VSAN_ATTR_INTEROP, interop, 0});
  return codec::vsan_change_payload(c);
}

}  // namespace sim
