// The SNMP front end against real fdmi processes: a private snmpd (AgentX
// on a Unix socket in the test's folder, UDP on a loopback port of its own,
// no system configuration) with fdmi-snmp-agent serving one switch, and a
// private snmptrapd receiving its notifications. The walks agree with the
// FDMI queries of the same switch, the notification setting is the server's
// (it survives a stateful restart), a rejected registration becomes a
// notification when the setting enables it, and the MIB loads without a
// complaint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::string k_mibs = std::string(FDMI_SOURCE_DIR) + "/mibs";
const std::string k_root = ".1.3.6.1.3.9876";
const char* const k_tools[] = {"/usr/sbin/snmpd", "/usr/sbin/snmptrapd", "/usr/bin/snmpwalk", "/usr/bin/snmpbulkwalk",
                               "/usr/bin/snmpget", "/usr/bin/snmpset", "/usr/bin/snmptranslate"};

std::string missing_tool() {
  for (const char* t : k_tools)
    if (::access(t, X_OK) != 0) return t;
  return "";
}

// A UDP port of the loopback that nobody holds now.
int free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// The name of an index: its text, one component per character.
std::string wwn_of(const std::vector<uint32_t>& c, size_t at) {
  std::string s;
  for (size_t i = at; i < at + 23 && i < c.size(); ++i) s += static_cast<char>(c[i]);
  return s;
}

class FabricSnmp : public Fabric {
 protected:
  void SetUp() override {
    const std::string m = missing_tool();
    if (!m.empty()) GTEST_SKIP() << m << " is not installed (make deps installs snmpd, snmptrapd and snmp)";
    if (std::string(FDMI_SNMP_AGENT_BINARY).empty())
      GTEST_SKIP() << "fdmi-snmp-agent was not built (net-snmp's libsnmp-dev is missing)";
    Fabric::SetUp();
    env_ = {"SNMPCONFPATH=" + dir.string(), "SNMP_PERSISTENT_DIR=" + (dir / "snmp-state").string(), "MIBS=",
            "MIBDIRS=" + k_mibs};
  }

