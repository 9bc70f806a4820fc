// The SNMP request (7804), its reply and the registration-reject
// notification (7805), laid out as docs/management.md shows. Pure functions
// over bytes, shared by the simulator, the SNMP subagent and their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace codec {

using bytes = std::vector<uint8_t>;

constexpr uint32_t OPC_SNMP = 7804;
constexpr uint32_t OPC_REG_REJECT = 7805;

constexpr uint32_t SNMP_GET = 1;
constexpr uint32_t SNMP_GETNEXT = 2;
constexpr uint32_t SNMP_SET = 3;

constexpr uint32_t SNMP_OBJ_HBA = 2;
constexpr uint32_t SNMP_OBJ_PORT = 4;
constexpr uint32_t SNMP_OBJ_VSAN_STATS = 6;
constexpr uint32_t SNMP_OBJ_NOTIF_ENABLE = 7;

constexpr size_t SNMP_REQ_LEN = 140;
constexpr size_t SNMP_INDEX_LEN = 28;
constexpr size_t SNMP_STATS_COUNTERS = 7;
constexpr size_t SNMP_STATS_ROW_LEN = 60;
constexpr size_t REG_REJECT_LEN = 28;

// The 28-byte index that starts a request's tail and every returned row.
struct snmp_index {
  uint32_t object = 0;
  uint32_t vsan = 0;
  uint64_t hba = 0;
  uint64_t port = 0;
  uint32_t value = 0;
  auto operator<=>(const snmp_index&) const = default;
};

struct snmp_request {
  uint32_t op = SNMP_GET;
  snmp_index index;
};
bytes snmp_request_encode(const snmp_request& r);  // 140 bytes

// A row's data split into its index and what follows it; none when the data
// is shorter than an index.
struct snmp_row {
  snmp_index index;
  std::span<const uint8_t> rest;
};
[[nodiscard]] std::optional<snmp_row> snmp_row_decode(std::span<const uint8_t> data);

// The seven counters of a VSAN statistics row; none when the rest of the row
// is shorter than the 4 unused bytes and the counters.
[[nodiscard]] std::optional<std::vector<uint32_t>> snmp_stats_decode(std::span<const uint8_t> rest);

struct reg_reject {
  uint32_t vsan = 0;
  uint32_t request = 0;  // 1 RHBA, 2 RHAT, 3 RPRT, 4 RPA
  uint64_t name = 0;
  uint32_t reason = 0;
  uint32_t explanation = 0;  // the notification's value, 1 ... 14
};
[[nodiscard]] std::optional<reg_reject> reg_reject_decode(std::span<const uint8_t> payload);
bytes reg_reject_encode(const reg_reject& n);

// "RHBA", "RHAT", "RPRT", "RPA"; "unknown" otherwise.
std::string_view reg_reject_request_name(uint32_t request);
// The FDMI reason code explanation a notification value stands for (1 is
// 0x00, ..., 13 is 0x31); none for 14 (any other) and values out of range.
[[nodiscard]] std::optional<uint8_t> reg_reject_fdmi_explanation(uint32_t value);

}  // namespace codec
