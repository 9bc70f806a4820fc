// The event feed of the control socket: a connection that sends
// {"cmd":"watch"} is answered ok and then receives one JSON line per event
// the simulator sees (docs/fabricsim.md, "Event feed"). This header holds the
// pure parts: the events' texts from the bytes they come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace sim
