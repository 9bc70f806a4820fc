// What the request-service files share among themselves: views,
// descriptor and CT header fields, names in payloads and
// the double trace.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

namespace fdmi_req_int {

using ct_t = std::span<const uint8_t, FDMI_CT_HDR_LEN>;
using bytes_t = std::span<const uint8_t>;
using name_t = std::span<const uint8_t, FDMI_WWN_LEN>;

// The frame service's flag in the descriptor's first word: answer no reject.
constexpr uint16_t D_FLAG_NO_REJECT = 0x0200;

// Reject reasons the registration-reject notification carries: 2 when a
// handler or an attribute check refused the registration, 3 when its
// lengths did.
constexpr uint8_t NOTIF_RSN_REFUSED = 2;
constexpr uint8_t NOTIF_RSN_LENGTH = 3;


inline uint32_t desc_s_id(const frame_desc_t& d) { return d.s_id & 0xFFFFFFu; }
inline uint32_t desc_d_id(const frame_desc_t& d) { return d.d_id & 0xFFFFFFu; }
// A frame to the management server comes from an HBA; one to a domain
// controller from another switch.
inline bool desc_is_local(const frame_desc_t& d) { return (desc_d_id(d) & 0xFFu) == (FDMI_MS_ADDR & 0xFFu); }
inline uint16_t ct_cmd(ct_t ct) { return bio::get_be16(ct, FDMI_CT_CMD_AT); }

// The 8-byte name at offset at, or none when payload does not hold it.
inline std::optional<name_t> name_at(bytes_t payload, size_t at) {
  if (payload.size() < at || payload.size() - at < FDMI_WWN_LEN) return std::nullopt;
  return payload.subspan(at).first<FDMI_WWN_LEN>();
}
inline const uint8_t* name_ptr(bytes_t payload, size_t at) {
  const auto n = name_at(payload, at);
  return n ? n->data() : nullptr;
}
inline bool all_zero(bytes_t b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The same trace in the errors and the inter-switch category.
template <typename... Args>
inline void trace_err_isw(uint32_t vsan, const char* fmt, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  fdmi_trace(FDMI_TRC_ERRORS, vsan, fmt, args...);
  fdmi_trace(FDMI_TRC_ISW, vsan, fmt, args...);
#pragma GCC diagnostic pop
}

}  // namespace fdmi_req_int
