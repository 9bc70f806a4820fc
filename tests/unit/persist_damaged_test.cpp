// Damaged runtime stores at a stateful start: each kind of damage a switch
// meets (emptied, truncated, garbage pages, a foreign database, a folder in
// the file's place, a lost -wal file) is moved aside and reported once at
// the default system-log level, whatever still reads is restored, and the
// server comes up instead of failing every start on the same file.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace persist_test;
using fdmi_test::syslog_with;

const std::string k_run_db = "volatile:/run/fdmi_runtime_db.varn";
constexpr uint32_t k_vsan = 1;
constexpr uint32_t k_hbas = 200;

uint64_t hba_name(uint32_t i) { return 0x1000000000000000ull + i; }

// An HBA record of the stored layout with one port, its own name, and no
// attributes.
bytes hba_value(uint64_t port) {
  bytes v(FDMI_VARN_HBA_VAL_FIXED, 0);
  v[16] = 0;  // managed here
  v[35] = 1;
  for (int i = 0; i < 8; ++i) v[static_cast<size_t>(36 + i)] = static_cast<uint8_t>(port >> (56 - 8 * i));
  return v;
}

// One VSAN and k_hbas HBAs with their port records: enough records for a
// file of many pages.
records database() {
  records r{{key(FDMI_VARN_KEY_VSAN_INFO, k_vsan), bytes(FDMI_VARN_VSAN_VAL_LEN, 0)}};
  for (uint32_t i = 0; i < k_hbas; ++i) {
    r[key(FDMI_VARN_KEY_HBA_ENT, k_vsan, hba_name(i))] = hba_value(hba_name(i));
    r[key(FDMI_VARN_KEY_PORT_ENT, k_vsan, hba_name(i))] = bytes(4, 0);
  }
  return r;
}

bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bytes garbage(size_t n, uint32_t seed) {
  bytes b(n);
  for (auto& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

class PersistDamaged : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto& c = fake::corvin();
    c.present = true;
    c.handshake = CORVIN_START_ACTIVE;
    c.stateless = 0;
    c.startup_cfg_base = "nonvolatile:/cfg/";
    c.debug_cfg_base = "nonvolatile:/dbg/";
    c.running_cfg_base = "volatile:/run/";
  }
  void TearDown() override {
    for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
      if (fdmi_vsan_info_get(vsan) == nullptr) continue;
      while (hba_ent_t* h = fdmi_hba_find_next(vsan, fdmi_wwn_t{})) fdmi_hba_ent_del(vsan, h);
      fdmi_vsan_db_del(vsan);
    }
    ServerTest::TearDown();
  }
  fs::path db_file() const { return state_dir / "volatile" / "run" / "fdmi_runtime_db.varn"; }
  fs::path wal_file() const { return fs::path(db_file().string() + "-wal"); }

  // database() written by a process that ends without closing the store, as
  // a crash does: its last writes are in the -wal file only.
  void seed_and_crash() const {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int err = 0;
      const varn_hdl_t h = varn_create(k_run_db.c_str(), &err);
      if (h == 0 || varn_max_key(h, FDMI_VARN_KEY_LEN) != 0 || varn_max_value(h, FDMI_VARN_VAL_MAX) != 0) _exit(1);
      for (const auto& [k, v] : database()) {
        const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())};
        const varn_data_t vd{v.data(), static_cast<uint32_t>(v.size())};
        if (varn_store(h, VARN_STORE_ADD, &kd, &vd) != 0) _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // What lies beside the store file: the names that start with its own.
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(db_file().parent_path())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("fdmi_runtime_db.varn.damaged-") && !n.ends_with("-wal") && !n.ends_with("-shm") &&
          !n.ends_with("-journal")) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // The HBAs the database holds, by index into database().
  static std::set<uint32_t> restored() {
    std::set<uint32_t> out;
    for (const hba_ent_t* h = fdmi_hba_find_next(k_vsan, fdmi_wwn_t{}); h != nullptr;
         h = fdmi_hba_find_next(k_vsan, h->hba_id)) {
      uint64_t v = 0;
      for (uint8_t b : h->hba_id) v = v << 8 | b;
      EXPECT_GE(v, hba_name(0));
      EXPECT_LT(v, hba_name(k_hbas));
      out.insert(static_cast<uint32_t>(v - hba_name(0)));
    }
    return out;
  }
};

