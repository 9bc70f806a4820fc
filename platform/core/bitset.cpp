// Bit sets over caller-owned byte spans, least significant bit first in each
// byte. Every index is checked against the span: out of range reads as clear
// and writes nothing.
#include "platform/bitset.h"

#include <limits>

namespace {

constexpr uint8_t bit_of(size_t n) { return static_cast<uint8_t>(1u << (n % 8)); }

}  // namespace

int bitmap_next_set(std::span<const uint8_t> bits, size_t from) {
  const size_t total = bits.size() * 8;
  for (size_t n = from; n < total;) {
    const uint8_t byte = static_cast<uint8_t>(bits[n / 8] >> (n % 8));
    if (byte == 0) {
      n = (n / 8 + 1) * 8;  // rest of this byte is clear
      continue;
    }
    if ((byte & 1u) != 0) {
      if (n > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
      return static_cast<int>(n);
    }
    ++n;
  }
  return -1;
}

bool bitmap_test(std::span<const uint8_t> bits, size_t n) {
  return n / 8 < bits.size() && (bits[n / 8] & bit_of(n)) != 0;
}

void bitmap_set(std::span<uint8_t> bits, size_t n) {
  if (n / 8 < bits.size()) bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | bit_of(n));
}

void bitmap_clear(std::span<uint8_t> bits, size_t n) {
  if (n / 8 < bits.size()) bits[n / 8] = static_cast<uint8_t>(bits[n / 8] & ~bit_of(n));
}
