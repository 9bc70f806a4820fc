// Encoders and decoders of the bytes fabricsim exchanges with fdmi; layouts
// in docs/platform-messages.md, docs/frames.md, docs/fabric-services.md and
// docs/fabricsim.md. Every read goes through bio::reader, every write through
// bio::writer into a buffer sized beforehand.
#include "tools/fabricsim/sim_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t k_zuno_magic[4] = {'Z', 'U', 'N', 'O'};
constexpr uint16_t k_zuno_version = 1;
constexpr uint8_t k_bind_magic[4] = {'F', 'C', 'B', 'D'};
constexpr size_t k_bind_len = 20;
constexpr uint8_t k_vft_r_ctl = 0x50;
constexpr size_t k_vsan_set_bytes = 512;
constexpr uint32_t k_attr_interop = 24;

void put_text(bio::writer& w, std::string_view t) {
  w.be16(static_cast<uint32_t>(t.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
}

void put_domain_set(bio::writer& w, const domain_set& s) {
  for (size_t byte = 0; byte < 32; ++byte) {
    uint32_t v = 0;
    for (size_t bit = 0; bit < 8; ++bit)
      if (s.test(byte * 8 + bit)) v |= 1u << bit;
    w.u8(v);
  }
}

// The 516-byte VSAN set: size word 512, then bit v in byte v / 8, least
// significant bit first.
void put_vsan_set(bio::writer& w, std::optional<uint16_t> only) {
  w.be32(k_vsan_set_bytes);
  for (size_t byte = 0; byte < k_vsan_set_bytes; ++byte)
    w.u8(only && *only / 8 == byte ? 1u << (*only % 8) : 0u);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bytes build(size_t n, const std::function<void(bio::writer&)>& fill) {
  bytes out(n);
  bio::writer w(out);
  fill(w);
  if (w.failed() || w.size() != n) throw std::logic_error("sim::build: encoder size mismatch");
  return out;
}

// ---- names and text -----------------------------------------------------------

std::optional<wwn_t> parse_wwn(std::string_view t) {
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  const bool colons = t.find(':') != std::string_view::npos;
  wwn_t v = 0;
  size_t digits = 0;
  if (colons) {
    // Exactly eight groups of one or two digits.
    size_t groups = 0;
    while (true) {
      const size_t cut = t.find(':');
      const std::string_view g = t.substr(0, cut);
      if (g.empty() || g.size() > 2) return std::nullopt;
      uint32_t b = 0;
      for (char c : g) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        b = b * 16 + static_cast<uint32_t>(d);
      }
      v = (v << 8) | b;
      ++groups;
      if (cut == std::string_view::npos) break;
      t.remove_prefix(cut + 1);
    }
    if (groups != 8) return std::nullopt;
    return v;
  }
  for (char c : t) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<wwn_t>(d);
    ++digits;
  }
  if (digits == 0 || digits > 16) return std::nullopt;
  return v;
}

std::string wwn_text(wwn_t w) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(w >> 56 & 0xFF),
                static_cast<unsigned>(w >> 48 & 0xFF), static_cast<unsigned>(w >> 40 & 0xFF),
                static_cast<unsigned>(w >> 32 & 0xFF), static_cast<unsigned>(w >> 24 & 0xFF),
                static_cast<unsigned>(w >> 16 & 0xFF), static_cast<unsigned>(w >> 8 & 0xFF),
                static_cast<unsigned>(w & 0xFF));
  return buf;
}

std::string fcid_text(uint32_t fcid) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%06x", fcid & 0xFFFFFFu);
  return buf;
}

std::string hex_text(std::span<const uint8_t> b) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t v : b) {
    s.push_back(k_digits[v >> 4]);
    s.push_back(k_digits[v & 0xF]);
  }
  return s;
}

