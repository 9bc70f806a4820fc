// The rebuild of the database from the stores: a first life of the server
// writes its database and dies, a stateful start rebuilds exactly that
// database; damaged or orphaned records are refused with their restore
// error line and never read past; one port entry per VSAN and WWN.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"
#include "tests/support/rebuild_store.h"
#include "tests/support/store.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

using namespace persist_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// The paths must agree with the running_cfg_base set in script(): through them the tests read and
// seed the stores while no server has them open.
const std::string k_run_db = "volatile:/run/fdmi_runtime_db.varn";
const std::string k_run_cfg = "volatile:/run/fdmi_runtime_cfg.varn";

using fdmi_test::wwn;

// Two lowercase digits per byte; the three-byte buffer leaves room for the terminating zero of
// snprintf.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

// The whole database as text, field by field, for comparing two lives.
std::string describe_db() {
  std::string out;
  char line[256];
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v == nullptr) continue;
    std::snprintf(line, sizeof line, "vsan %u sw=%s tmo=%u.%06u dm=%u interop=%u hbas=%u\n", vsan,
                  hex(v->switch_wwn).c_str(), v->isw_timeout.sec, v->isw_timeout.usec, unsigned{v->local_dm_id},
                  unsigned{v->interop_mode}, v->hba_count);
    out += line;
    for (uint32_t d = 0; d < FDMI_MAX_DOMAINS; ++d) {
      const auto& e = v->dm_info[d];
      if (e.reachable == 0 && e.virtual_dm == 0 && e.switch_wwn == fdmi_wwn_t{}) continue;
      std::snprintf(line, sizeof line, " dm %u reach=%u sw=%s virt=%u\n", d, e.reachable, hex(e.switch_wwn).c_str(),
                    e.virtual_dm);
      out += line;
    }
    for (const hba_ent_t* h = fdmi_hba_find_next(vsan, fdmi_wwn_t{}); h != nullptr;
         h = fdmi_hba_find_next(vsan, h->hba_id)) {
      std::snprintf(line, sizeof line, " hba %s pdm=%u psw=%s reg=%s fcid=%06x local=%u attr=", hex(h->hba_id).c_str(),
                    unsigned{h->principal_dm_id}, hex(h->principal_sw_wwn).c_str(), hex(h->reg_port_wwn).c_str(),
                    h->fcid, h->locally_registered);
      out += line + hex(fdmi_db_hba_attr(h)) + "\n";
      for (uint32_t i = 0; i < fdmi_db_port_list_count(h->port_list.get()); ++i) {
        const fdmi_wwn_t p = fdmi_db_port_list_wwn(*h->port_list, i);
        const fdmi_port_attr_ent_t* pe = fdmi_db_port_find(vsan, p, nullptr);
        out += "  port " + hex(p) + (pe == nullptr ? " missing" : " owner=" + hex(pe->hba->hba_id)) +
               " attr=" + (pe == nullptr ? "" : hex(fdmi_db_port_attr(pe))) + "\n";
      }
    }
  }
  out += "suppress " + hex(suppress_update_info) + "\n";
  out += "snmp " + std::to_string(snmp_notif_enable) + "\n";
  return out;
}

