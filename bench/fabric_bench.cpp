// Fabric figures of `make bench`, through fabricsim and its control socket,
// with real processes in a temporary folder:
//
//   fabric_bench storm --switches N --hbas M [--ports P] [--topology line|mesh] [--null]
//       Starts a boot-storm fabric (storm-fabric) and times, from the start
//       command, until every switch answers GRHL with all M x P HBAs (each
//       port registers as an HBA of its own) and the ports' attributes are
//       there. --null runs null_fdmi in place of fdmi. Prints: seconds,
//       records in the stores (0 with --null), the busiest switch's records;
//       when it has not converged within --timeout: -1, 0, the fewest HBAs a
//       switch held. Then, either way: server restarts, HBA requests that
//       went unanswered within their time-out (each retry counts),
//       registration steps not accepted (RHBA and RPA), and the peak resident
//       memory in MB of the simulator, of the largest server and of all
//       processes together.
//   fabric_bench churn --seconds T [--gone]
//       Three switches in a mesh; register/deregister pairs per second at
//       sw1 from its management port. --gone runs sw3's server as a null
//       responder that answers nothing. Prints: pairs per second.
//   --keep (either figure) leaves the stopped fabric's folder, with every
//       switch's fdmi.log and store, and names it on standard error.
//
// The binaries are found beside this one in its build folder.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "tools/fdmictl/ctl_client.h"

namespace fs = std::filesystem;
using namespace bench_proc;
using fdmictl::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set by SIGTERM or SIGINT: the loops end, so the fabric is stopped and its
// folder removed on the way out.
volatile std::sig_atomic_t g_stop = 0;

struct opts {
  std::string what;
  uint32_t switches = 3;
  uint32_t hbas = 1000;
  uint32_t ports = 1;
  std::string topology = "line";
  bool null = false;
  bool gone = false;
  bool keep = false;
  double seconds = 10;
  double timeout = 600;
};

// Whether every server of the fabric came up within timeout seconds.
bool start(fabric& f, const fs::path& config, const std::string& fdmi, double timeout) {
  f.started = true;  // even a start that timed out leaves a daemon to stop
  return run({fabric::ctl(), "--dir", f.dir.string(), "start", "--config", config.string(), "--fdmi", fdmi, "--wait",
              "up", "--timeout", std::to_string(static_cast<int>(timeout))}) == 0;
}

// Short: the sockets' paths must stay under 108 bytes.
fabric new_fabric(bool keep) { return fabric(keep, "/tmp/fb.XXXXXX", "fabric_bench: fabric folder kept: "); }

std::string storm_config(const fabric& f, uint32_t switches, uint32_t hbas, const std::string& topology,
                         uint32_t ports = 1) {
  const fs::path file = f.dir / "fabric.toml";
  if (run({(build_dir() / "tools/fabricsim/storm-fabric").string(), "--switches", std::to_string(switches), "--hbas",
           std::to_string(hbas), "--topology", topology, "--ports", std::to_string(ports)},
          file.string()) != 0)
    die("storm-fabric failed");
  return file.string();
}

std::string ct_hex(uint16_t cmd, const std::string& payload_hex = {}) {
  char b[40];
  std::snprintf(b, sizeof b, "01000000fa100000%04x000000000000", cmd);
  return b + payload_hex;
}

struct fdmi_answer {
  bool ok = false;
  uint16_t code = 0;
  std::string ct;  // hex
};

fdmi_answer send_fdmi(fdmictl::ctl_client& c, const std::string& sw, const std::string& ct) {
  const json req = {{"cmd", "send-fdmi"}, {"switch", sw}, {"from", "mgmt"}, {"vsan", 1}, {"ct", ct},
                    {"timeout_ms", 20000}};
  const auto r = c.call(req, 25s);
  fdmi_answer a;
  if (!r.ok()) return a;
  a.ok = true;
  a.code = static_cast<uint16_t>((*r.answer).value("code", 0));
  a.ct = (*r.answer).value("ct", std::string());
  return a;
}

uint32_t hex_u32(const std::string& h, size_t byte) {
  if (h.size() < (byte + 4) * 2) return 0;
  return static_cast<uint32_t>(std::stoul(h.substr(byte * 2, 8), nullptr, 16));
}

// Port WWNs of the storm's HBAs: port k (from 0) of HBA i, 21:k+1:...
std::string storm_port(uint32_t i, uint32_t k = 0) {
  char b[24];
  std::snprintf(b, sizeof b, "21%02x000000%06x", k + 1, i);
  return b;
}

