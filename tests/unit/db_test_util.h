// Helpers shared by the database tests: a started server with its stores,
// names, port lists and attribute blocks built by hand, and the records the
// runtime_db store holds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/byte_io.h"
#include "tests/support/store.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace db_test {

using bytes = std::vector<uint8_t>;
using persist_test::records;

using fdmi_test::wwn;

inline uint64_t u64(std::span<const uint8_t, 8> w) {
  uint64_t v = 0;
  for (uint8_t b : w) v = (v << 8) | b;
  return v;
}

inline void put32(bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A registered port list in wire form: count, then the names.
inline bytes plist(std::initializer_list<uint64_t> names) {
  bytes b;
  put32(b, static_cast<uint32_t>(names.size()));
  for (uint64_t n : names) {
    const auto w = wwn(n);
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

// One attribute entry: type, length including the 4 header bytes, value.
inline bytes attr(uint16_t type, const bytes& value) {
  const size_t len = value.size() + 4;
  bytes b{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// A block: the count, then the given entries as they stand.
inline bytes block(std::initializer_list<bytes> entries) {
  bytes b;
  put32(b, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// Port names held by an HBA, in list order.
inline std::vector<uint64_t> ports_of(const hba_ent_t* e) {
  std::vector<uint64_t> out;
  if (e == nullptr) return out;
  for (uint32_t i = 0; i < fdmi_db_port_list_count(e->port_list.get()); ++i)
    out.push_back(u64(fdmi_db_port_list_wwn(*e->port_list, i)));
  return out;
}

inline bytes hba_key(uint32_t vsan, uint64_t id) { return persist_test::key(FDMI_VARN_KEY_HBA_ENT, vsan, id); }
inline bytes port_key(uint32_t vsan, uint64_t p) { return persist_test::key(FDMI_VARN_KEY_PORT_ENT, vsan, p); }

class DbTest : public fdmi_test::ServerTest {
 protected:
  static constexpr uint64_t kThisSwitch = 0x2000000000000050;

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;
  }
  void TearDown() override {
    // HBA entries are owned through the indexes; take them apart so nothing
    // is left for the leak check when the tables go.
    for (uint32_t v = 0; v < FDMI_MAX_VSAN; ++v) {
      if (fdmi_vsan_info_get(v) == nullptr) continue;
      while (hba_ent_t* e = fdmi_hba_find_next(v, wwn(0))) fdmi_hba_ent_del(v, e);
      fdmi_vsan_db_del(v);
    }
    ServerTest::TearDown();
  }

  static fdmi_vsan_info_t* make_vsan(uint32_t vsan, uint64_t sw = kThisSwitch) {
    const fdmi_wwn_t w = wwn(sw);
    return fdmi_vsan_db_init(vsan, &w, 1, 0, 0);
  }
  static std::array<uint8_t, FRAME_DESC_LEN> desc(uint32_t vsan, uint32_t s_id = 0x010100) {
    fdmi_test::rx_desc d;
    d.vsan = vsan;
    d.s_id = s_id;
    return fdmi_test::make_desc(d);
  }
  // A registration at this switch (no source switch, domain 0).
  static hba_ent_t* reg(uint32_t vsan, uint64_t id, const bytes& list, const bytes& attrs = {}) {
    return fdmi_hba_ent_add(desc(vsan), wwn(id), nullptr, 0, list, attrs);
  }
  static records db() { return persist_test::dump(persist_test::pg().runtime_db_hdl); }
  static std::optional<bytes> stored(const bytes& key) {
    const records r = db();
    const auto it = r.find(key);
    if (it == r.end()) return std::nullopt;
    return it->second;
  }
  // Port names of a stored HBA record (count at 32, names from 36).
  static std::vector<uint64_t> stored_ports(uint32_t vsan, uint64_t id) {
    std::vector<uint64_t> out;
    const auto v = stored(hba_key(vsan, id));
    if (!v || v->size() < 292) return out;
    const uint32_t m = bio::get_be32(*v, 32);
    for (uint32_t i = 0; i < m && i < 32; ++i) out.push_back(bio::get_be64(*v, 36 + 8 * i));
    return out;
  }
};

}  // namespace db_test
