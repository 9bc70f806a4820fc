// The switch's command line through the operator tool, against real fdmi
// processes: the CLI view of a database is the query view of the same
// database; suppressing a VSAN's updates shows in the list and in what
// reaches the other switches, and resuming brings their HBAs back; the
// configuration text follows the logging level and a configuration save.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};
const std::string k_new_hba = "10:00:00:00:00:0d:00:01";

class FabricCli : public Fabric {
 protected:
  std::set<std::string> cli_hbas(const std::string& sw, int vsan) {
    json j = ctl_json({"cli", sw, "hbas", "--vsan", std::to_string(vsan)});
    std::set<std::string> ids;
    for (const auto& h : j["vsans"][0]["hbas"]) ids.insert(h["hba_id"].get<std::string>());
    return ids;
  }
  json suppressed(const std::string& sw) { return ctl_json({"cli", sw, "suppress-list"})["suppressed"]; }
  json lines(const std::string& which, const std::string& sw) { return ctl_json({which, sw})["lines"]; }
};

TEST_F(FabricCli, CliViewAgreesWithQueryViewFieldForField) {
  start_fabric();
  ASSERT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));
  ASSERT_TRUE(details_agree(k_vsan1, 1));
  ASSERT_TRUE(details_agree({"sw1", "sw2"}, 10));
  for (const auto& [sw, vsan] : std::vector<std::pair<std::string, int>>{{"sw1", 1}, {"sw3", 1}, {"sw2", 10}}) {
    SCOPED_TRACE(sw + " VSAN " + std::to_string(vsan));
    const std::string v = std::to_string(vsan);
    EXPECT_EQ(ctl_json({"cli", sw, "hbas", "--vsan", v, "--detail"}), ctl_json({"show", sw, "--vsan", v, "--detail"}));
    EXPECT_EQ(ctl_json({"cli", sw, "hbas", "--vsan", v}), ctl_json({"show", sw, "--vsan", v}));
  }
  // One HBA and one port alone carry the same entries as the view.
  const json shown = hba_of(view("sw2", 1, true), k_port_b1);
  ASSERT_FALSE(shown.is_null());
  json hba = ctl_json({"cli", "sw2", "hba", k_port_b1});
  EXPECT_EQ(hba["vsan"], 1);
  hba.erase("vsan");
  EXPECT_EQ(hba, shown);
  json port = ctl_json({"cli", "sw2", "port", k_port_b1});
  port.erase("vsan");
  EXPECT_EQ(port, shown["ports"][0]);

  // The text layout: a heading, one identifier a line; "Label : value".
  run_result r = ctl({"cli", "sw1", "hbas"});
  EXPECT_EQ(r.out, "Registered HBA List for VSAN 1\n  " + k_port_a + "\n  " + k_port_b1 + "\n  " + k_port_b2 + "\n");
  r = ctl({"cli", "sw1", "hba", k_port_a});
  EXPECT_NE(r.out.find("Node Name"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" : 20:00:00:00:00:0a:00:01\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Manufacturer              : Example\n"), std::string::npos) << r.out;

  // An HBA not registered is said so; an unknown port and an empty VSAN
  // answer empty, not an error.
  r = ctl({"cli", "sw1", "hba", k_new_hba});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fdmictl: HBA " + k_new_hba + " is not registered in VSAN 1\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ctl_json({"cli", "sw1", "port", k_new_hba})["attributes"], json::object());
  EXPECT_EQ(ctl_json({"cli", "sw3", "hbas", "--vsan", "10"})["vsans"][0]["hba_count"], 0);
}

TEST_F(FabricCli, SuppressKeepsUpdatesAtHomeAndResumeFetchesTheOthersBack) {
  start_fabric();
  const std::set<std::string> all = {k_port_a, k_port_b1, k_port_b2};
  ASSERT_TRUE(all_hold(k_vsan1, 1, all));
  EXPECT_EQ(suppressed("sw1"), json::array());

  ctl_json({"cli", "sw1", "suppress", "1"});
  EXPECT_EQ(suppressed("sw1"), json::array({1}));
  EXPECT_EQ(suppressed("sw2"), json::array());  // a switch's own list
  // sw1 drops what it learned from the others and keeps its own HBA.
  EXPECT_EQ(cli_hbas("sw1", 1), std::set<std::string>{k_port_a});
  // VSAN 10 is not suppressed and stays whole.
  EXPECT_EQ(cli_hbas("sw1", 10), (std::set<std::string>{k_port_c1, k_port_c2}));

  // A registration at sw1 is served there and goes no further.
  run_result r = ctl({"rhba", k_new_hba, "--switch", "sw1", "--vsan", "1", "--port", k_new_hba, "--port", k_mgmt1,
                      "--attr", "node-name=20:00:00:00:00:0d:00:01"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cli_hbas("sw1", 1), (std::set<std::string>{k_port_a, k_new_hba}));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(cli_hbas("sw2", 1), all);
  EXPECT_EQ(cli_hbas("sw3", 1), all);

  // Suppressing twice changes nothing.
  ctl_json({"cli", "sw1", "suppress", "1"});
  EXPECT_EQ(suppressed("sw1"), json::array({1}));

  ctl_json({"cli", "sw1", "resume", "1"});
  EXPECT_EQ(suppressed("sw1"), json::array());
  // The resume asks every reachable switch for its HBAs again.
  EXPECT_TRUE(all_hold({"sw1"}, 1, {k_port_a, k_port_b1, k_port_b2, k_new_hba}, 40s));
}

TEST_F(FabricCli, ConfigurationTextFollowsTheLevelAndTheSave) {
  start_fabric();
  // The default level gives no line.
  EXPECT_EQ(lines("running-config", "sw1"), json::array());
  EXPECT_EQ(lines("startup-config", "sw1"), json::array());

  ctl_json({"logging-level", "sw1", "5"});
  EXPECT_EQ(lines("running-config", "sw1"), json::array({"logging level fdmi 5"}));
  EXPECT_EQ(ctl({"running-config", "sw1"}).out, "logging level fdmi 5\n");
  EXPECT_EQ(lines("startup-config", "sw1"), json::array());  // not saved yet
  EXPECT_EQ(lines("running-config", "sw2"), json::array());  // another switch's own

  json save = ctl_json({"cfg-save", "sw1"});
  EXPECT_EQ(save["status"], 0);
  EXPECT_EQ(lines("startup-config", "sw1"), json::array({"logging level fdmi 5"}));

  // Back to the default: the running text empties, the saved one stays.
  ctl_json({"logging-level", "sw1", "2"});
  EXPECT_EQ(lines("running-config", "sw1"), json::array());
  EXPECT_EQ(lines("startup-config", "sw1"), json::array({"logging level fdmi 5"}));

  // A level out of range is refused by the tool.
  EXPECT_NE(ctl({"logging-level", "sw1", "8"}).status, 0);
}

}  // namespace
}  // namespace fdmi_it