// Unlike the fixture for the record tests, this one does not start the server. A test first seeds
// the stores or runs a first life, then calls script() and start(), because the start itself is
// what is being tested.
class PersistRestore : public fdmi_test::ServerTest {
 protected:
  // The entries belong to the database until it deletes them; deleting them
  // here keeps the leak check at exit about real leaks.
  void TearDown() override {
    for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
      if (fdmi_vsan_info_get(vsan) == nullptr) continue;
      while (hba_ent_t* h = fdmi_hba_find_next(vsan, fdmi_wwn_t{})) fdmi_hba_ent_del(vsan, h);
      // The VSAN goes after its HBAs, which are looked up and deleted by VSAN number.
      fdmi_vsan_db_del(vsan);
    }
    ServerTest::TearDown();
  }
  // Sets what the fake platform answers during start(), so it has to be called first. With
  // stateless 1 the server begins with empty stores, with 0 it rebuilds its database from them.
  static void script(int stateless) {
    auto& c = fake::corvin();
    c.present = true;
    c.handshake = CORVIN_START_ACTIVE;
    c.stateless = stateless;
    c.startup_cfg_base = "nonvolatile:/cfg/";
    c.debug_cfg_base = "nonvolatile:/dbg/";
    c.running_cfg_base = "volatile:/run/";
  }
  // Runs f as the first life of the server in a child process that ends
  // without any clean-up, as a crash would; returns what f reported.
  static std::string first_life(const std::function<std::string()>& f) {
    // The pipe carries the report, since the child's memory is not visible to the parent.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The child starts the server in its own copy of the process, so the parent's globals stay as
    // they were before any start. What the two lives share is the stores.
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      try {
        // An EXPECT that fails in here would be recorded in the child's memory and lost. The
        // functions passed in therefore throw, which turns into a non-zero exit status that the
        // parent checks.
        out = f();
      } catch (...) {
        // Without the catch the exception would leave the child running on into the rest of the
        // test program. The thrown number is not passed on; the status is 3 in each case.
        _exit(3);
      }
      size_t done = 0;
      // write() may take less than it was given, so the loop continues from what has been
      // accepted.
      while (done < out.size()) {
        const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) _exit(4);
        done += static_cast<size_t>(n);
      }
      // _exit runs no destructors and no exit handlers, so the server gets no chance to tidy or
      // flush its stores.
      _exit(0);
    }
    // The parent has to give up its copy of the write end; otherwise the read loop would never see
    // the end of the data.
    close(fds[1]);
    std::string got;
    char buf[4096];
    // The pipe is drained before waiting for the child. A long report could fill the pipe, and
    // then the child would block in write() while the parent blocked in waitpid().
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
  }
  static std::vector<std::string> restore_errors() { return syslog_with("VARN_CFG_RESTORE_ERROR"); }
};

// Builds the complete expected line, with the key type in decimal: a database HBA record, type
// 0x8010, appears as 32784.
std::string restore_error(const char* what, const char* code, int type) {
  return std::string("<<%FDMI-2-VARN_CFG_RESTORE_ERROR>> Configuration restoration for ") + what +
         " failed with error " + code + " for key type " + std::to_string(type);
}

// {u32 count, entries {type, length with header, value}}.
bytes attr_block(std::initializer_list<std::pair<uint16_t, bytes>> entries) {
  bytes b = be32(static_cast<uint32_t>(entries.size()));
  for (const auto& [type, value] : entries) {
    // The length counts the entry's own 4-byte header. One entry with a 4-byte value gets length
    // 8, and the whole block with its count is 4 + 8 = 12 bytes.
    const auto len = static_cast<uint16_t>(value.size() + 4);
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
                       static_cast<uint8_t>(len)});
    b.insert(b.end(), value.begin(), value.end());
  }
  return b;
}