struct damage_case {
  const char* name;
  std::function<void(const fs::path&)> damage;
  // Bounds on the HBAs that come back.
  uint32_t at_least;
  uint32_t at_most;
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class PersistDamagedKind : public PersistDamaged, public ::testing::WithParamInterface<damage_case> {};

TEST_P(PersistDamagedKind, IsMovedAsideReportedAndWhatReadsIsRestored) {
  const damage_case& c = GetParam();
  seed(k_run_db, database());
  ASSERT_GT(fs::file_size(db_file()), 20u * 4096);
  c.damage(db_file());
  const bool was_dir = fs::is_directory(db_file());
  const bytes damaged = was_dir ? bytes{} : read_file(db_file());

  ASSERT_EQ(start(), 0);

  // Kept, as it was found, under a name that says so.
  const auto aside = asides();
  ASSERT_EQ(aside.size(), 1u);
  if (was_dir) {
    EXPECT_TRUE(fs::is_directory(aside[0]));
    EXPECT_TRUE(fs::exists(aside[0] / "left-behind"));
  } else {
    EXPECT_EQ(read_file(aside[0]), damaged);
  }

  // One line at the default level names the store and where it went.
  EXPECT_EQ(fdmi_syslog_setting, 2u);
  const auto lines = syslog_with("VARN_STORE_DAMAGED");
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "<<%FDMI-2-VARN_STORE_DAMAGED>> Store " + k_run_db +
                           " was damaged: it has been moved aside to " + aside[0].string() + ", and the ";
  EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
  EXPECT_TRUE(syslog_with("FDMI_INIT_FAILED").empty());

  // The HBAs that came back are ours, and the store holds exactly them.
  const auto got = restored();
  EXPECT_GE(got.size(), c.at_least) << lines[0];
  EXPECT_LE(got.size(), c.at_most);
  const records now = dump(pg().runtime_db_hdl);
  size_t hba_records = 0, port_records = 0;
  for (const auto& [k, v] : now) {
    hba_records += k[0] == 0x80 && k[1] == 0x10;
    port_records += k[0] == 0x80 && k[1] == 0x20;
  }
  EXPECT_EQ(hba_records, got.size());
  // A cut can keep an HBA record without its port record or the other way
  // round; the rebuild mends the store to hold each HBA with its port.
  EXPECT_EQ(port_records, got.size());
  EXPECT_NE(lines[0].find(" records of it that still read whole were kept"), std::string::npos) << lines[0];

  // The fresh store takes writes, within the runtime limits.
  EXPECT_EQ(fdmi_suppress_update_varn_update(suppress_update_info, FDMI_VARN_OP_ADD), 0);
  const bytes big_key(FDMI_VARN_KEY_LEN + 1, 0x80), one{1};
  const varn_data_t kd{big_key.data(), static_cast<uint32_t>(big_key.size())}, vd{one.data(), 1};
  EXPECT_EQ(varn_store(pg().runtime_db_hdl, VARN_STORE_ADD, &kd, &vd), VARN_ERR_KEY_SIZE);
}

const damage_case k_damage[] = {
    {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }, 0, 0},
    {"truncated_to_half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2 / 4096 * 4096); }, 1,
     k_hbas - 1},
    // Page 1 (the schema) survives; the table's root page 2 does not.
    {"garbage_from_page_2",
     [](const fs::path& f) {
       bytes b = read_file(f);
       const bytes g = garbage(b.size() - 4096, 7);
       std::copy(g.begin(), g.end(), b.begin() + 4096);
       write_file(f, b);
     },
     0, k_hbas - 1},
    // A few pages in the middle: the records around them still come back.
    {"garbage_pages_in_the_middle",
     [](const fs::path& f) {
       bytes b = read_file(f);
       const size_t pages = b.size() / 4096;
       const bytes g = garbage(3 * 4096, 11);
       std::copy(g.begin(), g.end(), b.begin() + static_cast<std::ptrdiff_t>(pages / 2 * 4096));
       write_file(f, b);
     },
     k_hbas / 2, k_hbas},
    // Every page reads, but the index names a row the table lacks: the
    // walk fails there each time. The table itself is whole, so all is kept.
    {"index_names_a_missing_row",
     [](const fs::path& f) {
       // The index cell of HBA 50 (row 52): payload size, record header
       // (a 20-byte blob, an 8-bit integer), the key, the row id.
       bytes cell{24, 0x03, 0x34, 0x01};
       const bytes k = key(FDMI_VARN_KEY_HBA_ENT, k_vsan, hba_name(50));
       cell.insert(cell.end(), k.begin(), k.end());
       cell.push_back(52);
       bytes b = read_file(f);
       const auto at = std::search(b.begin(), b.end(), cell.begin(), cell.end());
       ASSERT_NE(at, b.end());
       *(at + static_cast<std::ptrdiff_t>(cell.size() - 1)) = 0xff;  // row -1
       write_file(f, b);
     },
     k_hbas, k_hbas},
    {"foreign_database",
     [](const fs::path& f) {
       fs::remove(f);
       sqlite3* db = nullptr;
       ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
       ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kv(k BLOB, v BLOB); CREATE TABLE other(x); INSERT INTO kv VALUES "
                                  "(x'8010', x'00')",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
       sqlite3_close(db);
     },
     0, 0},
    {"folder_in_its_place",
     [](const fs::path& f) {
       fs::remove(f);
       fs::create_directories(f);
       write_file(f / "left-behind", {1, 2, 3});
     },
     0, 0},
};
INSTANTIATE_TEST_SUITE_P(Kinds, PersistDamagedKind, ::testing::ValuesIn(k_damage),
                         [](const auto& pi) { return std::string(pi.param.name); });

