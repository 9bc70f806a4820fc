// The bytes fabricsim exchanges with each fdmi process, over the platform
// codec (platform/wire/wire.h: datagrams, the system manager's payloads,
// frames, bind messages): the answers and one-way messages its services
// send, the fabric services' responses and notifications, and the CT
// requests a simulated HBA sends. Written from docs/platform-messages.md and
// docs/fabric-services.md; pure functions over bytes, no sockets.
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
#include "platform/wire/wire.h"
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
// The datagram, the system manager's payloads, the frame headers and the
// bind message are the platform codec's (platform/wire/wire.h), shared with
// the server's runtime; what follows is the simulator's own.
using wire::zuno_hdr;
using wire::zuno_datagram;
using wire::zuno_encode;
using wire::zuno_decode;
using wire::ZUNO_HDR_LEN;
using wire::ZUNO_MAX_PAYLOAD;
using wire::ZUNO_F_RESPONSE;
using wire::ZUNO_F_REJECT;
using wire::ZUNO_F_REQUEST;
using wire::SVC_TRANSPORT;
using wire::SVC_CORVIN;
using wire::OPC_ZUNO_SUBSCRIBE;
using wire::OPC_ZUNO_GSYNC_DONE;
using wire::OPC_ZUNO_SNAPSHOT_DONE;
using wire::OPC_CORVIN_HELLO;
using wire::OPC_CORVIN_HEARTBEAT;
using wire::OPC_CORVIN_GSYNC_GET;
using wire::OPC_CORVIN_CFG_ACTION_DONE;
using wire::OPC_CORVIN_SHRINK_DONE;
using wire::OPC_CORVIN_SNAPSHOT_DONE;
using wire::OPC_CORVIN_READY_DONE;
using wire::OPC_CORVIN_SWITCHOVER_DONE;
using wire::OPC_CMD_CFG_WRITE;
using wire::OPC_CMD_VARN_SHRINK;
using wire::OPC_CMD_GSYNC_SNAPSHOT;
using wire::OPC_CMD_GSYNC_READY;
using wire::OPC_CMD_GSYNC_FAILED;
using wire::OPC_CMD_SWITCHOVER;
using wire::OPC_CMD_SWITCHOVER_DONE;
using wire::OPC_CMD_ACTIVE_MARKER;
using wire::corvin_hello;
using wire::corvin_hello_encode;
using wire::cfg_write_cmd_encode;
using wire::shrink_cmd_encode;
using wire::completion;
using wire::completion_decode;
using wire::VFT_HDR_LEN;
using wire::FRAME_HDR_LEN;
using wire::R_CTL_UNSOL_CTL;
using wire::R_CTL_SOL_CTL;
using wire::R_CTL_ABTS;
using wire::fc_hdr;
using wire::fc_frame;
using wire::frame_encode;
using wire::frame_decode;
using wire::frame_filter;
using wire::bind_msg_encode;
using wire::bind_msg_decode;

constexpr uint32_t SVC_WWN_MGR = 20;
constexpr uint32_t SVC_DOMAIN_MGR = 21;
constexpr uint32_t SVC_NAME_SERVER = 22;
constexpr uint32_t SVC_VSAN_MGR = 23;
constexpr uint32_t SVC_ROUTING = 24;

constexpr uint32_t OPC_STORE_STATUS = 7806;  // server -> system manager, one-way

constexpr uint32_t OPC_GET_SWITCH_WWN = 2001;
constexpr uint32_t OPC_GET_DOMAIN_IDS = 2101;
constexpr uint32_t OPC_GET_PRINCIPAL = 2102;
constexpr uint32_t OPC_NS_QUERY_FCID = 2201;
constexpr uint32_t OPC_VSAN_CHANGE = 145;
constexpr uint32_t OPC_DOMAIN_VALID = 252;
constexpr uint32_t OPC_DOMAIN_INVALID = 253;
constexpr uint32_t OPC_ROUTE_UPDATE = 525;
constexpr uint32_t OPC_PORT_DEREG = 1207;

// The answer to a request: same opcode and token, back to its sender.
bytes zuno_response(const zuno_hdr& request, uint32_t from_service, std::span<const uint8_t> payload);
bytes zuno_reject(const zuno_hdr& request);
// A one-way message from one of this supervisor's services to fdmi.
bytes zuno_oneway(uint32_t from_service, uint32_t opcode, std::span<const uint8_t> payload);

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
constexpr uint32_t DID_MGMT_SERVER = 0xFFFFFA;
constexpr uint32_t DID_DOMAIN_CTL = 0xFFFC00;

// ---- CT and FDMI ------------------------------------------------------------
// The HBA side comes from the tools' shared FDMI codec, the command codes
// (FDMI_CMD_*) from the one declaration the server reads too.
using codec::CT_HDR_LEN;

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
