// The operator's fabric-wide views on a real fabric: the inventory and its
// filters, verify finding a switch that holds less than the others, the
// store dump of a running server's store, and the command line's shared
// behaviour (a VSAN the switch is not in, errors under --json, --version).
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

std::set<std::string> ports_of(const json& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r["port_name"].get<std::string>());
  return out;
}

TEST_F(Fabric, InventoryListsEveryRegisteredPortAndFilters) {
  start_fabric();
  const json inv = ctl_json({"inventory"});
  EXPECT_EQ(inv["complete"], true) << inv.dump();
  EXPECT_EQ(inv["notes"], json::array()) << inv.dump();
  const json all = inv["ports"];
  ASSERT_TRUE(all.is_array()) << inv.dump();
  EXPECT_EQ(ports_of(all), (std::set<std::string>{k_port_a, k_port_b1, k_port_b2, k_port_c1, k_port_c2}));
  json a;
  for (const auto& r : all)
    if (r["port_name"] == k_port_a) a = r;
  EXPECT_EQ(a["vsan"], 1);
  EXPECT_EQ(a["node_name"], "20:00:00:00:00:0a:00:01");
  EXPECT_EQ(a["switch"], "sw1");
  EXPECT_TRUE(a["fcid"].is_string()) << a.dump();
  EXPECT_EQ(a["model"], "X100");
  EXPECT_EQ(a["current_speed"], "4 Gb/s");
  EXPECT_EQ(a["current_speed_bits"], 8);
  EXPECT_EQ(a["host_name"], "host-a");
  // Each port is placed at the switch that manages its HBA.
  for (const auto& r : all) {
    if (r["port_name"] != k_port_c2) continue;
    EXPECT_EQ(r["switch"], "sw2") << r.dump();
  }

  struct filter_case {
    std::vector<std::string> args;
    std::set<std::string> ports;
  };
  const std::vector<filter_case> cases = {
      {{"--vsan", "10"}, {k_port_c1, k_port_c2}},
      {{"--hba", k_port_a}, {k_port_a}},
      {{"--port", k_port_c2}, {k_port_c2}},
      {{"--node", "20:00:00:00:00:0b:00:01"}, {k_port_b1, k_port_b2}},
      {{"--host", "host-a"}, {k_port_a}},
      {{"--vsan", "1", "--node", "20:00:00:00:00:0c:00:01"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"inventory"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ports_of(ctl_json(args)["ports"]), c.ports) << args[1] << " " << args[2];
  }

  // Text: a heading and one aligned line per port; CSV: the same cells.
  run_result text = ctl({"inventory", "--vsan", "10"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::istringstream lines(text.out);
  std::string head, row1, row2;
  std::getline(lines, head);
  std::getline(lines, row1);
  std::getline(lines, row2);
  EXPECT_EQ(head.rfind("VSAN  HBA", 0), 0u) << text.out;
  const size_t col = head.find("PORT");
  ASSERT_NE(col, std::string::npos) << text.out;
  const std::set<std::string> at_col = {row1.substr(col, k_port_c1.size()), row2.substr(col, k_port_c1.size())};
  EXPECT_EQ(at_col, (std::set<std::string>{k_port_c1, k_port_c2})) << text.out;
  run_result csv = ctl({"inventory", "--csv", "--port", k_port_a});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "VSAN,HBA,NODE,PORT,FCID,SWITCH,MODEL,FIRMWARE,DRIVER,SPEED,HOST");
  EXPECT_NE(csv.out.find("," + k_port_a + ","), std::string::npos) << csv.out;
}

TEST_F(Fabric, VerifyFindsASwitchThatHoldsLess) {
  start_fabric();
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  run_result same = ctl({"verify"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("VSAN 1: sw1, sw2, sw3 agree on 3 HBAs"), std::string::npos) << same.out;

  // sw3 stops taking the others' updates and drops what it learned from them.
  ASSERT_EQ(ctl({"cli", "sw3", "suppress", "1"}).status, 0);
  ASSERT_TRUE(all_hold({"sw3"}, 1, {k_port_b2}));
  run_result differ = ctl({"verify"});
  EXPECT_EQ(differ.status, 1) << differ.out << differ.err;
  EXPECT_NE(differ.out.find("VSAN 1: HBA " + k_port_a + " held by sw1, sw2, missing at sw3"), std::string::npos)
      << differ.out;
  EXPECT_NE(differ.out.find("VSAN 10: sw1, sw2 agree on 2 HBAs"), std::string::npos) << differ.out;

  run_result js = ctl({"--json", "verify", "--vsan", "1"});
  EXPECT_EQ(js.status, 1);
  const json j = json::parse(js.out);
  EXPECT_EQ(j["agree"], false);
  ASSERT_EQ(j["vsans"].size(), 1u);
  std::set<std::string> missing;
  for (const auto& d : j["vsans"][0]["differences"]) {
    EXPECT_EQ(d["kind"], "hba_missing");
    EXPECT_EQ(d["missing_at"], json::array({"sw3"}));
    missing.insert(d["hba_id"].get<std::string>());
  }
  EXPECT_EQ(missing, (std::set<std::string>{k_port_a, k_port_b1}));
}

TEST_F(Fabric, StoreDumpReadsARunningServersStore) {
  start_fabric();
  ASSERT_EQ(ctl({"cli", "sw1", "suppress", "10"}).status, 0);
  const std::string file = (dir / "sw1" / "volatile" / "fdmi_runtime_db.varn").string();
  const json d = ctl_json({"store", "dump", file});
  std::map<std::string, std::vector<json>> by_type;
  for (const auto& r : d["records"]) by_type[r["type"].get<std::string>()].push_back(r);
  ASSERT_EQ(by_type["vsan_info"].size(), 2u) << d.dump();
  EXPECT_EQ(by_type["vsan_info"][0]["vsan"], 1);
  EXPECT_EQ(by_type["vsan_info"][0]["fields"]["local_dm_id"], 1);
  json hba_a, port_a;
  for (const auto& r : by_type["hba_ent"])
    if (r["hba_id"] == k_port_a) hba_a = r;
  for (const auto& r : by_type["port_ent"])
    if (r["port_name"] == k_port_a) port_a = r;
  ASSERT_FALSE(hba_a.is_null()) << d.dump();
  EXPECT_EQ(hba_a["fields"]["locally_registered"], 1);
  EXPECT_EQ(hba_a["fields"]["ports"], json::array({k_port_a}));
  EXPECT_EQ(hba_a["fields"]["attributes"]["Model"], "X100");
  EXPECT_EQ(hba_a["fields"]["attributes"]["max_ct_payload"], 2048);
  ASSERT_FALSE(port_a.is_null()) << d.dump();
  EXPECT_EQ(port_a["fields"]["attributes"]["supported_speed_bits"], 11);
  EXPECT_EQ(port_a["fields"]["attributes"]["host_name"], "host-a");
  ASSERT_EQ(by_type["suppress_update"].size(), 1u);
  EXPECT_EQ(by_type["suppress_update"][0]["fields"]["suppressed_vsans"], json::array({10}));

  run_result check = ctl({"store", "dump", "--check", file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(" 0 damaged"), std::string::npos) << check.out;
  // The server noticed nothing: it still serves and writes.
  ASSERT_EQ(ctl({"dhba", "--switch", "sw1", k_port_a, "--from", k_port_a}).status, 0);
  EXPECT_TRUE(all_hold({"sw1"}, 1, {k_port_b1, k_port_b2}));
}

TEST_F(Fabric, CommandLineSpeaksTheSameEverywhere) {
  start_fabric();
  // show and query say the same of a VSAN the switch is not in.
  run_result show = ctl({"show", "sw3", "--vsan", "10"});
  run_result query = ctl({"query", "grhl", "sw3", "--vsan", "10"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(query.status, 1);
  EXPECT_NE(show.err.find("switch sw3 is not in VSAN 10"), std::string::npos) << show.err;
  EXPECT_NE(query.err.find("switch sw3 is not in VSAN 10"), std::string::npos) << query.err;
  // Without a switch named, --vsan shows only its members.
  const json members = ctl_json({"show", "--vsan", "10"});
  ASSERT_TRUE(members.is_array()) << members.dump();
  EXPECT_EQ(members.size(), 2u);

  // Errors under --json are JSON on standard output, with the same status.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "show", "sw3", "--vsan", "10"},
                                                                 {"--json", "show", "sw9"},
                                                                 {"--json", "rhba", "not-a-wwn", "--switch", "sw1"}}) {
    run_result r = ctl(args);
    EXPECT_EQ(r.status, 1) << args[1];
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].is_string());
  }
  run_result usage = ctl({"--json", "show", "--no-such-option"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(json::parse(usage.out, nullptr, false).value("ok", true), false) << usage.out;

  // The detail view's attributes carry their key and raw bits beside the name.
  const json v = view("sw1", 1, true);
  const json a = hba_of(v, k_port_a);
  ASSERT_FALSE(a.is_null()) << v.dump();
  EXPECT_EQ(a["attributes"]["Maximum CT Payload Length"], 2048);
  EXPECT_EQ(a["attributes"]["max_ct_payload"], 2048);
  const json& pa = a["ports"][0]["attributes"];
  EXPECT_EQ(pa["Supported Speed"], json::array({"1 Gb/s", "2 Gb/s", "4 Gb/s"}));
  EXPECT_EQ(pa["supported_speed_bits"], 11);
  EXPECT_EQ(pa["fc4_types_codes"], json::array({8, 32}));

  // --version and the help need no fabric; the help names what every
  // sub-command shares, and the example of --attr is taken as it stands.
  run_result version = run({FDMICTL_BINARY, "--version"}, 10s);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fdmictl ", 0), 0u) << version.out;
  run_result help = run({FDMICTL_BINARY, "rhba", "--help"}, 10s);
  EXPECT_EQ(help.status, 0);
  for (const char* s : {"--dir", "--json", "Exit status", "maximum-ct-payload-length", "node-name"})
    EXPECT_NE(help.out.find(s), std::string::npos) << s << "\n" << help.out;
  run_result ex = ctl({"rhba", "--switch", "sw1", "30:00:00:00:00:00:00:01", "--port", "30:00:00:00:00:00:00:01",
                       "--port", k_mgmt1, "--attr", "node-name=20:00:00:00:00:0a:00:01", "--attr",
                       "manufacturer=Example", "--attr", "maximum-ct-payload-length=2048"});
  EXPECT_EQ(ex.status, 0) << ex.out << ex.err;
}

}  // namespace
}  // namespace fdmi_it
