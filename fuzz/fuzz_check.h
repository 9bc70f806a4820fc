// What the decoder targets share: a check that ends the run with a message
// (a finding, like a sanitizer report), and the input cut into a selector
// byte and the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz_chk {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

struct input {
  uint8_t sel = 0;
  std::span<const uint8_t> rest;
};
inline input split(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], std::span<const uint8_t>(data + 1, size - 1)};
}

}  // namespace fuzz_chk