// The check at the start reads the whole file: a sound store passes it.
TEST_F(PersistDamaged, SoundStoresAreLeftAloneAndNothingIsReported) {
  seed(k_run_db, database());
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(restored().size(), k_hbas);
  EXPECT_TRUE(asides().empty());
  EXPECT_TRUE(syslog_with("VARN_STORE_DAMAGED").empty());
}

// A -wal file lost while the server was down cannot be told from the
// database file; what was checkpointed comes back, in write order, and the
// log never held more than the last writes.
TEST_F(PersistDamaged, LostWalLosesOnlyTheLastWritesAndFailsNothing) {
  ASSERT_NO_FATAL_FAILURE(seed_and_crash());
  ASSERT_TRUE(fs::exists(wal_file()));
  fs::remove(wal_file());

  ASSERT_EQ(start(), 0);
  const auto got = restored();
  EXPECT_GE(got.size(), k_hbas - 16);
  // A prefix of the writes: none is missing before the last one kept.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(*got.rbegin() + 1, got.size());
  EXPECT_TRUE(syslog_with("FDMI_INIT_FAILED").empty());
}

// Damage the walk meets in a store a crash left with a log: neither the file
// nor its log is written before they go aside, and the records that read
// come back.
TEST_F(PersistDamaged, WalkThatMeetsDamageSetsTheFileAndItsLogAsideUntouched) {
  ASSERT_NO_FATAL_FAILURE(seed_and_crash());
  bytes main = read_file(db_file());
  const size_t pages = main.size() / 4096;
  ASSERT_GT(pages, 20u);
  const bytes g = garbage(2 * 4096, 5);
  std::copy(g.begin(), g.end(), main.begin() + static_cast<std::ptrdiff_t>(pages / 2 * 4096));
  write_file(db_file(), main);
  const bytes wal = read_file(wal_file());
  ASSERT_FALSE(wal.empty());

  ASSERT_EQ(start(), 0);
  const auto aside = asides();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), main);
  EXPECT_EQ(read_file(fs::path(aside[0].string() + "-wal")), wal);
  EXPECT_EQ(syslog_with("VARN_STORE_DAMAGED").size(), 1u);
  // The walk failed part way: what it had restored was let go, and the
  // database is what the salvaged store holds, nothing more.
  const auto got = restored();
  EXPECT_GE(got.size(), k_hbas / 2);
  EXPECT_LT(got.size(), k_hbas);
  size_t hba_records = 0;
  for (const auto& [k, v] : dump(pg().runtime_db_hdl)) hba_records += k[0] == 0x80 && k[1] == 0x10;
  EXPECT_EQ(hba_records, got.size());
}

// A sound store's log is folded into its file once the walk has read it.
TEST_F(PersistDamaged, SoundStoreLeftWithALogIsFoldedAfterTheWalk) {
  ASSERT_NO_FATAL_FAILURE(seed_and_crash());
  ASSERT_GT(fs::file_size(wal_file()), 0u);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(restored().size(), k_hbas);
  EXPECT_EQ(fs::file_size(wal_file()), 0u);
  EXPECT_TRUE(asides().empty());
}

// A walk can fail on a sound file too (here, a read the store refuses once):
// that store is not taken for a damaged one, and the start fails as on any
// store failure, leaving it where and as it was.
TEST_F(PersistDamaged, WalkThatFailsOnASoundStoreFailsTheStartAndMovesNothing) {
  seed(k_run_db, database());
  const bytes before = read_file(db_file());
  varn_fault_set("move2location", 1, VARN_ERR_IO);  // the first walk is runtime_db's
  EXPECT_EQ(start(), 1);
  EXPECT_TRUE(asides().empty());
  EXPECT_TRUE(syslog_with("VARN_STORE_DAMAGED").empty());
  EXPECT_EQ(read_file(db_file()), before);
}

// The start fails, as any store failure at start-up does, when the damaged
// store cannot even be moved aside; it is never deleted instead.
TEST_F(PersistDamaged, AStoreThatCannotBeMovedAsideFailsTheStartAndStays) {
  seed(k_run_db, database());
  fs::resize_file(db_file(), 0);
  varn_fault_set("salvage", 2, VARN_ERR_IO);  // runtime_cfg is gone: salvage 1 finds nothing
  EXPECT_EQ(start(), 1);
  EXPECT_TRUE(fs::exists(db_file()));
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_VARN, "fdmi_open_cfg: varn salvage fail for " + k_run_db +
                                                      ", error=0x40480002")
                .size(),
            1u);
  EXPECT_TRUE(syslog_with("VARN_STORE_DAMAGED").empty());
}

}  // namespace
