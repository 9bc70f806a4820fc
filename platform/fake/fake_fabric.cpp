// The fabric services on the test side: request decoders over the captured
// messages and response and notification encoders. Written from the
// documented layouts with their own cursors, so a test that compares them
// with the clients checks both against docs/fabric-services.md.
#include "platform/fake/fake_fabric.h"

#include <span>

#include "platform/byte_io.h"

extern uint32_t g_fabric_vsan_bmp_fail_countdown;  // platform/core/fabric_clients.cpp

namespace fake {

namespace {

constexpr uint32_t k_opc_local_dm_valid = 252;
constexpr uint32_t k_opc_local_dm_invalid = 253;
constexpr uint32_t k_opc_route_update = 525;
constexpr uint32_t k_opc_ns_dereg = 1207;
constexpr uint32_t k_routing_service = 24;  // sender of route updates

bool is_request_to(const msg_out& m, uint32_t service, uint32_t opcode) {
  return m.is_request && m.dst.node == ZUNO_NODE_LOCAL && m.dst.service == service && m.opcode == opcode;
}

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

// Growing big-endian encoder; the fixtures need no bound.
struct out_bytes {
  std::vector<uint8_t> b;
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void be16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void be32(uint32_t v) {
    be16(v >> 16);
    be16(v);
  }
  void bytes(std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
};

void put_set(out_bytes& o, const std::vector<uint32_t>& vsans) {
  std::array<uint8_t, VSAN_SET_BYTES> bits{};
  for (uint32_t v : vsans)
    if (v < VSAN_SET_BITS) bits[v / 8] = static_cast<uint8_t>(bits[v / 8] | (1u << (v % 8)));
  o.be32(VSAN_SET_BYTES);
  o.bytes(bits);
}

std::optional<dm_req> decode_dm(const msg_out& m, uint32_t opcode) {
  if (!is_request_to(m, DOMAIN_MGR_SERVICE, opcode) || m.payload.size() != 4) return std::nullopt;
  return dm_req{m.token, bio::get_be32(m.payload, 0)};
}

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
  if (!is_request_to(m, PELTA_SERVICE, PELTA_OPC_GET_VSAN_WWN) || m.payload.size() != VSAN_SET_WIRE_LEN ||
      bio::get_be32(m.payload, 0) != VSAN_SET_BYTES)
    return std::nullopt;
  pelta_wwn_req r;
  r.token = m.token;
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
  out_bytes o;
  o.be32(0);
  o.be16(vsan);
  o.bytes(switch_wwn);
  return response(PELTA_OPC_GET_VSAN_WWN, token, std::move(o.b));
}

msg_in domain_ids_resp(uint32_t token, uint32_t vsan, const std::vector<uint8_t>& domains) {
  out_bytes o;
  o.be32(0);
  o.be32(vsan);
  o.u8(static_cast<uint32_t>(domains.size()));
  o.bytes(domains);
  return response(DOMAIN_MGR_OPC_GET_DOMAIN_IDS, token, std::move(o.b));
}

msg_in principal_info_resp(uint32_t token, uint32_t vsan, const std::vector<domain_mgr_assigned_t>& assigned) {
  out_bytes o;
  o.be32(0);
  o.be32(vsan);
  o.u8(static_cast<uint32_t>(assigned.size()));
  for (const domain_mgr_assigned_t& a : assigned) {
    o.u8(a.domain);
    o.bytes(a.switch_wwn);
  }
  return response(DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, token, std::move(o.b));
}

msg_in ns_reply(uint32_t token, const std::vector<ns_entry_t>& entries, uint32_t partial) {
  out_bytes o;
  o.be32(0);
  o.be32(partial);
  o.be32(static_cast<uint32_t>(entries.size()));
  for (const ns_entry_t& e : entries) {
    o.be32(e.flags);
    o.be32(e.vsan);
    o.be32(e.fcid);
    o.bytes(e.port_wwn);
    o.bytes(e.node_wwn);
    o.be32(e.port_type);
  }
  return response(NAME_SERVER_OPC_QUERY, token, std::move(o.b));
}

msg_in ns_reply_for(uint32_t token, uint32_t vsan, uint32_t fcid, const wwn8& port_wwn) {
  ns_entry_t e;
  e.vsan = vsan;
  e.fcid = fcid;
  e.port_wwn = port_wwn;
  return ns_reply(token, {e});
}

msg_in error_resp(uint32_t opcode, uint32_t token, uint32_t status) {
  out_bytes o;
  o.be32(status);
  return response(opcode, token, std::move(o.b));
}

msg_in reject_resp(uint32_t opcode, uint32_t token) {
  msg_in m = response(opcode, token, {});
  m.response = false;
  m.reject = true;
  return m;
}

uint32_t ns_token() { return g_ns_token += 0x100; }

uint32_t script_next_ns_reply(msg_in reply) {
  const uint32_t token = reply.token;
  set_next_token(token);
  script_response(token, reply);
  return token;
}

// ---- notifications ------------------------------------------------------------

msg_in local_dm_valid_notif(uint32_t vsan, const std::vector<uint8_t>& domains) {
  out_bytes o;
  o.be32(vsan);
  o.u8(static_cast<uint32_t>(domains.size()));
  o.bytes(domains);
  return notification(k_opc_local_dm_valid, DOMAIN_MGR_SERVICE, std::move(o.b));
}

msg_in local_dm_invalid_notif(uint32_t vsan) {
  out_bytes o;
  o.be32(vsan);
  return notification(k_opc_local_dm_invalid, DOMAIN_MGR_SERVICE, std::move(o.b));
}

msg_in route_update_notif(uint32_t vsan, const std::vector<uint32_t>& reachable,
                          const std::vector<uint32_t>& unreachable) {
  out_bytes o;
  o.be32(vsan);
  for (const auto* list : {&reachable, &unreachable}) {
    std::array<uint8_t, 32> bits{};
    for (uint32_t d : *list)
      if (d < 256) bits[d / 8] = static_cast<uint8_t>(bits[d / 8] | (1u << (d % 8)));
    o.bytes(bits);
  }
  return notification(k_opc_route_update, k_routing_service, std::move(o.b));
}

msg_in ns_dereg_notif(uint32_t kind, uint32_t vsan, uint32_t fcid) {
  out_bytes o;
  o.be32(kind);
  o.be16(0);
  o.be32(vsan);
  o.be32(fcid);
  return notification(k_opc_ns_dereg, NAME_SERVER_SERVICE, std::move(o.b));
}

std::vector<uint8_t> vsan_change_payload(const vsan_change& c) {
  out_bytes o;
  o.be32(static_cast<uint32_t>(c.range_flag));
  o.be32(static_cast<uint32_t>(c.single));
  o.be32(c.word);
  o.be32(c.deleted);
  put_set(o, c.configure);
  put_set(o, c.second);
  put_set(o, c.del);
  o.be32(static_cast<uint32_t>(c.attrs.size()));
  for (const vsan_attr& a : c.attrs) {
    o.be32(a.number);
    o.be32(a.value);
    o.be32(a.word2);
  }
  return std::move(o.b);
}

msg_in vsan_change_notif(const vsan_change& c) {
  return notification(VSAN_MGR_OPC_CFG_CHANGE, VSAN_MGR_SERVICE, vsan_change_payload(c));
}

msg_in vsan_single_change_notif(uint32_t vsan, uint32_t interop_mode, bool deleted) {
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
