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
//   fabric_bench sim --switches N --hbas M [--topology line|mesh] [--null]
//       The same storm, then the simulator's own figures once it converged:
//       seconds, frames it read from the switches' sockets, their bytes, its
//       CPU seconds, its peak RSS (kB) and the largest peak RSS of a server
//       (kB); -1 when it did not converge.
//   fabric_bench echo --size S --count N
//       The floor of the simulator's rate: two processes over an AF_UNIX
//       datagram socket pair, one sending N datagrams of S bytes (at most 256
//       in flight), the other echoing them back, both batching as the
//       simulator does (recvmmsg, sendmmsg, 64 at a time). Prints: datagrams
//       echoed per CPU second of the echoing process, and per second.
//   --keep (any figure) leaves the stopped fabric's folder, with every
//       switch's fdmi.log and store, and names it on standard error.
//
// The binaries are found beside this one in its build folder.
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "feature/fdmi/common/fdmi_ct_codes.h"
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
  size_t size = 200;
  uint64_t count = 1000000;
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

// Seconds from t0 until every switch holds every HBA (with the attributes
// of a sample, against the real server); -1 when not within the timeout,
// with *least the fewest HBAs a switch held; 0 when interrupted.
double converge(const opts& o, fdmictl::ctl_client& c, clk::time_point t0, uint32_t* least) {
  // A few HBAs spread over the range, whose last port is asked at every
  // switch once the lists are complete: its attributes came last (RPA after
  // RHBA). Each port registers as an HBA of its own.
  const uint32_t expected = o.hbas * o.ports;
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
      const fdmi_answer a = send_fdmi(c, sw, ct_hex(FDMI_CMD_GRHL));
      if (a.ok && a.code == FDMI_CMD_ACCEPT) held[s] = hex_u32(a.ct, 16);
      bool full = a.ok && a.code == FDMI_CMD_ACCEPT && held[s] == expected;
      for (size_t k = 0; full && !o.null && k < sample.size(); ++k) {
        const fdmi_answer p = send_fdmi(c, sw, ct_hex(FDMI_CMD_GPAT, storm_port(sample[k], o.ports - 1)));
        full = p.ok && p.code == FDMI_CMD_ACCEPT && hex_u32(p.ct, 16) > 0;  // an attribute block with entries
      }
      done[s] = full;
      all = all && full;
    }
    if (all) break;
    if (g_stop != 0) return 0;
    if (clk::now() > deadline) {
      *least = expected;
      for (uint32_t s = 1; s <= o.switches; ++s) *least = std::min(*least, done[s] ? expected : held[s]);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// The peak resident set of a process, in kB (0 when it is gone).
uint64_t peak_kb_of(int64_t pid) {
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
    if (a.contains("pid") && a["pid"].is_number()) h.sim_kb = peak_kb_of(a["pid"].get<int64_t>());
    h.total_kb = h.sim_kb;
    for (const auto& s : a["switches"]) {
      for (const auto& card : s.value("supervisors", json::array())) {
        const uint64_t starts = card.value("starts", 0ULL);
        if (starts > 1) h.restarts += starts - 1;
        if (card.contains("pid") && card["pid"].is_number()) {
          const uint64_t kb = peak_kb_of(card["pid"].get<int64_t>());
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
  const std::string fdmi = o.null ? (build_dir() / "bench/null_fdmi").string() : (build_dir() / "fdmi").string();
  const auto t0 = clk::now();
  if (!start(f, cfg, fdmi, o.timeout)) {
    std::printf("-1 0 0 0 0 0 0 0 0\n");
    return;
  }
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  uint32_t least = 0;
  const double secs = converge(o, c, t0, &least);
  if (g_stop != 0) return;
  if (secs < 0) {
    // Not converged: -1, then the fewest HBAs a switch held.
    std::printf("-1 0 %u", least);
    print_health(health(c));
    return;
  }
  const record_count records = o.null ? record_count{} : count_records(f.dir, o.switches);
  std::printf("%.3f %llu %llu", secs, static_cast<unsigned long long>(records.total),
              static_cast<unsigned long long>(records.busiest));
  print_health(health(c));
}

// A process's CPU seconds and peak RSS (kB), from /proc.
struct proc_figures {
  double cpu_s = 0;
  uint64_t peak_kb = 0;
};
proc_figures proc_of(pid_t pid) {
  proc_figures r;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const size_t close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
      if (i == 12) utime = std::stoull(field);
      if (i == 13) stime = std::stoull(field);
    }
    r.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) r.peak_kb = std::stoull(line.substr(6));
  return r;
}

void sim(const opts& o) {
  fabric f = new_fabric(o.keep);
  const std::string cfg = storm_config(f, o.switches, o.hbas, o.topology);
  const std::string fdmi = o.null ? (build_dir() / "bench/null_fdmi").string() : (build_dir() / "fdmi").string();
  const auto t0 = clk::now();
  if (!start(f, cfg, fdmi, o.timeout)) {
    std::printf("-1 0 0 0 0 0\n");
    return;
  }
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  uint32_t least = 0;
  const double secs = converge(o, c, t0, &least);
  if (g_stop != 0) return;
  const auto st = c.call({{"cmd", "status"}}, 30s);
  if (!st.ok()) die("status failed");
  const json& a = *st.answer;
  const proc_figures daemon = proc_of(a.value("pid", pid_t{0}));
  uint64_t server_kb = 0;
  for (const json& s : a["switches"])
    if (s["pid"].is_number()) server_kb = std::max(server_kb, proc_of(s["pid"].get<pid_t>()).peak_kb);
  std::printf("%.3f %llu %llu %.3f %llu %llu\n", secs,
              static_cast<unsigned long long>(a["frames"].value("received", uint64_t{0})),
              static_cast<unsigned long long>(a["frames"].value("bytes", uint64_t{0})), daemon.cpu_s,
              static_cast<unsigned long long>(daemon.peak_kb), static_cast<unsigned long long>(server_kb));
}

// Up to 64 datagrams of one scratch buffer each, for recvmmsg and sendmmsg.
struct mmsg_batch {
  static constexpr size_t k_count = 64;
  std::vector<uint8_t> buf;
  std::vector<iovec> iov = std::vector<iovec>(k_count);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(k_count);
  explicit mmsg_batch(size_t size) : buf(k_count * size) {
    for (size_t i = 0; i < k_count; ++i) {
      iov[i] = {buf.data() + i * size, size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

void echo(const opts& o) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
  const size_t size = std::max<size_t>(o.size, 2);  // one byte is the end
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    // The echo: what comes goes back, as many at a time as came; a datagram
    // of one byte ends it.
    ::close(sv[0]);
    mmsg_batch b(size);
    for (;;) {
      const int n = ::recvmmsg(sv[1], b.msgs.data(), mmsg_batch::k_count, MSG_WAITFORONE, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      for (int i = 0; i < n; ++i) b.iov[static_cast<size_t>(i)].iov_len = b.msgs[static_cast<size_t>(i)].msg_len;
      if (b.msgs[0].msg_len == 1) ::_exit(0);
      for (int sent = 0; sent < n;) {
        const int k = ::sendmmsg(sv[1], b.msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) ::_exit(1);
        sent += k;
      }
      for (size_t i = 0; i < mmsg_batch::k_count; ++i) b.iov[i].iov_len = size;
    }
  }
  ::close(sv[1]);
  const int fd = sv[0];
  mmsg_batch out(size), in(size);
  constexpr uint64_t k_window = 256;
  uint64_t sent = 0, got = 0;
  const auto t0 = clk::now();
  while (got < o.count && g_stop == 0) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < o.count && sent - got < k_window ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) die("poll failed");
    if ((p.revents & POLLOUT) != 0) {
      const auto k = static_cast<unsigned>(std::min<uint64_t>({mmsg_batch::k_count, k_window - (sent - got), o.count - sent}));
      const int n = ::sendmmsg(fd, out.msgs.data(), k, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
    if ((p.revents & POLLIN) != 0) {
      const int n = ::recvmmsg(fd, in.msgs.data(), mmsg_batch::k_count, MSG_DONTWAIT, nullptr);
      if (n > 0) got += static_cast<uint64_t>(n);
    }
  }
  const double secs = std::chrono::duration<double>(clk::now() - t0).count();
  const uint8_t end = 0;
  (void)!::send(fd, &end, 1, 0);
  rusage ru{};
  int status = 0;
  ::wait4(child, &status, 0, &ru);
  ::close(fd);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.0f %.0f\n", static_cast<double>(got) / std::max(cpu, 1e-6), static_cast<double>(got) / secs);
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
  const std::string rhba = ct_hex(FDMI_CMD_RHBA, hba + "00000002" + hba + mgmt + "00000001" + "0001000c" + "3000000000000002");
  const std::string dhba = ct_hex(FDMI_CMD_DHBA, hba);
  auto pair = [&] {
    const fdmi_answer r = send_fdmi(c, "sw1", rhba);
    const fdmi_answer d = send_fdmi(c, "sw1", dhba);
    if (!r.ok || r.code != FDMI_CMD_ACCEPT || !d.ok || d.code != FDMI_CMD_ACCEPT) die("a register/deregister pair was refused");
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
  if (argc < 2) die("usage: fabric_bench storm|churn|sim|echo [options]");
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
    else if (a == "--size") o.size = std::stoul(next());
    else if (a == "--count") o.count = std::stoull(next());
    else if (a == "--null") o.null = true;
    else if (a == "--gone") o.gone = true;
    else if (a == "--keep") o.keep = true;
    else die("unknown option " + std::string(a));
  }
  if (o.what == "storm") storm(o);
  else if (o.what == "churn") churn(o);
  else if (o.what == "sim") sim(o);
  else if (o.what == "echo") echo(o);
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
