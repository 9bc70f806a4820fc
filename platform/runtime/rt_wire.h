// Codecs of the runtime backend's local formats: the platform-message
// datagram and its reserved opcodes (docs/platform-messages.md), the Fibre
// Channel frame headers, the frame-socket bind message and the descriptor
// fields the backend reads and fills (docs/frames.md). Pure functions over
// bytes through bio::reader / bio::writer; no sockets here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/frame_sock.h"
#include "platform/zuno.h"

namespace rt {

// ---- platform-message datagram --------------------------------------------
constexpr size_t ZUNO_HDR_LEN = 36;
constexpr uint16_t ZUNO_VERSION = 1;
constexpr uint16_t ZUNO_F_RESPONSE = 1u << 0;
constexpr uint16_t ZUNO_F_REJECT = 1u << 1;
constexpr uint16_t ZUNO_F_REQUEST = 1u << 2;
// Largest payload carried; a management reply fills at most a 64 KiB buffer.
constexpr size_t ZUNO_MAX_PAYLOAD = 131072;

struct zuno_hdr {
  uint16_t flags = 0;
  uint32_t opcode = 0;
  uint32_t token = 0;
  zuno_addr_t src{0, 0};
  zuno_addr_t dst{0, 0};
  uint32_t payload_len = 0;
};

void zuno_hdr_encode(const zuno_hdr& h, std::span<uint8_t, ZUNO_HDR_LEN> out);

struct zuno_datagram {
  zuno_hdr hdr;
  std::span<const uint8_t> payload;  // points into the decoded bytes
};
// Refuses a wrong magic or version, a short header, a payload length that
// does not match the bytes that follow the header, and a payload above
// ZUNO_MAX_PAYLOAD.
[[nodiscard]] std::optional<zuno_datagram> zuno_decode(std::span<const uint8_t> bytes);

// Service numbers on this supervisor besides the server's own 105.
constexpr uint32_t SVC_TRANSPORT = 0;  // the platform's router itself
constexpr uint32_t SVC_CORVIN = 1;     // the system manager

// Reserved opcodes of the transport and the system manager.
constexpr uint32_t OPC_ZUNO_SUBSCRIBE = 0xFFFF0001;      // u32 opcode, u32 option
constexpr uint32_t OPC_ZUNO_GSYNC_DONE = 0xFFFF0002;     // u32 n, n x u32 service
constexpr uint32_t OPC_ZUNO_SNAPSHOT_DONE = 0xFFFF0003;  // u32 n, n x u32 service
constexpr uint32_t OPC_CORVIN_HELLO = 0xFFFF0101;        // request: u32 service, u32 pid
constexpr uint32_t OPC_CORVIN_HEARTBEAT = 0xFFFF0102;    // u32 blocking
constexpr uint32_t OPC_CORVIN_GSYNC_GET = 0xFFFF0103;    // u32 flags
constexpr uint32_t OPC_CORVIN_CFG_ACTION_DONE = 0xFFFF0111;   // u32 context, s32 status
constexpr uint32_t OPC_CORVIN_SHRINK_DONE = 0xFFFF0112;       // u32 context, s32 status
constexpr uint32_t OPC_CORVIN_SNAPSHOT_DONE = 0xFFFF0113;     // u32 context, s32 status, u32 flags
constexpr uint32_t OPC_CORVIN_READY_DONE = 0xFFFF0114;        // u32 context, s32 status
constexpr uint32_t OPC_CORVIN_SWITCHOVER_DONE = 0xFFFF0115;   // u32 context, s32 status
// Commands from the system manager, served by corvin_dispatch.
constexpr uint32_t OPC_CMD_CFG_WRITE = 0xFFFF0201;
constexpr uint32_t OPC_CMD_VARN_SHRINK = 0xFFFF0202;
constexpr uint32_t OPC_CMD_GSYNC_SNAPSHOT = 0xFFFF0203;
constexpr uint32_t OPC_CMD_GSYNC_READY = 0xFFFF0204;
constexpr uint32_t OPC_CMD_GSYNC_FAILED = 0xFFFF0205;
constexpr uint32_t OPC_CMD_SWITCHOVER = 0xFFFF0206;
constexpr uint32_t OPC_CMD_SWITCHOVER_DONE = 0xFFFF0207;
constexpr uint32_t OPC_CMD_ACTIVE_MARKER = 0xFFFF0208;

// Answer to the hello: everything the start-up asks the system manager.
struct corvin_hello {
  int32_t heartbeat_ms = 0;
  uint32_t start_kind = 1;
  uint32_t stateless = 1;
  uint32_t srv_type = 0;
  uint32_t handshake_done = 1;
  uint32_t condition_verified = 0;
  std::optional<std::string> startup_cfg_base;
  std::optional<std::string> running_cfg_base;
  std::optional<std::string> debug_cfg_base;
  std::string file_prefix;
};
[[nodiscard]] std::optional<corvin_hello> corvin_hello_decode(std::span<const uint8_t> payload);

// A system-manager command, decoded generically: its context (when it has
// one), up to four words and up to two texts, as the opcode's row says.
struct corvin_cmd {
  uint32_t opcode = 0;
  uint32_t context = 0;
  std::array<uint32_t, 4> words{};
  std::array<std::optional<std::string>, 2> texts;
};
enum class cmd_result { ok, not_command, short_payload };
[[nodiscard]] cmd_result corvin_cmd_decode(uint32_t opcode, std::span<const uint8_t> payload, corvin_cmd& out);

// ---- Fibre Channel frame --------------------------------------------------
constexpr size_t VFT_HDR_LEN = 8;
constexpr size_t FC_HDR_LEN = 24;
constexpr size_t FRAME_HDR_LEN = VFT_HDR_LEN + FC_HDR_LEN;
constexpr uint8_t VFT_R_CTL = 0x50;
constexpr uint8_t R_CTL_UNSOL_CTL = 0x02;  // a request
constexpr uint8_t R_CTL_SOL_CTL = 0x03;    // a reply
constexpr uint8_t R_CTL_ABTS = 0x81;       // basic link service: abort sequence
constexpr uint32_t MAX_VSAN = 4095;

struct fc_hdr {
  uint32_t vsan = 0;  // VF_ID, 12 bits
  uint8_t hop_count = 0;
  uint8_t r_ctl = 0;
  uint32_t d_id = 0;
  uint8_t cs_ctl = 0;
  uint32_t s_id = 0;
  uint8_t type = 0;
  uint32_t f_ctl = 0;  // 24 bits
  uint8_t seq_id = 0;
  uint8_t df_ctl = 0;
  uint16_t seq_cnt = 0;
  uint16_t ox_id = 0;
  uint16_t rx_id = 0;
  uint32_t param = 0;
};

// The caller keeps vsan <= 4095 and the 24-bit fields in range.
void frame_hdr_encode(const fc_hdr& h, std::span<uint8_t, FRAME_HDR_LEN> out);

struct fc_frame {
  fc_hdr hdr;
  std::span<const uint8_t> payload;  // points into the decoded bytes
};
// Refuses a datagram shorter than both headers and a tagging header that is
// not a version-0 Fibre Channel VFT header.
[[nodiscard]] std::optional<fc_frame> frame_decode(std::span<const uint8_t> bytes);

// What frame_sock_bind keeps of the 128-byte filter.
struct frame_filter {
  uint32_t d_id = 0;
  uint32_t d_id_mask = 0;
  uint8_t type = 0;
  uint8_t r_ctl = 0;
  uint8_t gs_type = 0;
  uint8_t gs_subtype = 0;
};
[[nodiscard]] frame_filter frame_filter_decode(std::span<const uint8_t, FRAME_FILTER_LEN> f);
// True when a request frame passes the filter (replies are matched apart).
[[nodiscard]] bool frame_filter_admits(const frame_filter& f, const fc_hdr& h, std::span<const uint8_t> payload);

// Bind message to the fabric: which addresses a frame socket serves.
constexpr size_t BIND_MSG_LEN = 20;
void bind_msg_encode(const frame_filter& f, std::span<uint8_t, BIND_MSG_LEN> out);
[[nodiscard]] std::optional<frame_filter> bind_msg_decode(std::span<const uint8_t> bytes);

// The descriptor fields frame_sock_send reads.
struct tx_desc {
  uint32_t exchange = 0;
  uint32_t context = 0;
  uint32_t vsan = 0;
  uint32_t s_id = 0;
  uint32_t d_id = 0;
  uint16_t ox_id = 0;
  uint16_t rx_id = 0;
  uint8_t type = 0;
  uint8_t r_ctl = 0;
  uint32_t f_ctl = 0;
};
[[nodiscard]] tx_desc tx_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN> d);

// Fills a received frame's descriptor: zeros, then length, exchange,
// context, VSAN, S_ID, D_ID, OX_ID, RX_ID, TYPE, R_CTL and F_CTL.
void rx_desc_fill(std::span<uint8_t, FRAME_DESC_LEN> d, const fc_hdr& h, uint32_t length, uint32_t exchange,
                  uint32_t context);

}  // namespace rt
