// The fabric services on the test side: request decoders over the captured
// messages, and the responses and notifications encoded by the tools' shared
// fabric-service codec (the one the simulator sends). Written from the
// documented layouts apart from the server's clients, so a test that
// compares them checks both against docs/fabric-services.md.
#include "platform/fake/fake_fabric.h"

#include <bitset>
#include <span>
#include <utility>

#include "platform/byte_io.h"
#include "platform/routing.h"
#include "tools/common/fabric_payloads.h"

// Plays the fabric services for a test in both directions. Outgoing traffic is read by collect,
// which runs one decoder over the sent messages and keeps those the decoder accepts. Incoming
// messages are built in two steps: a codec function makes the payload, then response or
// notification wraps it with opcode and source, and for a response the token taken from the
// decoded request. Sending is left to the caller, except that script_next_ns_reply queues its
// reply itself. Two values outlive a single call: the name-server token counter and the countdown
// declared here, which fail_vsan_bmp_new overwrites.
extern uint32_t g_fabric_vsan_bmp_fail_countdown;  // platform/core/fabric_clients.cpp

namespace fake {

namespace {

// The opcode alone is not enough: the domain manager uses the same number for a request and its
// response, so the request flag and the local destination are compared too.
bool is_request_to(const msg_out& m, uint32_t service, uint32_t opcode) {
  return m.is_request && m.dst.node == ZUNO_NODE_LOCAL && m.dst.service == service && m.opcode == opcode;
}

// Covers only opcodes that have a response; notifications pass their service explicitly. An opcode
// missing here gives a message whose source service is 0, so a new request kind needs its case
// added.
uint32_t service_of(uint32_t opcode) {
  switch (opcode) {
    case PELTA_OPC_GET_VSAN_WWN: return PELTA_SERVICE;
    case DOMAIN_MGR_OPC_GET_DOMAIN_IDS:
    case DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO: return DOMAIN_MGR_SERVICE;
    case NAME_SERVER_OPC_QUERY: return NAME_SERVER_SERVICE;
    default: return 0;
  }
}

msg_in response(uint32_t opcode, uint32_t token, std::vector<uint8_t> payload) {
  msg_in m;
  m.opcode = opcode;
  m.payload = std::move(payload);
  m.response = true;
  m.token = token;
  m.src = {ZUNO_NODE_LOCAL, service_of(opcode)};
  return m;
}

msg_in notification(uint32_t opcode, uint32_t service, std::vector<uint8_t> payload) {
  msg_in m;
  m.opcode = opcode;
  m.payload = std::move(payload);
  m.src = {ZUNO_NODE_LOCAL, service};
  return m;
}

// Byte 0 becomes the most significant: 20 00 00 00 00 00 00 01 gives 0x2000000000000001, the
// integer form the codec takes.
uint64_t wwn_of(const wwn8& w) { return bio::get_be64(w, 0); }

// Both domain-manager requests carry just a big-endian VSAN. The length is tested before the read,
// and a longer payload is refused as well as a shorter one.
std::optional<dm_req> decode_dm(const msg_out& m, uint32_t opcode) {
  if (!is_request_to(m, DOMAIN_MGR_SERVICE, opcode) || m.payload.size() != 4) return std::nullopt;
  return dm_req{m.token, bio::get_be32(m.payload, 0)};
}

// T cannot be deduced from the decoder, so callers name it. A request with a wrong layout is
// skipped without an error, so a test sees it only as a missing element.
template <typename T, typename F>
std::vector<T> collect(F decode) {
  std::vector<T> out;
  for (const msg_out& m : sent_msgs())
    if (auto r = decode(m)) out.push_back(*r);
  return out;
}

uint32_t g_ns_token = 0x70000000;

}  // namespace

// ---- requests -----------------------------------------------------------------

std::optional<pelta_wwn_req> decode_pelta_wwn_req(const msg_out& m) {
  // The order matters: the size test short-circuits, so the length word is read only from a
  // payload of the full size.
  if (!is_request_to(m, PELTA_SERVICE, PELTA_OPC_GET_VSAN_WWN) || m.payload.size() != VSAN_SET_WIRE_LEN ||
      bio::get_be32(m.payload, 0) != VSAN_SET_BYTES)
    return std::nullopt;
  pelta_wwn_req r;
  r.token = m.token;
  // Bits count from the least significant in each byte, after the 4-byte length word. VSAN 10 is
  // bit 2 of payload byte 5. Walking v upwards is what makes the list ascending.
  for (uint32_t v = 0; v < VSAN_SET_BITS; ++v)
    if (((uint32_t{m.payload[4 + v / 8]} >> (v % 8)) & 1u) != 0) r.vsans.push_back(v);
  return r;
}

std::optional<dm_req> decode_domain_ids_req(const msg_out& m) { return decode_dm(m, DOMAIN_MGR_OPC_GET_DOMAIN_IDS); }

std::optional<dm_req> decode_principal_info_req(const msg_out& m) {
  return decode_dm(m, DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO);
}

std::optional<ns_query_req> decode_ns_query(const msg_out& m) {
  if (!is_request_to(m, NAME_SERVER_SERVICE, NAME_SERVER_OPC_QUERY) || m.payload.size() != 4 + NS_QUERY_DESC_LEN)
    return std::nullopt;
  const std::span<const uint8_t> p = m.payload;
  // The FCID fills bytes 0 to 3 and the descriptor starts at byte 4. Pad and reserved fields are
  // handed back unchecked, so a nonzero value there still decodes and a test can assert on it.
  ns_query_req r;
  r.token = m.token;
  r.fcid = bio::get_be32(p, 0);
  r.desc.vsan = bio::get_be32(p, 4);
  r.desc.kind = bio::get_be16(p, 8);
  r.desc.pad0 = p[10];
  r.desc.pad1 = p[11];
  r.desc.rsvd0 = bio::get_be32(p, 12);
  r.desc.rsvd1 = bio::get_be32(p, 16);
  return r;
}

std::vector<pelta_wwn_req> pelta_wwn_requests() { return collect<pelta_wwn_req>(decode_pelta_wwn_req); }
std::vector<dm_req> domain_ids_requests() { return collect<dm_req>(decode_domain_ids_req); }
std::vector<dm_req> principal_info_requests() { return collect<dm_req>(decode_principal_info_req); }
std::vector<ns_query_req> ns_queries() { return collect<ns_query_req>(decode_ns_query); }

// ---- responses ----------------------------------------------------------------

msg_in pelta_wwn_resp(uint32_t token, uint16_t vsan, const wwn8& switch_wwn) {
  return response(PELTA_OPC_GET_VSAN_WWN, token, codec::switch_wwn_payload(vsan, wwn_of(switch_wwn)));
}

msg_in domain_ids_resp(uint32_t token, uint32_t vsan, const std::vector<uint8_t>& domains) {
  return response(DOMAIN_MGR_OPC_GET_DOMAIN_IDS, token, codec::domain_ids_payload(vsan, domains));
}

msg_in principal_info_resp(uint32_t token, uint32_t vsan, const std::vector<domain_mgr_assigned_t>& assigned) {
  std::vector<codec::assigned_domain> entries;
  for (const domain_mgr_assigned_t& a : assigned) entries.push_back({a.domain, wwn_of(a.switch_wwn)});
  return response(DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, token, codec::principal_payload(vsan, entries));
}

// The codec entry is filled by position, with flags last; members of the same type that change
// places would still compile.
msg_in ns_reply(uint32_t token, const std::vector<ns_entry_t>& entries, uint32_t partial) {
  std::vector<codec::ns_entry> out;
  out.reserve(entries.size());
  for (const ns_entry_t& e : entries)
    out.push_back({e.vsan, e.fcid, wwn_of(e.port_wwn), wwn_of(e.node_wwn), e.port_type, e.flags});
  return response(NAME_SERVER_OPC_QUERY, token, codec::ns_reply_payload(out, partial));
}

msg_in ns_reply_for(uint32_t token, uint32_t vsan, uint32_t fcid, const wwn8& port_wwn) {
  // What ns_reply makes of one ns_entry_t with only these set, without the lists.
  const std::array<codec::ns_entry, 1> one{{{vsan, fcid, wwn_of(port_wwn), 0, 0, 0}}};
  return response(NAME_SERVER_OPC_QUERY, token, codec::ns_reply_payload(one, 0));
}

msg_in error_resp(uint32_t opcode, uint32_t token, uint32_t status) {
  return response(opcode, token, codec::status_payload(status));
}

// Starts from an ordinary response to get the token and source service, then swaps the flags so
// that the message is a reject and not also a response. The payload stays empty, without even a
// status.
msg_in reject_resp(uint32_t opcode, uint32_t token) {
  msg_in m = response(opcode, token, {});
  m.response = false;
  m.reject = true;
  return m;
}

// The first call gives 0x70000100, the next 0x70000200. The gap leaves 255 tokens for requests
// that count up from a scripted one before they meet the next. The counter is never set back, so
// values keep growing across tests in one process.
uint32_t ns_token() { return g_ns_token += 0x100; }

uint32_t script_next_ns_reply(msg_in reply) {
  // Copied before reply is moved from, since the token is needed for both calls and the result.
  // Any request sent before the intended query would take this token instead.
  const uint32_t token = reply.token;
  set_next_token(token);
  script_response(token, std::move(reply));
  return token;
}

// ---- notifications ------------------------------------------------------------

msg_in local_dm_valid_notif(uint32_t vsan, const std::vector<uint8_t>& domains) {
  return notification(DOMAIN_MGR_OPC_LOCAL_DM_VALID, DOMAIN_MGR_SERVICE, codec::domain_valid_payload(vsan, domains));
}

msg_in local_dm_invalid_notif(uint32_t vsan) {
  return notification(DOMAIN_MGR_OPC_LOCAL_DM_INVALID, DOMAIN_MGR_SERVICE, codec::domain_invalid_payload(vsan));
}

msg_in route_update_notif(uint32_t vsan, const std::vector<uint32_t>& reachable,
                          const std::vector<uint32_t>& unreachable) {
  // Index 0 holds the reachable domains, index 1 the unreachable ones. The bound check is needed
  // because bitset::set throws for 256 and above. Duplicates collapse, and a domain in both lists
  // is set in both.
  std::bitset<256> sets[2];
  for (size_t i = 0; i < 2; ++i)
    for (uint32_t d : i == 0 ? reachable : unreachable)
      if (d < 256) sets[i].set(d);
  return notification(ROUTING_OPC_ROUTE_UPDATE, ROUTING_SERVICE, codec::route_update_payload(vsan, sets[0], sets[1]));
}

msg_in ns_dereg_notif(uint32_t kind, uint32_t vsan, uint32_t fcid) {
  return notification(NAME_SERVER_OPC_DEREGISTER, NAME_SERVER_SERVICE, codec::port_dereg_payload(kind, vsan, fcid));
}

std::vector<uint8_t> vsan_change_payload(const vsan_change& c) {
  // Positional again: the three VSAN lists share a type, so their order must follow the codec's
  // struct. The attributes start empty and are converted one by one.
  codec::vsan_change out{c.range_flag, c.single, c.word, c.deleted, c.configure, c.second, c.del, {}};
  for (const vsan_attr& a : c.attrs) out.attrs.push_back({a.number, a.value, a.word2});
  return codec::vsan_change_payload(out);
}

msg_in vsan_change_notif(const vsan_change& c) {
  return notification(VSAN_MGR_OPC_CFG_CHANGE, VSAN_MGR_SERVICE, vsan_change_payload(c));
}

msg_in vsan_single_change_notif(uint32_t vsan, uint32_t interop_mode, bool deleted) {
  // The three VSAN lists stay empty; the VSAN travels in single with range_flag 0. Creating VSAN
  // 10 with mode 1 gives single 10, deleted 0 and one attribute of value 1; deleting it gives
  // deleted 1 and ignores interop_mode.
  vsan_change c;
  c.range_flag = 0;
  c.single = static_cast<int32_t>(vsan);
  c.deleted = deleted ? 1 : 0;
  // A VSAN that is gone has no attributes to report.
  if (!deleted) c.attrs.push_back({VSAN_MGR_ATTR_INTEROP_MODE, interop_mode, 0});
  return vsan_change_notif(c);
}

// ---- faults -------------------------------------------------------------------

void fail_vsan_bmp_new(uint32_t nth) { g_fabric_vsan_bmp_fail_countdown = nth; }

}  // namespace fake
