// SNMP requests (opcode 7804): HBA and port tables with get and get-next
// walks across VSANs (ports in index order over lists that are not), the
// VSAN statistics rows, the notification setting and its store record,
// unsupported combinations and requests too short for their fields.
#include <string>
#include <tuple>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/varn.h"
#include "tests/unit/mgmt_test_util.h"

namespace {

using db_test::attr;
using db_test::block;
using db_test::bytes;
using db_test::wwn;
using mgmt_test::kUnsupported;
using mgmt_test::reply;
using mgmt_test::req;

// The 28-byte index a row starts with, written out by hand.
bytes index_bytes(uint32_t object, uint32_t vsan, uint64_t hba, uint64_t port, uint32_t value) {
  bytes b;
  db_test::put32(b, object);
  db_test::put32(b, vsan);
  mgmt_test::put64(b, hba);
  mgmt_test::put64(b, port);
  db_test::put32(b, value);
  return b;
}
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// VSAN 1: HBAs 0x10 (ports listed 0x10, 0x30, 0x20; 0x30 with attributes)
// and 0x20 (port 0x40); VSAN 2: a record without HBAs; VSAN 3: HBA 0x05
// (port 0x50). HBA 0x20 has an attribute block.
class MgmtSnmp : public mgmt_test::MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    fdmi_set_enable_snmp_notif(0);  // process-wide; cases may share a process
    for (uint32_t v : {1u, 2u, 3u}) ASSERT_NE(make_vsan(v), nullptr);
    ASSERT_NE(reg_ports(1, 0x20, {0x40}, hba_block), nullptr);
    ASSERT_NE(reg_ports(1, 0x10, {0x10, 0x30, 0x20}), nullptr);
    ASSERT_NE(reg_ports(3, 0x05, {0x50}), nullptr);
    ASSERT_NE(fdmi_port_attr_add(fdmi_hba_find(1, wwn(0x10)), wwn(0x30), port_block), nullptr);
  }
  const bytes hba_block = block({attr(1, {0x20, 0, 0, 0, 0, 0, 0, 0x20})});
  const bytes port_block = block({attr(3, {0, 0, 0, 8})});
};

using row_id = std::tuple<uint32_t, uint64_t, uint64_t>;  // vsan, hba, port

TEST_F(MgmtSnmp, HbaGetAndWalk) {
  // Get: the request's index, then the block when there is one.
  reply r = ask_snmp({1, 2, 1, 0x20, 0x77, 9});
  EXPECT_EQ(r.kind, 1u);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.data, cat(index_bytes(2, 1, 0x20, 0x77, 9), hba_block));
  EXPECT_EQ(ask_snmp({1, 2, 1, 0x10, 0, 0}).data, index_bytes(2, 1, 0x10, 0, 0));
  r = ask_snmp({1, 2, 3, 0x20, 0, 0});  // in another VSAN
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(r.data.empty());

  // Get-next from (0, 0) walks HBAs in identifier order, VSAN by VSAN,
  // keeping the port and value words of the request.
  std::vector<row_id> walk;
  req at{2, 2, 0, 0, 0x77, 9};
  for (int guard = 0; guard < 10; ++guard) {
    r = ask_snmp(at);
    ASSERT_EQ(r.error, 0u);
    ASSERT_EQ(r.kind, 2u);
    if (r.data.empty()) break;
    ASSERT_GE(r.data.size(), 28u);
    at.vsan = bio::get_be32(r.data, 4);
    at.name = bio::get_be64(r.data, 8);
    EXPECT_EQ(bytes(r.data.begin(), r.data.begin() + 28), index_bytes(2, at.vsan, at.name, 0x77, 9));
    walk.emplace_back(at.vsan, at.name, 0);
  }
  EXPECT_EQ(walk, (std::vector<row_id>{{1, 0x10, 0}, {1, 0x20, 0}, {3, 0x05, 0}}));

  // From a VSAN without a record, and from past every VSAN.
  EXPECT_EQ(ask_snmp({2, 2, 0, 0x99, 0, 0}).data, index_bytes(2, 1, 0x10, 0, 0));
  EXPECT_EQ(ask_snmp({2, 2, 2, 0, 0, 0}).data, index_bytes(2, 3, 0x05, 0, 0));
  EXPECT_TRUE(ask_snmp({2, 2, 4095, 0, 0, 0}).data.empty());
  EXPECT_TRUE(ask_snmp({2, 2, 70000, 0, 0, 0}).data.empty());
}

