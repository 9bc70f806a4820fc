// A runtime database store the size of a full fabric, and the bare SQLite
// scan of its file that the rebuild is measured against. Header-only, so a
// benchmark can use it without the test fixtures.
//
// Timing the rebuild against the raw scan of the same file:
//   setenv("FDMI_VOLATILE_DIR", dir, 1);
//   fdmi_test::seed_fabric_store("volatile:/rebuild.varn", {});    // 8,191 HBAs x 4 ports
//   h = varn_open("volatile:/rebuild.varn", &err);
//   t0; fdmi_db_rebuild(h, 1); t1;                  // then empty the database again
//   t2; fdmi_test::raw_scan(dir + "/rebuild.varn"); t3;
// and compare (t1 - t0) with (t3 - t2), each the best of a few runs.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"
#include "platform/varn.h"

namespace fdmi_test {

struct fabric_store_shape {
  uint32_t vsan = 1;
  uint32_t hbas = 8191;
  uint32_t ports = 4;          // per HBA, at most 32
  uint32_t hba_attr = 400;     // bytes of each HBA's attribute block
  uint32_t port_attr = 160;    // bytes of each port's attribute block
};

// Names in NAA 2 form with company id 00:00:00: HBA i is serial i, its port
// j has j + 1 in the vendor-specific bits.
inline uint64_t fabric_hba_name(uint32_t i) { return 0x2000000000000000ull | i; }
inline uint64_t fabric_port_name(uint32_t i, uint32_t j) {
  return 0x2000000000000000ull | (uint64_t{j + 1} << 48) | i;
}

// Creates (or replaces) the store at uri with the VSAN record, one record per
// HBA and one per port, laid out as the server writes them. VARN_OK or the
// first failing code.
inline int seed_fabric_store(const char* uri, const fabric_store_shape& s) {
  int err = 0;
  const varn_hdl_t h = varn_create(uri, &err);
  if (h == 0) return err;
  auto put = [h](const fdmi_varn_key_t& k, std::span<const uint8_t> v) {
    const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())};
    const varn_data_t vd{v.data(), static_cast<uint32_t>(v.size())};
    return varn_store(h, VARN_STORE_ADD, &kd, &vd);
  };
  auto name = [](uint64_t v) {
    std::array<uint8_t, 8> w{};
    bio::put_be64(w, 0, v);
    return w;
  };
  int rc = varn_max_key(h, FDMI_VARN_KEY_LEN);
  if (rc == VARN_OK) rc = varn_max_value(h, FDMI_VARN_VAL_MAX);

  std::vector<uint8_t> vsan(FDMI_VARN_VSAN_VAL_LEN, 0);
  bio::put_be64(vsan, 0, 0x2000000000000001ull);  // switch WWN
  if (rc == VARN_OK) rc = put(fdmi_rec_key_encode(FDMI_VARN_KEY_VSAN_INFO, s.vsan, name(0)), vsan);

  std::vector<uint8_t> hba(FDMI_VARN_HBA_VAL_FIXED + s.hba_attr, 0x5a);
  std::vector<uint8_t> port(4 + s.port_attr, 0xa5);
  bio::put_be32(port, 0, s.port_attr);
  for (uint32_t i = 0; i < s.hbas && rc == VARN_OK; ++i) {
    std::fill(hba.begin(), hba.begin() + FDMI_VARN_HBA_VAL_FIXED, uint8_t{0});
    bio::put_be64(hba, 0, 0x2000000000000001ull);  // principal switch
    bio::put_be64(hba, 8, fabric_port_name(i, 0));
    hba[16] = 1;  // principal domain
    bio::put_be32(hba, 20, 0x010000u | (i & 0xffffu));
    bio::put_be16(hba, 24, s.hba_attr);
    bio::put_be32(hba, 28, 1);  // locally registered
    bio::put_be32(hba, 32, s.ports);
    for (uint32_t j = 0; j < s.ports; ++j) bio::put_be64(hba, 36 + 8 * j, fabric_port_name(i, j));
    rc = put(fdmi_rec_key_encode(FDMI_VARN_KEY_HBA_ENT, s.vsan, name(fabric_hba_name(i))), hba);
    for (uint32_t j = 0; j < s.ports && rc == VARN_OK; ++j)
      rc = put(fdmi_rec_key_encode(FDMI_VARN_KEY_PORT_ENT, s.vsan, name(fabric_port_name(i, j))), port);
  }
  const int closed = varn_close(h);
  return rc != VARN_OK ? rc : closed;
}

// Reads every record of the store file in key order with bare SQLite
// ("SELECT k, v FROM kv ORDER BY k"), touching each key's and value's bytes.
// The number of records, or -1 when the file cannot be read.
inline int64_t raw_scan(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT k, v FROM kv ORDER BY k", -1, &st, nullptr) == SQLITE_OK) {
    n = 0;
    uint64_t sum = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* k = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
      const int kl = sqlite3_column_bytes(st, 0);
      const auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      const int vl = sqlite3_column_bytes(st, 1);
      if (k != nullptr && kl > 0) sum += k[kl - 1];
      if (v != nullptr && vl > 0) sum += v[vl - 1];
      ++n;
    }
    if (rc != SQLITE_DONE) n = -1;
    // Keeps the reads from being optimised away.
    if (sum == UINT64_MAX) n = -1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

}  // namespace fdmi_test
