// The payloads the fabric services send to fdmi: their answers to the
// server's requests and their notifications, laid out as
// docs/fabric-services.md shows. One encoder per payload, shared by the
// simulated platform and the test platform's fabric fixtures, so the two
// cannot drift apart; the server's own decoders stay independent of them.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

namespace codec {

using bytes = std::vector<uint8_t>;

// A failed request: only the nonzero status.
bytes status_payload(uint32_t status);

// Answers with status 0.
bytes switch_wwn_payload(uint16_t vsan, uint64_t wwn);                      // 2001
bytes domain_ids_payload(uint32_t vsan, std::span<const uint8_t> domains);  // 2101
struct assigned_domain {
  uint8_t domain = 0;
  uint64_t wwn = 0;
};
bytes principal_payload(uint32_t vsan, std::span<const assigned_domain> entries);  // 2102
struct ns_entry {
  uint32_t vsan = 0;
  uint32_t fcid = 0;
  uint64_t port_wwn = 0;
  uint64_t node_wwn = 0;
  uint32_t port_type = 1;  // N_Port
  uint32_t flags = 0;
};
// 2201: partial is nonzero when more entries follow in another answer.
bytes ns_reply_payload(std::span<const ns_entry> entries, uint32_t partial = 0);

// Notifications.
bytes domain_valid_payload(uint32_t vsan, std::span<const uint8_t> domains);  // 252
bytes domain_invalid_payload(uint32_t vsan);                                  // 253
// 525: bit d of byte d / 8, least significant bit first, for each set.
bytes route_update_payload(uint32_t vsan, const std::bitset<256>& reachable, const std::bitset<256>& unreachable);
bytes port_dereg_payload(uint32_t kind, uint32_t vsan, uint32_t fcid);  // 1207

// 145: the three 516-byte VSAN sets (VSANs of 4096 and above are left out)
// and the attribute records.
struct vsan_attr {
  uint32_t number = 0;
  uint32_t value = 0;
  uint32_t word2 = 0;
};
constexpr uint32_t VSAN_ATTR_INTEROP = 24;
struct vsan_change {
  int32_t range_flag = 0;
  int32_t single = -1;
  uint32_t word = 0;
  uint32_t deleted = 0;
  std::vector<uint32_t> configure, second, del;
  std::vector<vsan_attr> attrs;
};
bytes vsan_change_payload(const vsan_change& c);

}  // namespace codec
