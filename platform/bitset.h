// Bit sets over byte arrays, least significant bit first within each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Index of the first set bit at or after from, or -1 when none.
int bitmap_next_set(std::span<const uint8_t> bits, size_t from);
bool bitmap_test(std::span<const uint8_t> bits, size_t n);
void bitmap_set(std::span<uint8_t> bits, size_t n);
void bitmap_clear(std::span<uint8_t> bits, size_t n);