  void TearDown() override {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int st = 0;
      if (!eventually([&] { return ::waitpid(*it, &st, WNOHANG) == *it; }, 5s)) {
        ::kill(*it, SIGKILL);
        ::waitpid(*it, &st, 0);
      }
    }
    if (!IsSkipped()) Fabric::TearDown();
  }

  // Starts a program in the background, its output in a file of the folder.
  pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    const std::string path = (dir / log).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (const auto& e : env_) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // A private master agent and the subagent of one switch.
  void start_snmp(const std::string& sw) {
    port_ = free_udp_port();
    trap_port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    const std::string agentx = (dir / "agentx.sock").string();
    std::ofstream(dir / "snmpd.conf") << "agentaddress udp:127.0.0.1:" << port_ << "\n"
                                      << "master agentx\nagentXSocket " << agentx << "\nagentXTimeout 10\n"
                                      << "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n"
                                      << "trap2sink 127.0.0.1:" << trap_port_ << " public\n";
    spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (dir / "snmpd.conf").string(), "-p",
           (dir / "snmpd.pid").string()},
          "snmpd.log");
    spawn({FDMI_SNMP_AGENT_BINARY, "--dir", dir.string(), "--switch", sw, "--agentx", agentx, "--verbose"},
          "snmp-agent.log");
    // The subagent connects within a second of the master's start.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string v = get("fdmiSrvNotifEnable.0").out;
          return v == "true\n" || v == "false\n";
        },
        20s))
        << get("fdmiSrvNotifEnable.0").out;
  }

  run_result snmp(const std::string& tool, std::vector<std::string> args, const std::string& community = "") {
    std::vector<std::string> cmd = {"/usr/bin/env"};
    cmd.insert(cmd.end(), env_.begin(), env_.end());
    cmd.push_back("/usr/bin/" + tool);
    for (const char* a : {"-v2c", "-t", "10", "-r", "0", "-M", k_mibs.c_str(), "-m", "FDMI-SERVER-MIB"})
      cmd.push_back(a);
    cmd.push_back(!community.empty() ? "-c" + community : tool == "snmpset" ? "-cprivate" : "-cpublic");
    cmd.push_back("127.0.0.1:" + std::to_string(port_));
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run(cmd, 120s);
  }
  run_result get(const std::string& obj) { return snmp("snmpget", {"-Oqv", obj}); }

  // A private snmptrapd on the master's trap2sink port: only our MIB
  // loaded, so its log names the objects; every notification accepted.
  void start_trapd() {
    std::ofstream(dir / "snmptrapd.conf") << "disableAuthorization yes\n";
    spawn({"/usr/sbin/snmptrapd", "-f", "-Lf", (dir / "traps.log").string(), "-C", "-c",
           (dir / "snmptrapd.conf").string(), "-M", k_mibs, "-m", "FDMI-SERVER-MIB", "-n", "-p",
           (dir / "snmptrapd.pid").string(), "udp:127.0.0.1:" + std::to_string(trap_port_)},
          "snmptrapd.out");
    // It logs its version once it listens.
    std::string log;
    ASSERT_TRUE(eventually([&] { return read_file(dir / "traps.log", log).find("NET-SNMP version") != std::string::npos; },
                           10s))
        << log << read_file(dir / "snmptrapd.out", log);
  }
  static std::string& read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p);
    out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return out;
  }
  // How many fdmiSrvRegRejectNotif the trap log holds; its text in log.
  size_t notifications(std::string& log) {
    read_file(dir / "traps.log", log);
    size_t n = 0;
    for (size_t at = 0; (at = log.find("= OID: FDMI-SERVER-MIB::fdmiSrvRegRejectNotif", at)) !=
                        std::string::npos;
         ++at)
      ++n;
    return n;
  }

  using walk_row = std::pair<std::vector<uint32_t>, std::string>;
  // A column walked, in the order of the output: index components after
  // the column, and the value.
  std::vector<walk_row> walk_rows(const std::string& column, bool hex = false, const std::string& tool = "snmpwalk") {
    std::vector<std::string> args = {"-On", "-Oq", "-Oe"};
    if (hex) args.push_back("-Ox");
    args.push_back(column);
    run_result r = snmp(tool, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<walk_row> rows;
    std::istringstream in(r.out);
    std::string col_oid;
    for (std::string line; std::getline(in, line);) {
      const size_t sp = line.find(' ');
      std::string oid = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      while (!val.empty() && val.back() == ' ') val.pop_back();
      std::vector<uint32_t> c;
      std::istringstream os(oid);
      for (std::string part; std::getline(os, part, '.');)
        if (!part.empty()) c.push_back(static_cast<uint32_t>(std::stoul(part)));
      // .1.3.6.1.3.9876.1.T.1.COL then the index
      if (c.size() < 10) continue;
      rows.emplace_back(std::vector<uint32_t>(c.begin() + 10, c.end()), val);
    }
    return rows;
  }
  std::map<std::vector<uint32_t>, std::string> walk(const std::string& column, bool hex = false,
                                                    const std::string& tool = "snmpwalk") {
    std::map<std::vector<uint32_t>, std::string> rows;
    for (auto& [idx, v] : walk_rows(column, hex, tool)) rows[idx] = v;
    return rows;
  }

  std::vector<std::string> env_;
  std::vector<pid_t> children_;
  int port_ = 0, trap_port_ = 0;
};

