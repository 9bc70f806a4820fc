// Several fdmi processes keep one database per VSAN: registrations announced
// to the other switches, updates and deregistrations sent to a switch that
// does not manage the HBA forwarded to the one that does, and a port that
// leaves the fabric taking its HBA with it everywhere.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};
const std::vector<std::string> k_vsan10 = {"sw1", "sw2"};

class FabricSync : public Fabric {};

TEST_F(FabricSync, LoginRegistrationsAndToolRegistrationsReachEverySwitch) {
  start_fabric();
  // Each simulated port registered its own HBA at its switch, attributes and all.
  json fabric = ctl_json({"list"});
  for (const auto& h : fabric["hbas"]) {
    for (const auto& p : h["ports"]) {
      for (const auto& step : p["registration"]) {
        if (step["cmd"] == "RHBA" || step["cmd"] == "RPA") {
          EXPECT_EQ(step["result"], "accept") << p["wwn"] << " " << step.dump();
        }
      }
    }
  }

  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));
  EXPECT_TRUE(all_hold(k_vsan10, 10, {k_port_c1, k_port_c2}));
  EXPECT_TRUE(details_agree(k_vsan1, 1));

  // What the managing switch recorded is what the others show.
  json a = hba_of(view("sw3", 1, true), k_port_a);
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(a["attributes"]["Node Name"], "20:00:00:00:00:0a:00:01");
  EXPECT_EQ(a["attributes"]["Model"], "X100");
  EXPECT_EQ(a["attributes"]["Maximum CT Payload Length"], 2048);
  ASSERT_EQ(a["ports"].size(), 1u);
  EXPECT_EQ(a["ports"][0]["port_name"], k_port_a);
  EXPECT_EQ(a["ports"][0]["attributes"]["FC-4 Types"], json({"FCP", "FC-CT"}));
  EXPECT_EQ(a["ports"][0]["attributes"]["Supported Speed"], json({"1 Gb/s", "2 Gb/s", "4 Gb/s"}));
  EXPECT_EQ(a["ports"][0]["attributes"]["Current Port Speed"], json({"4 Gb/s"}));

  // A registration by the tool at sw3 is announced (FRN) to sw1 and sw2. The
  // identifier must be one of the listed ports, and the sender another.
  const std::string h = "30:00:00:00:00:00:00:01";
  run_result r = ctl({"rhba", "--switch", "sw3", h, "--port", h, "--port", k_mgmt3, "--attr", "node-name=30:00:00:00:00:00:00:ff",
                      "--attr", "manufacturer=Tool", "--attr", "os-name-and-version=Linux 6"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "RHBA: ACCEPT\n");
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2, h}));
  json th = hba_of(view("sw1", 1, true), h);
  EXPECT_EQ(th["attributes"]["Manufacturer"], "Tool");
  EXPECT_EQ(th["attributes"]["OS Name and Version"], "Linux 6");

  // The same registration again is refused, with its texts.
  r = ctl({"rhba", "--switch", "sw3", h, "--port", h, "--port", k_mgmt3, "--attr", "node-name=30:00:00:00:00:00:00:ff"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "RHBA: REJECT reason 9 (unable to perform command) explanation 0x10 (HBA already registered)\n");
  // And a port list without the sender fails the origin check.
  r = ctl({"rhba", "--switch", "sw3", "30:00:00:00:00:00:00:02", "--port", "30:00:00:00:00:00:00:02", "--port", k_mgmt1, "--attr",
           "node-name=30:00:00:00:00:00:00:fe"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("explanation 0x15 (originating port not in registered port list)"), std::string::npos) << r.out;
}

TEST_F(FabricSync, UpdateAtANonManagingSwitchIsForwardedAppliedEverywhereAndAnswered) {
  start_fabric();
  // H is managed by sw1; sw3's management port is in its port list, so sw3
  // accepts updates from it and must forward them to sw1.
  const std::string h = "30:00:00:00:00:00:00:11";
  run_result r = ctl({"rhba", "--switch", "sw1", h, "--port", h, "--port", k_mgmt1, "--port", k_mgmt3, "--attr",
                      "node-name=30:00:00:00:00:00:00:1f", "--attr", "model=OLD"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2, h}));

  r = ctl({"rhat", "--switch", "sw3", h, "--attr", "node-name=30:00:00:00:00:00:00:1f", "--attr", "model=NEW"});
  // The managing switch carried it out and answered through sw3.
  EXPECT_EQ(r.out, "RHAT: REJECT reason 9 (unable to perform command) explanation 0xe0 (Update on principal HBA "
                   "server success)\n")
      << r.err;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& sw : k_vsan1)
          if (hba_of(view(sw, 1, true), h)["attributes"].value("Model", "") != "NEW") return false;
        return true;
      },
      30s));

  // A port update is forwarded by the port's HBA the same way.
  r = ctl({"rpa", "--switch", "sw3", k_mgmt3, "--attr", "host-name=far", "--attr", "maximum-frame-size=1024"});
  EXPECT_NE(r.out.find("explanation 0xe0"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& sw : k_vsan1) {
          json hh = hba_of(view(sw, 1, true), h);
          bool found = false;
          for (const auto& p : hh["ports"])
            found = found || (p["port_name"] == k_mgmt3 && p["attributes"].value("Host Name", "") == "far" &&
                              p["attributes"].value("Maximum Frame Size", 0) == 1024);
          if (!found) return false;
        }
        return true;
      },
      30s));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
}

TEST_F(FabricSync, DeregistrationAtANonManagingSwitchRemovesTheHbaEverywhere) {
  start_fabric();
  const std::string h = "30:00:00:00:00:00:00:21";
  run_result r = ctl({"rhba", "--switch", "sw1", h, "--port", h, "--port", k_mgmt1, "--port", k_mgmt2, "--attr",
                      "node-name=30:00:00:00:00:00:00:2f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2, h}));

  r = ctl({"dhba", "--switch", "sw2", h});
  EXPECT_EQ(r.out, "DHBA: REJECT reason 9 (unable to perform command) explanation 0xe1 (Deregistration on principal "
                   "HBA server success)\n")
      << r.err;
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));
  // Its ports went with it: a port query now finds nothing anywhere.
  for (const auto& sw : k_vsan1) {
    r = ctl({"query", "gpat", sw, k_mgmt2});
    EXPECT_EQ(r.status, 3) << sw << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("explanation 0x21 (port not registered)"), std::string::npos) << sw << ": " << r.out;
  }
}

TEST_F(FabricSync, PortLogoutRemovesItsHbaEverywhereAndLoginBringsItBack) {
  start_fabric();
  ASSERT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));

  run_result r = ctl({"logout", k_port_b1});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b2}));
  EXPECT_TRUE(all_hold(k_vsan10, 10, {k_port_c1, k_port_c2}));  // another VSAN is not touched

  // A driver unloading deregisters first: the same end, by DHBA.
  r = ctl({"logout", "--dhba", k_port_a});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_b2}));

  json in = ctl_json({"login", k_port_b1}, 60s);
  EXPECT_FALSE(in["registration"].empty()) << in.dump();
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_b1, k_port_b2}));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
}

}  // namespace
}  // namespace fdmi_it