// Records in the switches' database stores: in all, and at the switch that
// holds the most (each server writes its own store at the same time).
struct record_count {
  uint64_t total = 0;
  uint64_t busiest = 0;
};
record_count count_records(const fs::path& dir, uint32_t switches) {
  record_count n;
  for (uint32_t s = 1; s <= switches; ++s) {
    const fs::path file = dir / ("sw" + std::to_string(s)) / "volatile" / "fdmi_runtime_db.varn";
    sqlite3* db = nullptr;
    // The running server holds its store exclusively: read the database file
    // as it stands (at most the last few writes are still in its log).
    const std::string uri = "file:" + file.string() + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
      {
        const auto here = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        n.total += here;
        n.busiest = std::max(n.busiest, here);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
  }
  return n;
}

// The peak resident set of a process, in kB (0 when it is gone).
uint64_t peak_kb(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// What the fabric's processes and HBAs went through: restarts, requests that
// timed out, steps refused, and memory.
struct storm_health {
  uint64_t restarts = 0;
  uint64_t timed_out = 0;
  uint64_t refused = 0;
  uint64_t sim_kb = 0;
  uint64_t server_kb = 0;  // the largest server
  uint64_t total_kb = 0;
};

storm_health health(fdmictl::ctl_client& c) {
  storm_health h;
  if (const auto st = c.call({{"cmd", "status"}}, 30s); st.ok()) {
    const json& a = *st.answer;
    if (a.contains("pid") && a["pid"].is_number()) h.sim_kb = peak_kb(a["pid"].get<int64_t>());
    h.total_kb = h.sim_kb;
    for (const auto& s : a["switches"]) {
      for (const auto& card : s.value("supervisors", json::array())) {
        const uint64_t starts = card.value("starts", 0ULL);
        if (starts > 1) h.restarts += starts - 1;
        if (card.contains("pid") && card["pid"].is_number()) {
          const uint64_t kb = peak_kb(card["pid"].get<int64_t>());
          h.server_kb = std::max(h.server_kb, kb);
          h.total_kb += kb;
        }
      }
    }
  }
  if (const auto l = c.call({{"cmd", "list"}}, 60s); l.ok()) {
    for (const auto& hba : (*l.answer)["hbas"])
      for (const auto& port : hba["ports"])
        for (const auto& step : port.value("registration", json::array())) {
          const int attempts = step.value("attempts", 1);
          const std::string result = step.value("result", "");
          h.timed_out += static_cast<uint64_t>(std::max(0, attempts - 1)) + (result == "timeout" ? 1 : 0);
          const std::string cmd = step.value("cmd", "");
          if ((cmd == "RHBA" || cmd == "RPA") && result != "accept") ++h.refused;
        }
  }
  return h;
}

void print_health(const storm_health& h) {
  std::printf(" %llu %llu %llu %.0f %.0f %.0f\n", static_cast<unsigned long long>(h.restarts),
              static_cast<unsigned long long>(h.timed_out), static_cast<unsigned long long>(h.refused),
              static_cast<double>(h.sim_kb) / 1024, static_cast<double>(h.server_kb) / 1024,
              static_cast<double>(h.total_kb) / 1024);
}

void storm(const opts& o) {
  fabric f = new_fabric(o.keep);
  const std::string cfg = storm_config(f, o.switches, o.hbas, o.topology, o.ports);
  const uint32_t expected = o.hbas * o.ports;  // each port registers as an HBA
  const std::string fdmi = o.null ? (build_dir() / "bench/null_fdmi").string() : (build_dir() / "fdmi").string();
  const auto t0 = clk::now();
  if (!start(f, cfg, fdmi, o.timeout)) {
    std::printf("-1 0 0 0 0 0 0 0 0\n");
    return;
  }
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  // A few HBAs spread over the range, whose last port is asked at every
  // switch once the lists are complete: its attributes came last (RPA after
  // RHBA).
  std::vector<uint32_t> sample;
  for (uint32_t k = 1; k <= 8 && o.hbas > 0; ++k) sample.push_back(1 + (o.hbas - 1) * k / 8);
  std::vector<bool> done(o.switches + 1, false);
  std::vector<uint32_t> held(o.switches + 1, 0);
  const auto deadline = t0 + std::chrono::duration<double>(o.timeout);
  for (;;) {
    bool all = true;
    for (uint32_t s = 1; s <= o.switches; ++s) {
      if (done[s]) continue;
      const std::string sw = "sw" + std::to_string(s);
      const fdmi_answer a = send_fdmi(c, sw, ct_hex(0x0100));
      if (a.ok && a.code == 0x8002) held[s] = hex_u32(a.ct, 16);
      bool full = a.ok && a.code == 0x8002 && held[s] == expected;
      for (size_t k = 0; full && !o.null && k < sample.size(); ++k) {
        const fdmi_answer p = send_fdmi(c, sw, ct_hex(0x0110, storm_port(sample[k], o.ports - 1)));
        full = p.ok && p.code == 0x8002 && hex_u32(p.ct, 16) > 0;  // an attribute block with entries
      }
      done[s] = full;
      all = all && full;
    }
    if (all) break;
    if (g_stop != 0) return;
    if (clk::now() > deadline) {
      // Not converged: -1, then the fewest HBAs a switch held.
      uint32_t least = expected;
      for (uint32_t s = 1; s <= o.switches; ++s) least = std::min(least, done[s] ? expected : held[s]);
      std::printf("-1 0 %u", least);
      print_health(health(c));
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double secs = std::chrono::duration<double>(clk::now() - t0).count();
  const record_count records = o.null ? record_count{} : count_records(f.dir, o.switches);
  std::printf("%.3f %llu %llu", secs, static_cast<unsigned long long>(records.total),
              static_cast<unsigned long long>(records.busiest));
  print_health(health(c));
}

void churn(const opts& o) {
  fabric f = new_fabric(o.keep);
  const std::string cfg = storm_config(f, 3, 0, "mesh");
  std::string fdmi = (build_dir() / "fdmi").string();
  if (o.gone) {
    // sw3's server is one that stays reachable and answers nothing.
    const fs::path wrap = f.dir / "fdmi-or-mute.sh";
    std::ofstream(wrap) << "#!/bin/sh\ncase \"$FDMI_RUN_DIR\" in\n  */sw3/run) exec " << (build_dir() / "bench/null_fdmi")
                        << " --mute ;;\nesac\nexec " << fdmi << "\n";
    fs::permissions(wrap, fs::perms::owner_all);
    fdmi = wrap.string();
  }
  if (!start(f, cfg, fdmi, 120)) die("the fabric did not start");
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  const auto l = c.call({{"cmd", "list"}}, 10s);
  if (!l.ok()) die("list failed");
  std::string mgmt;
  for (const auto& s : (*l.answer)["switches"])
    if (s.value("name", "") == "sw1") mgmt = s.value("mgmt_wwn", "");
  std::erase(mgmt, ':');
  if (mgmt.size() != 16) die("no management port for sw1");
  // A locally administered HBA identifier; the management port is in its list,
  // so that it may register and deregister it.
  const std::string hba = "3000000000000001";
  const std::string rhba = ct_hex(0x0200, hba + "00000002" + hba + mgmt + "00000001" + "0001000c" + "3000000000000002");
  const std::string dhba = ct_hex(0x0300, hba);
  auto pair = [&] {
    const fdmi_answer r = send_fdmi(c, "sw1", rhba);
    const fdmi_answer d = send_fdmi(c, "sw1", dhba);
    if (!r.ok || r.code != 0x8002 || !d.ok || d.code != 0x8002) die("a register/deregister pair was refused");
  };
  for (int i = 0; i < 20; ++i) pair();
  const auto t0 = clk::now();
  const auto end = t0 + std::chrono::duration<double>(o.seconds);
  uint64_t pairs = 0;
  while (clk::now() < end && g_stop == 0) {
    pair();
    ++pairs;
  }
  const double secs = std::chrono::duration<double>(clk::now() - t0).count();
  std::printf("%.1f\n", static_cast<double>(pairs) / secs);
}

int bench_main(int argc, char** argv) {
  // Interrupted, the fabric is still stopped and its folder removed.
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  opts o;
  if (argc < 2) die("usage: fabric_bench storm|churn [options]");
  o.what = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--switches") o.switches = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--hbas") o.hbas = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--ports") o.ports = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--topology") o.topology = next();
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--timeout") o.timeout = std::stod(next());
    else if (a == "--null") o.null = true;
    else if (a == "--gone") o.gone = true;
    else if (a == "--keep") o.keep = true;
    else die("unknown option " + std::string(a));
  }
  if (o.what == "storm") storm(o);
  else if (o.what == "churn") churn(o);
  else die("unknown figure " + o.what);
  return g_stop != 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fabric_bench: %s\n", e.what());
    return 1;
  }
}
