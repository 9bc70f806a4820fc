// Encoders and decoders of the bytes fabricsim exchanges with fdmi; layouts
// in docs/platform-messages.md, docs/frames.md, docs/fabric-services.md and
// docs/fabricsim.md. Every read goes through bio::reader, every write through
// bio::writer into a buffer sized beforehand.
#include "tools/fabricsim/sim_wire.h"

#include <cstring>

namespace sim {

namespace {

// Turns the simulator's structs into wire bytes and back, for platform messages, fabric service
// payloads, frames and bind messages. Encoders work out the exact size first and then write the
// fields in order, while most fabric service payloads are handed to the shared codec. Decoders
// read their fields straight through and test the reader once, before any value is returned, so
// short input yields an empty optional. Decoded messages and frames hold views into the caller's
// buffer and must not outlive it.
constexpr uint8_t k_zuno_magic[4] = {'Z', 'U', 'N', 'O'};
constexpr uint16_t k_zuno_version = 1;
constexpr uint8_t k_bind_magic[4] = {'F', 'C', 'B', 'D'};
// Four bytes of magic, two of version, two reserved, two words for address and mask, and four
// single-byte fields make 20.
constexpr size_t k_bind_len = 20;
constexpr uint8_t k_vft_r_ctl = 0x50;
// One bit for each VSAN number from 0 to 4095.
constexpr size_t k_vsan_set_bytes = 512;

// Text goes out as a two-byte length and the characters, with no terminator. An empty string is
// therefore two zero bytes, and callers must count two extra bytes for each text.
void put_text(bio::writer& w, std::string_view t) {
  w.be16(static_cast<uint32_t>(t.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
}

}  // namespace

// ---- platform-message datagram ---------------------------------------------

bytes zuno_encode(const zhdr& h, std::span<const uint8_t> payload) {
  // The header is 4 bytes of magic, 2 of version, 2 of flags and seven words, which adds up to the
  // 36 of ZUNO_HDR_LEN. A field added here needs that constant and zuno_decode changed with it.
  return build(ZUNO_HDR_LEN + payload.size(), [&](bio::writer& w) {
    w.bytes(k_zuno_magic);
    w.be16(k_zuno_version);
    w.be16(h.flags);
    w.be32(h.opcode);
    w.be32(h.token);
    w.be32(h.src.node);
    w.be32(h.src.service);
    w.be32(h.dst.node);
    w.be32(h.dst.service);
    w.be32(static_cast<uint32_t>(payload.size()));
    w.bytes(payload);
  });
}

std::optional<zmsg> zuno_decode(std::span<const uint8_t> d) {
  bio::reader r(d);
  uint8_t magic[4];
  r.bytes(magic);
  const uint16_t version = r.be16();
  zmsg m;
  m.hdr.flags = r.be16();
  m.hdr.opcode = r.be32();
  m.hdr.token = r.be32();
  m.hdr.src.node = r.be32();
  m.hdr.src.service = r.be32();
  m.hdr.dst.node = r.be32();
  m.hdr.dst.service = r.be32();
  const uint32_t len = r.be32();
  // The reader's state is tested first, so the fields of a short datagram are never judged.
  if (r.failed() || std::memcmp(magic, k_zuno_magic, 4) != 0 || version != k_zuno_version) return std::nullopt;
  // The length must match exactly, so trailing bytes are refused as well: a 40-byte datagram has
  // to state a payload of 4.
  if (r.left() != len || len > ZUNO_MAX_PAYLOAD) return std::nullopt;
  m.payload = r.rest();
  return m;
}

bytes zuno_response(const zhdr& req, uint32_t from_service, std::span<const uint8_t> payload) {
  zhdr h;
  h.flags = ZF_RESPONSE;
  h.opcode = req.opcode;
  h.token = req.token;
  h.src = {NODE_LOCAL, from_service};
  h.dst = req.src;
  return zuno_encode(h, payload);
}

// The sender shown is the address the request was meant for, and the message is a bare header.
bytes zuno_reject(const zhdr& req) {
  zhdr h;
  h.flags = ZF_REJECT;
  h.opcode = req.opcode;
  h.token = req.token;
  h.src = req.dst;
  h.dst = req.src;
  return zuno_encode(h, {});
}

// Flags and token keep their zero defaults, which marks the message as neither a request nor an
// answer.
bytes zuno_oneway(uint32_t from_service, uint32_t opcode, std::span<const uint8_t> payload) {
  zhdr h;
  h.opcode = opcode;
  h.src = {NODE_LOCAL, from_service};
  h.dst = {NODE_LOCAL, SVC_FDMI};
  return zuno_encode(h, payload);
}

// ---- system manager ---------------------------------------------------------

bytes hello_answer_encode(const hello_answer& a) {
  // Six words take 24 bytes and the four text lengths 8. With the router's texts of 13, 10, 13 and
  // 5 characters the answer is 73 bytes.
  const size_t n = 24 + 8 + a.startup_base.size() + a.running_base.size() + a.debug_base.size() + a.file_prefix.size();
  return build(n, [&](bio::writer& w) {
    w.be32(static_cast<uint32_t>(a.heartbeat_ms));
    w.be32(a.start_kind);
    w.be32(a.stateless);
    w.be32(a.srv_type);
    w.be32(a.handshake_done);
    w.be32(a.condition_verified);
    put_text(w, a.startup_base);
    put_text(w, a.running_base);
    put_text(w, a.debug_base);
    put_text(w, a.file_prefix);
  });
}

bytes cfg_write_cmd(uint32_t context, std::string_view cfg_base, std::string_view dbg_base) {
  // The first 4 is the context and the second the two text lengths. The context comes back in the
  // completion, where the router uses it to find the waiting command.
  return build(4 + 4 + cfg_base.size() + dbg_base.size(), [&](bio::writer& w) {
    w.be32(context);
    put_text(w, cfg_base);
    put_text(w, dbg_base);
  });
}

bytes shrink_cmd(uint32_t context, int32_t threshold) {
  return build(8, [&](bio::writer& w) {
    w.be32(context);
    // The cast keeps the bit pattern, so a threshold of -1 travels as 0xFFFFFFFF.
    w.be32(static_cast<uint32_t>(threshold));
  });
}

// Bytes after the first eight are ignored, and the status is turned back into a signed number.
std::optional<completion> completion_decode(std::span<const uint8_t> p) {
  bio::reader r(p);
  completion c;
  c.context = r.be32();
  c.status = static_cast<int32_t>(r.be32());
  if (r.failed()) return std::nullopt;
  return c;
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

// Bits count from the lowest in each byte, so with byte 0 clear and byte 1 equal to 0x04 the
// result is 8 + 2 = VSAN 10. A set with no bit on gives no VSAN, just like a malformed one.
std::optional<uint16_t> switch_wwn_req_vsan(std::span<const uint8_t> p) {
  bio::reader r(p);
  if (r.be32() != k_vsan_set_bytes) return std::nullopt;
  const std::span<const uint8_t> bits = r.view(k_vsan_set_bytes);
  if (r.failed()) return std::nullopt;
  for (size_t byte = 0; byte < bits.size(); ++byte)
    for (uint32_t bit = 0; bit < 8; ++bit)
      if ((uint32_t{bits[byte]} >> bit & 1u) != 0) return static_cast<uint16_t>(byte * 8 + bit);
  return std::nullopt;
}

// The value is not checked against the VSAN range; that is left to the caller.
std::optional<uint32_t> vsan_req(std::span<const uint8_t> p) {
  bio::reader r(p);
  const uint32_t v = r.be32();
  if (r.failed()) return std::nullopt;
  return v;
}

std::optional<ns_query> ns_query_decode(std::span<const uint8_t> p) {
  bio::reader r(p);
  ns_query q;
  // An FCID has 24 bits, so the top byte of its word is dropped rather than refused.
  q.fcid = r.be32() & 0xFFFFFFu;
  q.vsan = r.be32();
  // Skipping still demands the bytes, so a query under 20 bytes fails.
  r.skip(12);  // query kind and the rest of the descriptor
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

bytes vsan_change_notif(uint16_t vsan, bool deleted, uint8_t interop) {
  codec::vsan_change c;
  c.range_flag = 0;  // a single VSAN
  c.single = vsan;
  c.word = 0;
  // Besides single, the VSAN is put in exactly one of the two lists, chosen by the same flag.
  c.deleted = deleted ? 1 : 0;
  (deleted ? c.del : c.configure).push_back(vsan);
  if (!deleted) c.attrs.push_back({codec::VSAN_ATTR_INTEROP, interop, 0});
  return codec::vsan_change_payload(c);
}

// ---- frames -----------------------------------------------------------------

bytes frame_encode(const fc_hdr& h, std::span<const uint8_t> payload) {
  return build(FRAME_HDR_LEN + payload.size(), [&](bio::writer& w) {
    w.u8(k_vft_r_ctl);
    w.u8(0);
    // The VSAN sits in bits 1 to 12 of this half-word: VSAN 10 is written as 0x0014.
    w.be16(static_cast<uint32_t>(h.vsan & 0xFFF) << 1);
    w.zeros(4);
    w.u8(h.r_ctl);
    w.be24(h.d_id);
    w.u8(0);
    w.be24(h.s_id);
    w.u8(h.type);
    w.be24(h.f_ctl);
    w.u8(h.seq_id);
    w.u8(0);
    w.be16(0);
    w.be16(h.ox_id);
    w.be16(h.rx_id);
    w.be32(0);
    w.bytes(payload);
  });
}

std::optional<frame_view> frame_decode(std::span<const uint8_t> d) {
  bio::reader r(d);
  const uint8_t vft = r.u8();
  const uint8_t ver_type = r.u8();
  const uint16_t vf = r.be16();
  r.skip(4);
  frame_view f;
  // The reverse of the shift in frame_encode: 0x0014 gives 10, and the bits around the twelve of
  // the VSAN are ignored.
  f.hdr.vsan = static_cast<uint16_t>((vf >> 1) & 0xFFF);
  f.hdr.r_ctl = r.u8();
  f.hdr.d_id = r.be24();
  r.skip(1);
  f.hdr.s_id = r.be24();
  f.hdr.type = r.u8();
  f.hdr.f_ctl = r.be24();
  f.hdr.seq_id = r.u8();
  r.skip(3);
  f.hdr.ox_id = r.be16();
  f.hdr.rx_id = r.be16();
  r.skip(4);
  if (r.failed() || vft != k_vft_r_ctl || (ver_type & 0xFC) != 0) return std::nullopt;
  // This must follow the check above, because subspan is undefined when the datagram is shorter
  // than the offset.
  f.fc2 = d.subspan(VFT_LEN);
  f.payload = r.rest();
  return f;
}

bytes bind_encode(const bind_msg& b) {
  // Zero-filled at full length first, because the writer fills an existing buffer and does not
  // grow it.
  bytes out(k_bind_len, 0);
  bio::writer w(out);
  w.bytes(k_bind_magic);
  w.be16(1);
  w.be16(0);
  w.be32(b.d_id & 0xFFFFFFu);
  w.be32(b.mask & 0xFFFFFFu);
  w.u8(b.type);
  w.u8(b.gs_type);
  w.u8(b.gs_subtype);
  w.u8(b.r_ctl);
  return out;
}

std::optional<bind_msg> bind_decode(std::span<const uint8_t> d) {
  bio::reader r(d);
  uint8_t magic[4];
  r.bytes(magic);
  const uint16_t version = r.be16();
  r.skip(2);
  bind_msg b;
  b.d_id = r.be32() & 0xFFFFFFu;
  b.mask = r.be32() & 0xFFFFFFu;
  b.type = r.u8();
  b.gs_type = r.u8();
  b.gs_subtype = r.u8();
  b.r_ctl = r.u8();
  // The size must be exactly 20, so a longer datagram is refused even if its first 20 bytes would
  // make a valid bind message.
  if (r.failed() || d.size() != k_bind_len || std::memcmp(magic, k_bind_magic, 4) != 0 || version != 1)
    return std::nullopt;
  return b;
}

}  // namespace sim
