// The records the debug service keeps in a program's debug store
// (runtime_dbg, and startup_dbg, its saved copy), so that the service and a
// tool reading a store file decode them with the same code. Keys are 4-byte
// big-endian u32; values, big-endian:
//   key 1, debug switches  u32 format 1, u32 switch mask (bit i = category
//                          100 + i), u32 debug flags word
//   key 2, system-log level u32 format 1, u32 level (0 to 7)
// A longer value decodes (the rest is not read); the debug service takes a
// record only when it decodes and its format is 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/byte_io.h"

constexpr uint32_t LUMO_REC_KEY_LEN = 4;
constexpr uint32_t LUMO_REC_KEY_DBG = 1;
constexpr uint32_t LUMO_REC_KEY_SYS = 2;
constexpr uint32_t LUMO_REC_FORMAT = 1;
constexpr uint32_t LUMO_REC_DBG_LEN = 12;
constexpr uint32_t LUMO_REC_SYS_LEN = 8;
constexpr uint32_t LUMO_REC_CAT_BASE = 100;  // the category of switch bit 0
constexpr uint32_t LUMO_LEVEL_MAX = 7;
// Value limit of a debug store (lumo_get_max_varnvalue).
constexpr uint32_t LUMO_MAX_VARN_VALUE = 1024;

struct lumo_rec_dbg_t {
  uint32_t format = LUMO_REC_FORMAT;
  uint32_t switches = 0;
  uint32_t flags = 0;
};

struct lumo_rec_sys_t {
  uint32_t format = LUMO_REC_FORMAT;
  uint32_t level = 0;
};

inline std::array<uint8_t, LUMO_REC_KEY_LEN> lumo_rec_key(uint32_t k) {
  std::array<uint8_t, LUMO_REC_KEY_LEN> b{};
  bio::put_be32(b, 0, k);
  return b;
}

// The key's number; none for a key that is not 4 bytes.
inline std::optional<uint32_t> lumo_rec_key_decode(std::span<const uint8_t> key) {
  if (key.size() != LUMO_REC_KEY_LEN) return std::nullopt;
  return bio::get_be32(key, 0);
}

inline std::array<uint8_t, LUMO_REC_DBG_LEN> lumo_rec_dbg_encode(const lumo_rec_dbg_t& r) {
  std::array<uint8_t, LUMO_REC_DBG_LEN> v{};
  bio::writer w(v);
  w.be32(r.format);
  w.be32(r.switches);
  w.be32(r.flags);
  return v;
}

inline std::array<uint8_t, LUMO_REC_SYS_LEN> lumo_rec_sys_encode(const lumo_rec_sys_t& r) {
  std::array<uint8_t, LUMO_REC_SYS_LEN> v{};
  bio::writer w(v);
  w.be32(r.format);
  w.be32(r.level);
  return v;
}

// False for a value shorter than its layout.
inline bool lumo_rec_dbg_decode(std::span<const uint8_t> v, lumo_rec_dbg_t* out) {
  bio::reader r(v);
  out->format = r.be32();
  out->switches = r.be32();
  out->flags = r.be32();
  return !r.failed();
}

inline bool lumo_rec_sys_decode(std::span<const uint8_t> v, lumo_rec_sys_t* out) {
  bio::reader r(v);
  out->format = r.be32();
  out->level = r.be32();
  return !r.failed();
}
