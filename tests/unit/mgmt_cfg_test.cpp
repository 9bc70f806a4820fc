// Configuration text (opcode 7663): the running configuration from the
// runtime stores, the startup configuration from the stores a request
// names, the logging-level line only for a stored level other than the
// default, and a response for every request, also a malformed one.
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/fake/fake_rendo.h"
#include "platform/lumo.h"
#include "platform/varn.h"
#include "tests/unit/mgmt_test_util.h"

namespace {

using db_test::bytes;
using fake::rendo_cfg;
using fake::rendo_elem;

const std::string kBase = "nonvolatile:/";  // where a request's startup stores lie

class MgmtCfg : public mgmt_test::MgmtTest {
 protected:
  // The one response to a configuration request, decoded.
  static rendo_cfg ask_cfg(const bytes& payload) {
    const size_t before = fake::sent_msgs().size();
    fake::msg_in m = fdmi_test::msg(7663, payload);
    m.token = 0x7663;
    fake::inject_msg(m);
    EXPECT_FALSE(fdmi_test::run_passes(1));
    const auto replies = replies_since(before);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return {};
    EXPECT_EQ(replies[0].token, 0x7663u);
    const auto cfg = fake::rendo_decode(replies[0].payload);
    EXPECT_TRUE(cfg.has_value());
    return cfg.value_or(rendo_cfg{});
  }
  static void set_level(uint8_t level) {
    fake::inject_msg(fdmi_test::msg(LUMO_OPC_CMD, {0, 0, 0, LUMO_CMD_SYSLOG_LEVEL, 0, 0, 0, level}));
    ASSERT_FALSE(fdmi_test::run_passes(1));
  }
  // The element the server always opens, with the logging line or without.
  static rendo_elem element(const char* line = nullptr) {
    rendo_elem e{160, 1, 9, {}, {}};
    if (line != nullptr) {
      e.deps.push_back({1, 118, 1});
      e.lines.push_back({115, 0, 3, line});
    }
    return e;
  }
  static std::string uri(const char* name) { return kBase + "fdmi_" + name + ".varn"; }
};

// The response layout, bytes written by hand.
TEST_F(MgmtCfg, RunningConfigurationBytes) {
  set_level(5);
  fake::inject_msg(fdmi_test::msg(7663, fake::rendo_request(1)));
  ASSERT_FALSE(fdmi_test::run_passes(1));
  const auto replies = replies_since(0);
  ASSERT_EQ(replies.size(), 1u);
  const std::string line = "logging level fdmi 5\n";
  bytes want = {0, 0, 0, 1, 0, 0, 0, 1,                          // kind, one element
                0, 0, 0, 160, 0, 0, 0, 1, 0, 0, 0, 9,            // component, version, rank
                0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 118, 0, 0, 0, 1,  // one dependency
                0, 0, 0, 1, 0, 0, 0, 115, 0, 0, 0, 0, 0, 0, 0, 3,  // one line: group, instance, mode
                0, static_cast<uint8_t>(line.size())};
  want.insert(want.end(), line.begin(), line.end());
  EXPECT_EQ(replies[0].payload, want);
}

TEST_F(MgmtCfg, RunningLevels) {
  struct row {
    int level;  // -1: never set
    const char* line;
  };
  const std::vector<row> rows = {
      {-1, nullptr}, {2, nullptr}, {0, "logging level fdmi 0\n"}, {7, "logging level fdmi 7\n"}, {2, nullptr},
  };
  for (const auto& c : rows) {
    if (c.level >= 0) set_level(static_cast<uint8_t>(c.level));
    const rendo_cfg cfg = ask_cfg(fake::rendo_request(1));
    EXPECT_EQ(cfg.kind, 1u) << c.level;
    EXPECT_EQ(cfg.elems, std::vector<rendo_elem>{element(c.line)}) << c.level;
  }
}

// Startup: the debug record of the named store decides, not the runtime one.
TEST_F(MgmtCfg, StartupDebugRecords) {
  set_level(5);
  const bytes key2 = {0, 0, 0, 2};
  struct row {
    const char* what;
    std::optional<bytes> value;  // none: no startup_dbg store
    const char* line;
  };
  const std::vector<row> rows = {
      {"level 6", bytes{0, 0, 0, 1, 0, 0, 0, 6}, "logging level fdmi 6\n"},
      {"level 6 with more bytes", bytes{0, 0, 0, 1, 0, 0, 0, 6, 9}, "logging level fdmi 6\n"},
      {"default level", bytes{0, 0, 0, 1, 0, 0, 0, 2}, nullptr},
      {"level above 7", bytes{0, 0, 0, 1, 0, 0, 0, 8}, nullptr},
      {"other record format", bytes{0, 0, 0, 2, 0, 0, 0, 6}, nullptr},
      {"seven bytes", bytes{0, 0, 0, 1, 0, 0, 0}, nullptr},
      {"no store", std::nullopt, nullptr},
  };
  for (const auto& c : rows) {
    (void)varn_destroy(uri("startup_dbg").c_str());
    if (c.value) persist_test::seed(uri("startup_dbg"), {{key2, *c.value}});
    const rendo_cfg cfg = ask_cfg(fake::rendo_request(2, kBase, kBase));
    EXPECT_EQ(cfg.kind, 2u) << c.what;
    EXPECT_EQ(cfg.elems, std::vector<rendo_elem>{element(c.line)}) << c.what;
    // The store was closed again: a store with an open handle cannot go.
    if (c.value) {
      EXPECT_EQ(varn_destroy(uri("startup_dbg").c_str()), 0) << c.what;
    }
  }
}

// One line per VSAN with the FDMI-2 option on, in VSAN order, before the
// logging level; the same from a saved configuration.
TEST_F(MgmtCfg, Fdmi2LinesRunningAndSaved) {
  for (uint32_t v : {10u, 1u}) ASSERT_EQ(ask_cli({1, 14, v, 0}).error, 0u);
  set_level(5);
  rendo_elem want = element("logging level fdmi 5\n");
  want.lines.insert(want.lines.begin(), {fake::rendo_line{115, 0, 3, "fdmi fdmi-2 vsan 1\n"},
                                         fake::rendo_line{115, 0, 3, "fdmi fdmi-2 vsan 10\n"}});
  EXPECT_EQ(ask_cfg(fake::rendo_request(1)).elems, std::vector<rendo_elem>{want});

  bytes saved(512, 0);
  saved[0] = 0x04;  // VSAN 3
  persist_test::seed(uri("startup_cfg"), {{persist_test::key(FDMI_VARN_KEY_FDMI2), saved}});
  rendo_elem startup = element();
  startup.lines.push_back({115, 0, 3, "fdmi fdmi-2 vsan 3\n"});
  EXPECT_EQ(ask_cfg(fake::rendo_request(2, kBase, "")).elems, std::vector<rendo_elem>{startup});
  EXPECT_EQ(varn_destroy(uri("startup_cfg").c_str()), 0);
}

// The configuration store gives no line; a record of another type is traced.
TEST_F(MgmtCfg, StartupConfigurationStoreIsWalked) {
  persist_test::seed(uri("startup_cfg"), {{persist_test::key(0x0001), {0, 0, 0, 1}},
                                          {persist_test::key(0x8000, 1), {1, 2, 3}}});
  const rendo_cfg cfg = ask_cfg(fake::rendo_request(2, kBase, ""));
  EXPECT_EQ(cfg.elems, std::vector<rendo_elem>{element()});
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_VARN, "unknown varn key type"),
            std::vector<std::string>{"unknown varn key type 32768"});
  EXPECT_EQ(varn_destroy(uri("startup_cfg").c_str()), 0);
}

