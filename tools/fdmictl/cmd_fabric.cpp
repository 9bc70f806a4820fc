// fdmictl's fabric sub-commands: start the daemon and wait for the fabric,
// stop it, its status and its description.
#include "tools/fdmictl/cmd_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/fdmi_ct.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Polls status until every switch is running with its sockets announced
// (and, with registered, every logged-in port registered), or the deadline;
// a timeout says how far the fabric got.
int wait_ready(const common& c, bool registered, int timeout_s) {
  using clock = std::chrono::steady_clock;
  // A steady clock, so setting the system time neither shortens nor stretches the wait. The
  // deadline is tested between polls, and a status call may itself take up to 5 s, so the wait can
  // end somewhat late.
  const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  ctl_client ctl(control_path(c));
  progress_line progress;
  // What the timeout message says if no poll was made, as with a timeout of 0.
  std::string reached = "no answer from the fabric daemon";
  while (clock::now() < deadline) {
    ctl_result r = ctl.call({{"cmd", "status"}}, milliseconds(5000));
    if (r.ok()) {
      bool ready = true;
      size_t up = 0, ports = 0, done = 0;
      std::string waiting;  // the switches not ready, with their state
      for (const auto& s : (*r.answer)["switches"]) {
        std::string state = s.value("state", "");
        // A failed switch ends the wait at once instead of using up the timeout. The progress line
        // is erased first so that the message does not land on top of it.
        if (state == "failed") {
          progress.clear();
          return fail("switch " + s.value("name", "?") + " failed to start");
        }
        // Running is not enough: a switch whose sockets are not yet announced is listed below as
        // "starting" and not counted as up.
        const bool serving = state == "running" && s.value("up", false);
        up += serving ? 1 : 0;
        ports += s.value("ports_logged_in", size_t{0});
        done += s.value("ports_registered", size_t{0});
        bool ok = serving && (!registered || s.value("registered", false));
        if (!ok) {
          ready = false;
          waiting += (waiting.empty() ? "" : ", ") + s.value("name", "?") + " " +
                     (serving ? std::string("registering") : state == "running" ? "starting" : state);
        }
      }
      // An answer without switches is ready at once, as nothing in the loop cleared the flag.
      if (ready) return EXIT_OK;
      const size_t switches = (*r.answer)["switches"].size();
      const std::string servers = "servers up " + std::to_string(up) + " of " + std::to_string(switches);
      const std::string regs = std::to_string(done) + " of " + std::to_string(ports) + " registered";
      // Kept for the timeout message. Without registered it reads like "servers up 1 of 2 (sw2
      // starting)"; with it, once all servers are up, like "812 of 10000 registered (sw1
      // registering)"; before that it gives both counts.
      reached = (registered && up == switches ? regs : registered ? servers + ", " + regs : servers) + " (" + waiting + ")";
      progress.show(registered && up == switches
                        ? "registered " + std::to_string(done) + "/" + std::to_string(ports)
                        : "servers up " + std::to_string(up) + "/" + std::to_string(switches));
    } else {
      // A call that fails is not final: its reason is kept and the next poll tries again until the
      // deadline.
      reached = r.why();
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  progress.clear();
  return fail("fabric not ready after " + std::to_string(timeout_s) + " s: " + reached);
}

// Stops the daemon a failed start left running; what the stop said does
// not change the start's failure.
void stop_started(const common& c) {
  ctl_client ctl(control_path(c));
  // Uses call() rather than request(), which would print a second failure after the one the user
  // has already seen. The pid has to be asked for now, as there is no daemon to ask after the
  // stop.
  const ctl_result st = ctl.call({{"cmd", "status"}}, milliseconds(5000));
  const int pid = st.ok() ? st.answer->value("pid", 0) : 0;
  if (!ctl.call({{"cmd", "stop"}}, milliseconds(30000)).ok()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Signal 0 only tests whether the process exists. The test on pid comes first because kill()
  // with pid 0 addresses the caller's own process group, so an unknown pid skips the wait.
  while (pid > 0 && ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  std::cerr << "fdmictl: the fabric daemon it started is stopped; the servers' logs stay in " << c.dir << "\n";
}

// Runs fabricsim in a child process, waits for that child to exit with 0 and then polls as far as
// wait asks. The two binary paths are passed by value because an empty one is filled in here,
// while a given one is used as it is.
int cmd_start(const common& c, const std::string& config, std::string fabricsim, std::string fdmi,
              const std::string& wait, int timeout_s) {
  // Installed, the three binaries share one folder; in the build tree each has its own.
  const auto beside = [](const fs::path& installed, const fs::path& built) {
    // Normalising takes out the ".." parts: "/b/tools/fdmictl/../fabricsim/fabricsim" becomes
    // "/b/tools/fabricsim/fabricsim". The built path is returned untested, and the loop below
    // checks it.
    return (::access(installed.c_str(), X_OK) == 0 ? installed : built).lexically_normal().string();
  };
  const fs::path self(exe_dir());
  if (fabricsim.empty()) fabricsim = beside(self / "fabricsim", self / ".." / "fabricsim" / "fabricsim");
  if (fdmi.empty()) fdmi = beside(self / "fdmi", self / ".." / ".." / "fdmi");
  for (const auto& [path, what] : {std::pair{fabricsim, "fabricsim"}, std::pair{fdmi, "fdmi"}})
    if (::access(path.c_str(), X_OK) != 0) return fail(std::string(what) + " not found at " + path + " (give --" + what + ")");
  // Has to come before the fork: a failure later on leads to stop_started(), which stops whichever
  // daemon answers in this folder.
  if (ctl_client(control_path(c)).reachable()) return fail("a fabric daemon already runs in " + c.dir);

  std::vector<std::string> args = {fabricsim, "--config", config, "--dir", c.dir, "--fdmi", fdmi};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec. execv
  // needs the null pointer at the end.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    // The daemon must not read from the user's terminal. If /dev/null cannot be opened, the child
    // keeps the input it inherited.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. _exit leaves the output buffers copied from the parent
    // unflushed, and the parent reports "exit status 127".
    std::perror("fdmictl: exec fabricsim");
    ::_exit(127);
  }
  // fabricsim detaches and returns once its control socket accepts.
  using clock = std::chrono::steady_clock;
  // Covers only the launch. wait_ready() starts a deadline of its own with the same number of
  // seconds, so a start with the default of 30 may take about 60 s.
  const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    // Polled with WNOHANG because a blocking wait could not keep the deadline. A child that is too
    // late is killed and then waited for, so it does not stay behind as a zombie.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail("fabricsim did not come up within " + std::to_string(timeout_s) + " s");
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("fabricsim did not start (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status))) +
                ")");
  // fabricsim has come up by now, and with "none" the servers' state is not looked at.
  if (wait == "none") return EXIT_OK;
  int rc = wait_ready(c, wait == "registered", timeout_s);
  // wait_ready() only sees that the registrations are finished; whether they ended in an accept is
  // checked here.
  if (rc == EXIT_OK && wait == "registered") rc = check_registrations(c);
  // A start that fails leaves no fabric behind, and a rejected registration counts as a failure
  // too. The wait sub-command makes the same checks but leaves the daemon running.
  if (rc != EXIT_OK) stop_started(c);
  else if (!c.json_out) std::cout << "fabric running in " << c.dir << "\n";
  return rc;
}

std::string exit_text(const json& e) {
  // A null counts like a missing key, so a server with neither an exit status nor a signal reads
  // as "not running".
  if (e.contains("status") && !e["status"].is_null()) return "exit status " + e["status"].dump();
  if (e.contains("signal") && !e["signal"].is_null()) return "killed by signal " + e["signal"].dump();
  return "not running";
}

int cmd_stop(const common& c) {
  auto st = request(c, {{"cmd", "status"}});
  if (!st) return EXIT_FAIL;
  // Read before the stop, while the daemon can still answer. If it is missing, 0 turns off both
  // the wait and the final check below.
  auto daemon_pid = st->value("pid", 0);
  auto ans = request(c, {{"cmd", "stop"}}, milliseconds(30000));
  if (!ans) return EXIT_FAIL;
  // The daemon exits after its answer; wait for it so nothing is left running.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(15);
  while (daemon_pid > 0 && ::kill(daemon_pid, 0) == 0 && clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  // Under --json only the array of exits is printed, not the whole answer.
  if (c.json_out) {
    std::cout << (*ans)["exits"].dump() << "\n";
  } else {
    for (const auto& e : (*ans)["exits"]) std::cout << e.value("switch", "?") << ": " << exit_text(e) << "\n";
  }
  // The exits have been printed by now, but a daemon that outlives the 15 s still makes the
  // command fail.
  if (daemon_pid > 0 && ::kill(daemon_pid, 0) == 0) return fail("fabricsim still running after stop");
  return EXIT_OK;
}

// Anything but a boolean, such as null, shows as "-" rather than as a "no".
std::string yes_no(const json& v) { return v.is_boolean() ? (v.get<bool>() ? "yes" : "no") : "-"; }

// "ok", or "FAILING" / "ok" with the failed writes and the last error.
std::string store_text(const json& s) {
  if (!s.contains("store") || !s["store"].is_object()) return "-";
  const json& st = s["store"];
  const auto failed = st.value("failed_writes", 0u);
  const bool failing = st.value("failing", false);
  // Past failures are still shown when writing works again: 3 failed writes with failing false
  // give "ok (3 failed writes, last error ...)".
  if (failed == 0 && !failing) return "ok";
  const std::string last = st["last_error"].is_string() ? st["last_error"].get<std::string>() : "-";
  return std::string(failing ? "FAILING" : "ok") + " (" + std::to_string(failed) + " failed writes, last error " + last +
         ")";
}

// A two-supervisor switch: one line per card, its role and state.
void print_supervisors(const json& s) {
  // A switch with a single supervisor gets no extra lines, as its own status line says it all.
  if (!s.contains("supervisors") || !s["supervisors"].is_array() || s["supervisors"].size() < 2) return;
  for (const auto& p : s["supervisors"]) {
    std::string extra;
    if (p.contains("switchovers")) extra += " switchovers " + p["switchovers"].dump();
    if (p.contains("mirrored_records")) extra += " mirrored " + p["mirrored_records"].dump();
    if (p.contains("last_failure") && p["last_failure"].is_string())
      extra += " (" + p["last_failure"].get<std::string>() + ")";
    // Rounded up to whole seconds, so a wait still to come does not show as 0: 1 ms gives 1 s,
    // 1000 ms gives 1 s and 1001 ms gives 2 s.
    if (p.contains("next_sync_in_ms") && p["next_sync_in_ms"].is_number())
      extra += ", next try in " + std::to_string((p["next_sync_in_ms"].get<int64_t>() + 999) / 1000) + " s";
    // Limited to the standby card, and shown only when there is something other than "ok" to say.
    if (p.contains("store") && p["store"].is_object() && p["role"] == "standby") {
      const std::string st = store_text(p);
      if (st != "ok") extra += ", store " + st;
    }
    if (p.contains("last_failover") && p["last_failover"].is_string())
      extra += "; last failover " + p["last_failover"].get<std::string>();
    std::printf("      card %-2s %-8s %-16s pid %-7s%s\n", p["card"].dump().c_str(), p.value("role", "?").c_str(),
                p.value("state", "?").c_str(), p["pid"].is_null() ? "-" : p["pid"].dump().c_str(), extra.c_str());
  }
}

int cmd_switchover(const common& c, const std::string& sw, int timeout_s) {
  // The user's timeout is the wait for the answer, in place of the default ten seconds.
  auto ans = request(c, {{"cmd", "switchover"}, {"switch", sw}}, std::chrono::seconds(timeout_s));
  if (!ans) return EXIT_FAIL;
  if (c.json_out)
    std::cout << ans->dump() << "\n";
  else
    std::cout << sw << ": switchover done, card " << (*ans)["active_card"].dump() << " active after "
              << (*ans)["ms"].dump() << " ms" << (ans->value("mismatch", false) ? " (sequence mismatch)" : "") << "\n";
  return EXIT_OK;
}

int cmd_status(const common& c) {
  auto ans = request(c, {{"cmd", "status"}});
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
    return EXIT_OK;
  }
  std::cout << "fabricsim pid " << ans->value("pid", 0) << " in " << ans->value("dir", "") << ", capture "
            << ((*ans)["capture"].is_string() ? (*ans)["capture"].get<std::string>() : "off") << "\n";
  for (const auto& s : (*ans)["switches"]) {
    // Mixed with std::cout, so the lines keep their order only while the C++ streams stay
    // synchronised with stdio, which is the default. A null pid or last exit prints as "-".
    std::printf("  %-8s %-10s pid %-7s starts %-3s stateful %-3s up %-3s registered %-3s store %s last %s\n",
                s.value("name", "?").c_str(), s.value("state", "?").c_str(),
                s["pid"].is_null() ? "-" : s["pid"].dump().c_str(), s["starts"].dump().c_str(),
                yes_no(s["stateful"]).c_str(), yes_no(s["up"]).c_str(), yes_no(s["registered"]).c_str(),
                store_text(s).c_str(), s["last_exit"].is_null() ? "-" : exit_text(s["last_exit"]).c_str());
    print_supervisors(s);
  }
  return EXIT_OK;
}

int cmd_list(const common& c) {
  auto ans = request(c, {{"cmd", "list"}});
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
    return EXIT_OK;
  }
  for (const auto& s : (*ans)["switches"])
    std::cout << "switch " << s.value("name", "?") << "  management port " << s.value("mgmt_wwn", "?") << "\n";
  for (const auto& v : (*ans)["vsans"]) {
    std::cout << "VSAN " << v["vsan"].dump() << " interop " << v["interop"].dump() << ":";
    for (const auto& m : v["members"])
      std::cout << " " << m.value("switch", "?") << "(domain " << m["domain"].dump() << ", " << m.value("wwn", "?") << ")";
    std::cout << "\n";
  }
  for (const auto& l : (*ans)["links"])
    std::cout << "link " << l.value("a", "?") << " - " << l.value("b", "?") << " " << (l.value("up", false) ? "up" : "down")
              << (l["vsans"].is_null() ? "" : " vsans " + l["vsans"].dump()) << "\n";
  for (const auto& h : (*ans)["hbas"]) {
    std::cout << "hba " << h.value("name", "?") << " node " << h.value("node_wwn", "?") << "\n";
    for (const auto& p : h["ports"]) {
      std::cout << "  port " << p.value("wwn", "?") << " at " << p.value("switch", "?") << " vsan " << p["vsan"].dump()
                << " fcid " << (p.contains("fcid") && p["fcid"].is_string() ? p["fcid"].get<std::string>() : "none")
                << (p.value("logged_in", false) ? " logged in" : " logged out");
      // registration_text() brings its own leading space and is empty for a port with nothing to
      // tell, so the line simply ends there.
      std::cout << registration_text(p) << "\n";
    }
  }
  return EXIT_OK;
}

// The parsed options of this group.
std::string config, fabricsim_path, fdmi_path, wait = "up";
// Bound by both start and wait. switchover has so_timeout_s, so that its default can differ.
int timeout_s = 30;
bool wait_registered = false;
std::string so_switch;
int so_timeout_s = 90;

}  // namespace

void add_fabric_commands(CLI::App& app, const common& c, runner& run) {
  auto* start = app.add_subcommand("start", "start the fabric daemon in the background and wait until it is ready");
  start->add_option("--config,-c", config, "fabric description (TOML)")->required()->check(CLI::ExistingFile);
  start->add_option("--fabricsim", fabricsim_path, "fabricsim binary (default: beside this tool, installed or in its build)");
  start->add_option("--fdmi", fdmi_path, "fdmi binary (default: beside this tool, installed or in its build)");
  // cmd_start() compares these very words and treats one it does not know like "up", so a new word
  // needs its case there too.
  start->add_option("--wait", wait, "up: every server up; registered: and every HBA registered; none")
      ->check(CLI::IsMember({"up", "registered", "none"}))->capture_default_str();
  start->add_option("--timeout", timeout_s, "seconds to wait")->capture_default_str();
  // The options are at namespace scope and are read when run is called, after parsing has filled
  // them in. Only c and run are captured, so both must outlive the parser's callbacks.
  start->callback([&] { run = [&] { return cmd_start(c, config, fabricsim_path, fdmi_path, wait, timeout_s); }; });

  auto* waitc = app.add_subcommand("wait", "wait until every server is up (and, with --registered, every HBA registered)");
  waitc->add_flag("--registered", wait_registered, "also wait for the HBAs' login registrations");
  waitc->add_option("--timeout", timeout_s, "seconds to wait")->capture_default_str();
  waitc->callback([&] {
    run = [&] {
      const int rc = wait_ready(c, wait_registered, timeout_s);
      // The accepts are checked only once the wait has succeeded; otherwise its own failure is
      // returned, already printed.
      return rc == EXIT_OK && wait_registered ? check_registrations(c) : rc;
    };
  });

  app.add_subcommand("stop", "stop the fabric and print each server's exit status")
      ->callback([&] { run = [&] { return cmd_stop(c); }; });
  app.add_subcommand("status", "state of the daemon and of each switch's server")
      ->callback([&] { run = [&] { return cmd_status(c); }; });
  auto* so = app.add_subcommand("switchover", "make a two-supervisor switch's standby its active (refused unless in sync)");
  so->add_option("switch", so_switch, "switch")->required();
  so->add_option("--timeout", so_timeout_s, "seconds to wait for the switchover")->capture_default_str();
  so->callback([&] { run = [&] { return cmd_switchover(c, so_switch, so_timeout_s); }; });
  app.add_subcommand("list", "the fabric: switches, VSANs, links, HBAs and their login registrations")
      ->callback([&] { run = [&] { return cmd_list(c); }; });
}

}  // namespace fdmictl