// A 32-bit count, then 8 bytes per name, so two names take 20 bytes. Repeated names are kept as
// given.
bytes port_list(std::initializer_list<uint64_t> names) {
  bytes b = be32(static_cast<uint32_t>(names.size()));
  for (uint64_t n : names) {
    const fdmi_wwn_t w = wwn(n);
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

TEST_F(PersistRestore, StatefulStartRebuildsTheDatabaseAnEarlierLifeWrote) {
  const std::string before = first_life([this] {
    script(1);
    if (start() != 0) throw 1;
    const fdmi_wwn_t sw = wwn(0x1000000000000001);
    fdmi_vsan_info_t* v1 = fdmi_vsan_db_init(1, &sw, 0x21, 0, 1);
    fdmi_vsan_info_t* v2 = fdmi_vsan_db_init(4095, nullptr, 3, 4, 1);
    if (v1 == nullptr || v2 == nullptr) throw 2;
    v1->dm_info[0x21] = {1, 0, sw, 0};
    v1->dm_info[0x22] = {1, 0, wwn(0x1000000000000002), 0};
    v1->dm_info[0x30] = {0, 0, fdmi_wwn_t{}, 1};
    v1->isw_timeout = {7, 125};
    if (fdmi_vsan_info_varn_update(v1, FDMI_VARN_OP_ADD) != 0) throw 3;

    // Registered here, with attributes and two ports, one with attributes.
    const auto a = fdmi_hba_ent_add(fdmi_test::make_desc({.vsan = 1, .s_id = 0x210100}), wwn(0xA0), nullptr, 0,
                                    port_list({0x2100000000000001, 0x2100000000000002}),
                                    attr_block({{1, {1, 2, 3, 4, 5, 6, 7, 8}}, {5, {'v', '1', '.', '0'}}}));
    // Learned from the switch of domain 0x22.
    const fdmi_wwn_t peer = wwn(0x1000000000000002);
    const auto b = fdmi_hba_ent_add(fdmi_test::make_desc({.vsan = 1, .s_id = 0x220200}), wwn(0xB0), &peer, 0x22,
                                    port_list({0x2200000000000003}), {});
    bytes many = be32(32);
    for (uint64_t i = 0; i < 32; ++i) {
      const fdmi_wwn_t w = wwn(0x2300000000000000 + i);
      many.insert(many.end(), w.begin(), w.end());
    }
    const auto c = fdmi_hba_ent_add(fdmi_test::make_desc({.vsan = 4095, .s_id = 0x030100}), wwn(0xC0), nullptr, 0,
                                    many, {});
    if (a == nullptr || b == nullptr || c == nullptr) throw 4;
    fdmi_port_attr_ent_t* p1 = fdmi_db_port_find(1, wwn(0x2100000000000001), nullptr);
    if (p1 == nullptr || fdmi_port_attr_update(p1, attr_block({{2, {0, 0, 0, 8}}})) != 0) throw 5;

    fdmi_db_suppress_set(4095);
    fdmi_db_suppress_set(1);
    if (fdmi_suppress_update_varn_update(suppress_update_info, FDMI_VARN_OP_ADD) != 0) throw 6;
    fdmi_set_enable_snmp_notif(1);
    if (fdmi_cfg_snmp_notif_varn_update(1, FDMI_VARN_OP_ADD) != 0) throw 7;
    return describe_db();
  });
  ASSERT_NE(before.find("hba 00000000000000c0"), std::string::npos) << before;

  records db_before, cfg_before;
  ASSERT_TRUE(dump_uri(k_run_db, &db_before));
  ASSERT_TRUE(dump_uri(k_run_cfg, &cfg_before));

  script(0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(describe_db(), before);
  EXPECT_EQ(pg().restore_in_progress, 0u);
  EXPECT_TRUE(restore_errors().empty());
  // The rebuild neither wrote the stores nor mirrored anything.
  EXPECT_TRUE(fake::sent_msgs().empty());
  EXPECT_EQ(dump(pg().runtime_db_hdl), db_before);
  EXPECT_EQ(dump(pg().runtime_cfg_hdl), cfg_before);

  // Walking the same store again adds nothing: first record wins.
  EXPECT_EQ(fdmi_db_rebuild(pg().runtime_db_hdl, 1), 0);
  EXPECT_EQ(describe_db(), before);
}

TEST_F(PersistRestore, StatelessStartForgetsTheDatabase) {
  first_life([this] {
    script(1);
    if (start() != 0 || fdmi_vsan_db_init(5, nullptr, 1, 0, 1) == nullptr) throw 1;
    return std::string();
  });
  // Checking that the record is there before the second start proves that it was this start that
  // removed it, not that it was never written.
  records r;
  ASSERT_TRUE(dump_uri(k_run_db, &r));
  ASSERT_EQ(r.size(), 1u);
  script(1);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(fdmi_vsan_info_get(5), nullptr);
  EXPECT_TRUE(dump(pg().runtime_db_hdl).empty());
}

// ---- records seeded by hand ----------------------------------------------------

bytes vsan_value() { return bytes(4820, 0); }

// Builds an HBA record by hand with the attribute length at bytes 24 and 25 and the port count in
// byte 35. The slots end at 292, so at most 32 names may be passed: a 33rd would be copied past
// the fixed part.
bytes hba_value(std::initializer_list<uint64_t> ports, const bytes& attr = {}) {
  bytes v(292, 0);
  v[24] = static_cast<uint8_t>(attr.size() >> 8);
  v[25] = static_cast<uint8_t>(attr.size());
  v[35] = static_cast<uint8_t>(ports.size());
  size_t at = 36;
  for (uint64_t p : ports) {
    const fdmi_wwn_t w = wwn(p);
    std::copy(w.begin(), w.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    at += 8;
  }
  v.insert(v.end(), attr.begin(), attr.end());
  return v;
}

// With no attributes this is the 4-byte value 0.
bytes port_value(const bytes& attr) {
  bytes v = be32(static_cast<uint32_t>(attr.size()));
  v.insert(v.end(), attr.begin(), attr.end());
  return v;
}

constexpr uint64_t k_p = 0x2100000000000001;

// VSAN 1 with HBA 0xA0 holding port P: the good records every case starts from.
records good_db() {
  // There is no port record for P. Its entry comes from the HBA's list and has no attributes,
  // which is what the damaged port records must leave unchanged.
  return {{key(0x8000, 1), vsan_value()}, {key(0x8010, 1, 0xA0), hba_value({k_p})}};
}

// One bad record per row. The type is the one expected in the error line, in decimal, and the
// trace is a part of the message that gives the reason for the refusal.
struct damaged_case {
  const char* name;
  bool cfg;  // the record lives in runtime_cfg
  bytes k;
  bytes v;
  int type;
  const char* trace;
};

// Prints the name alone; the default output would spell out the byte vectors of the record, which
// run to thousands of bytes.
void PrintTo(const damaged_case& c, std::ostream* os) { *os << c.name; }

class PersistRestoreDamaged : public PersistRestore, public ::testing::WithParamInterface<damaged_case> {};

TEST_P(PersistRestoreDamaged, IsRefusedWithItsLineAndTheRestStands) {
  const damaged_case& c = GetParam();
  records db = good_db();
  records cfg;
  (c.cfg ? cfg : db)[c.k] = c.v;
  seed(k_run_db, db);
  seed(k_run_cfg, cfg);
  script(0);
  ASSERT_EQ(start(), 0);
  const char* code = c.type == 28672 ? "0x0" : "0xffffffff";
  const char* what = c.type == 28672 ? "unknown varn key type" : "runtime db";
  EXPECT_EQ(restore_errors(), std::vector<std::string>{restore_error(what, code, c.type)});
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, c.trace).size(), 1u) << c.trace;
  // The good records were restored, and nothing of the damaged one.
  ASSERT_NE(fdmi_vsan_info_get(1), nullptr);
  const hba_ent_t* a = fdmi_hba_find(1, wwn(0xA0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 1u);
  EXPECT_EQ(fdmi_vsan_info_get(2), nullptr);
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(1, wwn(k_p), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(fdmi_db_port_attr(p).empty());
  EXPECT_EQ(snmp_notif_enable, 0u);
  EXPECT_EQ(suppress_update_info[0], 0u);
}

// Takes the record by value and returns the changed copy, so it can be used inside the table
// below.
bytes with_be32(bytes v, size_t at, uint32_t x) {
  const bytes b = be32(x);
  std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  return v;
}

// The types are the key types in decimal: 32768 is 0x8000, 32784 is 0x8010, 32800 is 0x8020 and
// 32816 is 0x8030. Each length row is just short of its need, such as 4819 bytes against 4820, or
// a key of 8 bytes against 16. In port_attr_past the record claims 8 attribute bytes but holds 4,
// so 8 bytes are present and 4 + 8 = 12 are needed.
const damaged_case k_damaged[] = {
    {"vsan_short", false, key(0x8000, 2), bytes(4819, 0), 32768, "vsan 2: vsan record of 4819 bytes needs 4820"},
    {"vsan_key_short", false, bytes{0x80, 0x00, 0, 0, 0, 0, 0, 2}, vsan_value(), 32768,
     "vsan key record of 8 bytes needs 16"},
    {"hba_short", false, key(0x8010, 1, 0xB0), bytes(291, 0), 32784, "vsan 1: hba record of 291 bytes needs 292"},
    {"hba_33_ports", false, key(0x8010, 1, 0xB0), with_be32(hba_value({}), 32, 33), 32784,
     "hba record claims 33 ports, room for 32"},
    {"hba_count_huge", false, key(0x8010, 1, 0xB0), with_be32(hba_value({}), 32, 0xFFFFFFFF), 32784,
     "hba record claims 4294967295 ports"},
    {"hba_attr_past", false, key(0x8010, 1, 0xB0), [] {
       // Five attribute bytes are present, then the length field is raised to 10: the record has
       // 292 + 5 = 297 bytes and would need 302.
       bytes v = hba_value({}, bytes(5, 1));
       v[25] = 10;
       return v;
     }(), 32784, "vsan 1: hba record of 297 bytes needs 302"},
    {"hba_no_vsan", false, key(0x8010, 2, 0xB0), hba_value({}), 32784,
     "vsan 2 not present for the hba being added FAIL"},
    {"port_short", false, key(0x8020, 1, k_p), bytes{0, 0, 0}, 32800, "vsan 1: port record of 3 bytes needs 4"},
    {"port_attr_past", false, key(0x8020, 1, k_p), bytes{0, 0, 0, 8, 1, 2, 3, 4}, 32800,
     "vsan 1: port record of 8 bytes needs 12"},
    {"port_not_held", false, key(0x8020, 1, 0x2100000000000009), port_value({}), 32800,
     "port 21:00:00:00:00:00:00:09 not present in any hba in vsan 1"},
    {"suppress_short", false, key(0x8030), bytes(511, 0xFF), 32816, "suppress update record of 511 bytes needs 512"},
    {"snmp_short", true, key(0x0001), bytes{0, 0, 1}, 1, "snmp notification record of 3 bytes needs 4"},
    {"unknown_type", false, key(0x7000), bytes{1}, 28672, "unknown varn key type 28672"},
};
INSTANTIATE_TEST_SUITE_P(Records, PersistRestoreDamaged, ::testing::ValuesIn(k_damaged),
                         [](const auto& pi) { return std::string(pi.param.name); });

TEST_F(PersistRestore, PortsOfAMissingHbaAreEachRefused) {
  records db = good_db();
  // VSAN 9 has no record of its own, so its HBA is refused, and the two ports then find no HBA
  // that lists them.
  db[key(0x8010, 9, 0xB0)] = hba_value({0x2900000000000001, 0x2900000000000002});
  db[key(0x8020, 9, 0x2900000000000001)] = port_value({});
  db[key(0x8020, 9, 0x2900000000000002)] = port_value(attr_block({{2, {1, 2, 3, 4}}}));
  seed(k_run_db, db);
  script(0);
  ASSERT_EQ(start(), 0);
  // The result also fixes the order: the line for the HBA comes before those for its ports, and a
  // refusal does not stop the walk.
  EXPECT_EQ(restore_errors(), (std::vector<std::string>{restore_error("runtime db", "0xffffffff", 32784),
                                                        restore_error("runtime db", "0xffffffff", 32800),
                                                        restore_error("runtime db", "0xffffffff", 32800)}));
}

// A record longer than its store's limit can only have been put there from
// outside the store (which refuses one): a megabyte of 0xFF as a VSAN record
// decodes as a VSAN all the same. It is skipped with its line, the rest of
// the database stands, and the file keeps it for whoever looks into it.
TEST_F(PersistRestore, RecordAboveTheStoreLimitIsSkippedWithItsLine) {
  const bytes huge(1u << 20, 0xFF);
  records db = good_db();
  db[key(0x8000, 2)] = huge;
  db[key(0x8010, 2, 0xB0)] = hba_value({});
  records cfg{{key(0x0001), [] {
                 bytes v = be32(1);
                 v.resize(FDMI_VARN_VAL_MAX + 1, 0);
                 return v;
               }()}};
  // Stores without limits, as a file written by another program would be.
  for (const auto& [uri, recs] : {std::pair{k_run_db, db}, std::pair{k_run_cfg, cfg}}) {
    int err = 0;
    const varn_hdl_t h = varn_create(uri.c_str(), &err);
    ASSERT_EQ(err, 0);
    for (const auto& [k, v] : recs) {
      const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())};
      const varn_data_t vd{v.data(), static_cast<uint32_t>(v.size())};
      ASSERT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &vd), 0);
    }
    ASSERT_EQ(varn_close(h), 0);
  }
  script(0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(restore_errors(), (std::vector<std::string>{restore_error("runtime db", "0x40480006", 32768),
                                                        restore_error("runtime db", "0xffffffff", 32784),
                                                        restore_error("runtime cfg", "0x40480006", 1)}));
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "varn record of key type 32768 is 1048576 bytes, above the store's limit of "
                                       "5120: skipped")
                .size(),
            1u);
  EXPECT_EQ(fdmi_vsan_info_get(2), nullptr);
  EXPECT_EQ(snmp_notif_enable, 0u);
  ASSERT_NE(fdmi_vsan_info_get(1), nullptr);
  EXPECT_NE(fdmi_hba_find(1, wwn(0xA0)), nullptr);
  EXPECT_NE(fdmi_db_port_find(1, wwn(k_p), nullptr), nullptr);
  EXPECT_EQ(dump(pg().runtime_db_hdl).at(key(0x8000, 2)), huge);
}