// Every request is answered: other kinds and malformed requests get the
// element without lines, kind echoed as read (0 when it cannot be).
TEST_F(MgmtCfg, OtherAndMalformedRequests) {
  set_level(5);
  persist_test::seed(uri("startup_dbg"), {{{0, 0, 0, 2}, {0, 0, 0, 1, 0, 0, 0, 6}}});
  bytes cut = fake::rendo_request(2, kBase, kBase);
  cut.resize(cut.size() - 1);  // the debug base runs past the request
  struct row {
    const char* what;
    bytes payload;
    uint32_t kind;
    const char* line;
  };
  const std::vector<row> rows = {
      {"kind 3", fake::rendo_request(3), 3, nullptr},
      {"kind 0", fake::rendo_request(0), 0, nullptr},
      {"empty", {}, 0, nullptr},
      {"short kind", {0, 0, 1}, 0, nullptr},
      {"running without bases", {0, 0, 0, 1}, 1, "logging level fdmi 5\n"},
      {"startup without bases", {0, 0, 0, 2}, 2, nullptr},
      {"startup debug base cut", cut, 2, nullptr},
      {"startup with empty bases", fake::rendo_request(2), 2, nullptr},
      {"startup", fake::rendo_request(2, kBase, kBase), 2, "logging level fdmi 6\n"},
  };
  for (const auto& c : rows) {
    const rendo_cfg cfg = ask_cfg(c.payload);
    EXPECT_EQ(cfg.kind, c.kind) << c.what;
    EXPECT_EQ(cfg.elems, std::vector<rendo_elem>{element(c.line)}) << c.what;
  }
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

}  // namespace