TEST_F(FabricSnmp, MibLoadsWithoutComplaint) {
  // The tools' state folder made beforehand: net-snmp says so on stderr when it makes it (as on a machine
  // where snmp was just installed), which is no complaint about the MIB.
  const fs::path state = dir / "snmp-state";
  fs::create_directories(state / "cert_indexes");
  const std::string state_env = "SNMP_PERSISTENT_DIR=" + state.string();
  // Our folder alone, every module in it; then beside the installed ones.
  run_result r = run({"/usr/bin/env", "SNMPCONFPATH=" + dir.string(), state_env, "/usr/bin/snmptranslate", "-M",
                      k_mibs, "-m", "ALL", "-Tp", "FDMI-SERVER-MIB::fdmiServerMIB"},
                     30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("fdmiSrvRegRejectNotif(1)"), std::string::npos) << r.out;
  r = run({"/usr/bin/env", "SNMPCONFPATH=" + dir.string(), state_env, "/usr/bin/snmptranslate", "-M", "+:" + k_mibs,
           "-m", "FDMI-SERVER-MIB", "-On", "FDMI-SERVER-MIB::fdmiSrvPortHostName"},
          30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, k_root + ".1.3.1.9\n");
}

TEST_F(FabricSnmp, TablesAgreeWithTheQueriesOfTheSameSwitch) {
  start_fabric();
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  ASSERT_TRUE(details_agree({"sw1", "sw2"}, 10));
  start_snmp("sw2");

  const auto node = walk("fdmiSrvHbaNodeName");
  const auto model = walk("fdmiSrvHbaModel");
  const auto maker = walk("fdmiSrvHbaManufacturer");
  const auto serial = walk("fdmiSrvHbaSerialNumber");
  const auto ct = walk("fdmiSrvHbaMaxCtPayload");
  // GETBULK returns the same column.
  EXPECT_EQ(walk("fdmiSrvHbaModel", false, "snmpbulkwalk"), model);
  std::map<std::pair<uint32_t, std::string>, json> snmp_hbas;
  for (const auto& [idx, v] : node) {
    ASSERT_EQ(idx.size(), 24u);
    json a = json::object();
    // The display hint prints each octet in hex without leading zeros.
    std::string wwn;
    std::istringstream octets(v);
    for (std::string o; std::getline(octets, o, ':');) {
      char b[4];
      std::snprintf(b, sizeof b, "%02lx", std::stoul(o, nullptr, 16));
      wwn += (wwn.empty() ? "" : ":") + std::string(b);
    }
    if (!wwn.empty()) a["Node Name"] = wwn;
    if (!model.at(idx).empty()) a["Model"] = model.at(idx);
    if (!maker.at(idx).empty()) a["Manufacturer"] = maker.at(idx);
    if (!serial.at(idx).empty()) a["Serial Number"] = serial.at(idx);
    if (std::stoi(ct.at(idx)) != 0) a["Maximum CT Payload Length"] = std::stoi(ct.at(idx));  // "N bytes"
    snmp_hbas[{idx[0], wwn_of(idx, 1)}] = a;
  }
  std::map<std::pair<uint32_t, std::string>, json> query_hbas;
  std::map<std::tuple<uint32_t, std::string, std::string>, std::string> query_hosts;
  for (int vsan : {1, 10}) {
    const json v = view("sw2", vsan, true);
    ASSERT_FALSE(v.is_null());
    for (const auto& h : v["hbas"]) {
      json a = json::object();
      for (const char* k : {"Node Name", "Model", "Manufacturer", "Serial Number", "Maximum CT Payload Length"})
        if (h["attributes"].contains(k)) a[k] = h["attributes"][k];
      query_hbas[{vsan, h["hba_id"].get<std::string>()}] = a;
      for (const auto& p : h["ports"])
        query_hosts[{vsan, h["hba_id"].get<std::string>(), p["port_name"].get<std::string>()}] =
            p["attributes"].value("Host Name", std::string());
    }
  }
  EXPECT_EQ(snmp_hbas.size(), 5u);
  EXPECT_EQ(snmp_hbas, query_hbas);

  std::map<std::tuple<uint32_t, std::string, std::string>, std::string> snmp_hosts;
  for (const auto& [idx, v] : walk("fdmiSrvPortHostName")) {
    ASSERT_EQ(idx.size(), 47u);
    snmp_hosts[{idx[0], wwn_of(idx, 1), wwn_of(idx, 24)}] = v;
  }
  EXPECT_EQ(snmp_hosts, query_hosts);

  // One row by GET, a row that is not there, and the statistics of each VSAN.
  EXPECT_EQ(get("fdmiSrvHbaModel.1.'" + k_port_a + "'").out, "X100\n");
  EXPECT_NE(get("fdmiSrvHbaModel.1.'10:00:00:00:00:0d:00:01'").out.find("No Such Instance"), std::string::npos);
  const auto stats = walk("fdmiSrvVsanStatsCounter1");
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.count({1}), 1u);
  EXPECT_EQ(stats.count({10}), 1u);
}