TEST_F(MgmtSnmp, PortGetNext) {
  struct row {
    const char* what;
    row_id from;
    std::optional<row_id> to;
  };
  const std::vector<row> rows = {
      {"first port of all", {0, 0, 0}, row_id{1, 0x10, 0x10}},
      {"the least greater name, not the next listed", {1, 0x10, 0x10}, row_id{1, 0x10, 0x20}},
      {"between names", {1, 0x10, 0x15}, row_id{1, 0x10, 0x20}},
      {"a name listed after a greater one", {1, 0x10, 0x20}, row_id{1, 0x10, 0x30}},
      {"after the hba's greatest name: the next hba", {1, 0x10, 0x30}, row_id{1, 0x20, 0x40}},
      {"absent hba: the following one, from port 0", {1, 0x15, 0xFFFF}, row_id{1, 0x20, 0x40}},
      {"over a vsan without hbas", {1, 0x20, 0x40}, row_id{3, 0x05, 0x50}},
      {"from a vsan without hbas", {2, 0, 0}, row_id{3, 0x05, 0x50}},
      {"from a vsan without record", {0, 0x10, 0x10}, row_id{1, 0x10, 0x10}},
      {"after the last port", {3, 0x05, 0x50}, std::nullopt},
      {"past the last vsan", {4000, 0, 0}, std::nullopt},
      {"vsan out of range", {5000, 0, 0}, std::nullopt},
  };
  for (const auto& c : rows) {
    const auto [v, h, p] = c.from;
    const reply r = ask_snmp({2, 4, v, h, p, 3});
    EXPECT_EQ(r.error, 0u) << c.what;
    if (!c.to) {
      EXPECT_TRUE(r.data.empty()) << c.what;
      continue;
    }
    const auto [tv, th, tp] = *c.to;
    const bytes want = index_bytes(4, tv, th, tp, 3);
    ASSERT_GE(r.data.size(), 28u) << c.what;
    EXPECT_EQ(bytes(r.data.begin(), r.data.begin() + 28), want) << c.what;
  }
  // The row carries the port's attribute block.
  EXPECT_EQ(ask_snmp({2, 4, 1, 0x10, 0x20, 0}).data, cat(index_bytes(4, 1, 0x10, 0x30, 0), port_block));
}

// A walk from the start meets every port once, in index order, whatever the
// lists' order; a listed name without its entry, or whose entry another HBA
// holds, is no row of the listing HBA, and a get agrees with the walk.
TEST_F(MgmtSnmp, PortWalkIsInIndexOrder) {
  hba_ent_t* h20 = fdmi_hba_find(1, wwn(0x20));
  ASSERT_EQ(fdmi_port_list_prepend(fdmi_hba_find(1, wwn(0x10)), wwn(0x25)), FDMI_PLIST_OK);  // no entry
  ASSERT_EQ(fdmi_port_list_prepend(h20, wwn(0x30)), FDMI_PLIST_OK);  // 0x10's port
  ASSERT_NE(reg_ports(1, 0x60, {0x90, 0x70, 0x80, 0x65}), nullptr);
  std::vector<row_id> walk;
  req at{2, 4, 0, 0, 0, 0};
  for (int guard = 0; guard < 20; ++guard) {
    const reply r = ask_snmp(at);
    ASSERT_EQ(r.error, 0u);
    if (r.data.empty()) break;
    ASSERT_GE(r.data.size(), 28u);
    at.vsan = bio::get_be32(r.data, 4);
    at.name = bio::get_be64(r.data, 8);
    at.port = bio::get_be64(r.data, 16);
    walk.emplace_back(at.vsan, at.name, at.port);
  }
  const std::vector<row_id> want = {{1, 0x10, 0x10}, {1, 0x10, 0x20}, {1, 0x10, 0x30}, {1, 0x20, 0x40},
                                    {1, 0x60, 0x65}, {1, 0x60, 0x70}, {1, 0x60, 0x80}, {1, 0x60, 0x90},
                                    {3, 0x05, 0x50}};
  EXPECT_EQ(walk, want);
  for (const auto& [v, h, p] : want) EXPECT_FALSE(ask_snmp({1, 4, v, h, p, 0}).data.empty()) << h << "/" << p;
  for (const req& q : {req{1, 4, 1, 0x10, 0x25, 0}, req{1, 4, 1, 0x20, 0x30, 0}})
    EXPECT_TRUE(ask_snmp(q).data.empty()) << q.name << "/" << q.port;
}

