// The bytes fabricsim exchanges with each fdmi process: the platform-message
// datagram, the system manager's hello answer and commands, the fabric
// services' responses and notifications, the frame and bind-message headers
// of the frame fabric, and the CT requests a simulated HBA sends. Written
// from docs/platform-messages.md, docs/frames.md and docs/fabric-services.md;
// pure functions over bytes, no sockets.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_io.h"
#include "tools/common/build.h"
#include "tools/common/fabric_payloads.h"
#include "tools/common/fdmi_ct.h"

namespace sim {

using bytes = std::vector<uint8_t>;
using wwn_t = uint64_t;

using codec::build;  // exactly n bytes through bio::writer

// ---- names and text (the tools' shared forms) -------------------------------
using codec::fcid_text;
using codec::parse_hex;
using codec::parse_wwn;
using codec::wwn_text;
inline std::string hex_text(std::span<const uint8_t> b) { return codec::to_hex(b); }

// ---- platform-message datagram ---------------------------------------------
constexpr size_t ZUNO_HDR_LEN = 36;
constexpr size_t ZUNO_MAX_PAYLOAD = 131072;
constexpr uint16_t ZF_RESPONSE = 1u << 0;
constexpr uint16_t ZF_REJECT = 1u << 1;
constexpr uint16_t ZF_REQUEST = 1u << 2;
constexpr uint32_t NODE_LOCAL = 0xFE000000;

constexpr uint32_t SVC_TRANSPORT = 0;
constexpr uint32_t SVC_CORVIN = 1;
constexpr uint32_t SVC_WWN_MGR = 20;
constexpr uint32_t SVC_DOMAIN_MGR = 21;
constexpr uint32_t SVC_NAME_SERVER = 22;
constexpr uint32_t SVC_VSAN_MGR = 23;
constexpr uint32_t SVC_ROUTING = 24;
constexpr uint32_t SVC_FDMI = 105;

constexpr uint32_t OPC_SUBSCRIBE = 0xFFFF0001;
constexpr uint32_t OPC_GSYNC_DONE = 0xFFFF0002;
constexpr uint32_t OPC_SNAPSHOT_DONE = 0xFFFF0003;
constexpr uint32_t OPC_HELLO = 0xFFFF0101;
constexpr uint32_t OPC_HEARTBEAT = 0xFFFF0102;
constexpr uint32_t OPC_GSYNC_GET = 0xFFFF0103;
constexpr uint32_t OPC_CFG_ACTION_DONE = 0xFFFF0111;
constexpr uint32_t OPC_SHRINK_DONE = 0xFFFF0112;
constexpr uint32_t OPC_STORE_STATUS = 7806;  // server -> system manager, one-way
constexpr uint32_t OPC_CMD_CFG_WRITE = 0xFFFF0201;
constexpr uint32_t OPC_CMD_VARN_SHRINK = 0xFFFF0202;

constexpr uint32_t OPC_GET_SWITCH_WWN = 2001;
constexpr uint32_t OPC_GET_DOMAIN_IDS = 2101;
constexpr uint32_t OPC_GET_PRINCIPAL = 2102;
constexpr uint32_t OPC_NS_QUERY_FCID = 2201;
constexpr uint32_t OPC_VSAN_CHANGE = 145;
constexpr uint32_t OPC_DOMAIN_VALID = 252;
constexpr uint32_t OPC_DOMAIN_INVALID = 253;
constexpr uint32_t OPC_ROUTE_UPDATE = 525;
constexpr uint32_t OPC_PORT_DEREG = 1207;

struct zaddr {
  uint32_t node = NODE_LOCAL;
  uint32_t service = 0;
  bool operator==(const zaddr&) const = default;
};

struct zhdr {
  uint16_t flags = 0;
  uint32_t opcode = 0;
  uint32_t token = 0;
  zaddr src;
  zaddr dst;
};

struct zmsg {
  zhdr hdr;
  std::span<const uint8_t> payload;  // into the decoded bytes
};

bytes zuno_encode(const zhdr& h, std::span<const uint8_t> payload);
// Refuses another magic or version, a short header, a length field that
// does not match the bytes that follow, and a payload above ZUNO_MAX_PAYLOAD.
[[nodiscard]] std::optional<zmsg> zuno_decode(std::span<const uint8_t> datagram);

// The answer to a request: same opcode and token, back to its sender.
bytes zuno_response(const zhdr& request, uint32_t from_service, std::span<const uint8_t> payload);
bytes zuno_reject(const zhdr& request);
// A one-way message from one of this supervisor's services to fdmi.
bytes zuno_oneway(uint32_t from_service, uint32_t opcode, std::span<const uint8_t> payload);

// ---- system manager ---------------------------------------------------------
struct hello_answer {
  int32_t heartbeat_ms = 1000;
  uint32_t start_kind = 1;
  uint32_t stateless = 1;
  uint32_t srv_type = 0;
  uint32_t handshake_done = 1;
  uint32_t condition_verified = 0;
  std::string startup_base;  // empty = none
  std::string running_base;
  std::string debug_base;
  std::string file_prefix;
};
bytes hello_answer_encode(const hello_answer& a);
bytes cfg_write_cmd(uint32_t context, std::string_view cfg_base, std::string_view dbg_base);
bytes shrink_cmd(uint32_t context, int32_t threshold);
// u32 context, s32 status: the completions of both commands.
struct completion {
  uint32_t context = 0;
  int32_t status = 0;
};
[[nodiscard]] std::optional<completion> completion_decode(std::span<const uint8_t> payload);

// ---- fabric services --------------------------------------------------------
using domain_set = std::bitset<256>;

constexpr uint32_t ST_OK = 0;
constexpr uint32_t ST_NOT_MEMBER = 1;  // the switch is not in that VSAN
constexpr uint32_t ST_BAD_REQUEST = 2;

bytes status_only(uint32_t status);
bytes switch_wwn_resp(uint16_t vsan, wwn_t wwn);
bytes domain_ids_resp(uint32_t vsan, std::span<const uint8_t> domains);
using codec::assigned_domain;
bytes principal_resp(uint32_t vsan, std::span<const assigned_domain> entries);
using codec::ns_entry;
bytes ns_reply(std::span<const ns_entry> entries);

// Requests: the 516-byte VSAN set of 2001 (its lowest VSAN), the u32 VSAN
// of 2101/2102, the FCID and VSAN of 2201.
[[nodiscard]] std::optional<uint16_t> switch_wwn_req_vsan(std::span<const uint8_t> payload);
[[nodiscard]] std::optional<uint32_t> vsan_req(std::span<const uint8_t> payload);
struct ns_query {
  uint32_t fcid = 0;
  uint32_t vsan = 0;
};
[[nodiscard]] std::optional<ns_query> ns_query_decode(std::span<const uint8_t> payload);

bytes domain_valid_notif(uint32_t vsan, uint8_t domain);
bytes domain_invalid_notif(uint32_t vsan);
bytes route_update_notif(uint32_t vsan, const domain_set& reachable, const domain_set& unreachable);
bytes port_dereg_notif(uint32_t vsan, uint32_t fcid);
// One VSAN created or changed (with its interop mode) or deleted (no
// attribute record, so nothing is configured in its place).
bytes vsan_change_notif(uint16_t vsan, bool deleted, uint8_t interop);

// ---- frames -----------------------------------------------------------------
constexpr size_t VFT_LEN = 8;
constexpr size_t FC_HDR_LEN = 24;
constexpr size_t FRAME_HDR_LEN = VFT_LEN + FC_HDR_LEN;
constexpr size_t FRAME_MAX_PAYLOAD = 65536;
constexpr uint8_t RCTL_REQUEST = 0x02;
constexpr uint8_t RCTL_REPLY = 0x03;
constexpr uint8_t RCTL_ABTS = 0x81;
constexpr uint32_t DID_MGMT_SERVER = 0xFFFFFA;
constexpr uint32_t DID_DOMAIN_CTL = 0xFFFC00;

struct fc_hdr {
  uint16_t vsan = 0;
  uint8_t r_ctl = 0;
  uint32_t d_id = 0;
  uint32_t s_id = 0;
  uint8_t type = 0;
  uint32_t f_ctl = 0;
  uint8_t seq_id = 0;
  uint16_t ox_id = 0;
  uint16_t rx_id = 0;
};
// A frame datagram: VFT header, then the FC-2 header, then the payload.
bytes frame_encode(const fc_hdr& h, std::span<const uint8_t> payload);
struct frame_view {
  fc_hdr hdr;
  std::span<const uint8_t> fc2;      // the FC-2 header and payload (what a capture records)
  std::span<const uint8_t> payload;  // after the FC-2 header
};
// Refuses a datagram shorter than both headers and a VFT header that is not
// version 0 over Fibre Channel.
[[nodiscard]] std::optional<frame_view> frame_decode(std::span<const uint8_t> datagram);

struct bind_msg {
  uint32_t d_id = 0;
  uint32_t mask = 0;
  uint8_t type = 0;
  uint8_t gs_type = 0;
  uint8_t gs_subtype = 0;
  uint8_t r_ctl = 0;
};
[[nodiscard]] std::optional<bind_msg> bind_decode(std::span<const uint8_t> datagram);
// What a server sends to bind one of its frame sockets (the programs that
// stand in for fdmi in tests and benchmarks).
bytes bind_encode(const bind_msg& b);

// ---- CT and FDMI ------------------------------------------------------------
// The HBA side comes from the tools' shared FDMI codec.
using codec::CT_HDR_LEN;
constexpr uint16_t CT_ACCEPT = codec::CMD_ACCEPT;
constexpr uint16_t CT_REJECT = codec::CMD_REJECT;
using codec::CMD_DHBA;
using codec::CMD_DPRT;
using codec::CMD_RHBA;
using codec::CMD_RPA;

using attr = codec::attr_value;
using ct_answer = codec::ct_code;
using codec::fc4_types_value;
using codec::padded_string;
using codec::u32_value;
using codec::wwn_value;
inline bytes rhba_request(wwn_t hba_id, std::span<const wwn_t> ports, std::span<const attr> hba_attrs) {
  return codec::req_rhba(hba_id, ports, hba_attrs);
}
inline bytes rpa_request(wwn_t port, std::span<const attr> port_attrs) { return codec::req_rpa(port, port_attrs); }
inline bytes id_request(uint16_t command, wwn_t id) { return codec::req_by_name(command, id); }  // DHBA, DPRT and the like
[[nodiscard]] inline std::optional<ct_answer> ct_answer_decode(std::span<const uint8_t> ct) {
  return codec::decode_ct_code(ct);
}

}  // namespace sim
