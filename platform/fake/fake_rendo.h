// Test side of the configuration-text generator: builds the configuration
// request a test injects and decodes the response the program sends back.
// Layouts: docs/management.md. Independent of platform/core/rendo.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// Payload of a configuration request: u32 kind, then the startup
// configuration base and the startup debug base as u16 length + bytes.
std::vector<uint8_t> rendo_request(uint32_t kind, std::string_view cfg_base = {}, std::string_view dbg_base = {});

struct rendo_dep {
  uint32_t kind, component, version;
  friend bool operator==(const rendo_dep&, const rendo_dep&) = default;
};
struct rendo_line {
  uint32_t group, instance, mode;
  std::string text;
  friend bool operator==(const rendo_line&, const rendo_line&) = default;
};
struct rendo_elem {
  uint32_t component, version, rank;
  std::vector<rendo_dep> deps;
  std::vector<rendo_line> lines;
  friend bool operator==(const rendo_elem&, const rendo_elem&) = default;
};
struct rendo_cfg {
  uint32_t kind = 0;
  std::vector<rendo_elem> elems;
  friend bool operator==(const rendo_cfg&, const rendo_cfg&) = default;
};

// None when the bytes are short, a count runs past them, or bytes are left
// over.
std::optional<rendo_cfg> rendo_decode(std::span<const uint8_t> response);

}  // namespace fake
