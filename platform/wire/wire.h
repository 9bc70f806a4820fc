// The one codec of the platform's own formats, linked by the runtime backend,
// fabricsim and its stand-ins, the test backend, the fuzz targets and the
// benchmarks: the platform-message datagram, its reserved opcodes and the
// system manager's payloads (docs/platform-messages.md), the Fibre Channel
// frame with its VFT header, the frame-socket bind message, the frame filter
// and the descriptor fields the backends read and fill (docs/frames.md).
// Pure functions over bytes through bio::reader / bio::writer; no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frame_sock.h"
#include "platform/zuno.h"

namespace wire {

using bytes = std::vector<uint8_t>;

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

// The header alone, its length word from payload_len (for a gather send).
void zuno_hdr_encode(const zuno_hdr& h, std::span<uint8_t, ZUNO_HDR_LEN> out);
// A whole datagram; the length word is the payload's size, whatever
// h.payload_len says.
[[nodiscard]] bytes zuno_encode(const zuno_hdr& h, std::span<const uint8_t> payload);
// The header of the answer to a request (a response, or a reject): the
// same opcode and token, back to its sender. Its source is the answerer's.
[[nodiscard]] zuno_hdr answer_hdr(const zuno_hdr& request, uint16_t flags = ZUNO_F_RESPONSE);

struct zuno_datagram {
  zuno_hdr hdr;
  std::span<const uint8_t> payload;  // points into the decoded bytes
};
// Refuses a wrong magic or version, a short header, a payload length that
// does not match the bytes that follow the header, and a payload above
// ZUNO_MAX_PAYLOAD.
[[nodiscard]] std::optional<zuno_datagram> zuno_decode(std::span<const uint8_t> in);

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
constexpr uint32_t OPC_CMD_CFG_WRITE = 0xFFFF0201;       // u32 context, text cfg base, text debug base
constexpr uint32_t OPC_CMD_VARN_SHRINK = 0xFFFF0202;     // u32 context, s32 threshold
constexpr uint32_t OPC_CMD_GSYNC_SNAPSHOT = 0xFFFF0203;  // u32 context, text base
constexpr uint32_t OPC_CMD_GSYNC_READY = 0xFFFF0204;     // u32 context, text base
constexpr uint32_t OPC_CMD_GSYNC_FAILED = 0xFFFF0205;    // u32 context
constexpr uint32_t OPC_CMD_SWITCHOVER = 0xFFFF0206;      // u32 context, 3 x u32, u32 sequence mismatch
constexpr uint32_t OPC_CMD_SWITCHOVER_DONE = 0xFFFF0207;  // none
constexpr uint32_t OPC_CMD_ACTIVE_MARKER = 0xFFFF0208;    // none

// Answer to the hello: everything the start-up asks the system manager.
// A text absent (or empty) travels as length 0.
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
[[nodiscard]] bytes corvin_hello_encode(const corvin_hello& h);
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
// The payloads of two of them, as the system manager sends them.
[[nodiscard]] bytes cfg_write_cmd_encode(uint32_t context, std::string_view cfg_base, std::string_view dbg_base);
[[nodiscard]] bytes shrink_cmd_encode(uint32_t context, int32_t threshold);

// u32 context, s32 status: how a command's completion starts.
struct completion {
  uint32_t context = 0;
  int32_t status = 0;
};
[[nodiscard]] std::optional<completion> completion_decode(std::span<const uint8_t> payload);

// The server's store status, one-way to the system manager: u32 failed
// writes since start, u32 the last store error, u32 1 while writes fail.
constexpr uint32_t OPC_STORE_STATUS = 7806;
struct store_status {
  uint32_t failed_writes = 0;
  uint32_t last_error = 0;
  bool failing = false;
};
[[nodiscard]] std::optional<store_status> store_status_decode(std::span<const uint8_t> payload);

// ---- Fibre Channel frame --------------------------------------------------
constexpr size_t VFT_HDR_LEN = 8;
constexpr size_t FC_HDR_LEN = 24;
constexpr size_t FRAME_HDR_LEN = VFT_HDR_LEN + FC_HDR_LEN;
constexpr uint8_t VFT_R_CTL = 0x50;
constexpr uint8_t R_CTL_UNSOL_CTL = 0x02;  // a request
constexpr uint8_t R_CTL_SOL_CTL = 0x03;    // a reply
constexpr uint8_t R_CTL_ABTS = 0x81;       // basic link service: abort sequence
constexpr uint32_t MAX_VSAN = 4095;
// F_CTL bits the platform sets itself on the frames it sends.
constexpr uint32_t F_CTL_EXCHANGE_CONTEXT = 0x800000;  // the frame is the exchange responder's
constexpr uint32_t F_CTL_END_SEQUENCE = 0x080000;      // the last frame of its sequence

struct fc_hdr {
  uint16_t vsan = 0;  // VF_ID, 12 bits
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

// Both headers; the caller keeps the 24-bit fields in range (VF_ID keeps
// the VSAN's low 12 bits).
void frame_hdr_encode(const fc_hdr& h, std::span<uint8_t, FRAME_HDR_LEN> out);
// A whole frame datagram: both headers, then the payload.
[[nodiscard]] bytes frame_encode(const fc_hdr& h, std::span<const uint8_t> payload);

struct fc_frame {
  fc_hdr hdr;
  std::span<const uint8_t> fc2;      // the FC-2 header and payload (what a capture records)
  std::span<const uint8_t> payload;  // after the FC-2 header
};
// Refuses a datagram shorter than both headers and a tagging header that is
// not a version-0 Fibre Channel VFT header.
[[nodiscard]] std::optional<fc_frame> frame_decode(std::span<const uint8_t> in);

// What frame_sock_bind keeps of the 128-byte filter, and what the bind
// message carries to the fabric. Addresses are 24 bits.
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
[[nodiscard]] std::array<uint8_t, BIND_MSG_LEN> bind_msg_encode(const frame_filter& f);
[[nodiscard]] std::optional<frame_filter> bind_msg_decode(std::span<const uint8_t> in);

// ---- the frame descriptor ---------------------------------------------------
// The record and its codec (frame_desc_t, frame_desc_encode/decode) are
// declared with the frame sockets in platform/frame_sock.h, for the server;
// they are defined in wire.cpp. What the backends make of it:

// A fresh descriptor holding f, every byte no field covers 0: how a sender
// or a test builds one.
[[nodiscard]] std::array<uint8_t, FRAME_DESC_LEN> frame_desc_bytes(const frame_desc_t& f);

// The descriptor fields frame_sock_send reads, addresses and F_CTL cut to
// their 24 bits.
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

}  // namespace wire
