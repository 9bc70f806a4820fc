// Client of the WWN manager (the switch WWN of each VSAN) and the VSAN set
// that the fabric services' clients pass around. Requests go out through
// zuno_request; responses are decoded within their payload. Wire layouts are
// in docs/fabric-services.md. The matching of responses is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct zuno_msg_t;

// ---- VSAN set ------------------------------------------------------------
// 4096 bits, one per VSAN 0..4095, least significant bit first within each
// byte (the order of platform/bitset.h). size is always VSAN_SET_BYTES.
constexpr uint32_t VSAN_SET_BYTES = 512;
constexpr uint32_t VSAN_SET_BITS = VSAN_SET_BYTES * 8;
// On the wire: u32 size (512), then the 512 bytes.
constexpr uint32_t VSAN_SET_WIRE_LEN = 4 + VSAN_SET_BYTES;

struct vsan_set_t {
  uint32_t size = VSAN_SET_BYTES;
  std::array<uint8_t, VSAN_SET_BYTES> bits{};
};

// A fresh, empty set; null when memory is short (the caller reports it).
[[nodiscard]] std::unique_ptr<vsan_set_t> pelta_vsan_bmp_new();
void vsan_set_clear(vsan_set_t* set);
// 0, or PELTA_ERR_RANGE for a VSAN of 4096 or more (the set is unchanged).
[[nodiscard]] int vsan_set_add(vsan_set_t* set, uint32_t vsan);
[[nodiscard]] bool vsan_set_has(const vsan_set_t* set, uint32_t vsan);
// The lowest VSAN >= from in the set, or -1 when none.
[[nodiscard]] int32_t vsan_set_next(const vsan_set_t* set, uint32_t from);

// ---- WWN manager ---------------------------------------------------------
constexpr uint32_t PELTA_SERVICE = 20;
constexpr uint32_t PELTA_OPC_GET_VSAN_WWN = 2001;  // request and its response

// Failure codes of this client; a nonzero status in a response is returned
// as it stands.
constexpr int PELTA_ERR_ARG = 0x40a10001;      // null argument or bad set size
constexpr int PELTA_ERR_SEND = 0x40a10002;     // the request could not be sent
constexpr int PELTA_ERR_SHORT = 0x40a10003;    // response shorter than its fields
constexpr int PELTA_ERR_REJECT = 0x40a10004;   // transport-level reject
constexpr int PELTA_ERR_OPCODE = 0x40a10005;   // not a response of this kind
constexpr int PELTA_ERR_RANGE = 0x40a10006;    // VSAN out of range

struct pelta_vsan_wwn_t {
  uint16_t vsan = 0;
  std::array<uint8_t, 8> switch_wwn{};
};

// Asks for the switch WWN of the VSANs in set. 0 with the sent request in
// *sent (the caller takes its token and drops it); nonzero with *sent null.
[[nodiscard]] int pelta_nbs_get_vsan_wwn(int32_t endpoint, const vsan_set_t* set, zuno_msg_t** sent);
// 0 with the VSAN and its switch WWN in *out; nonzero otherwise (*out
// untouched).
[[nodiscard]] int pelta_nbp_get_vsan_wwn(const zuno_msg_t* resp, pelta_vsan_wwn_t* out);