TEST_F(MgmtSnmp, PortGet) {
  // The request's index as given, then the block.
  EXPECT_EQ(ask_snmp({1, 4, 1, 0x10, 0x30, 5}).data, cat(index_bytes(4, 1, 0x10, 0x30, 5), port_block));
  EXPECT_EQ(ask_snmp({1, 4, 1, 0x10, 0x20, 0}).data, index_bytes(4, 1, 0x10, 0x20, 0));
  // Not registered, in another VSAN, or under an HBA that is not its own.
  for (const req& q : {req{1, 4, 1, 0x10, 0x99, 0}, req{1, 4, 3, 0x10, 0x30, 0}, req{1, 4, 1, 0x20, 0x30, 0},
                       req{1, 4, 1, 0xABC, 0x30, 0}}) {
    const reply r = ask_snmp(q);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data.empty()) << q.name << "/" << q.port;
  }
}

TEST_F(MgmtSnmp, VsanStatsRows) {
  // Counters in their order, after 4 bytes without value.
  fdmi_vsan_info_get(2)->stats = {1, 2, 3, 4, 5, 6, 7};
  const bytes counters = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
                          0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7};
  const bytes zeros(32, 0);
  struct row {
    const char* what;
    req r;
    bytes data;
  };
  const std::vector<row> rows = {
      {"get", {1, 6, 2, 0x11, 0x22, 4}, cat(index_bytes(6, 2, 0x11, 0x22, 4), counters)},
      {"get of an untouched vsan", {1, 6, 3, 0, 0, 0}, cat(index_bytes(6, 3, 0, 0, 0), zeros)},
      {"get without record", {1, 6, 7, 0, 0, 0}, {}},
      {"get out of range", {1, 6, 4096, 0, 0, 0}, {}},
      {"get-next from 0", {2, 6, 0, 0, 0, 0}, cat(index_bytes(6, 1, 0, 0, 0), zeros)},
      {"get-next", {2, 6, 1, 0x11, 0, 4}, cat(index_bytes(6, 2, 0x11, 0, 4), counters)},
      {"get-next after the last", {2, 6, 3, 0, 0, 0}, {}},
      {"get-next from the top", {2, 6, 4095, 0, 0, 0}, {}},
  };
  for (const auto& c : rows) {
    const reply r = ask_snmp(c.r);
    EXPECT_EQ(r.error, 0u) << c.what;
    EXPECT_EQ(r.data, c.data) << c.what;
    if (!c.data.empty()) {
      EXPECT_EQ(r.data.size(), 60u) << c.what;
    }
  }
}