// A port named by two HBA records, or twice by one, gets one entry: the first
// record's. The other list leaves it out, so every listed port is its own.
TEST_F(PersistRestore, OnePortEntryPerVsanAndWwn) {
  constexpr uint64_t q = 0x2100000000000002, r = 0x2100000000000003;
  records db = good_db();
  db[key(0x8010, 1, 0xA0)] = hba_value({k_p, q});
  db[key(0x8010, 1, 0xB0)] = hba_value({k_p, r, r});
  db[key(0x8020, 1, k_p)] = port_value(attr_block({{2, {9, 9, 9, 9}}}));
  seed(k_run_db, db);
  script(0);
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(restore_errors().empty());
  const hba_ent_t* a = fdmi_hba_find(1, wwn(0xA0));
  const hba_ent_t* b = fdmi_hba_find(1, wwn(0xB0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(fdmi_db_port_list_count(a->port_list.get()), 2u);
  ASSERT_EQ(fdmi_db_port_list_count(b->port_list.get()), 1u);
  EXPECT_EQ(fdmi_db_port_list_wwn(*b->port_list, 0), wwn(r));
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(1, wwn(k_p), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hba, a);
  EXPECT_EQ(fdmi_db_port_attr(p).size(), 12u);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(r), nullptr)->hba, b);
  // Exactly one entry for P in its bucket.
  size_t entries = 0;
  for (queue_elem_t* e = queue_first(&fdmi_port_attr_tbl[fdmi_get_hash_index(wwn(k_p))]); e != nullptr; e = e->next)
    entries += queue_owner<fdmi_port_attr_ent_t>(e)->port_wwn == wwn(k_p) ? size_t{1} : size_t{0};
  EXPECT_EQ(entries, 1u);
}

