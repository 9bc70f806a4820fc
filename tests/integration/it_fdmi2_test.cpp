// The FDMI-2 option against real fdmi processes, reached the way HBAs
// reach it: every sender profile of the simulator logs in with the option
// off (each falls back, and the fabric holds what an FDMI-1 login leaves),
// with it on (the extended attributes stored at every switch and at a
// standby, virtual ports registered with RPRT, the partial RPA applied, a
// sender that never deregisters refreshing itself), and in a VSAN whose
// switches disagree on it.
#include <map>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

// sw1 and sw2 (two supervisors) in VSANs 1 and 20; FDMI2_1 and FDMI2_20
// are replaced by each case's setting. One HBA per profile in VSAN 1, all
// with the same attributes, the fallback-restart one with a virtual port;
// in VSAN 20 one fallback-any HBA at each switch.
const std::string k_profiles_fabric = R"(
[sim]
heartbeat_ms = 500

[[switch]]
name = "sw1"
[[switch]]
name = "sw2"
supervisors = 2

[[vsan]]
id = 1
FDMI2_1
members = [ { switch = "sw1", domain = 1 }, { switch = "sw2", domain = 2 } ]

[[vsan]]
id = 20
members = [ { switch = "sw1", domain = 1 FDMI2_20 }, { switch = "sw2", domain = 2 } ]

[[link]]
a = "sw1"
b = "sw2"
)";

struct profile_hba {
  const char* name;
  const char* profile;
  const char* sw;
  int vsan;
  int area;
};
const profile_hba k_hbas[] = {
    {"h-fdmi1", "fdmi1", "sw1", 1, 1},
    {"h-any", "fallback-any", "sw1", 1, 2},
    {"h-restart", "fallback-restart", "sw2", 1, 3},
    {"h-dereg", "dereg-on-0x10", "sw2", 1, 4},
    {"h-plain", "retry-plain", "sw1", 1, 5},
    {"h-split1", "fallback-any", "sw1", 20, 6},
    {"h-split2", "fallback-any", "sw2", 20, 7},
};

std::string port_of(int area) { return "10:00:00:00:00:2" + std::to_string(area) + ":00:01"; }
const std::string k_vport = "10:00:00:00:00:23:00:02";  // of h-restart

std::string fabric_text(bool vsan1_on, bool vsan20_sw1_on) {
  std::string t = k_profiles_fabric;
  t.replace(t.find("FDMI2_1"), 7, vsan1_on ? "fdmi2 = true" : "");
  t.replace(t.find(" FDMI2_20"), 9, vsan20_sw1_on ? ", fdmi2 = true" : "");
  for (const profile_hba& h : k_hbas) {
    t += "\n[[hba]]\nname = \"" + std::string(h.name) + "\"\nnode_wwn = \"20:00:00:00:00:2" + std::to_string(h.area) +
         ":00:01\"\nprofile = \"" + h.profile + "\"\n";
    if (std::string(h.profile) == "fallback-restart") t += "rescan_ms = 1000\n";
    t += "[hba.attributes]\nmanufacturer = \"Example\"\nmodel = \"X100\"\nmax_ct_payload = 2048\n";
    t += "[[hba.port]]\nwwn = \"" + port_of(h.area) + "\"\nswitch = \"" + h.sw + "\"\nvsan = " +
         std::to_string(h.vsan) + "\narea = " + std::to_string(h.area) + "\n";
    t += "[hba.port.attributes]\nfc4_types = [8]\nsupported_speed = 11\ncurrent_speed = 8\nmax_frame_size = 2048\n"
         "host_name = \"host\"\n";
    if (std::string(h.profile) == "fallback-restart")
      t += "[[hba.port]]\nwwn = \"" + k_vport + "\"\nswitch = \"" + h.sw + "\"\nvsan = 1\nport = 1\nvport_of = \"" +
           port_of(h.area) + "\"\n";
  }
  return t;
}

class FabricFdmi2 : public Fabric {
 protected:
  // Starts the fabric and waits until every port's login sequence ended
  // (whether its registration took is each case's to say).
  void start(bool vsan1_on, bool vsan20_sw1_on) {
    start_fabric(fabric_text(vsan1_on, vsan20_sw1_on), 60, "up");
    ASSERT_TRUE(eventually(
        [&] {
          ports_ = ports();
          for (const auto& [wwn, p] : ports_)
            if (!p.value("finished", false)) return false;
          return !ports_.empty();
        },
        60s))
        << json(ports_).dump();
  }

