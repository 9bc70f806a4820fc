// The steps every supervisor card goes through, whichever role it has.
#include "tools/fabricsim/sim_sup.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Carries one card's server process through preparation, start, watching and exit, with all state
// in the sup_rt the caller passes in. prepare_card must succeed first, since start_card hands the
// process the folders it made. watch_liveness only sends SIGKILL; the caller reaps the child,
// gives its wait status to record_exit and asks count_restart whether another start is allowed.
constexpr int k_restart_window_ms = 60000;
constexpr size_t k_max_restarts = 5;

}  // namespace

// Stops at the first failure with the reason in *why, which must not be null; folders already made
// and sockets already bound stay.
bool prepare_card(sup_rt& s, const std::string& dir, const std::vector<std::string>& extra, std::string* why) {
  s.dir = dir;
  s.run_dir = dir + "/run";
  s.ep_path = s.run_dir + "/fdmi.ep";
  // A Unix socket address holds a path of limited length, so the names are checked before any
  // folder is made. A path of exactly max_socket_path() bytes passes.
  for (const char* leaf : {"/platform.sock", "/fabric.sock", "/fdmi.fs2"})
    if ((s.run_dir + leaf).size() > max_socket_path()) {
      *why = "the folder path is too long for a socket (" + s.run_dir + leaf + ")";
      return false;
    }
  // Entries are appended to dir as they stand, so those in extra need their own leading slash.
  // They come last and may therefore lie below the three fixed folders.
  std::vector<std::string> subs{"/run", "/volatile", "/nonvolatile"};
  subs.insert(subs.end(), extra.begin(), extra.end());
  for (const std::string& sub : subs)
    if (!make_dirs(dir + sub)) {
      *why = "cannot make the folder " + dir + sub + ": " + std::strerror(errno);
      return false;
    }
  const std::string platform = s.run_dir + "/platform.sock";
  s.platform_fd = bind_dgram(platform);
  if (!s.platform_fd) {
    *why = "cannot bind " + platform + ": " + std::strerror(errno);
    return false;
  }
  // A hello counts only from the card's own server: the sender's pid comes
  // with every message.
  if (!pass_credentials(s.platform_fd.get())) {
    *why = "cannot ask for credentials on " + platform + ": " + std::strerror(errno);
    return false;
  }
  s.fabric_fd = bind_dgram(s.run_dir + "/fabric.sock");
  if (!s.fabric_fd) {
    *why = "cannot bind " + s.run_dir + "/fabric.sock: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool start_card(sup_rt& s, const std::string& program, const std::string& who, bool standby, const log_fn& log) {
  child_plan plan;
  plan.program = program;
  plan.env = {{"FDMI_RUN_DIR", s.run_dir},
              {"FDMI_VOLATILE_DIR", s.dir + "/volatile"},
              {"FDMI_NONVOLATILE_DIR", s.dir + "/nonvolatile"}};
  plan.log_path = s.dir + "/fdmi.log";
  const pid_t pid = spawn(plan);
  // A failed spawn is not counted in starts, so a first start that fails leaves the next one
  // stateless.
  if (pid < 0) {
    log(who + ": cannot start " + program + ": " + std::strerror(errno));
    s.state = sup_rt::failed;
    return false;
  }
  ++s.starts;
  // A card's first start as active is stateless; every later one keeps
  // the state of its stores. A standby has its stores given.
  s.stateful = standby || s.starts > 1;
  s.pid = pid;
  s.state = sup_rt::starting;
  s.spawned_ms = mono_ms();
  // watch_liveness reads last_beat_ms only while hello is set, so clearing it keeps the old
  // process's last beat from condemning the new one.
  s.hello = false;
  s.subs.clear();
  s.socks.clear();
  s.store = {};  // the counts are the new process's
  log(who + ": started fdmi, pid " + std::to_string(pid) +
      (standby      ? " (standby)"
       : s.stateful ? " (stateful)"
                    : " (stateless)"));
  return true;
}

// Clearing pid stops watch_liveness from signalling a number the system may reuse. Both results
// are reset first, so at most one is set afterwards; state is left to the caller.
void record_exit(sup_rt& s, int st, const std::string& who, const log_fn& log) {
  s.pid = -1;
  s.exit_status.reset();
  s.exit_signal.reset();
  if (WIFEXITED(st)) {
    s.exit_status = WEXITSTATUS(st);
    log(who + ": exit status " + std::to_string(*s.exit_status));
  } else if (WIFSIGNALED(st)) {
    s.exit_signal = WTERMSIG(st);
    log(who + ": killed by signal " + std::to_string(*s.exit_signal));
  }
}

// Five restarts within 60000 ms are allowed and a sixth returns false. An entry exactly 60000 ms
// old still counts.
bool count_restart(sup_rt& s, int64_t now) {
  s.restarts.push_back(now);
  while (!s.restarts.empty() && now - s.restarts.front() > k_restart_window_ms) s.restarts.pop_front();
  return s.restarts.size() <= k_max_restarts;
}

void watch_liveness(sup_rt& s, int64_t now, int64_t hb_timeout, const std::string& who, const log_fn& log,
                    const serving_fn& since) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (s.pid <= 0) return;
  if (s.hello && since(s.last_beat_ms) > hb_timeout) {
    log(who + ": no heartbeat for " + std::to_string(since(s.last_beat_ms)) + " ms; killing pid " +
        std::to_string(s.pid));
    ::kill(s.pid, SIGKILL);
    s.hello = false;  // one kill; the reaper restarts it
  } else if (!s.hello && s.state == sup_rt::starting && since(s.spawned_ms) > std::max<int64_t>(hb_timeout, 10000)) {
    // The wait for a hello is at least 10 s: a timeout of 3000 ms gives 10000, one of 15000 gives
    // 15000.
    log(who + ": no hello from pid " + std::to_string(s.pid) + "; killing it");
    ::kill(s.pid, SIGKILL);
    // Restarts the wait, so a process not yet reaped is not killed again on the next pass.
    s.spawned_ms = now;
  }
}

corvin_hello card_hello(int heartbeat_ms) {
  corvin_hello a;
  a.heartbeat_ms = heartbeat_ms;
  a.startup_cfg_base = "nonvolatile:/";
  a.running_cfg_base = "volatile:/";
  a.debug_cfg_base = "nonvolatile:/";
  a.file_prefix = "fdmi_";
  return a;
}

const char* process_state(sup_rt::state_t s) {
  // Indexed by the enum's value, so the order must match state_t.
  static constexpr const char* k_states[] = {"starting", "running", "restarting", "failed", "stopped"};
  return k_states[s];
}

nlohmann::json active_card_json(const sup_rt& s, bool switching) {
  nlohmann::json active{{"card", s.card},
                        {"role", "active"},
                        {"pid", s.pid > 0 ? nlohmann::json(s.pid) : nlohmann::json(nullptr)},
                        {"starts", s.starts}};
  // A switchover hides the process state. A running process without a hello shows as "running",
  // not "active".
  active["state"] = switching                               ? "switching over"
                    : s.state == sup_rt::running && s.hello ? "active"
                                                            : process_state(s.state);
  return active;
}

}  // namespace sim