// What a change's mirror records leave when the active dies while sending
// them: an HBA record written before its ports were (with or without the
// port record that followed), and an HBA record listing a port whose record
// never came. The rebuild serves no HBA without ports and mends the store to
// hold exactly what is served.
TEST_F(PersistRestore, TornRecordsOfACutMirrorAreMendedAtTheRebuild) {
  constexpr uint64_t p_b = 0x21000000000000B0, q_d = 0x21000000000000D0;
  const bytes attr = attr_block({{1, {1, 2, 3, 4, 5, 6, 7, 8}}});
  records db = good_db();
  db[key(0x8020, 1, k_p)] = port_value({});
  db[key(0x8010, 1, 0xB0)] = hba_value({}, attr);  // its port record came, the list did not
  db[key(0x8020, 1, p_b)] = port_value(attr_block({{2, {1, 2, 3, 4}}}));
  db[key(0x8010, 1, 0xC0)] = hba_value({});  // nothing after the first record
  db[key(0x8010, 1, 0xD0)] = hba_value({q_d}, attr);  // its port record did not come
  seed(k_run_db, db);
  script(0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(fdmi_hba_find(1, wwn(0xB0)), nullptr);
  EXPECT_EQ(fdmi_hba_find(1, wwn(0xC0)), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(p_b), nullptr), nullptr);
  const hba_ent_t* d = fdmi_hba_find(1, wwn(0xD0));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(fdmi_db_port_list_count(d->port_list.get()), 1u);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 2u);

  const records after = dump(pg().runtime_db_hdl);
  std::vector<bytes> keys;
  for (const auto& [k, v] : after) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<bytes>{key(0x8000, 1), key(0x8010, 1, 0xA0), key(0x8010, 1, 0xD0), key(0x8020, 1, k_p),
                                      key(0x8020, 1, q_d)}));
  EXPECT_EQ(after.at(key(0x8020, 1, q_d)), port_value({}));
  EXPECT_EQ(after.at(key(0x8010, 1, 0xD0)), db.at(key(0x8010, 1, 0xD0)));
}

