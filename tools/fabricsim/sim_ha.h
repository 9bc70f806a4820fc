// The supervisor pair of a switch with two cards: the standby's process
// record, the global synchronisation that fills its stores, the mirror
// records held while it syncs, and the switchover that makes it active.
// The pair's messages: docs/platform-messages.md; behaviour:
// docs/fabricsim.md ("Two supervisors").
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tools/fabricsim/sim_daemon.h"

namespace sim {

// The system manager's opcodes of the pair are the platform codec's
// (platform/wire/wire.h, through sim_wire.h); the transport's mirror records:
constexpr uint32_t OPC_MIRROR_ADD = 7802;
constexpr uint32_t OPC_MIRROR_DEL = 7803;

// Where each card's snapshot lands, below its volatile folder, and the link
// in the other card's volatile folder that leads there: the active writes
// its snapshot through the link into the standby card, which reads it from
// its own folder (two cards share nothing but what the platform carries).
constexpr const char* k_gsync_dir = "gsync";
constexpr const char* k_peer_link = "peer-gsync";

struct daemon::ha_pair {
  sup_rt standby;
  // The standby's synchronisation, as a supervisor pair shows it.
  // out_of_sync: it was ready, then its store refused a mirror record.
  enum class sync_t { down, syncing, ready, failed, out_of_sync } sync = sync_t::down;
  enum class step_t { none, snapshot, ready, failed } step = step_t::none;
  bool want_sync = false;  // the standby asked; waits for the active to be up
  uint32_t context = 0;    // of the step in flight
  int64_t step_deadline_ms = 0;
  std::string last_failure;        // why the last synchronisation failed
  std::deque<bytes> held_mirror;   // records sent in the sync window, in order
  bool missed = false;             // a record did not reach the standby since its sync began
  uint64_t records = 0;            // mirror records carried to the standby since its last sync
  uint64_t syncs = 0;
  size_t held_last_sync = 0;  // records held in the window of the last synchronisation
  // A standby left failed or out of sync (or down at its restart limit) is
  // tried again after a wait that doubles up to a ceiling; a good
  // synchronisation resets it.
  int64_t retry_at_ms = 0;  // 0: none due
  int64_t backoff_ms = 0;   // the last wait

  // Switchover.
  enum class so_t { none, ending_active, waiting_done } so = so_t::none;
  uint32_t so_context = 0;
  int64_t so_deadline_ms = 0;
  int64_t so_began_ms = 0;
  std::string so_reason;
  bool so_mismatch = false;
  std::vector<uint64_t> so_waiters;
  struct held_frame {
    uint32_t d_id = 0;
    bytes datagram;
  };
  std::deque<held_frame> held_frames;  // for the switch's server while it changes
  std::deque<bytes> held_msgs;         // notifications for it meanwhile
  // What waited in the daemon for the active card when it ended: for the
  // switch's next server (the new active, or the card restarted), ahead of
  // anything held since.
  std::deque<held_frame> carried_frames;
  std::deque<bytes> carried_msgs;
  // The active card ended without a switchover and is being restarted:
  // frames for the switch's server wait with the carried ones until it
  // has bound its sockets again.
  bool restarting = false;
  std::vector<frame_router::request_key> cut_pending;  // requests the old active may never answer
  uint64_t switchovers = 0;
  std::string last_switchover;  // "card N active at ...: why"
  // What the system manager did when the active ended by itself: switched
  // over, or restarted it with its state; with the time.
  std::string last_failover;
};

}  // namespace sim
