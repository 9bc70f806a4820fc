// Bounds-checked big-endian cursors for every wire and store format.
// A reader never reads past its span: a short read sets a sticky error,
// yields zero and consumes nothing. A writer never writes past its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace bio {

class reader {
 public:
  reader() = default;
  explicit reader(std::span<const uint8_t> bytes) : p_(bytes.data()), left_(bytes.size()) {}
  reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}

  [[nodiscard]] bool ok() const { return !err_; }
  [[nodiscard]] bool failed() const { return err_; }
  [[nodiscard]] size_t left() const { return left_; }
  [[nodiscard]] const uint8_t* pos() const { return p_; }
  [[nodiscard]] bool has(size_t n) const { return !err_ && left_ >= n; }

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t be16() { return static_cast<uint16_t>(take(2)); }
  uint32_t be24() { return static_cast<uint32_t>(take(3)); }
  uint32_t be32() { return static_cast<uint32_t>(take(4)); }
  uint64_t be64() { return take(8); }

  // Copies n bytes into out (zero-filled on a short read).
  void bytes(std::span<uint8_t> out) {
    if (!need(out.size())) {
      std::memset(out.data(), 0, out.size());
      return;
    }
    if (!out.empty()) std::memcpy(out.data(), p_, out.size());
    advance(out.size());
  }
  // Views the next n bytes without copying; empty span on a short read.
  std::span<const uint8_t> view(size_t n) {
    if (!need(n)) return {};
    std::span<const uint8_t> v(p_, n);
    advance(n);
    return v;
  }
  void skip(size_t n) {
    if (need(n)) advance(n);
  }
  // Carves the next n bytes as a nested element; a lying length cannot
  // reach past it. On a short read the parent fails and the child is empty
  // and failed.
  reader sub(size_t n) {
    if (!need(n)) {
      reader r;
      r.err_ = true;
      return r;
    }
    reader r(p_, n);
    advance(n);
    return r;
  }
  std::span<const uint8_t> rest() const { return {p_, left_}; }

 private:
  bool need(size_t n) {
    if (err_ || left_ < n) {
      err_ = true;
      return false;
    }
    return true;
  }
  void advance(size_t n) {
    p_ += n;
    left_ -= n;
  }
  uint64_t take(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    advance(n);
    return v;
  }

  const uint8_t* p_ = nullptr;
  size_t left_ = 0;
  bool err_ = false;
};

class writer {
 public:
  explicit writer(std::span<uint8_t> out) : base_(out.data()), cap_(out.size()) {}
  writer(uint8_t* p, size_t n) : base_(p), cap_(n) {}

  [[nodiscard]] bool ok() const { return !err_; }
  [[nodiscard]] bool failed() const { return err_; }
  [[nodiscard]] size_t size() const { return len_; }
  [[nodiscard]] size_t room() const { return cap_ - len_; }
  [[nodiscard]] uint8_t* data() const { return base_; }

  void u8(uint32_t v) { put(v, 1); }
  void be16(uint32_t v) { put(v, 2); }
  void be24(uint32_t v) { put(v, 3); }
  void be32(uint32_t v) { put(v, 4); }
  void be64(uint64_t v) { put(v, 8); }
  void bytes(std::span<const uint8_t> in) {
    if (!need(in.size())) return;
    if (!in.empty()) std::memcpy(base_ + len_, in.data(), in.size());
    len_ += in.size();
  }
  void zeros(size_t n) {
    if (!need(n)) return;
    std::memset(base_ + len_, 0, n);
    len_ += n;
  }
  // Reserves n bytes for a field known only later; returns its offset.
  size_t reserve(size_t n) {
    size_t at = len_;
    zeros(n);
    return at;
  }
  void patch_be16(size_t at, uint32_t v) { patch(at, v, 2); }
  void patch_be32(size_t at, uint32_t v) { patch(at, v, 4); }

 private:
  bool need(size_t n) {
    if (err_ || cap_ - len_ < n) {
      err_ = true;
      return false;
    }
    return true;
  }
  void put(uint64_t v, size_t n) {
    if (!need(n)) return;
    for (size_t i = 0; i < n; ++i) base_[len_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    len_ += n;
  }
  void patch(size_t at, uint64_t v, size_t n) {
    if (err_ || at > len_ || len_ - at < n) {
      err_ = true;
      return;
    }
    for (size_t i = 0; i < n; ++i) base_[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }

  uint8_t* base_;
  size_t cap_;
  size_t len_ = 0;
  bool err_ = false;
};

// Fixed-position helpers for records held in wire form in memory.
// The caller guarantees the span covers [at, at + width).
inline uint16_t get_be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t get_be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline uint64_t get_be64(std::span<const uint8_t> b, size_t at) {
  return (uint64_t{get_be32(b, at)} << 32) | get_be32(b, at + 4);
}
inline void put_be16(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::span<uint8_t> b, size_t at, uint64_t v) {
  put_be32(b, at, static_cast<uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<uint32_t>(v));
}

}  // namespace bio
