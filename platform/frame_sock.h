// FC-2 frame sockets: bound by a 128-byte frame filter, each receives the
// frames the filter admits and the replies on exchanges it opened itself.
// Every frame travels with the 128-byte frame descriptor (docs/frames.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/byte_io.h"

constexpr size_t FRAME_FILTER_LEN = 128;
constexpr size_t FRAME_DESC_LEN = 128;
constexpr size_t FRAME_MAX_PAYLOAD = 65536;
constexpr int FRAME_RECV_DONTWAIT = 0x40;

// Fields of the frame filter the frame service matches on (docs/frames.md);
// its other bytes are not used.
constexpr size_t FRAME_FILTER_DID_AT = 12;       // 32, 24-bit address
constexpr size_t FRAME_FILTER_DID_MASK_AT = 16;  // 32
constexpr size_t FRAME_FILTER_TYPE_AT = 20;      // 8: FC-4 TYPE
constexpr size_t FRAME_FILTER_RCTL_AT = 22;      // 8: routing control
constexpr size_t FRAME_FILTER_GS_TYPE_AT = 28;   // 8: CT GS_TYPE
constexpr size_t FRAME_FILTER_GS_SUBTYPE_AT = 29;

// Routing control and F_CTL of the frames the server sends and admits.
constexpr uint8_t FRAME_RCTL_UNSOL_CONTROL = 0x02;  // a request
constexpr uint8_t FRAME_RCTL_SOL_CONTROL = 0x03;    // its reply
constexpr uint32_t FRAME_FCTL_FIRST_SEQ = 0x00200000;  // first sequence of the exchange
constexpr uint32_t FRAME_FCTL_SEQ_INIT = 0x00010000;   // sequence initiative passes
constexpr uint32_t FRAME_FCTL_LAST_SEQ = 0x00100000;   // last sequence of the exchange

// Fields of the frame descriptor, big-endian (docs/frames.md).
constexpr size_t FRAME_DESC_FLAGS_AT = 0;      // 16 bits
constexpr size_t FRAME_DESC_LENGTH_AT = 4;     // 32: payload bytes
constexpr size_t FRAME_DESC_EXCHANGE_AT = 8;   // 32: exchange handle
constexpr size_t FRAME_DESC_CONTEXT_AT = 12;   // 32: context of a request, echoed on its reply
constexpr size_t FRAME_DESC_VSAN_AT = 44;      // 16
constexpr size_t FRAME_DESC_SID_AT = 48;       // 32, 24-bit address
constexpr size_t FRAME_DESC_DID_AT = 52;       // 32, 24-bit address
constexpr size_t FRAME_DESC_OXID_AT = 56;      // 16
constexpr size_t FRAME_DESC_RXID_AT = 58;      // 16
constexpr size_t FRAME_DESC_TYPE_AT = 61;      // 8: FC-4 TYPE
constexpr size_t FRAME_DESC_RCTL_AT = 65;      // 8: routing control
constexpr size_t FRAME_DESC_FCTL_AT = 68;      // 32: F_CTL
// Bytes 72 to 79 carry fields known only by offset; 80 to 127 are never
// read or written through the record below.
constexpr size_t FRAME_DESC_FIELDS_END = 80;
static_assert(FRAME_DESC_FCTL_AT + 4 <= FRAME_DESC_FIELDS_END && FRAME_DESC_FIELDS_END <= FRAME_DESC_LEN);

// The descriptor as fields. The atN members are known only by their offset
// N: senders write fixed values there. frame_desc_encode writes every member
// and leaves the bytes no member covers (28-31, 36-43, 76-77, 80-127) as they
// are, so a received descriptor can be decoded, changed and written back in
// place as its reply without disturbing them.
struct frame_desc_t {
  uint16_t flags = 0;     // 0
  uint16_t at2 = 0;
  uint32_t length = 0;    // 4
  uint32_t exchange = 0;  // 8
  uint32_t context = 0;   // 12
  uint8_t at16 = 0;
  uint8_t at17 = 0;
  uint8_t at18 = 0;
  uint8_t at19 = 0;
  uint32_t at20 = 0;
  uint32_t at24 = 0;
  uint32_t at32 = 0;
  uint16_t vsan = 0;      // 44
  uint16_t at46 = 0;
  uint32_t s_id = 0;      // 48, whole word (the address is its low 24 bits)
  uint32_t d_id = 0;      // 52, likewise
  uint16_t ox_id = 0;     // 56
  uint16_t rx_id = 0;     // 58
  uint8_t at60 = 0;
  uint8_t type = 0;       // 61
  uint8_t at62 = 0;
  uint8_t at63 = 0;
  uint8_t at64 = 0;
  uint8_t r_ctl = 0;      // 65
  uint8_t at66 = 0;
  uint8_t at67 = 0;
  uint32_t f_ctl = 0;     // 68, whole word
  uint32_t at72 = 0;
  uint8_t at78 = 0;
  uint8_t at79 = 0;

  friend bool operator==(const frame_desc_t&, const frame_desc_t&) = default;
};

// The descriptor's codec (platform/wire/wire.cpp, the platform's one codec
// of its own formats).
frame_desc_t frame_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN> d);
void frame_desc_encode(const frame_desc_t& f, std::span<uint8_t, FRAME_DESC_LEN> d);

struct frame_piece_t {
  const uint8_t* data;
  size_t len;
};

// Descriptor >= 0 usable with plat_select; negative on failure.
int frame_sock_create(int flags);
int frame_sock_bind(int sock, std::span<const uint8_t, FRAME_FILTER_LEN> filter);
// >= 0: one frame; desc filled, payload (from the CT header on) in payload,
// its length in the descriptor and as the result. Negative when none.
int frame_sock_recv(int sock, std::span<uint8_t, FRAME_DESC_LEN> desc, std::span<uint8_t> payload, int flags);
// pieces[0] is the 128-byte descriptor; the rest are sent as one frame
// sequence. > 0 = sent.
int frame_sock_send(int sock, std::span<const frame_piece_t> pieces, int flags);
int frame_sock_abort_exchange(int sock, uint32_t vsan, uint32_t exchange, int a, int b, int c, int d);
int frame_sock_setsockopt(int sock, int level, int name, const void* value, uint32_t len);
int frame_sock_close(int sock);