std::optional<bytes> parse_hex(std::string_view t) {
  bytes out;
  int high = -1;
  for (char c : t) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ':') {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

// ---- platform-message datagram ---------------------------------------------

bytes zuno_encode(const zhdr& h, std::span<const uint8_t> payload) {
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
  if (r.failed() || std::memcmp(magic, k_zuno_magic, 4) != 0 || version != k_zuno_version) return std::nullopt;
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

bytes zuno_reject(const zhdr& req) {
  zhdr h;
  h.flags = ZF_REJECT;
  h.opcode = req.opcode;
  h.token = req.token;
  h.src = req.dst;
  h.dst = req.src;
  return zuno_encode(h, {});
}

bytes zuno_oneway(uint32_t from_service, uint32_t opcode, std::span<const uint8_t> payload) {
  zhdr h;
  h.opcode = opcode;
  h.src = {NODE_LOCAL, from_service};
  h.dst = {NODE_LOCAL, SVC_FDMI};
  return zuno_encode(h, payload);
}

// ---- system manager ---------------------------------------------------------

bytes hello_answer_encode(const hello_answer& a) {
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
  return build(4 + 4 + cfg_base.size() + dbg_base.size(), [&](bio::writer& w) {
    w.be32(context);
    put_text(w, cfg_base);
    put_text(w, dbg_base);
  });
}

bytes shrink_cmd(uint32_t context, int32_t threshold) {
  return build(8, [&](bio::writer& w) {
    w.be32(context);
    w.be32(static_cast<uint32_t>(threshold));
  });
}

std::optional<completion> completion_decode(std::span<const uint8_t> p) {
  bio::reader r(p);
  completion c;
  c.context = r.be32();
  c.status = static_cast<int32_t>(r.be32());
  if (r.failed()) return std::nullopt;
  return c;
}

// ---- fabric services --------------------------------------------------------

bytes status_only(uint32_t status) {
  return build(4, [&](bio::writer& w) { w.be32(status); });
}

bytes switch_wwn_resp(uint16_t vsan, wwn_t wwn) {
  return build(14, [&](bio::writer& w) {
    w.be32(ST_OK);
    w.be16(vsan);
    w.be64(wwn);
  });
}

bytes domain_ids_resp(uint32_t vsan, std::span<const uint8_t> domains) {
  return build(9 + domains.size(), [&](bio::writer& w) {
    w.be32(ST_OK);
    w.be32(vsan);
    w.u8(static_cast<uint32_t>(domains.size()));
    w.bytes(domains);
  });
}

bytes principal_resp(uint32_t vsan, std::span<const assigned_domain> entries) {
  return build(9 + 9 * entries.size(), [&](bio::writer& w) {
    w.be32(ST_OK);
    w.be32(vsan);
    w.u8(static_cast<uint32_t>(entries.size()));
    for (const assigned_domain& e : entries) {
      w.u8(e.domain);
      w.be64(e.wwn);
    }
  });
}

bytes ns_reply(std::span<const ns_entry> entries) {
  return build(12 + 32 * entries.size(), [&](bio::writer& w) {
    w.be32(ST_OK);
    w.be32(0);  // the whole answer
    w.be32(static_cast<uint32_t>(entries.size()));
    for (const ns_entry& e : entries) {
      w.be32(0);
      w.be32(e.vsan);
      w.be32(e.fcid);
      w.be64(e.port_wwn);
      w.be64(e.node_wwn);
      w.be32(e.port_type);
    }
  });
}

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

std::optional<uint32_t> vsan_req(std::span<const uint8_t> p) {
  bio::reader r(p);
  const uint32_t v = r.be32();
  if (r.failed()) return std::nullopt;
  return v;
}

std::optional<ns_query> ns_query_decode(std::span<const uint8_t> p) {
  bio::reader r(p);
  ns_query q;
  q.fcid = r.be32() & 0xFFFFFFu;
  q.vsan = r.be32();
  r.skip(12);  // query kind and the rest of the descriptor
  if (r.failed()) return std::nullopt;
  return q;
}

bytes domain_valid_notif(uint32_t vsan, uint8_t domain) {
  return build(6, [&](bio::writer& w) {
    w.be32(vsan);
    w.u8(1);
    w.u8(domain);
  });
}

bytes domain_invalid_notif(uint32_t vsan) {
  return build(4, [&](bio::writer& w) { w.be32(vsan); });
}

bytes route_update_notif(uint32_t vsan, const domain_set& reachable, const domain_set& unreachable) {
  return build(68, [&](bio::writer& w) {
    w.be32(vsan);
    put_domain_set(w, reachable);
    put_domain_set(w, unreachable);
  });
}

bytes port_dereg_notif(uint32_t vsan, uint32_t fcid) {
  return build(14, [&](bio::writer& w) {
    w.be32(1);  // a port left the fabric
    w.be16(0);
    w.be32(vsan);
    w.be32(fcid & 0xFFFFFFu);
  });
}

bytes vsan_change_notif(uint16_t vsan, bool deleted, uint8_t interop) {
  const size_t records = deleted ? 0 : 1;
  return build(1568 + 12 * records, [&](bio::writer& w) {
    w.be32(0);  // a single VSAN
    w.be32(vsan);
    w.be32(0);
    w.be32(deleted ? 1 : 0);
    put_vsan_set(w, deleted ? std::nullopt : std::optional<uint16_t>(vsan));
    put_vsan_set(w, std::nullopt);
    put_vsan_set(w, deleted ? std::optional<uint16_t>(vsan) : std::nullopt);
    w.be32(static_cast<uint32_t>(records));
    if (!deleted) {
      w.be32(k_attr_interop);
      w.be32(interop);
      w.be32(0);
    }
  });
}

// ---- frames -----------------------------------------------------------------

bytes frame_encode(const fc_hdr& h, std::span<const uint8_t> payload) {
  return build(FRAME_HDR_LEN + payload.size(), [&](bio::writer& w) {
    w.u8(k_vft_r_ctl);
    w.u8(0);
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
  f.fc2 = d.subspan(VFT_LEN);
  f.payload = r.rest();
  return f;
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
  if (r.failed() || d.size() != k_bind_len || std::memcmp(magic, k_bind_magic, 4) != 0 || version != 1)
    return std::nullopt;
  return b;
}

// ---- CT and FDMI ------------------------------------------------------------

bytes attr_block(std::span<const attr> attrs) {
  size_t n = 4;
  for (const attr& a : attrs) n += 4 + a.value.size();
  return build(n, [&](bio::writer& w) {
    w.be32(static_cast<uint32_t>(attrs.size()));
    for (const attr& a : attrs) {
      w.be16(a.type);
      w.be16(static_cast<uint32_t>(4 + a.value.size()));
      w.bytes(a.value);
    }
  });
}

bytes ct_request(uint16_t command, std::span<const uint8_t> payload) {
  return build(CT_HDR_LEN + payload.size(), [&](bio::writer& w) {
    w.u8(1);
    w.be24(0);
    w.u8(0xFA);
    w.u8(0x10);
    w.u8(0);
    w.u8(0);
    w.be16(command);
    w.be16(0);
    w.zeros(4);
    w.bytes(payload);
  });
}

bytes rhba_request(wwn_t hba_id, std::span<const wwn_t> ports, std::span<const attr> hba_attrs) {
  const bytes block = attr_block(hba_attrs);
  const bytes body = build(8 + 4 + 8 * ports.size() + block.size(), [&](bio::writer& w) {
    w.be64(hba_id);
    w.be32(static_cast<uint32_t>(ports.size()));
    for (wwn_t p : ports) w.be64(p);
    w.bytes(block);
  });
  return ct_request(CMD_RHBA, body);
}

bytes rpa_request(wwn_t port, std::span<const attr> port_attrs) {
  const bytes block = attr_block(port_attrs);
  const bytes body = build(8 + block.size(), [&](bio::writer& w) {
    w.be64(port);
    w.bytes(block);
  });
  return ct_request(CMD_RPA, body);
}

bytes id_request(uint16_t command, wwn_t id) { return ct_request(command, wwn_value(id)); }

std::optional<ct_answer> ct_answer_decode(std::span<const uint8_t> ct) {
  bio::reader r(ct);
  r.skip(8);
  ct_answer a;
  a.code = r.be16();
  r.skip(3);
  a.reason = r.u8();
  a.explanation = r.u8();
  r.skip(1);
  if (r.failed()) return std::nullopt;
  return a;
}

bytes padded_string(std::string_view s, size_t width) {
  bytes v(width, 0);
  std::copy_n(s.begin(), std::min(s.size(), width), v.begin());
  return v;
}

bytes u32_value(uint32_t v) {
  return build(4, [&](bio::writer& w) { w.be32(v); });
}

bytes wwn_value(wwn_t x) {
  return build(8, [&](bio::writer& w) { w.be64(x); });
}

bytes fc4_types_value(std::span<const uint8_t> types) {
  // Type t is bit (t mod 32) of the big-endian word t / 32.
  bytes v(32, 0);
  for (uint8_t t : types) {
    const size_t at = size_t{t} / 32 * 4 + 3 - size_t{t} % 32 / 8;
    v[at] = static_cast<uint8_t>(v[at] | 1u << (t % 8));
  }
  return v;
}

}  // namespace sim