  // The daemon's word on each port: profile, level, registration steps.
  std::map<std::string, json> ports() {
    std::map<std::string, json> out;
    const json l = ctl_json({"list"});
    for (const auto& h : l["hbas"])
      for (const auto& p : h["ports"]) out[p["wwn"].get<std::string>()] = p;
    return out;
  }

  // Logs every port of VSAN vsan out and in again.
  void relogin(int vsan) {
    for (const profile_hba& h : k_hbas) {
      if (h.vsan != vsan) continue;
      ASSERT_EQ(ctl({"logout", port_of(h.area)}).status, 0);
      const run_result r = ctl({"login", port_of(h.area)}, 60s);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ports_ = ports();
  }

  // One HBA's attributes (by key) as a switch shows them; null when it
  // does not hold it.
  json hba_attrs(const std::string& sw, int vsan, const std::string& id) {
    const json h = hba_of(view(sw, vsan, true), id);
    return h.is_null() ? json() : h["attributes"];
  }

  // A detailed view less the discovered-ports counts, which the partial
  // RPAs go on changing while it is read.
  json steady(const std::string& sw, int vsan) {
    json v = view(sw, vsan, true);
    if (v.is_null()) return v;
    for (auto& h : v["hbas"])
      for (auto& p : h["ports"]) {
        p["attributes"].erase("discovered_ports");
        p["attributes"].erase("Number of Discovered Ports");
      }
    return v;
  }

  std::map<std::string, json> ports_;
};

// Keys of the extended types: none may show where the option is off.
const char* const k_extended_hba_keys[] = {"node_symbolic_name", "number_of_ports", "fabric_name", "bios_version",
                                           "vendor_identifier"};

TEST_F(FabricFdmi2, WithTheOptionOffEveryProfileFallsBackToWhatAnFdmi1LoginHolds) {
  start(false, false);
  // Each physical port registered at FDMI-1 after its own fallback; the
  // virtual port's RPRT is refused (the origin rule), as today.
  for (const profile_hba& h : k_hbas) {
    SCOPED_TRACE(h.profile);
    const json& p = ports_.at(port_of(h.area));
    EXPECT_EQ(p["accepted"], true) << p.dump();
    EXPECT_EQ(p["level"], 1) << p.dump();
  }
  EXPECT_EQ(ports_.at(k_vport)["accepted"], false) << ports_.at(k_vport).dump();

  // Every HBA holds what the fdmi1 HBA holds (less its own node name), at
  // both switches: nothing of the extended attributes.
  for (const std::string sw : {"sw1", "sw2"}) {
    json want = hba_attrs(sw, 1, port_of(1));
    ASSERT_FALSE(want.is_null()) << sw;
    want.erase("node_name");
    want.erase("Node Name");
    for (const profile_hba& h : k_hbas) {
      SCOPED_TRACE(sw + " " + h.name);
      json got = hba_attrs(sw, h.vsan, port_of(h.area));
      ASSERT_FALSE(got.is_null());
      got.erase("node_name");
      got.erase("Node Name");
      EXPECT_EQ(got, want);
    }
    const json restart = hba_of(view(sw, 1, true), port_of(3));
    EXPECT_EQ(restart["ports"].size(), 1u) << restart.dump();  // no virtual port
  }

  // The partial RPA of the discovered-ports count is refused every time.
  ASSERT_TRUE(eventually([&] { return ports()[port_of(3)]["partial_rpa"].value("sent", 0) >= 2; }, 20s));
  const json partial = ports()[port_of(3)]["partial_rpa"];
  EXPECT_EQ(partial["accepted"], 0) << partial.dump();

  // A sender that never deregisters meets "already registered" after a
  // link bounce and stays as it was.
  const json bounced = ctl_json({"login", port_of(5), "--bounce"}, 60s);
  EXPECT_EQ(bounced["accepted"], false) << bounced.dump();
  EXPECT_EQ(bounced["registration"].back()["explanation"], 0x10) << bounced.dump();
}

TEST_F(FabricFdmi2, WithTheOptionOnEveryProfileRegistersItsExtendedAttributesEverywhere) {
  start(true, false);
  for (const profile_hba& h : k_hbas) {
    if (h.vsan != 1) continue;
    SCOPED_TRACE(h.profile);
    const json& p = ports_.at(port_of(h.area));
    EXPECT_EQ(p["accepted"], true) << p.dump();
    EXPECT_EQ(p["level"], std::string(h.profile) == "fdmi1" ? 1 : 2) << p.dump();
  }
  EXPECT_EQ(ports_.at(k_vport)["level"], 2) << ports_.at(k_vport).dump();

  for (const std::string sw : {"sw1", "sw2"}) {
    for (const profile_hba& h : k_hbas) {
      if (h.vsan != 1 || std::string(h.profile) == "fdmi1") continue;
      SCOPED_TRACE(sw + " " + h.name);
      const json h_view = hba_of(view(sw, 1, true), port_of(h.area));
      ASSERT_FALSE(h_view.is_null());
      for (const char* k : k_extended_hba_keys) EXPECT_TRUE(h_view["attributes"].contains(k)) << k;
      EXPECT_EQ(h_view["attributes"]["fabric_name"], "20:00:00:00:00:00:01:01");  // the principal's, domain 1
      const json& port = h_view["ports"][0]["attributes"];
      EXPECT_EQ(port["port_state"], "online");
      EXPECT_EQ(port["port_type"], "N_Port");
      EXPECT_EQ(port["port_name"], port_of(h.area));
      EXPECT_EQ(port["active_fc4_types"], json::array({"FCP"}));
    }
    // retry-plain's BIOS Version came empty; the port identifier is the login's.
    EXPECT_EQ(hba_attrs(sw, 1, port_of(5))["bios_version"], "");
    const json dereg = hba_of(view(sw, 1, true), port_of(4));
    EXPECT_EQ(dereg["ports"][0]["attributes"]["port_id"], ports_.at(port_of(4))["fcid"]);
    // The virtual port is a port of its physical port's HBA.
    const json restart = hba_of(view(sw, 1, true), port_of(3));
    ASSERT_EQ(restart["ports"].size(), 2u) << restart.dump();
    EXPECT_EQ(restart["ports"][1]["port_name"], k_vport);
  }

  // The partial RPA takes: the count at both switches follows it.
  ASSERT_TRUE(eventually([&] { return ports()[port_of(3)]["partial_rpa"].value("accepted", 0) >= 2; }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        const json p = ports()[port_of(3)]["partial_rpa"];
        if (p["sent"] != p["accepted"]) return false;
        const json count = p["count"];
        for (const std::string sw : {"sw1", "sw2"}) {
          const json h = hba_of(view(sw, 1, true), port_of(3));
          if (h.is_null() || h["ports"][0]["attributes"].value("discovered_ports", -1) != count) return false;
        }
        return true;
      },
      20s))
      << ports()[port_of(3)].dump();

