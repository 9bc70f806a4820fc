// Private to the runtime backend: the service side of the process (command
// line, folders and their locks in rt_service.cpp; the service manager's
// notify protocol, the start marker and the journal in rt_notify.cpp) as
// the system manager, the wait, the signals and the log sink use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rt {

// ---- notify protocol (rt_notify.cpp) --------------------------------------
// Set up by plat_service_init when NOTIFY_SOCKET names the service manager's
// socket: from then on the runtime plays the system manager itself, unless
// a platform answers the hello. False in every other process (tests that
// call plat_init alone included).
bool sd_wanted();
// Called by plat_service_init with the environment; false (and a sentence
// on standard error) when NOTIFY_SOCKET is set but unusable.
bool sd_setup();
// The system manager decided there is no platform: the runtime is the
// system manager now. Reads and renews the start marker in the run folder.
void sd_begin();
bool sd_active();
// A restart after an end other than by SIGTERM: the marker was there.
bool sd_stateful_start();
// Heartbeat interval to hand the server, from WATCHDOG_USEC: a quarter of
// it, so that a beat falls into every half; 0 without a watchdog.
int32_t sd_heartbeat_ms();
// One heartbeat of the server: WATCHDOG=1 at most once per half
// WATCHDOG_USEC.
void sd_beat(uint64_t now_us);
// The first wait of the loop: start-up is over, READY=1.
void sd_serving();
// From the SIGTERM handler, before the server's own: STOPPING=1. Async-
// signal-safe.
void sd_stopping();
// At the exit that follows SIGTERM: the end was clean, the marker goes.
void sd_clean_end();
// One STATUS= line (no-op outside systemd mode).
void sd_status(std::string_view text);

// True when standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode): log lines then carry the "<N>" priority prefix.
bool stderr_is_journal();

// ---- sentences for the operator (rt_service.cpp) ---------------------------
// One sentence for the operator on standard error, "fdmi: " first (with the
// journal's error priority when standard error is the journal).
void say(const std::string& text);

}  // namespace rt