TEST_F(FabricSnmp, SettingIsTheServersAndARejectRaisesTheNotification) {
  start_fabric();
  start_snmp("sw1");
  EXPECT_EQ(get("fdmiSrvNotifEnable.0").out, "false\n");
  run_result r = snmp("snmpset", {"fdmiSrvNotifEnable.0", "i", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("fdmiSrvNotifEnable.0").out, "true\n");
  // Only the setting is writable.
  r = snmp("snmpset", {"fdmiSrvHbaModel.1.'" + k_port_a + "'", "s", "x"});
  EXPECT_NE(r.status, 0);

  // A stateful restart keeps it: it is the server's.
  ASSERT_EQ(ctl({"kill", "sw1"}).status, 0);
  ASSERT_TRUE(eventually(
      [&] {
        json s = ctl_json({"status"});
        return s["switches"][0]["up"] == true && s["switches"][0]["starts"] == 2;
      },
      30s));
  ASSERT_TRUE(eventually([&] { return get("fdmiSrvNotifEnable.0").out == "true\n"; }, 20s))
      << get("fdmiSrvNotifEnable.0").out;

  // An RHBA whose HBA is not in its own port list is refused; the event
  // feed and the notification carry the identifier and the explanation.
  const auto reject = [&] {
    run_result rr = ctl({"rhba", k_port_a, "--switch", "sw1", "--vsan", "1", "--port", k_mgmt1, "--attr",
                         "node-name=20:00:00:00:00:0d:00:01"});
    EXPECT_EQ(rr.status, 3) << rr.out << rr.err;
  };
  start_trapd();
  const pid_t watcher = spawn({FDMICTL_BINARY, "--dir", dir.string(), "--json", "watch", "--event", "reject",
                               "--count", "1", "--timeout-ms", "20000"},
                              "watch.txt");
  std::this_thread::sleep_for(300ms);  // the watcher's connection
  reject();
  std::string traps;
  ASSERT_TRUE(eventually([&] { return notifications(traps) == 1; }, 15s)) << traps;
  // The log names the objects: the HBA identifier (FcNameIdOrZero's hint),
  // the request, the reason and the explanation (0x16 is 8).
  EXPECT_NE(traps.find("FDMI-SERVER-MIB::fdmiSrvRejectHbaId.0 = STRING: 10:0:0:0:0:a:0:1"), std::string::npos)
      << traps;
  EXPECT_NE(traps.find("FDMI-SERVER-MIB::fdmiSrvRejectVsan.0 = Gauge32: 1"), std::string::npos) << traps;
  EXPECT_NE(traps.find("FDMI-SERVER-MIB::fdmiSrvRejectRequest.0 = INTEGER: rhba(1)"), std::string::npos) << traps;
  EXPECT_NE(traps.find("FDMI-SERVER-MIB::fdmiSrvRejectExplanation.0 = INTEGER: hbaIdNotInPortList(8)"),
            std::string::npos)
      << traps;
  int st = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(watcher, &st, WNOHANG) == watcher; }, 10s));
  std::erase(children_, watcher);
  std::ifstream win(dir / "watch.txt");
  json ev = json::parse(win);
  EXPECT_EQ(ev["switch"], "sw1");
  EXPECT_EQ(ev["name"], k_port_a);
  EXPECT_EQ(ev["request"], "RHBA");
  EXPECT_EQ(ev["explanation"], 8);
  EXPECT_NE(traps.find("FDMI-SERVER-MIB::fdmiSrvRejectReason.0 = Gauge32: " + ev["reason"].dump() + "\t"),
            std::string::npos)
      << traps;

  // Disabled, a reject raises nothing: once the agent has passed it over,
  // the next enabled one is the second notification.
  ASSERT_EQ(snmp("snmpset", {"fdmiSrvNotifEnable.0", "i", "2"}).status, 0);
  reject();
  std::string agent_log;
  ASSERT_TRUE(eventually(
      [&] { return read_file(dir / "snmp-agent.log", agent_log).find("notifications disabled") != std::string::npos; },
      15s))
      << agent_log;
  ASSERT_EQ(snmp("snmpset", {"fdmiSrvNotifEnable.0", "i", "1"}).status, 0);
  reject();
  ASSERT_TRUE(eventually([&] { return notifications(traps) >= 2; }, 15s)) << traps;
  EXPECT_EQ(notifications(traps), 2u) << traps;
}