// A rebuild into an empty database finds ports through its own index of the
// entries it made; one into a database that already holds ports walks the
// hash chains. Both give the same database from the same store: a fabric
// of HBAs with 4 ports, the same port names again in a second VSAN, a port
// named by two HBAs, and a port record no HBA holds.
TEST_F(PersistRestore, RebuildIntoAnEmptyOrAFilledDatabaseGivesTheSameEntries) {
  script(1);  // stateless: the database starts empty
  ASSERT_EQ(start(), 0);
  const std::string uri = "volatile:/fabric/db.varn";
  fdmi_test::fabric_store_shape shape;
  shape.hbas = 300;
  shape.hba_attr = 24;
  shape.port_attr = 12;
  ASSERT_EQ(fdmi_test::seed_fabric_store(uri.c_str(), shape), 0);
  const uint64_t p0 = fdmi_test::fabric_port_name(0, 0), p1 = fdmi_test::fabric_port_name(0, 1);
  records more;
  more[key(0x8000, 2)] = vsan_value();
  more[key(0x8010, 2, 0xB0)] = hba_value({p0, p1});
  more[key(0x8010, 2, 0xC0)] = hba_value({p1, 0x2100000000000007});
  more[key(0x8020, 2, p1)] = port_value(attr_block({{2, {7, 7, 7, 7}}}));
  more[key(0x8020, 2, 0x2100000000000009)] = port_value({});
  {
    int err = 0;
    const varn_hdl_t h = varn_open(uri.c_str(), &err);
    ASSERT_EQ(err, 0);
    for (const auto& [k, v] : more) {
      const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())}, vd{v.data(), static_cast<uint32_t>(v.size())};
      ASSERT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &vd), 0);
    }
    ASSERT_EQ(varn_close(h), 0);
  }
  auto rebuild = [&] {
    int err = 0;
    const varn_hdl_t h = varn_open(uri.c_str(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fdmi_db_rebuild(h, 1), 0);
    EXPECT_EQ(varn_close(h), 0);
  };
  auto empty_vsan = [](uint32_t vsan) {
    while (hba_ent_t* h = fdmi_hba_find_next(vsan, fdmi_wwn_t{})) fdmi_hba_ent_del(vsan, h);
    fdmi_vsan_db_del(vsan);
  };

  rebuild();
  const std::string first = describe_db();
  const std::vector<std::string> orphan{restore_error("runtime db", "0xffffffff", 32800)};
  EXPECT_EQ(restore_errors(), orphan);
  ASSERT_NE(fdmi_vsan_info_get(1), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 300u);
  for (uint32_t i : {0u, 123u, 299u}) {
    for (uint32_t j = 0; j < 4; ++j) {
      const fdmi_port_attr_ent_t* p = fdmi_db_port_find(1, wwn(fdmi_test::fabric_port_name(i, j)), nullptr);
      ASSERT_NE(p, nullptr) << i << "/" << j;
      EXPECT_EQ(p->hba->hba_id, wwn(fdmi_test::fabric_hba_name(i)));
      EXPECT_EQ(fdmi_db_port_attr(p).size(), 12u);
    }
  }
  const fdmi_port_attr_ent_t* shared = fdmi_db_port_find(2, wwn(p1), nullptr);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->hba->hba_id, wwn(0xB0));
  EXPECT_EQ(fdmi_db_port_attr(shared).size(), 12u);
  EXPECT_EQ(fdmi_db_port_list_count(fdmi_hba_find(2, wwn(0xC0))->port_list.get()), 1u);

  // Again, with a port of a third VSAN already held: the chains answer.
  empty_vsan(1);
  empty_vsan(2);
  seed("volatile:/other/db.varn",
       {{key(0x8000, 3), vsan_value()}, {key(0x8010, 3, 0xD0), hba_value({p0})}});
  int err = 0;
  const varn_hdl_t other = varn_open("volatile:/other/db.varn", &err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(fdmi_db_rebuild(other, 1), 0);
  ASSERT_EQ(varn_close(other), 0);
  rebuild();
  EXPECT_EQ(restore_errors().size(), 2u);
  empty_vsan(3);
  EXPECT_EQ(describe_db(), first);
}

