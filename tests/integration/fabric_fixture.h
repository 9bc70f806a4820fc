// Shared fixture of the integration tests: a fabric of real fdmi processes
// under the fabric daemon, in a fresh temporary folder, driven through the
// operator tool. Every child runs under a deadline; TearDown stops the
// fabric (SIGKILL as the last resort) and removes the folder. It knows the
// tool's command line and JSON output, nothing of the server's inside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fdmi_it {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct run_result {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a program with its output captured; killed with SIGKILL at the deadline.
inline run_result run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  run_result r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (pid > 0) {
    if (r.timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!r.timed_out && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  return r;
}

// A program with its standard output and error on a terminal: what it
// wrote there (both).
inline run_result on_terminal(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  run_result r;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its descendants closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Polls cond every 100 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The fabric most tests start from: three switches in a line,
// sw1 - sw2 - sw3, all in VSAN 1, VSAN 10 on sw1 and sw2; one HBA port
// at each switch in VSAN 1 and one at sw1 and sw2 in VSAN 10. Management
// ports keep their defaults, 2f:ff:00:00:00:00:00:0<n>.
inline const char* k_line_fabric = R"(
[sim]
heartbeat_ms = 500

[[switch]]
name = "sw1"
[[switch]]
name = "sw2"
[[switch]]
name = "sw3"

[[vsan]]
id = 1
members = [ { switch = "sw1", domain = 1 }, { switch = "sw2", domain = 2 }, { switch = "sw3", domain = 3 } ]

[[vsan]]
id = 10
members = [ { switch = "sw1", domain = 1 }, { switch = "sw2", domain = 2 } ]

[[link]]
a = "sw1"
b = "sw2"

[[link]]
a = "sw2"
b = "sw3"

[[hba]]
name = "host-a"
node_wwn = "20:00:00:00:00:0a:00:01"
[hba.attributes]
manufacturer = "Example"
serial_number = "A-0001"
model = "X100"
max_ct_payload = 2048
[[hba.port]]
wwn = "10:00:00:00:00:0a:00:01"
switch = "sw1"
vsan = 1
[hba.port.attributes]
fc4_types = [8, 32]
supported_speed = 11
current_speed = 8
max_frame_size = 2048
host_name = "host-a"

[[hba]]
name = "host-b"
node_wwn = "20:00:00:00:00:0b:00:01"
[hba.attributes]
manufacturer = "Example"
model = "X200"
[[hba.port]]
wwn = "10:00:00:00:00:0b:00:01"
switch = "sw2"
vsan = 1
[hba.port.attributes]
supported_speed = 3
[[hba.port]]
wwn = "10:00:00:00:00:0b:00:02"
switch = "sw3"
vsan = 1

[[hba]]
name = "host-c"
node_wwn = "20:00:00:00:00:0c:00:01"
[[hba.port]]
wwn = "10:00:00:00:00:0c:00:01"
switch = "sw1"
vsan = 10
[[hba.port]]
wwn = "10:00:00:00:00:0c:00:02"
switch = "sw2"
vsan = 10
)";

inline const std::string k_mgmt1 = "2f:ff:00:00:00:00:00:01";
inline const std::string k_mgmt2 = "2f:ff:00:00:00:00:00:02";
inline const std::string k_mgmt3 = "2f:ff:00:00:00:00:00:03";
inline const std::string k_port_a = "10:00:00:00:00:0a:00:01";   // at sw1, VSAN 1
inline const std::string k_port_b1 = "10:00:00:00:00:0b:00:01";  // at sw2, VSAN 1
inline const std::string k_port_b2 = "10:00:00:00:00:0b:00:02";  // at sw3, VSAN 1
inline const std::string k_port_c1 = "10:00:00:00:00:0c:00:01";  // at sw1, VSAN 10
inline const std::string k_port_c2 = "10:00:00:00:00:0c:00:02";  // at sw2, VSAN 10

class Fabric : public ::testing::Test {
 protected:
  void SetUp() override {
    // Socket paths must stay under 108 bytes: a short folder under /tmp.
    std::string tmpl = "/tmp/fdmi-it.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }

  void TearDown() override {
    if (started_) {
      run_result r = ctl({"stop"}, 40s);
      if (r.status != 0) std::cerr << "stop failed: " << r.out << r.err;
    }
    // Whatever the stop did, no daemon may outlive the test; its servers die
    // with it (parent-death signal).
    std::ifstream pidf(dir / "fabricsim.pid");
    pid_t pid = 0;
    if (pidf >> pid && pid > 0 && ::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      eventually([&] { return ::kill(pid, 0) != 0; }, 5s);
    }
    if (HasFailure()) dump_logs();
    // FDMI_KEEP=1 keeps a failed case's folder: every card's log and store.
    const char* keep = std::getenv("FDMI_KEEP");
    if (HasFailure() && keep != nullptr && std::string(keep) == "1") {
      std::cerr << "FDMI_KEEP: the fabric folder is kept: " << dir.string() << "\n";
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void dump_logs() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::cerr << "---- " << e.path().string() << " (last 40 lines)\n";
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
  }

  // Writes the configuration and starts the fabric, waiting (up to
  // timeout_s) until every server is up and every logged-in port has
  // registered (wait "up": only until every server is up).
  void start_fabric(const std::string& toml = k_line_fabric, int timeout_s = 60, const std::string& wait = "registered") {
    fs::path cfg = dir / "fabric.toml";
    std::ofstream(cfg) << toml;
    run_result r = ctl({"start", "--config", cfg.string(), "--fabricsim", FABRICSIM_BINARY, "--fdmi", FDMI_BINARY,
                        "--wait", wait, "--timeout", std::to_string(timeout_s)},
                       std::chrono::seconds(timeout_s + 30));
    started_ = true;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  run_result ctl(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    args.insert(args.begin(), {FDMICTL_BINARY, "--dir", dir.string()});
    return run(args, limit);
  }

  // The tool's --json output of a command that must succeed.
  json ctl_json(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    args.insert(args.begin(), "--json");
    run_result r = ctl(args, limit);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    try {
      return json::parse(r.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not JSON: " << r.out << r.err;
      return json();
    }
  }

  // A switch's view of one VSAN (the tool's show --json), or null when the
  // switch could not be read (a server restarting answers nothing).
  json view(const std::string& sw, int vsan, bool detail = false) {
    std::vector<std::string> args = {"--json", "show", sw, "--vsan", std::to_string(vsan), "--timeout-ms", "2000"};
    if (detail) args.push_back("--detail");
    run_result r = ctl(args, 60s);
    if (r.status != 0) return json();
    try {
      json j = json::parse(r.out);
      for (auto& v : j["vsans"])
        if (v["vsan"] == vsan) return v;
    } catch (const json::exception&) {
    }
    return json();
  }

  std::set<std::string> hbas(const std::string& sw, int vsan) {
    std::set<std::string> ids;
    json v = view(sw, vsan);
    if (v.is_null()) return {"<unreadable>"};
    for (const auto& h : v["hbas"]) ids.insert(h["hba_id"].get<std::string>());
    return ids;
  }

  // Waits until every switch named holds exactly want in that VSAN.
  ::testing::AssertionResult all_hold(const std::vector<std::string>& switches, int vsan,
                                      const std::set<std::string>& want, std::chrono::milliseconds limit = 30s) {
    std::string last;
    bool ok = eventually(
        [&] {
          last.clear();
          bool all = true;
          for (const auto& sw : switches) {
            auto got = hbas(sw, vsan);
            if (got != want) {
              all = false;
              last += " " + sw + ":{";
              for (const auto& g : got) last += g + " ";
              last += "}";
            }
          }
          return all;
        },
        limit);
    if (ok) return ::testing::AssertionSuccess();
    std::string w;
    for (const auto& g : want) w += g + " ";
    return ::testing::AssertionFailure() << "VSAN " << vsan << " wanted {" << w << "}, last seen" << last;
  }

  // Waits until the detailed views of the switches agree with one another.
  ::testing::AssertionResult details_agree(const std::vector<std::string>& switches, int vsan,
                                           std::chrono::milliseconds limit = 30s) {
    std::string last;
    bool ok = eventually(
        [&] {
          json first = view(switches[0], vsan, true);
          if (first.is_null()) return false;
          for (size_t i = 1; i < switches.size(); ++i) {
            json other = view(switches[i], vsan, true);
            if (other != first) {
              last = switches[0] + ": " + first.dump() + "\n" + switches[i] + ": " + other.dump();
              return false;
            }
          }
          return true;
        },
        limit);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "VSAN " << vsan << " views differ:\n" << last;
  }

  // One HBA of a detailed view, or null.
  static json hba_of(const json& vsan_view, const std::string& id) {
    if (vsan_view.is_null()) return json();
    for (const auto& h : vsan_view["hbas"])
      if (h["hba_id"] == id) return h;
    return json();
  }

  // For a case that starts the fabric itself: TearDown stops it.
  void mark_started() { started_ = true; }

  fs::path dir;

 private:
  bool started_ = false;
};

}  // namespace fdmi_it
