// What the simulator's tests share: the fabric text they start from and
// waiting for a condition with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace sim::test {

// Two switches a and b in VSAN 1 (domains 1 and 2) over one link.
inline constexpr const char* k_two_switches = R"(
[[switch]]
name = "a"
[[switch]]
name = "b"
[[vsan]]
id = 1
members = [ { switch = "a", domain = 1 }, { switch = "b", domain = 2 } ]
[[link]]
a = "a"
b = "b"
)";

// HBA h with one port on switch a, VSAN 1, area 1.
inline constexpr const char* k_hba_on_a = R"(
[[hba]]
name = "h"
node_wwn = "20:00:00:00:00:00:00:99"
[[hba.port]]
wwn = "10:00:00:00:00:00:00:01"
switch = "a"
vsan = 1
area = 1
)";

// The [sim] timings of a daemon test: heartbeats, the silence after which a
// server is killed, and a short restart delay so restarts come quickly.
inline std::string sim_timings(int heartbeat_ms, int heartbeat_timeout_ms) {
  return "\n[sim]\nheartbeat_ms = " + std::to_string(heartbeat_ms) +
         "\nheartbeat_timeout_ms = " + std::to_string(heartbeat_timeout_ms) + "\nrestart_delay_ms = 100";
}

// The daemon tests' fabric: a and b linked, h on a.
inline std::string daemon_fabric(int heartbeat_ms, int heartbeat_timeout_ms) {
  return sim_timings(heartbeat_ms, heartbeat_timeout_ms) + k_two_switches + k_hba_on_a;
}

// Polls done every 50 ms for up to ms; its last answer.
inline bool wait_for(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace sim::test