TEST_F(PersistRestore, WalkEdges) {
  // The stateless start has to clear these records, otherwise the rebuild from an empty store
  // below would find them.
  seed(k_run_db, good_db());
  script(1);  // stateless: the database stays empty
  ASSERT_EQ(start(), 0);
  // A handle of 0 is accepted as nothing to rebuild and gives 0, not an error.
  EXPECT_EQ(fdmi_db_rebuild(0, 1), 0);
  EXPECT_EQ(fdmi_db_rebuild(pg().runtime_db_hdl, 1), 0);  // empty store

  seed("volatile:/other/db.varn", good_db());
  int err = 0;
  const varn_hdl_t other = varn_open("volatile:/other/db.varn", &err);
  ASSERT_EQ(err, 0);
  // Only the configuration type: the database records are skipped.
  EXPECT_EQ(fdmi_db_rebuild(other, 0), 0);
  EXPECT_EQ(fdmi_vsan_info_get(1), nullptr);
  // The first value read is the VSAN's and the second is the HBA's, so the fault falls between the
  // two records of this store.
  varn_fault_set("getvalue", 2, VARN_ERR_IO);
  // The walk stops at the failed read and returns 2, not the store's error code, which appears in
  // the trace. What was restored before that stays in place.
  EXPECT_EQ(fdmi_db_rebuild(other, 1), 2);
  EXPECT_NE(fdmi_vsan_info_get(1), nullptr);  // the walk got that far
  EXPECT_EQ(fdmi_hba_find(1, wwn(0xA0)), nullptr);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "varn getvalue called from fdmi db_rebuild failed with 0x40480002").size(), 1u);
  EXPECT_EQ(varn_close(other), 0);
}

}  // namespace
