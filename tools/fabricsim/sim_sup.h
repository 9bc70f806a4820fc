// One supervisor card's fdmi as the system manager keeps it: its folders
// and sockets, its process and what the platform knows of it, and the
// steps every card goes through whichever role it has (started, watched
// for its heartbeat, ended, restarted within a limit).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_frames.h"  // bound_sock
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

// A switch with two supervisors has two of these; a switchover swaps them,
// so the switch's record always holds the active.
struct sup_rt {
  enum state_t { starting, running, restarting, failed, stopped } state = starting;
  int card = 1;  // 1 or 2: which card's folders these are
  std::string dir, run_dir, ep_path;
  unique_fd platform_fd, fabric_fd;
  pid_t pid = -1;
  int starts = 0;
  bool stateful = false;
  bool hello = false;
  int64_t spawned_ms = 0;
  int64_t last_beat_ms = 0;
  int64_t restart_at_ms = 0;
  std::deque<int64_t> restarts;
  std::set<uint32_t> subs;
  std::vector<bound_sock> socks;
  std::set<uint32_t> oneway_seen;  // opcodes without a destination, logged once
  std::optional<int> exit_status, exit_signal;
  store_status store;  // the running server's last report (OPC_STORE_STATUS)
};

using log_fn = std::function<void(const std::string&)>;

// The card's folders below dir (run, volatile, nonvolatile and `extra`,
// each below dir) and its two sockets bound; false with the reason.
[[nodiscard]] bool prepare_card(sup_rt& s, const std::string& dir, const std::vector<std::string>& extra,
                                std::string* why);

// Starts the card's fdmi (program) from its folders; false when it could
// not be started (logged, the card failed). `who` names the card in the log.
bool start_card(sup_rt& s, const std::string& program, const std::string& who, bool standby, const log_fn& log);

// The card's process ended with this wait status: its exit is kept and
// logged as "<who>: exit status N" (or "killed by signal N").
void record_exit(sup_rt& s, int wait_status, const std::string& who, const log_fn& log);

// Counts a restart at now; false when the card restarted too often within
// the window and is to be left failed.
[[nodiscard]] bool count_restart(sup_rt& s, int64_t now);
inline void plan_restart(sup_rt& s, int64_t now, int delay_ms) {
  s.state = sup_rt::restarting;
  s.restart_at_ms = now + delay_ms;
}

// Kills a server whose heartbeat stopped or that never said hello.
// since(t): the time the loop served since t (its own stalls left out).
using serving_fn = std::function<int64_t(int64_t)>;
void watch_liveness(sup_rt& s, int64_t now, int64_t heartbeat_timeout_ms, const std::string& who, const log_fn& log,
                    const serving_fn& since);

// The system manager's answer to a card's hello, but for its start kind
// and statefulness.
[[nodiscard]] corvin_hello card_hello(int heartbeat_ms);

// "starting", "running", "restarting", "failed", "stopped".
[[nodiscard]] const char* process_state(sup_rt::state_t s);
// The active card as a status shows it.
[[nodiscard]] nlohmann::json active_card_json(const sup_rt& s, bool switching);

}  // namespace sim
