// A server killed with SIGKILL is restarted by the system manager with its
// state, and rebuilds its database from its stores: every registration it
// accepted is back, updated as last accepted, and nothing it removed
// returns. The stores can be saved and shrunk beforehand.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};

class FabricRestart : public Fabric {};

json switch_status(const json& status, const std::string& name) {
  for (const auto& s : status["switches"])
    if (s["name"] == name) return s;
  return json();
}

TEST_F(FabricRestart, KilledServerComesBackStatefullyWithItsDatabase) {
  start_fabric();
  // At sw2: an HBA registered, updated, given a port and relieved of it
  // again; and a port's own HBA deregistered by the port itself.
  const std::string kept = "30:00:00:00:00:00:00:31", extra = "30:00:00:00:00:00:00:39";
  run_result r = ctl({"rhba", "--switch", "sw2", kept, "--port", kept, "--port", k_mgmt2, "--attr", "node-name=30:00:00:00:00:00:00:3f",
                      "--attr", "model=FIRST"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"rhat", "--switch", "sw2", kept, "--attr", "node-name=30:00:00:00:00:00:00:3f", "--attr", "model=SECOND"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"rpa", "--switch", "sw2", k_mgmt2, "--attr", "host-name=mgmt2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"rprt", "--switch", "sw2", kept, extra, "--attr", "host-name=extra"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"dprt", "--switch", "sw2", extra});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"dhba", "--from", k_port_b1, k_port_b1});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::set<std::string> want = {k_port_a, k_port_b2, kept};
  ASSERT_TRUE(all_hold(k_vsan1, 1, want));
  ASSERT_TRUE(details_agree(k_vsan1, 1));
  const json before1 = view("sw2", 1, true);
  const json before10 = view("sw2", 10, true);
  ASSERT_EQ(hba_of(before1, kept)["attributes"]["Model"], "SECOND");
  ASSERT_EQ(hba_of(before1, kept)["ports"].size(), 2u);

  // The stores can be saved and shrunk; each answers with its completion.
  json saved = ctl_json({"cfg-save", "sw2"});
  EXPECT_EQ(saved["status"], 0) << saved.dump();
  json shrunk = ctl_json({"shrink", "sw2", "--threshold", "0"});
  EXPECT_EQ(shrunk["status"], 0) << shrunk.dump();

  const json old = switch_status(ctl_json({"status"}), "sw2");
  json killed = ctl_json({"kill", "sw2"});
  EXPECT_EQ(killed["pid"], old["pid"]);

  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        json s = switch_status(ctl_json({"status"}), "sw2");
        last = s.dump();
        return s["state"] == "running" && s["up"] == true && s["pid"] != old["pid"] &&
               s["starts"] == old["starts"].get<int>() + 1;
      },
      30s))
      << last;
  json now = switch_status(ctl_json({"status"}), "sw2");
  EXPECT_EQ(now["stateful"], true);
  EXPECT_EQ(now["last_exit"], json({{"signal", 9}}));

  // No port logged in again at sw2: what it holds it read from its stores
  // (and, for the other switches' HBAs, fetched again).
  EXPECT_TRUE(all_hold(k_vsan1, 1, want, 40s));
  EXPECT_TRUE(eventually([&] { return view("sw2", 1, true) == before1; }, 40s)) << view("sw2", 1, true).dump();
  EXPECT_TRUE(eventually([&] { return view("sw2", 10, true) == before10; }, 40s)) << view("sw2", 10, true).dump();
  EXPECT_TRUE(details_agree(k_vsan1, 1));
  // The others were never restarted.
  json st = ctl_json({"status"});
  EXPECT_EQ(switch_status(st, "sw1")["starts"], 1);
  EXPECT_EQ(switch_status(st, "sw3")["starts"], 1);
}

// A fabric whose killed servers stay down for 60 s, the longest allowed: a
// peer's request sent after the kill has had its last transmission (at
// 55 s) by then, so what it announced never reaches them.
std::string slow_restart_fabric() {
  std::string toml = k_line_fabric;
  const std::string at = "heartbeat_ms = 500\n";
  toml.insert(toml.find(at) + at.size(), "restart_delay_ms = 60000\n");
  return toml;
}

// sw3 is down while sw1's HBA deregisters, long enough for sw1 to give up
// its FDRN; sw3 comes back with that HBA in its stores and must learn from
// sw1 that it is gone.
TEST_F(FabricRestart, AnHbaDeregisteredWhileAPeerWasDownIsGoneThereOnceItIsBack) {
  start_fabric(slow_restart_fabric());
  const std::set<std::string> before = hbas("sw1", 1);
  ASSERT_EQ(before.count(k_port_a), 1u);
  ASSERT_TRUE(all_hold(k_vsan1, 1, before));
  const json old = switch_status(ctl_json({"status"}), "sw3");
  ctl_json({"kill", "sw3"});
  ASSERT_TRUE(eventually([&] { return switch_status(ctl_json({"status"}), "sw3")["state"] != "running"; }, 10s));

  run_result r = ctl({"dhba", "--from", k_port_a, k_port_a});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> after = before;
  after.erase(k_port_a);
  ASSERT_TRUE(all_hold({"sw1", "sw2"}, 1, after));

  ASSERT_TRUE(eventually(
      [&] {
        json s = switch_status(ctl_json({"status"}), "sw3");
        return s["state"] == "running" && s["up"] == true && s["starts"] == old["starts"].get<int>() + 1;
      },
      100s));
  EXPECT_EQ(switch_status(ctl_json({"status"}), "sw3")["stateful"], true);
  EXPECT_TRUE(all_hold(k_vsan1, 1, after, 40s));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
}

// The same across a partition: sw3 cut off while the HBA deregisters at sw1.
TEST_F(FabricRestart, AnHbaDeregisteredAcrossAPartitionIsGoneOnBothSidesOnceItHeals) {
  start_fabric();
  const std::set<std::string> before = hbas("sw1", 1);
  ASSERT_EQ(before.count(k_port_a), 1u);
  ASSERT_TRUE(all_hold(k_vsan1, 1, before));
  ASSERT_EQ(ctl({"link-down", "sw2", "sw3"}).status, 0);
  // Once the halves see each other unreachable, each has dropped what the
  // other manages; then the HBA deregisters at sw1.
  ASSERT_TRUE(eventually([&] { return hbas("sw1", 1).count(k_port_b2) == 0; }, 20s));
  run_result r = ctl({"dhba", "--from", k_port_a, k_port_a});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> after = before;
  after.erase(k_port_a);
  ASSERT_TRUE(eventually([&] { return hbas("sw1", 1).count(k_port_a) == 0; }, 20s));
  ASSERT_EQ(ctl({"link-up", "sw2", "sw3"}).status, 0);
  EXPECT_TRUE(all_hold(k_vsan1, 1, after, 40s));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
}

}  // namespace
}  // namespace fdmi_it