TEST_F(FabricSnmp, OneMasterServesEverySwitchInItsOwnContext) {
  start_fabric();
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  port_ = free_udp_port();
  const std::string agentx = (dir / "agentx.sock").string();
  std::ofstream conf(dir / "snmpd.conf");
  conf << "agentaddress udp:127.0.0.1:" << port_ << "\nmaster agentx\nagentXSocket " << agentx
       << "\nagentXTimeout 10\nview all included .1\n";
  for (const char* sw : {"sw1", "sw3"})
    conf << "com2sec -Cn " << sw << " sec-" << sw << " 127.0.0.1 public-" << sw << "\ngroup g-" << sw << " v2c sec-"
         << sw << "\naccess g-" << sw << " " << sw << " any noauth exact all none none\n";
  conf.close();
  spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (dir / "snmpd.conf").string(), "-p",
         (dir / "snmpd.pid").string()},
        "snmpd.log");
  for (const char* sw : {"sw1", "sw3"})
    spawn({FDMI_SNMP_AGENT_BINARY, "--dir", dir.string(), "--switch", sw, "--context", sw, "--agentx", agentx},
          std::string("snmp-agent-") + sw + ".log");
  const auto vsans = [&](const std::string& sw) {
    run_result r = snmp("snmpwalk", {"-On", "-Oq", "fdmiSrvVsanStatsCounter1"}, "public-" + sw);
    return r.status == 0 ? r.out : "failed: " + r.err;
  };
  // Each switch's own VSANs: sw3 is not in VSAN 10.
  const std::string stats = k_root + ".1.4.1.2.";
  ASSERT_TRUE(eventually([&] { return vsans("sw3").find(stats + "1 ") != std::string::npos; }, 20s)) << vsans("sw3");
  ASSERT_TRUE(eventually([&] { return vsans("sw1").find(stats + "10 ") != std::string::npos; }, 20s))
      << vsans("sw1");
  const std::string sw3 = vsans("sw3");
  EXPECT_EQ(sw3.find(stats + "10 "), std::string::npos) << sw3;
}

