// The event feed of the control socket: a connection that sends
// {"cmd":"watch"} is answered ok and then receives one JSON line per event
// the simulator sees (docs/fabricsim.md, "Event feed"). The feed holds its
// watchers and what each has lost; the events' texts come from the bytes
// they come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_conn.h"
#include "tools/fabricsim/sim_fabric.h"

namespace sim {

// Bytes of events a watcher may have unsent before further events are
// counted as lost instead: a slow reader never holds up the loop, nor makes
// the daemon's memory grow without bound.
constexpr size_t k_watch_buffer = size_t{256} << 10;

// Now, UTC, "2024-05-01T12:00:00.123Z".
std::string event_time();

// The registration, update or deregistration event that an accepted answer
// to an FDMI request makes: "event" (register, update, deregister), "cmd",
// "hba" and/or "port". None when the request is no such command or the
// answer is not an accept.
[[nodiscard]] std::optional<nlohmann::json> answer_event(std::span<const uint8_t> request_ct,
                                                         std::span<const uint8_t> answer_ct);

// The reject event of a registration-reject notification (7805): "vsan",
// "request", "name", "reason" (as the server gives it), "explanation" (the
// notification's value) and
// "fdmi_explanation" (the FDMI code it stands for, null for "any other").
// None when the payload is too short.
[[nodiscard]] std::optional<nlohmann::json> reject_event(std::span<const uint8_t> payload);

// The watchers and the events sent to them. Events are written into the
// watcher's own output buffer; when that holds more than k_watch_buffer
// unsent bytes, the events are counted, and one {"event":"lost","count":N}
// line takes their place once the reader has caught up.
class event_feed {
 public:
  using log_fn = std::function<void(const std::string&)>;
  // How the feed reaches a watcher's connection: the answers it has not
  // been sent yet (none once it is closed or gone), and sending them.
  struct connections {
    std::function<byte_stream*(uint64_t id)> out;
    std::function<void(uint64_t id)> write;
  };
  event_feed(const fabric& fab, log_fn log, connections conn);

  // The connection, answered ok, now carries events only.
  void watch(uint64_t id) { lost_.emplace(id, 0); }
  void forget(uint64_t id) { lost_.erase(id); }
  [[nodiscard]] bool watching(uint64_t id) const { return lost_.contains(id); }
  // Whether anyone watches: an event nobody reads need not be made.
  [[nodiscard]] bool watched() const { return !lost_.empty(); }

  // Sends the event, with "switch" (null when it concerns none) and "time",
  // to every watcher.
  void emit(std::optional<size_t> sw, nlohmann::json ev);
  // Writes the lost line of every watcher that has caught up.
  void flush();
  // A registration-reject notification from the switch's server.
  void on_reg_reject(size_t sw, std::span<const uint8_t> payload);
  // An answer to a request the daemon sent from a port or a management port.
  void on_answer(size_t sw, uint16_t vsan, const std::string& from, std::span<const uint8_t> request_ct,
                 std::span<const uint8_t> answer_ct);

 private:
  void flush_lost(uint64_t id, uint64_t& lost, byte_stream& out);

  const fabric& fab_;
  log_fn log_;
  connections conn_;
  std::map<uint64_t, uint64_t> lost_;  // by watcher: events not written since its buffer filled
};

}  // namespace sim
