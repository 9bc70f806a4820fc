// Platform-message datagrams written by hand from docs/platform-messages.md,
// with what a decoder must make of each: the independent check of the
// platform codec (platform/wire), which the runtime and the simulator share,
// so the codec is never checked against a copy of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuno_vectors {

struct header {
  uint16_t flags = 0;
  uint32_t opcode = 0;
  uint32_t token = 0;
  uint32_t src_node = 0;
  uint32_t src_service = 0;
  uint32_t dst_node = 0;
  uint32_t dst_service = 0;
};

struct vector {
  std::string name;
  std::vector<uint8_t> bytes;
  std::optional<header> want;  // none: the datagram is refused
  std::vector<uint8_t> payload;  // when accepted
};

constexpr size_t k_max_payload = 131072;  // the documented largest payload

// A request of opcode 2101, token 7, from service 105 to service 21, with
// the given length word followed by n payload bytes of 0xA5.
inline std::vector<uint8_t> request_with(uint32_t length_word, size_t n) {
  std::vector<uint8_t> b = {
      'Z',  'U',  'N',  'O',  0x00, 0x01, 0x00, 0x04,  // magic, version 1, flags: request
      0x00, 0x00, 0x08, 0x35, 0x00, 0x00, 0x00, 0x07,  // opcode 2101, token 7
      0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69,  // from {0xFE000000, 105}
      0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15,  // to {0xFE000000, 21}
  };
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(length_word >> shift));
  b.insert(b.end(), n, 0xA5);
  return b;
}

inline std::vector<vector> all() {
  const header request{0x0004, 2101, 7, 0xFE000000, 105, 0xFE000000, 21};
  std::vector<vector> v;
  v.push_back({"response with a payload",
               {
                   'Z',  'U',  'N',  'O',  0x00, 0x01, 0x00, 0x01,  // flags: response
                   0x00, 0x00, 0x00, 0xFC, 0x01, 0x02, 0x03, 0x04,  // opcode 252, token 0x01020304
                   0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // from the system manager
                   0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69,  // to service 105
                   0x00, 0x00, 0x00, 0x02, 0x41, 0x42,              // length 2, "AB"
               },
               header{0x0001, 252, 0x01020304, 0xFE000000, 1, 0xFE000000, 105},
               {0x41, 0x42}});
  v.push_back({"one-way, empty payload, unknown flag bits kept",
               {
                   'Z',  'U',  'N',  'O',  0x00, 0x01, 0x80, 0x02,  // flags: reject and bit 15
                   0xFF, 0xFF, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00,  // opcode 0xFFFF0102, token 0
                   0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00,  // another node, service 0
                   0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69,
                   0x00, 0x00, 0x00, 0x00,
               },
               header{0x8002, 0xFFFF0102, 0, 0x12345678, 0, 0xFE000000, 105},
               {}});
  v.push_back({"largest payload", request_with(k_max_payload, k_max_payload), request,
               std::vector<uint8_t>(k_max_payload, 0xA5)});
  v.push_back({"payload one byte over the largest", request_with(k_max_payload + 1, k_max_payload + 1), std::nullopt, {}});
  v.push_back({"length word beyond the bytes", request_with(3, 2), std::nullopt, {}});
  v.push_back({"a byte left over", request_with(1, 2), std::nullopt, {}});
  std::vector<uint8_t> short_header = request_with(0, 0);
  short_header.pop_back();
  v.push_back({"header one byte short", short_header, std::nullopt, {}});
  v.push_back({"empty", {}, std::nullopt, {}});
  std::vector<uint8_t> magic = request_with(0, 0);
  magic[3] = 'X';
  v.push_back({"another magic", magic, std::nullopt, {}});
  std::vector<uint8_t> version = request_with(0, 0);
  version[5] = 2;
  v.push_back({"version 2", version, std::nullopt, {}});
  std::vector<uint8_t> version0 = request_with(0, 0);
  version0[5] = 0;
  v.push_back({"version 0", version0, std::nullopt, {}});
  return v;
}

}  // namespace zuno_vectors
