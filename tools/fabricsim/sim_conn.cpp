// A control connection's byte streams and the nesting scan (see sim_conn.h).
#include "tools/fabricsim/sim_conn.h"

#include <algorithm>

namespace sim {

namespace {

// Consumed bytes are dropped from the front once there are this many and
// they are at least half of what is held: each byte moves at most once.
constexpr size_t k_compact_at = size_t{64} << 10;

}  // namespace

void byte_stream::append(std::string_view s) { data_.append(s); }

void byte_stream::consume(size_t n) {
  n = std::min(n, size());
  at_ += n;
  scanned_ = scanned_ > n ? scanned_ - n : 0;
  compact();
}

void byte_stream::clear() {
  data_.clear();
  data_.shrink_to_fit();
  at_ = 0;
  scanned_ = 0;
}

void byte_stream::compact() {
  if (at_ == data_.size()) {
    // Drained: give back what a burst made it hold.
    if (data_.capacity() > k_compact_at) return clear();
    data_.clear();
    at_ = 0;
    scanned_ = 0;
    return;
  }
  if (at_ < k_compact_at || at_ < data_.size() - at_) return;
  data_.erase(0, at_);
  at_ = 0;
}

std::optional<std::string> byte_stream::take_line() {
  const size_t cut = data_.find('\n', at_ + scanned_);
  if (cut == std::string::npos) {
    scanned_ = size();
    return std::nullopt;
  }
  std::string line = data_.substr(at_, cut - at_);
  scanned_ = 0;
  at_ = cut + 1;
  compact();
  return line;
}

size_t json_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') ++i;  // the escaped character cannot end the string
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace sim
