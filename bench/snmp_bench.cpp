// SNMP walk figures of `make bench`: one switch with N single-port HBAs, a
// private snmpd (AgentX on a Unix socket in a temporary folder, UDP on a
// loopback port of its own, no system configuration) and fdmi-snmp-agent.
//
//   snmp_bench [--hbas N] [--bulk R] [--timeout S] [--keep]
//
// Walks one column of fdmiSrvHbaTable with snmpwalk (GETNEXT) and with
// snmpbulkwalk -CrR (GETBULK), and as the floor the same rows fetched
// through the control socket's "snmp" command (the server's get-next, one
// row a request, no SNMP). Every walk must return every HBA once, in index
// order; otherwise the figure fails and the program exits 1. Prints two
// rows of the bench table (tab-separated, as bench/run-bench.sh collects
// them); without snmpd or the agent, two rows that say so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"
#include "tools/common/snmp_payloads.h"
#include "tools/fdmictl/ctl_client.h"

namespace fs = std::filesystem;
using namespace bench_proc;
using fdmictl::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* const k_column = ".1.3.6.1.3.9876.1.2.1.3";  // fdmiSrvHbaNodeName

struct opts {
  uint32_t hbas = 10000;
  uint32_t bulk = 50;
  double timeout = 120;
  bool keep = false;
};

// A program left running, its output in a file; ended with SIGTERM.
struct child {
  pid_t pid = -1;
  child(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env) {
    std::fflush(stdout);
    pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr)
        _exit(127);
      exec_child(argv, env);
    }
  }
  ~child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
};

int free_udp_port() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A row's index in the HBA table.
struct row_key {
  uint32_t vsan = 0;
  uint64_t hba = 0;
  auto operator<=>(const row_key&) const = default;
};

// How many HBAs the switch's GRHL lists; -1 when it does not answer.
long registered(fdmictl::ctl_client& c) {
  const json req = {{"cmd", "send-fdmi"}, {"switch", "sw1"}, {"from", "mgmt"},       {"vsan", 1},
                    {"ct", "01000000fa1000000100000000000000"}, {"timeout_ms", 20000}};
  const auto r = c.call(req, 25s);
  if (!r.ok() || (*r.answer).value("code", 0) != FDMI_CMD_ACCEPT) return -1;
  const std::string ct = (*r.answer).value("ct", std::string());
  if (ct.size() < 40) return -1;
  return static_cast<long>(std::stoul(ct.substr(32, 8), nullptr, 16));
}

// The floor: the HBA rows through the control socket, one get-next each.
std::vector<row_key> control_walk(fdmictl::ctl_client& c) {
  std::vector<row_key> rows;
  codec::snmp_index at;
  for (;;) {
    const json req{{"cmd", "snmp"}, {"switch", "sw1"}, {"op", codec::SNMP_GETNEXT}, {"object", codec::SNMP_OBJ_HBA},
                   {"vsan", at.vsan}, {"hba", at.hba},  {"port", 0},                {"value", 0},
                   {"timeout_ms", 5000}};
    const auto r = c.call(req, 10s);
    if (!r.ok()) die("the control socket's snmp command failed: " + r.why());
    const auto raw = codec::parse_hex((*r.answer).value("reply", ""));
    const auto d = raw ? codec::cli_reply_decode(*raw) : std::nullopt;
    if (!d || d->error != 0) die("the server's get-next failed");
    if (d->data.empty()) return rows;
    const auto row = codec::snmp_row_decode(d->data);
    if (!row) die("a get-next row does not decode");
    rows.push_back({row->index.vsan, row->index.hba});
    at = row->index;
  }
}

// The rows of a walk's output (-On -Oq): the index after the column.
std::vector<row_key> walk_rows(const fs::path& out, std::string& why) {
  std::vector<row_key> rows;
  std::ifstream in(out);
  const std::string prefix = std::string(k_column) + ".";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) {
      why = "a line outside the column: " + line.substr(0, 80);
      return {};
    }
    std::istringstream idx(line.substr(prefix.size(), line.find(' ') - prefix.size()));
    std::vector<uint64_t> c;
    for (std::string part; std::getline(idx, part, '.');) c.push_back(std::stoull(part));
    // The VSAN, then the identifier's text, a character each.
    std::string text;
    for (size_t i = 1; i < c.size(); ++i) text += static_cast<char>(c[i] & 0x7F);
    const auto hba = c.size() == 24 ? codec::parse_wwn(text) : std::nullopt;
    if (!hba) {
      why = "an index of " + std::to_string(c.size()) + " components: " + line.substr(0, 80);
      return {};
    }
    rows.push_back({static_cast<uint32_t>(c[0]), *hba});
  }
  return rows;
}

