// The one way the tools' encoders fill a buffer: sized beforehand, written
// through bio::writer, and checked to be written exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/byte_io.h"

namespace codec {

// Allocates exactly n bytes and lets fill write them; a fill that writes
// more or less than n is a programming error caught at once.
std::vector<uint8_t> build(size_t n, const std::function<void(bio::writer&)>& fill);

}  // namespace codec
