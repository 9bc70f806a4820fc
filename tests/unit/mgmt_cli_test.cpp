// CLI requests (opcode 7801): every sub-command and request kind against a
// small database, the suppress-update sub-commands and their bitmap, requests
// too short for their fields, and the reply as the response to its request.
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "tests/unit/mgmt_test_util.h"

namespace {

using db_test::attr;
using db_test::block;
using db_test::bytes;
using db_test::plist;
using db_test::wwn;
using mgmt_test::kUnsupported;
using mgmt_test::reply;
using mgmt_test::req;

class MgmtCli : public mgmt_test::MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    ASSERT_NE(make_vsan(1), nullptr);
    ASSERT_NE(make_vsan(2), nullptr);
    ASSERT_NE(reg_ports(1, 0x20, {0x1001, 0x1002}, hba_block), nullptr);
    ASSERT_NE(reg(1, 0x10, {}), nullptr);  // no list, no block
    ASSERT_NE(fdmi_port_attr_add(fdmi_hba_find(1, wwn(0x20)), wwn(0x1001), port_block), nullptr);
  }
  const bytes hba_block = block({attr(1, {0x20, 0, 0, 0, 0, 0, 0, 0x20})});
  const bytes port_block = block({attr(3, {0, 0, 0, 4})});
};

TEST_F(MgmtCli, SubCommandsAndKinds) {
  struct row {
    const char* what;
    req r;
    uint32_t error;
    bytes data;
  };
  const bytes list_1 = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20};
  const bytes ports_of_20 = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0x10, 0x02};
  const std::vector<row> rows = {
      {"hba list", {1, 1, 1, 0}, 0, list_1},
      {"hba list of a vsan without hbas", {1, 1, 2, 0}, 0, {0, 0, 0, 0}},
      {"hba list of a vsan without record", {1, 1, 7, 0}, 0, {}},
      {"hba attributes", {1, 2, 1, 0x20}, 0, hba_block},
      {"hba without attribute block", {1, 2, 1, 0x10}, 0, {}},
      {"absent hba attributes", {1, 2, 1, 0x99}, 0, {}},
      {"hba attributes in another vsan", {1, 2, 2, 0x20}, 0, {}},
      {"port list of two ports", {1, 3, 1, 0x20}, 0, ports_of_20},
      {"hba without port list", {1, 3, 1, 0x10}, 0, {}},
      {"port attributes", {1, 4, 1, 0x1001}, 0, port_block},
      {"port without attributes", {1, 4, 1, 0x1002}, 0, {}},
      {"port of another vsan", {1, 4, 2, 0x1001}, 0, {}},
      {"hba list with kind 2", {2, 1, 1, 0}, kUnsupported, {}},
      {"hba attributes with kind 0", {0, 2, 1, 0x20}, kUnsupported, {}},
      {"port list with kind 2", {2, 3, 1, 0x20}, kUnsupported, {}},
      {"port attributes with kind 7", {7, 4, 1, 0x1001}, kUnsupported, {}},
      {"sub-command 0", {1, 0, 1, 0}, kUnsupported, {}},
      {"sub-command 5", {1, 5, 1, 0x20}, kUnsupported, {}},
      {"sub-command 6", {1, 6, 1, 0x20}, kUnsupported, {}},
      {"sub-command 7", {1, 7, 1, 0x20}, kUnsupported, {}},
      {"sub-command 11", {1, 11, 1, 0x20}, kUnsupported, {}},
      {"sub-command 0xFFFFFFFF", {1, 0xFFFFFFFF, 1, 0}, kUnsupported, {}},
      {"suppress list with kind 2", {2, 10, 0, 0}, 0, bytes(512, 0)},
  };
  for (const auto& c : rows) {
    const reply got = ask_cli(c.r);
    EXPECT_EQ(got.kind, c.r.word0) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
    EXPECT_EQ(got.data, c.data) << c.what;
  }
}

// Sub-commands 8 and 9 act whatever the kind, and sub-command 10 returns
// the bitmap as held: VSAN v is bit (v-1)%8 of byte (v-1)/8.
TEST_F(MgmtCli, SuppressResumeAndTheBitmap) {
  for (uint32_t v : {1u, 8u, 9u, 4096u}) {
    const reply r = ask_cli({2, 8, v, 0});
    EXPECT_EQ(r.error, 0u) << v;
    EXPECT_TRUE(r.data.empty()) << v;
  }
  bytes want(512, 0);
  want[0] = 0x81;
  want[1] = 0x01;
  want[511] = 0x80;
  EXPECT_EQ(ask_cli({1, 10, 0, 0}).data, want);
  EXPECT_EQ(stored(persist_test::key(FDMI_VARN_KEY_SUPPRESS_UPDATE)), std::optional<bytes>(want));

  EXPECT_EQ(ask_cli({0, 9, 8, 0}).error, 0u);
  want[0] = 0x01;
  EXPECT_EQ(ask_cli({1, 10, 0, 0}).data, want);
}

