/*
 * Hands fill a writer over a zeroed n-byte buffer and throws std::logic_error unless exactly n
 * bytes were written.
 */
#include "tools/common/build.h"

#include <stdexcept>

namespace codec {

std::vector<uint8_t> build(size_t n, const std::function<void(bio::writer&)>& fill) {
  std::vector<uint8_t> out(n);
  bio::writer w(out);
  fill(w);
  if (w.failed() || w.size() != n) throw std::logic_error("codec::build: encoder size mismatch");
  return out;
}

}  // namespace codec