// An HBA whose port list is not in name order: a walk through the agent
// (GETNEXT and GETBULK) meets each of its ports once, in ascending order, as
// every row of the table, with the attributes the queries show.
TEST_F(FabricSnmp, PortWalkIsInIndexOrderWhateverTheList) {
  start_fabric();
  const std::string hba = "10:00:00:00:00:0d:00:03";
  const std::vector<std::string> listed = {hba, "10:00:00:00:00:0d:00:01", k_mgmt1, "10:00:00:00:00:0d:00:02"};
  std::vector<std::string> args = {"rhba", hba, "--switch", "sw1", "--vsan", "1"};
  for (const auto& p : listed) args.insert(args.end(), {"--port", p});
  args.insert(args.end(), {"--attr", "node-name=20:00:00:00:00:0d:00:00"});
  run_result r = ctl(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (size_t i = 0; i < listed.size(); ++i) {
    r = ctl({"rpa", listed[i], "--switch", "sw1", "--vsan", "1", "--attr", "host-name=host-d" + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // What the queries show: the ports in list order, each with its host name.
  std::vector<std::pair<std::string, std::string>> queried;
  ASSERT_TRUE(eventually(
      [&] {
        queried.clear();
        const json v = view("sw1", 1, true);
        if (v.is_null()) return false;
        for (const auto& h : v["hbas"])
          if (h["hba_id"] == hba)
            for (const auto& p : h["ports"])
              queried.emplace_back(p["port_name"], p["attributes"].value("Host Name", std::string()));
        return queried.size() == listed.size() &&
               std::all_of(queried.begin(), queried.end(), [](const auto& q) { return !q.second.empty(); });
      },
      20s));
  ASSERT_FALSE(std::is_sorted(queried.begin(), queried.end()));
  start_snmp("sw1");

  std::sort(queried.begin(), queried.end());
  for (const char* tool : {"snmpwalk", "snmpbulkwalk"}) {
    const auto rows = walk_rows("fdmiSrvPortHostName", false, tool);
    ASSERT_FALSE(rows.empty()) << tool;
    std::vector<std::pair<std::string, std::string>> walked;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& [idx, host] = rows[i];
      ASSERT_EQ(idx.size(), 47u) << tool;
      if (i > 0) {
        EXPECT_LT(rows[i - 1].first, idx) << tool << ": row " << i << " does not follow the one before";
      }
      if (wwn_of(idx, 1) == hba) walked.emplace_back(wwn_of(idx, 24), host);
    }
    EXPECT_EQ(walked, queried) << tool;
  }
}

// snmptable tells the rows apart by their printed index; with no option it
// prints both tables, the rows those of the queries.
TEST_F(FabricSnmp, SnmptablePrintsBothTables) {
  start_fabric();
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  ASSERT_TRUE(details_agree({"sw1", "sw2"}, 10));
  start_snmp("sw2");
  // What the queries show: each HBA's model, each port's host name.
  std::map<std::string, std::string> hbas, ports;
  for (int vsan : {1, 10}) {
    const json v = view("sw2", vsan, true);
    ASSERT_FALSE(v.is_null());
    for (const auto& h : v["hbas"]) {
      const std::string row = std::to_string(vsan) + ".'" + h["hba_id"].get<std::string>() + "'";
      hbas[row] = h["attributes"].value("Model", std::string());
      for (const auto& p : h["ports"])
        ports[row + ".'" + p["port_name"].get<std::string>() + "'"] = p["attributes"].value("Host Name", std::string());
    }
  }
  ASSERT_EQ(hbas.size(), 5u);

  // The rows of a table printed with one more option: the index shown, the
  // fields separated by a tab; the column by its name.
  const auto table = [&](const std::string& name, const std::string& column, size_t rows) {
    run_result plain = snmp("snmptable", {name});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    size_t lines = 0;
    std::istringstream pin(plain.out);
    for (std::string line; std::getline(pin, line);) lines += line.empty() ? 0u : 1u;
    EXPECT_EQ(lines, rows + 2) << plain.out;  // the title and the column names
    run_result r = snmp("snmptable", {"-Ci", "-Cf", "\t", name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> got;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // the title
    std::vector<std::string> heads;
    while (std::getline(in, line) && line.empty()) {
    }
    for (std::istringstream h(line); std::getline(h, line, '\t');) heads.push_back(line);
    const auto at = static_cast<size_t>(std::find(heads.begin(), heads.end(), column) - heads.begin());
    for (std::string row; std::getline(in, row);) {
      std::vector<std::string> f;
      for (std::istringstream fs(row); std::getline(fs, line, '\t');) f.push_back(line);
      if (f.size() > at) got[f[0]] = f[at];
      else if (!f.empty()) got[f[0]] = "";
    }
    return got;
  };
  EXPECT_EQ(table("fdmiSrvHbaTable", "fdmiSrvHbaModel", hbas.size()), hbas);
  EXPECT_EQ(table("fdmiSrvPortTable", "fdmiSrvPortHostName", ports.size()), ports);
}

// docs/snmp.md by hand: its snmptranslate lines, then its session block and
// the one of every switch run as written after the README's start of the
// fabric (the same $F), with two free ports in place of its own; the blocks
// end with nothing of theirs running.
// One switch with FDMI-2 on in VSAN 1 and an HBA that registers its
// extended attributes, with a virtual port.
const char* const k_fdmi2_fabric = R"(
[sim]
heartbeat_ms = 500
[[switch]]
name = "sw1"
[[vsan]]
id = 1
fdmi2 = true
members = [ { switch = "sw1", domain = 1 } ]
[[hba]]
name = "host-e"
node_wwn = "20:00:00:00:00:0e:00:01"
profile = "fallback-any"
[hba.attributes]
vendor_identifier = "NEUTRAL1"
[[hba.port]]
wwn = "10:00:00:00:00:0e:00:01"
switch = "sw1"
vsan = 1
area = 3
[[hba.port]]
wwn = "10:00:00:00:00:0e:00:02"
switch = "sw1"
vsan = 1
port = 1
vport_of = "10:00:00:00:00:0e:00:01"
)";

TEST_F(FabricSnmp, ExtendedColumnsNameAndDecodeTheirAttributes) {
  start_fabric(k_fdmi2_fabric);
  start_snmp("sw1");
  const std::string hba = "1.'10:00:00:00:00:0e:00:01'";
  const std::string port = hba + ".'10:00:00:00:00:0e:00:01'";
  EXPECT_EQ(get("fdmiSrvHbaVendorIdentifier." + hba).out, "NEUTRAL1\n");
  EXPECT_EQ(get("fdmiSrvHbaNumberOfPorts." + hba).out, "1\n");
  EXPECT_EQ(get("fdmiSrvHbaFabricName." + hba).out, "20:0:0:0:0:0:1:1\n");  // the hint drops leading zeros
  EXPECT_EQ(get("fdmiSrvPortState." + port).out, "online\n");
  EXPECT_EQ(get("fdmiSrvPortType." + port).out, "nPort\n");
  EXPECT_EQ(get("fdmiSrvPortId." + port).out, "1:3:0\n");
  EXPECT_EQ(get("fdmiSrvPortPortName." + port).out, "10:0:0:0:0:e:0:1\n");
  // The virtual port is a row of its physical port's HBA.
  const auto states = walk("fdmiSrvPortState");
  ASSERT_EQ(states.size(), 2u);
  for (const auto& [idx, v] : states) {
    EXPECT_EQ(wwn_of(idx, 1), "10:00:00:00:00:0e:00:01");
    EXPECT_EQ(v, "2");  // -Oe: the number of online
  }
  EXPECT_EQ(wwn_of(states.rbegin()->first, 24), "10:00:00:00:00:0e:00:02");
}

TEST_F(FabricSnmp, TheDocumentsSessionRunsAsWritten) {
  const auto read_doc = [](const std::string& rel) {
    std::ifstream in(std::string(FDMI_SOURCE_DIR) + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The first code block after a heading.
  const auto block_after = [](const std::string& doc, const std::string& heading) {
    const size_t h = doc.find("\n" + heading + "\n");
    if (h == std::string::npos) return std::string();
    const size_t open = doc.find("\n```\n", h);
    const size_t close = doc.find("\n```\n", open + 1);
    if (open == std::string::npos || close == std::string::npos) return std::string();
    return doc.substr(open + 5, close - open - 4);
  };
  const std::string doc = read_doc("docs/snmp.md");
  const std::string readme = block_after(read_doc("README.md"), "## Running a fabric by hand");
  const std::string session = block_after(doc, "## By hand");
  const std::string every_switch = block_after(doc, "## Every switch of the fabric");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(session.empty());
  ASSERT_FALSE(every_switch.empty());

  // The tree as the README's session sees it: build/default, mibs, tools.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "build");
  fs::create_symlink(fs::path(FDMICTL_BINARY).parent_path().parent_path().parent_path(), tree / "build" / "default");
  fs::create_symlink(k_mibs, tree / "mibs");
  fs::create_symlink(std::string(FDMI_SOURCE_DIR) + "/tools", tree / "tools");

  const std::vector<std::string> env = {"/usr/bin/env", "SNMPCONFPATH=" + dir.string(),
                                        "SNMP_PERSISTENT_DIR=" + (dir / "snmp-state").string(),
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::istringstream lines(doc);
  int translations = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("snmptranslate ", 0) != 0) continue;
    ++translations;
    std::string cmd = line.substr(0, line.find("   #"));
    std::vector<std::string> args = env;
    args.insert(args.end(), {"/bin/sh", "-c", "cd " + tree.string() + " && " + cmd});
    run_result r = run(args, 30s);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    EXPECT_NE(r.out.find("fdmiSrv"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(translations, 2);

  // The README's block up to the fabric's start, $F being this folder; then
  // the session. A job it leaves running is ended with the shell, and fails.
  std::string script =
      "trap 'j=$(jobs -p); [ -z \"$j\" ] || { echo \"left running: $j\" >&2; kill $j; exit 9; }' EXIT\n"
      "cd " + tree.string() + "\n";
  std::istringstream rin(readme);
  for (std::string line; std::getline(rin, line);) {
    if (line == "make") continue;
    script += line.rfind("F=", 0) == 0 ? "F=" + dir.string() + "\n" : line + "\n";
    if (line.find(" start ") != std::string::npos) break;
  }
  const std::string ports = "P=16161 T=16162\n";
  ASSERT_EQ(session.rfind(ports, 0), 0u) << session;
  const int p = free_udp_port();
  int t = free_udp_port();
  while (t == p) t = free_udp_port();
  script += "P=" + std::to_string(p) + " T=" + std::to_string(t) + "\n" +
            session.substr(ports.size()) + every_switch;
  std::ofstream(dir / "session.sh") << script;
  std::vector<std::string> args = env;
  args.insert(args.end(), {"/bin/bash", (dir / "session.sh").string()});
  const run_result r = run(args, 120s);
  mark_started();  // the fabric the README's line started
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
  // Every row shows its HBA; both tables print; the notification arrives.
  EXPECT_NE(r.out.find("FDMI-SERVER-MIB::fdmiSrvHbaModel.1.'10:00:00:00:00:0a:00:01' = STRING: SA-100"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SNMP table: FDMI-SERVER-MIB::fdmiSrvHbaTable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SNMP table: FDMI-SERVER-MIB::fdmiSrvPortTable"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("OID not increasing"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("FDMI-SERVER-MIB::fdmiSrvRejectHbaId.0 = STRING: 10:0:0:0:0:a:0:1"), std::string::npos)
      << r.out;
  // The master of every switch, after the notification: sw3's statistics,
  // of VSAN 1 only.
  const size_t notified = r.out.rfind("fdmiSrvRejectExplanation");
  ASSERT_NE(notified, std::string::npos);
  const std::string sw3 = r.out.substr(notified);
  EXPECT_NE(sw3.find("FDMI-SERVER-MIB::fdmiSrvVsanStatsCounter1.1 = Counter32: 0"), std::string::npos) << sw3;
  EXPECT_EQ(sw3.find("FDMI-SERVER-MIB::fdmiSrvVsanStatsCounter1.10 "), std::string::npos) << sw3;
  // Nothing the session started runs on: no snmpd, snmptrapd or agent of
  // this folder.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cl(e.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cl)), std::istreambuf_iterator<char>());
    if (cmdline.find(dir.string()) == std::string::npos) continue;
    const std::string prog = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename();
    EXPECT_TRUE(prog != "snmpd" && prog != "snmptrapd" && prog != "fdmi-snmp-agent")
        << prog << " still runs: " << e.path();
  }
}

}  // namespace
}  // namespace fdmi_it