// The FDMI-2 option: on (14) and off (15) whatever the kind, the list (16)
// laid out as the suppress list, the whole list written to the
// configuration store and mirrored at each change, nothing at a no-op.
TEST_F(MgmtCli, Fdmi2OptionAndItsList) {
  const auto cfg_record = [] {
    const auto r = persist_test::dump(persist_test::pg().runtime_cfg_hdl);
    const auto it = r.find(persist_test::key(FDMI_VARN_KEY_FDMI2));
    return it == r.end() ? std::optional<bytes>() : std::optional<bytes>(it->second);
  };
  EXPECT_EQ(ask_cli({1, 16, 0, 0}).data, bytes(512, 0));
  for (uint32_t v : {1u, 10u, 4096u}) EXPECT_EQ(ask_cli({2, 14, v, 0}).error, 0u) << v;
  bytes want(512, 0);
  want[0] = 0x01;
  want[1] = 0x02;
  want[511] = 0x80;
  EXPECT_EQ(ask_cli({0, 16, 0, 0}).data, want);
  EXPECT_EQ(cfg_record(), std::optional<bytes>(want));
  EXPECT_TRUE(fdmi_fdmi2_is_on(10));
  EXPECT_FALSE(fdmi_fdmi2_is_on(9));

  const size_t mirrors = persist_test::mirrors_sent();
  EXPECT_EQ(ask_cli({1, 14, 10, 0}).error, 0u);  // on already
  EXPECT_EQ(ask_cli({1, 15, 2, 0}).error, 0u);   // off already
  EXPECT_EQ(ask_cli({1, 14, 0, 0}).error, 0u);   // no such VSAN
  EXPECT_EQ(persist_test::mirrors_sent(), mirrors);
  EXPECT_EQ(ask_cli({1, 15, 10, 0}).error, 0u);
  want[1] = 0;
  EXPECT_EQ(cfg_record(), std::optional<bytes>(want));
  EXPECT_EQ(persist_test::mirrors_sent(), mirrors + 1);
  EXPECT_FALSE(fdmi_fdmi2_is_on(10));
  // Turning it off keeps what is registered.
  ASSERT_EQ(ask_cli({1, 14, 1, 0}).error, 0u);
  ASSERT_EQ(ask_cli({1, 15, 1, 0}).error, 0u);
  EXPECT_NE(fdmi_hba_find(1, wwn(0x20)), nullptr);
}

// Suppressing a VSAN through the CLI drops what other switches taught us.
TEST_F(MgmtCli, SuppressDropsLearnedHbas) {
  const fdmi_wwn_t peer = wwn(0x2000000000000010);
  ASSERT_NE(fdmi_hba_ent_add(desc(1), wwn(0x30), &peer, 5, {}, {}), nullptr);
  EXPECT_EQ(ask_cli({1, 8, 1, 0}).error, 0u);
  EXPECT_EQ(fdmi_hba_find(1, wwn(0x30)), nullptr);
  EXPECT_NE(fdmi_hba_find(1, wwn(0x20)), nullptr);
}

// A request shorter than the fields its sub-command reads is refused without
// data and without effect; the kind is echoed when it was there to read.
TEST_F(MgmtCli, ShortRequestsAreRefused) {
  struct row {
    const char* what;
    size_t keep;
    req r;
    uint32_t kind;
  };
  const std::vector<row> rows = {
      {"empty", 0, {1, 1, 1, 0}, 0},
      {"part of the kind", 3, {1, 1, 1, 0}, 0},
      {"kind only", 4, {1, 1, 1, 0}, 1},
      {"no whole sub-command", 115, {1, 10, 0, 0}, 1},
      {"hba list without whole vsan", 119, {1, 1, 1, 0}, 1},
      {"hba attributes without whole name", 127, {1, 2, 1, 0x20}, 1},
      {"port attributes without whole name", 120, {1, 4, 1, 0x1001}, 1},
      {"suppress without whole vsan", 118, {1, 8, 3, 0}, 1},
  };
  for (const auto& c : rows) {
    bytes p = mgmt_test::cli(c.r);
    p.resize(c.keep);
    const reply got = ask(7801, p);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.error, kUnsupported) << c.what;
    EXPECT_TRUE(got.data.empty()) << c.what;
  }
  EXPECT_FALSE(fdmi_db_suppress_is_set(3));

  // Exactly the fields needed: served.
  bytes p = mgmt_test::cli({1, 10, 0, 0});
  p.resize(116);
  EXPECT_EQ(ask(7801, p).data, bytes(512, 0));
  p = mgmt_test::cli({1, 2, 1, 0x20});
  p.resize(128);
  EXPECT_EQ(ask(7801, p).data, hba_block);
}

// A standby serves the CLI too.
TEST_F(MgmtCli, StandbyAnswers) {
  proc_get_global_db()->ha_role = 1;
  const reply r = ask_cli({1, 1, 1, 0});
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.data.size(), 20u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

// A reply that cannot be sent is traced; the request is still released once.
TEST_F(MgmtCli, FailedReplyIsTraced) {
  fake::fail_reply(1);
  fake::inject_msg(fdmi_test::msg(7801, mgmt_test::cli({1, 10, 0, 0})));
  ASSERT_FALSE(fdmi_test::run_passes(1));
  EXPECT_TRUE(replies_since(0).empty());
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "reply to opcode 7801 not sent").size(), 1u);
}

}  // namespace
