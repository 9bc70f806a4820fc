// Store helpers shared by the persistence tests: seed a store before the
// server starts, read one back record by record, build keys by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/fake/fake_platform.h"
#include "platform/varn.h"

namespace persist_test {

using bytes = std::vector<uint8_t>;
using records = std::map<bytes, bytes>;

// A key written out field by field: type, 0, vsan, name, 0.
inline bytes key(uint16_t type, uint32_t vsan = 0, uint64_t name = 0) {
  bytes k(20, 0);
  k[0] = static_cast<uint8_t>(type >> 8);
  k[1] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i) k[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(vsan >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) k[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(name >> (56 - 8 * i));
  return k;
}

inline bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Creates (or replaces) the store at uri holding exactly recs.
inline void seed(const std::string& uri, const records& recs) {
  int err = 0;
  const varn_hdl_t h = varn_create(uri.c_str(), &err);
  ASSERT_EQ(err, 0) << uri;
  ASSERT_EQ(varn_max_key(h, 128), 0);
  ASSERT_EQ(varn_max_value(h, 65536), 0);
  for (const auto& [k, v] : recs) {
    const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())};
    const varn_data_t vd{v.data(), static_cast<uint32_t>(v.size())};
    ASSERT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &vd), 0);
  }
  ASSERT_EQ(varn_close(h), 0);
}

// Every record of an open store.
inline records dump(varn_hdl_t h) {
  records out;
  int err = 0;
  for (const varn_data_t* k = varn_move2location(h, VARN_MOVE_FIRST, &err); k != nullptr && err == 0;
       k = varn_move2location(h, VARN_MOVE_NEXT, &err)) {
    const bytes kb(static_cast<const uint8_t*>(k->data), static_cast<const uint8_t*>(k->data) + k->len);
    const varn_data_t* v = varn_getvalue(h, &err);
    if (v == nullptr) break;
    out[kb] = bytes(static_cast<const uint8_t*>(v->data), static_cast<const uint8_t*>(v->data) + v->len);
  }
  return out;
}

// Every record of the store at uri, or nullopt-like empty map plus a flag.
inline bool dump_uri(const std::string& uri, records* out) {
  int err = 0;
  const varn_hdl_t h = varn_open(uri.c_str(), &err);
  if (err != 0) return false;
  *out = dump(h);
  static_cast<void>(varn_close(h));
  return true;
}

inline proc_global_db_t& pg() { return *proc_get_global_db(); }

// Mirror records (7802 writes, 7803 deletions) sent so far, leaving out the
// store-status reports that go to the system manager.
inline size_t mirrors_sent() {
  size_t n = 0;
  for (const auto& m : fake::sent_msgs())
    if (m.opcode == 7802 || m.opcode == 7803) ++n;
  return n;
}

}  // namespace persist_test
