// The running configuration of a switch with two supervisors, against real
// fdmi processes: the system-log level (the debug service's record), the
// SNMP notification setting, a suppressed VSAN and the FDMI-2 option of a
// VSAN, set on the active, are
// what the switch runs with after a switchover, after a second one and after
// the active is killed, whether the standby was in sync when they were set
// (they reach it as mirror records) or synchronised afterwards (they come
// with the snapshot); the level is in force, not only shown. A save after a
// switchover keeps them through a stateful restart, and the saved
// configuration is the switch's, whichever card serves.
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::string k_level_line = "logging level fdmi 5";
const std::string k_fdmi2_line = "fdmi fdmi-2 vsan 1";

// The line fabric, its middle switch with two supervisors.
std::string pair_fabric() {
  std::string t = k_line_fabric;
  const std::string at = "name = \"sw2\"\n";
  t.insert(t.find(at) + at.size(), "supervisors = 2\n");
  return t;
}

class FabricConfig : public Fabric {
 protected:
  // One request of the daemon's control protocol (docs/fabricsim.md), for
  // what the tool has no command of its own: an SNMP get or set, a raw frame.
  json control(const json& req) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir / "control.sock").string();
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string in;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string line = req.dump() + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (in.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 1000) <= 0) continue;
          char buf[4096];
          const ssize_t got = ::read(fd, buf, sizeof buf);
          if (got <= 0) break;
          in.append(buf, static_cast<size_t>(got));
        }
      }
    }
    if (fd >= 0) ::close(fd);
    try {
      return json::parse(in.substr(0, in.find('\n')));
    } catch (const json::exception&) {
      ADD_FAILURE() << "no answer to " << req.dump() << ": " << in;
      return json();
    }
  }

  json status_of(const std::string& sw) {
    const json st = ctl_json({"status"});
    for (const auto& s : st["switches"])
      if (s["name"] == sw) return s;
    return json();
  }
  ::testing::AssertionResult in_sync(std::chrono::milliseconds limit = 30s) {
    json last;
    if (eventually(
            [&] {
              last = status_of("sw2");
              const json& sups = last["supervisors"];
              return last["up"] == true && sups.size() == 2 && sups[0]["state"] == "active" &&
                     sups[1]["state"] == "standby ready";
            },
            limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sw2 not in sync: " << last.dump();
  }
  int active_card() { return status_of("sw2")["supervisors"][0]["card"].get<int>(); }
  fs::path card_dir(int card) { return card == 1 ? dir / "sw2" : dir / "sw2" / "card2"; }
  fs::path card_log(int card) { return card_dir(card) / "fdmi.log"; }
  // The records of a card's saved configuration store, as the tool decodes them.
  json saved_cfg(int card) {
    return ctl_json({"store", "dump", (card_dir(card) / "nonvolatile" / "fdmi_startup_cfg.varn").string()})["records"];
  }

  // The operator's three settings, on sw2's active.
  void set_configuration() {
    ctl_json({"logging-level", "sw2", "5"});
    const json set = control({{"cmd", "snmp"}, {"switch", "sw2"}, {"op", 3}, {"object", 7}, {"value", 1}});
    ASSERT_EQ(set["ok"], true) << set.dump();
    ASSERT_EQ(set["code"], 0) << set.dump();
    ctl_json({"cli", "sw2", "suppress", "10"});
    EXPECT_EQ(ctl_json({"cli", "sw2", "fdmi-2", "enable", "1"})["fdmi2"], "enabled");
  }

  // How many system-log lines of the frame check the active card's log
  // holds after one more malformed frame: it writes them (severity 3) only
  // at a level of 3 or more.
  size_t bad_frame_lines() {
    // A CT revision of 4 is refused as malformed (and rejected).
    const json r = control({{"cmd", "send-fdmi"}, {"switch", "sw2"}, {"ct", "04000000fa10000001000000"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    size_t n = 0;
    std::ifstream in(card_log(active_card()));
    for (std::string l; std::getline(in, l);)
      if (l.find("<<%FDMI-3-BAD_FRAME>>") != std::string::npos) ++n;
    return n;
  }

  // sw2 runs with what set_configuration set, on whichever card serves.
  void expect_configuration(const std::string& when) {
    SCOPED_TRACE(when + ", card " + std::to_string(active_card()) + " active");
    EXPECT_EQ(ctl_json({"running-config", "sw2"})["lines"], json::array({k_fdmi2_line, k_level_line}));
    EXPECT_EQ(ctl_json({"cli", "sw2", "fdmi-2"})["fdmi2"], json::array({1}));
    const json got = control({{"cmd", "snmp"}, {"switch", "sw2"}, {"op", 1}, {"object", 7}});
    EXPECT_EQ(got["data"], "00000001") << got.dump();
    EXPECT_EQ(ctl_json({"cli", "sw2", "suppress-list"})["suppressed"], json::array({10}));
    const size_t before = bad_frame_lines();
    EXPECT_EQ(bad_frame_lines(), before + 1) << "the level shown is not the level in force";
  }

  ::testing::AssertionResult switched_to(int card, std::chrono::milliseconds limit = 30s) {
    if (eventually([&] { return active_card() == card && status_of("sw2")["up"] == true; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "card " << card << " not active: " << status_of("sw2").dump();
  }
};

// true: the standby synchronises after the settings were made; false: it is
// in sync before, and the settings reach it as mirror records.
class FabricConfigPair : public FabricConfig, public ::testing::WithParamInterface<bool> {};

TEST_P(FabricConfigPair, SettingsOutliveSwitchoversAndAKilledActive) {
  const bool sync_after = GetParam();
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync());
  // At the default level the frame check writes nothing.
  EXPECT_EQ(bad_frame_lines(), 0u);
  set_configuration();
  expect_configuration("as set");
  if (sync_after) {
    const int syncs = status_of("sw2")["supervisors"][1]["syncs"].get<int>();
    ctl_json({"kill", "sw2", "--standby"});
    ASSERT_TRUE(eventually([&] { return status_of("sw2")["supervisors"][1]["syncs"] == syncs + 1; }, 30s))
        << status_of("sw2").dump();
  }
  ASSERT_TRUE(in_sync());

  ASSERT_EQ(ctl_json({"switchover", "sw2"}, 90s)["active_card"], 2);
  expect_configuration("after a switchover");
  ASSERT_TRUE(in_sync());
  ASSERT_EQ(ctl_json({"switchover", "sw2"}, 90s)["active_card"], 1);
  expect_configuration("after a second switchover");
  ASSERT_TRUE(in_sync());
  EXPECT_EQ(ctl_json({"kill", "sw2"})["card"], 1);
  ASSERT_TRUE(switched_to(2));
  expect_configuration("after the active was killed");
  EXPECT_EQ(status_of("sw2")["supervisors"][0]["switchovers"], 3);
}

INSTANTIATE_TEST_SUITE_P(Standby, FabricConfigPair, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "SynchronisedAfterTheSet" : "InSyncBeforeTheSet"; });

TEST_F(FabricConfig, ASaveAfterASwitchoverIsWhatWasRunningAndOutlivesAStatefulRestart) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync());
  set_configuration();
  ASSERT_EQ(ctl_json({"switchover", "sw2"}, 90s)["active_card"], 2);
  const json saved = ctl_json({"cfg-save", "sw2"});
  EXPECT_EQ(saved["status"], 0) << saved.dump();
  EXPECT_FALSE(saved.contains("standby")) << saved.dump();
  EXPECT_EQ(ctl_json({"startup-config", "sw2"})["lines"], json::array({k_fdmi2_line, k_level_line}));
  // The SNMP setting has no line of its own: it is the saved store's
  // record, beside the FDMI-2 VSAN list.
  for (const int card : {2, 1}) {
    const json recs = saved_cfg(card);
    ASSERT_EQ(recs.size(), 2u) << "card " << card << ": " << recs.dump();
    EXPECT_EQ(recs[0]["type"], "snmp_notif");
    EXPECT_EQ(recs[0]["fields"]["snmp_notif_enable"], 1);
    EXPECT_EQ(recs[1]["type"], "fdmi2");
    EXPECT_EQ(recs[1]["fields"]["fdmi2_vsans"], json::array({1}));
  }

  // A stateful restart of card 2: its standby is down when it is killed.
  ASSERT_TRUE(in_sync());
  const int starts = status_of("sw2")["starts"].get<int>();
  ctl_json({"kill", "sw2", "--standby"});
  ctl_json({"kill", "sw2"});
  ASSERT_TRUE(eventually(
      [&] {
        const json s = status_of("sw2");
        return s["up"] == true && s["starts"] == starts + 1 && s["supervisors"][0]["card"] == 2;
      },
      30s))
      << status_of("sw2").dump();
  EXPECT_EQ(status_of("sw2")["stateful"], true);
  expect_configuration("after a stateful restart");
  EXPECT_EQ(ctl_json({"startup-config", "sw2"})["lines"], json::array({k_fdmi2_line, k_level_line}));

  // The saved configuration is the switch's: card 1 serving shows the same.
  ASSERT_TRUE(in_sync(45s));
  ASSERT_EQ(ctl_json({"switchover", "sw2"}, 90s)["active_card"], 1);
  EXPECT_EQ(ctl_json({"startup-config", "sw2"})["lines"], json::array({k_fdmi2_line, k_level_line}));
  expect_configuration("back on card 1");
}

// The fabric file's FDMI-2 key: the VSAN's for its members, a member's own
// over it; in force once the servers are up, before the HBAs register.
TEST_F(FabricConfig, TheFabricFilesFdmi2KeyIsEachMembersFirstSetting) {
  std::string t = k_line_fabric;
  const std::string vsan1 = "[[vsan]]\nid = 1\n";
  t.insert(t.find(vsan1) + vsan1.size(), "fdmi2 = true\n");
  const std::string sw3 = "{ switch = \"sw3\", domain = 3 }";
  t.replace(t.find(sw3), sw3.size(), "{ switch = \"sw3\", domain = 3, fdmi2 = false }");
  const std::string vsan10 = "{ switch = \"sw2\", domain = 2 } ]\n\n[[link]]";
  t.replace(t.find(vsan10), vsan10.size(), "{ switch = \"sw2\", domain = 2, fdmi2 = true } ]\n\n[[link]]");
  start_fabric(t);
  EXPECT_EQ(ctl_json({"cli", "sw1", "fdmi-2"})["fdmi2"], json::array({1}));
  EXPECT_EQ(ctl_json({"cli", "sw2", "fdmi-2"})["fdmi2"], json::array({1, 10}));
  EXPECT_EQ(ctl_json({"cli", "sw3", "fdmi-2"})["fdmi2"], json::array());
  EXPECT_EQ(ctl_json({"running-config", "sw3"})["lines"], json::array());
  // The operator's setting from then on: off at sw2, and it stays off after
  // a stateful restart.
  EXPECT_EQ(ctl_json({"cli", "sw2", "fdmi-2", "disable", "1"})["fdmi2"], "disabled");
  const int starts = status_of("sw2")["starts"].get<int>();
  ctl_json({"kill", "sw2"});
  ASSERT_TRUE(eventually([&] { const json s = status_of("sw2"); return s["up"] == true && s["starts"] == starts + 1; },
                         30s))
      << status_of("sw2").dump();
  EXPECT_EQ(ctl_json({"cli", "sw2", "fdmi-2"})["fdmi2"], json::array({10}));
  EXPECT_EQ(ctl_json({"running-config", "sw2"})["lines"], json::array({"fdmi fdmi-2 vsan 10"}));
}

}  // namespace
}  // namespace fdmi_it
