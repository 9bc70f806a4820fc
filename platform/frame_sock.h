// FC-2 frame sockets: bound by a 128-byte frame filter, each receives the
// frames the filter admits and the replies on exchanges it opened itself.
// Every frame travels with the 128-byte frame descriptor (docs/frames.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t FRAME_FILTER_LEN = 128;
constexpr size_t FRAME_DESC_LEN = 128;
constexpr size_t FRAME_MAX_PAYLOAD = 65536;
constexpr int FRAME_RECV_DONTWAIT = 0x40;

// Fields of the frame descriptor, big-endian (docs/frames.md).
constexpr size_t FRAME_DESC_FLAGS_AT = 0;      // 16 bits
constexpr size_t FRAME_DESC_LENGTH_AT = 4;     // 32: payload bytes
constexpr size_t FRAME_DESC_EXCHANGE_AT = 8;   // 32: exchange handle
constexpr size_t FRAME_DESC_CONTEXT_AT = 12;   // 32: context of a request, echoed on its reply
constexpr size_t FRAME_DESC_VSAN_AT = 44;      // 16
constexpr size_t FRAME_DESC_SID_AT = 48;       // 32, 24-bit address
constexpr size_t FRAME_DESC_DID_AT = 52;       // 32, 24-bit address
constexpr size_t FRAME_DESC_TYPE_AT = 61;      // 8: FC-4 TYPE
constexpr size_t FRAME_DESC_RCTL_AT = 65;      // 8: routing control
constexpr size_t FRAME_DESC_FCTL_AT = 68;      // 32: F_CTL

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