  // The standby of sw2 has every record: once it takes over it shows the
  // same, the extended attributes with the rest.
  ASSERT_TRUE(eventually(
      [&] {
        const json st = ctl_json({"status"});
        return st["switches"][1]["supervisors"][1].value("in_sync", false);
      },
      30s));
  const json before = steady("sw2", 1);
  ASSERT_TRUE(hba_of(before, port_of(2))["attributes"].contains("vendor_identifier")) << before.dump();
  const json so = ctl_json({"switchover", "sw2"}, 90s);
  EXPECT_EQ(so["active_card"], 2) << so.dump();
  EXPECT_EQ(steady("sw2", 1), before);

  // A sender that never deregisters refreshes itself after a link bounce.
  const json bounced = ctl_json({"login", port_of(5), "--bounce"}, 60s);
  EXPECT_EQ(bounced["accepted"], true) << bounced.dump();
  EXPECT_EQ(bounced["level"], 2) << bounced.dump();
  json one, two;
  EXPECT_TRUE(eventually(
      [&] {
        one = steady("sw1", 1);
        two = steady("sw2", 1);
        return !one.is_null() && one == two;
      },
      30s))
      << one.dump() << "\n" << two.dump();
}

TEST_F(FabricFdmi2, AVsanWhoseSwitchesDisagreeHoldsTheSameAtBoth) {
  start(false, true);  // VSAN 20: on at sw1, off at sw2
  EXPECT_EQ(ports_.at(port_of(6))["level"], 2) << ports_.at(port_of(6)).dump();  // at sw1
  EXPECT_EQ(ports_.at(port_of(7))["level"], 1) << ports_.at(port_of(7)).dump();  // at sw2
  // sw2 takes sw1's FDMI-2 registration from its announcement, whatever
  // its own setting.
  ASSERT_TRUE(eventually([&] { return hba_attrs("sw2", 20, port_of(6)).contains("vendor_identifier"); }, 20s))
      << hba_attrs("sw2", 20, port_of(6)).dump();
  EXPECT_FALSE(hba_attrs("sw1", 20, port_of(7)).contains("vendor_identifier"));
  EXPECT_TRUE(details_agree({"sw1", "sw2"}, 20));

  // Turned on at sw2 as well, its HBA registers FDMI-2 at the next login;
  // the capture of that login decodes every extended attribute, in the
  // requests and in the announcements.
  ASSERT_EQ(ctl({"cli", "sw2", "fdmi-2", "enable", "20"}).status, 0);
  const std::string pcap = (dir / "fdmi2.pcapng").string();
  ASSERT_EQ(ctl({"capture", "start", pcap}).status, 0);
  relogin(20);
  ASSERT_EQ(ctl({"capture", "stop"}).status, 0);
  EXPECT_EQ(ports_.at(port_of(7))["level"], 2) << ports_.at(port_of(7)).dump();
  EXPECT_TRUE(details_agree({"sw1", "sw2"}, 20));

  if (::access("/usr/bin/tshark", X_OK) == 0) {
    const std::string lua = "lua_script:" + std::string(FDMI_SOURCE_DIR) + "/tools/wireshark/fdmi.lua";
    const run_result t = run({"/usr/bin/tshark", "-r", pcap, "-X", lua, "-V"}, 60s);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.find("Malformed"), std::string::npos);
    EXPECT_EQ(t.err.find("Lua"), std::string::npos) << t.err;
    for (const std::string& want : std::vector<std::string>
         {"Node Symbolic Name: h-split2", "Number of Ports: 1", "Fabric Name: 20:00:00:00:00:00:14:01",
          "BIOS State: 0x0", "Vendor Identifier: NEUTRAL", "Port Name: " + port_of(7), "Port Type: N_Port",
          "Supported Classes of Service: Class 3", "Port Active FC-4 Types: FCP", "Port State: online",
          "Number of Discovered Ports: 0", "Port Identifier: 0x020700"})
      EXPECT_NE(t.out.find(want), std::string::npos) << want;
    // The RPA at sw2, and its announcement to sw1.
    size_t online = 0;
    for (size_t at = 0; (at = t.out.find("Port State: online\n", at)) != std::string::npos; ++at) ++online;
    EXPECT_GE(online, 2u);
  }

  // The switch CLI's view, the store's records and the inventory name them too.
  const run_result cli = ctl({"cli", "sw1", "hba", port_of(7), "--vsan", "20"});
  EXPECT_NE(cli.out.find("Port State"), std::string::npos) << cli.out;
  EXPECT_NE(cli.out.find("online"), std::string::npos) << cli.out;
  const run_result dump = ctl({"store", "dump", (dir / "sw1" / "volatile" / "fdmi_runtime_db.varn").string()});
  EXPECT_NE(dump.out.find("Port Identifier: 0x020700"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("Vendor Identifier: NEUTRAL"), std::string::npos) << dump.out;
  const run_result inv = ctl({"inventory", "--vsan", "20", "--extended", "--csv"});
  EXPECT_NE(inv.out.find("PORT-STATE"), std::string::npos) << inv.out;
  EXPECT_NE(inv.out.find(",online,"), std::string::npos) << inv.out;
  const json inv_json = ctl_json({"inventory", "--vsan", "20"});
  for (const auto& p : inv_json["ports"]) EXPECT_EQ(p["port_extended"]["port_state"], "online") << p.dump();
}

}  // namespace
}  // namespace fdmi_it