TEST_F(MgmtSnmp, NotificationSetting) {
  EXPECT_EQ(ask_snmp({1, 7, 0, 0, 0, 0}).data, (bytes{0, 0, 0, 0}));
  const reply set = ask_snmp({3, 7, 0, 0, 0, 1});
  EXPECT_EQ(set.kind, 3u);
  EXPECT_EQ(set.error, 0u);
  EXPECT_TRUE(set.data.empty());
  EXPECT_EQ(snmp_notif_enable, 1u);
  EXPECT_EQ(ask_snmp({1, 7, 0, 0, 0, 0}).data, (bytes{0, 0, 0, 1}));
  EXPECT_EQ(ask_snmp({2, 7, 0, 0, 0, 0}).data, (bytes{0, 0, 0, 1}));
  const auto cfg = persist_test::dump(persist_test::pg().runtime_cfg_hdl);
  const auto it = cfg.find(persist_test::key(FDMI_VARN_KEY_SNMP_NOTIF));
  ASSERT_NE(it, cfg.end());
  EXPECT_EQ(it->second, (bytes{0, 0, 0, 1}));
}

// The setting stands and the answer is success when the store write fails;
// the failure is reported by the record writer.
TEST_F(MgmtSnmp, NotificationSetSurvivesAStoreFailure) {
  const reply set = fdmi_test::under_store_fault("store", 1, VARN_ERR_IO, [&] { return ask_snmp({3, 7, 0, 0, 0, 5}); });
  EXPECT_EQ(set.error, 0u);
  EXPECT_EQ(snmp_notif_enable, 5u);
  EXPECT_EQ(fdmi_test::syslog_with("fdmi_cfg_snmp_notif_varn_update fail").size(), 1u);
  EXPECT_EQ(ask_snmp({1, 7, 0, 0, 0, 0}).data, (bytes{0, 0, 0, 5}));
}

TEST_F(MgmtSnmp, UnsupportedCombinations) {
  const std::vector<req> rows = {
      {3, 2, 1, 0x20, 0, 1}, {3, 4, 1, 0x10, 0x30, 1}, {3, 6, 1, 0, 0, 1},  // set of a table
      {4, 7, 0, 0, 0, 1},   {0, 2, 1, 0x20, 0, 0},                          // other operations
      {1, 1, 1, 0, 0, 0},   {1, 3, 1, 0, 0, 0}, {1, 5, 1, 0, 0, 0}, {1, 8, 1, 0, 0, 0},  // other objects
  };
  for (const req& q : rows) {
    const reply r = ask_snmp(q);
    EXPECT_EQ(r.kind, q.word0) << q.word0 << "/" << q.sub;
    EXPECT_EQ(r.error, kUnsupported) << q.word0 << "/" << q.sub;
    EXPECT_TRUE(r.data.empty()) << q.word0 << "/" << q.sub;
  }
  EXPECT_EQ(snmp_notif_enable, 0u);
}

TEST_F(MgmtSnmp, ShortRequestsAreRefused) {
  struct row {
    size_t keep;
    req r;
  };
  const std::vector<row> rows = {
      {0, {1, 2, 1, 0x20, 0, 0}},   {3, {1, 2, 1, 0x20, 0, 0}},      {115, {1, 7, 0, 0, 0, 0}},
      {119, {1, 6, 1, 0, 0, 0}},    {135, {2, 4, 1, 0x10, 0x10, 0}}, {139, {1, 2, 1, 0x20, 0, 0}},
      {139, {3, 7, 0, 0, 0, 1}},
  };
  for (const auto& c : rows) {
    bytes p = mgmt_test::snmp(c.r);
    p.resize(c.keep);
    const reply r = ask(7804, p);
    EXPECT_EQ(r.error, kUnsupported) << c.keep;
    EXPECT_TRUE(r.data.empty()) << c.keep;
  }
  EXPECT_EQ(snmp_notif_enable, 0u);
  // The setting's get reads no further than the object.
  bytes p = mgmt_test::snmp({1, 7, 0, 0, 0, 0});
  p.resize(116);
  EXPECT_EQ(ask(7804, p).data, (bytes{0, 0, 0, 0}));
}

}  // namespace