// Why rows are not every expected row once in increasing order; empty
// when they are.
std::string check_rows(const std::vector<row_key>& rows, const std::vector<row_key>& expected) {
  for (size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1] < rows[i])) return "row " + std::to_string(i) + " does not follow the one before";
  if (rows.size() != expected.size())
    return std::to_string(rows.size()) + " rows of " + std::to_string(expected.size());
  if (rows != expected) return "rows other than the registered HBAs";
  return "";
}

void row(const std::string& figure, const std::string& value, const std::string& floor, const std::string& ratio,
         const std::string& goal, const std::string& met, const std::string& note) {
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), floor.c_str(), ratio.c_str(),
              goal.c_str(), met.c_str(), note.c_str());
}

// v with this many decimals.
std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

int bench(const opts& o) {
  const std::string n = std::to_string(o.hbas);
  const std::string getnext_fig = "SNMP GETNEXT walk, " + n + " HBAs at one switch, rows/s";
  const std::string getbulk_fig = "SNMP GETBULK walk, " + n + " HBAs at one switch, rows/s";
  const std::string goal = "every row, in order";
  const fs::path agent = build_dir() / "tools/snmpagent/fdmi-snmp-agent";
  for (const char* t : {"/usr/sbin/snmpd", "/usr/bin/snmpwalk", "/usr/bin/snmpbulkwalk"})
    if (access(t, X_OK) != 0) {
      row(getnext_fig, "-", "-", "-", goal, "-", std::string(t) + " not installed (make deps)");
      row(getbulk_fig, "-", "-", "-", goal, "-", std::string(t) + " not installed (make deps)");
      return 0;
    }
  if (access(agent.c_str(), X_OK) != 0) {
    row(getnext_fig, "-", "-", "-", goal, "-", "fdmi-snmp-agent not built (libsnmp-dev missing)");
    row(getbulk_fig, "-", "-", "-", goal, "-", "fdmi-snmp-agent not built (libsnmp-dev missing)");
    return 0;
  }

  fabric f(o.keep, "/tmp/sb.XXXXXX", "snmp_bench: folder kept: ");  // short: socket paths stay under 108 bytes
  std::fprintf(stderr, "snmp_bench: one switch, %u HBAs\n", o.hbas);
  const fs::path cfg = f.dir / "fabric.toml";
  if (run({(build_dir() / "tools/fabricsim/storm-fabric").string(), "--switches", "1", "--hbas", n}, cfg.string()) != 0)
    die("storm-fabric failed");
  f.started = true;
  if (run({fabric::ctl(), "--dir", f.dir.string(), "start", "--config", cfg.string(), "--fdmi",
           (build_dir() / "fdmi").string(), "--wait", "up", "--timeout", std::to_string(static_cast<int>(o.timeout))}) != 0)
    die("the fabric did not start");
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  const auto deadline = clk::now() + std::chrono::duration<double>(o.timeout);
  while (registered(c) != static_cast<long>(o.hbas)) {
    if (clk::now() > deadline) die("the switch did not hold every HBA in time");
    std::this_thread::sleep_for(100ms);
  }

  // The HBA identifiers the fabric file gives (the port WWN of a
  // single-port HBA), in index order.
  std::vector<row_key> expected;
  for (uint32_t i = 1; i <= o.hbas; ++i) expected.push_back({1, 0x2101000000000000ULL | i});

  // The master and the subagent.
  const int port = free_udp_port();
  if (port == 0) die("no free UDP port");
  const std::string agentx = (f.dir / "agentx.sock").string();
  // The tools' configuration folder is empty: they read nothing else.
  fs::create_directories(f.dir / "snmp-conf");
  const std::vector<std::string> env = {"SNMPCONFPATH=" + (f.dir / "snmp-conf").string(),
                                        "SNMP_PERSISTENT_DIR=" + (f.dir / "snmp-state").string(), "MIBS=",
                                        "MIBDIRS=" + (f.dir / "snmp-conf").string()};
  std::ofstream(f.dir / "snmpd.conf") << "agentaddress udp:127.0.0.1:" << port << "\nmaster agentx\nagentXSocket "
                                      << agentx << "\nagentXTimeout 10\nrocommunity public 127.0.0.1\n";
  child snmpd({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (f.dir / "snmpd.conf").string(), "-p",
               (f.dir / "snmpd.pid").string()},
              f.dir / "snmpd.log", env);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // The subagent starts once the master answers (sysUpTime), so that it
  // does not meet a master still starting.
  while (run({"/usr/bin/snmpget", "-v2c", "-cpublic", "-t", "1", "-r", "0", target, ".1.3.6.1.2.1.1.3.0"}, {},
             env, true) != 0) {
    if (clk::now() > deadline) die("snmpd did not answer");
    std::this_thread::sleep_for(100ms);
  }
  child sub({agent.string(), "--dir", f.dir.string(), "--switch", "sw1", "--agentx", agentx}, f.dir / "agent.log",
            env);
  const auto snmp = [&](const std::string& tool, std::vector<std::string> extra, const fs::path& out) {
    std::vector<std::string> a = {"/usr/bin/" + tool, "-v2c", "-cpublic", "-t", "30", "-r", "0", "-On", "-Oq"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(target);
    a.push_back(k_column);
    return run(a, out.string(), env);
  };
  const fs::path probe = f.dir / "probe.txt";
  for (;;) {
    if (run({"/usr/bin/snmpget", "-v2c", "-cpublic", "-t", "1", "-r", "0", "-On", "-Oq", target,
             ".1.3.6.1.3.9876.1.1.1.0"},
            probe.string(), env, true) == 0) {
      // The setting's value (1 or 2): the subagent is connected.
      std::ifstream in(probe);
      std::string oid, v;
      if (in >> oid >> v && (v == "1" || v == "2")) break;
    }
    if (clk::now() > deadline + 30s) die("the subagent did not answer through snmpd");
    std::this_thread::sleep_for(200ms);
  }

  std::fprintf(stderr, "snmp_bench: floor, the control socket's get-next\n");
  auto t0 = clk::now();
  const std::vector<row_key> floor_rows = control_walk(c);
  const double floor_s = std::chrono::duration<double>(clk::now() - t0).count();
  const std::string floor_bad = check_rows(floor_rows, expected);
  const double floor_rate = static_cast<double>(floor_rows.size()) / floor_s;

  int status = 0;
  const auto walk = [&](const std::string& fig, const std::string& tool, const std::vector<std::string>& extra,
                        const std::string& how) {
    std::fprintf(stderr, "snmp_bench: %s\n", tool.c_str());
    const fs::path out = f.dir / (tool + ".txt");
    const auto w0 = clk::now();
    const int rc = snmp(tool, extra, out);
    const double secs = std::chrono::duration<double>(clk::now() - w0).count();
    std::string why;
    std::vector<row_key> rows = walk_rows(out, why);
    if (rc != 0) why = tool + " exited " + std::to_string(rc);
    if (why.empty()) why = check_rows(rows, expected);
    if (!floor_bad.empty()) why = "floor: " + floor_bad;
    if (!why.empty()) {
      row(fig, "-", "-", "-", goal, "NO", why);
      status = 1;
      return;
    }
    const double rate = static_cast<double>(rows.size()) / secs;
    row(fig, fixed(rate, 0), fixed(floor_rate, 0), fixed(rate / floor_rate, 2) + "x", goal, "yes",
        how + ", " + fixed(secs, 2) + " s; floor: the control socket's snmp get-next, one row a request, " +
            fixed(floor_s, 2) + " s");
  };
  walk(getnext_fig, "snmpwalk", {}, "snmpwalk of fdmiSrvHbaNodeName through snmpd and fdmi-snmp-agent");
  walk(getbulk_fig, "snmpbulkwalk", {"-Cr" + std::to_string(o.bulk)},
       "snmpbulkwalk -Cr" + std::to_string(o.bulk) + " of the same column");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::signal(SIGPIPE, SIG_IGN);
    opts o;
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) die("missing value after " + std::string(a));
        return argv[++i];
      };
      if (a == "--hbas") o.hbas = static_cast<uint32_t>(std::stoul(next()));
      else if (a == "--bulk") o.bulk = static_cast<uint32_t>(std::stoul(next()));
      else if (a == "--timeout") o.timeout = std::stod(next());
      else if (a == "--keep") o.keep = true;
      else die("unknown option " + std::string(a));
    }
    if (o.hbas == 0 || o.hbas > 60000) die("--hbas is 1 ... 60000");
    return bench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snmp_bench: %s\n", e.what());
    return 1;
  }
}
