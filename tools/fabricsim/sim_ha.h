// The supervisor pair of a switch with two cards: the standby's process
// record, the global synchronisation that fills its stores, the mirror
// records held while it syncs, and the switchover that makes it active.
// The switch's record keeps the active card; the pair works on it and on
// the daemon's outbox, and calls back up through its hooks for what is the
// daemon's (requests it waits on, the active's restart, control answers).
// The pair's messages: docs/platform-messages.md; behaviour:
// docs/fabricsim.md ("Two supervisors").
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_config.h"
#include "tools/fabricsim/sim_outbox.h"
#include "tools/fabricsim/sim_sup.h"
#include "tools/fabricsim/sim_wire.h"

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

class supervisor_pair {
 public:
  struct hooks {
    // A context for a command to a server, unique in the daemon.
    std::function<uint32_t()> next_context;
    // Completes the management request a response or reject from the
    // standby answers; false when none waits on it.
    std::function<bool(const zuno_datagram&)> answered;
    // Marks what the switch's own ports have asked its server: the call
    // returned ends those requests unanswered (the old active never will).
    std::function<std::function<void()>()> cut_requests;
    // Reads what the ended active left in its sockets, as if it were live.
    std::function<void()> drain_active;
    // The active card ended for good: it restarts from its own stores, the
    // switch's view forgotten.
    std::function<void()> restart_active;
    // The answer to a control request that waited on a switchover.
    std::function<void(uint64_t id, nlohmann::json answer)> respond;
    // The time the loop served since a moment: heartbeats are judged on it.
    serving_fn serving_since;
    log_fn log, debug;
  };
  // `active` is the switch's record, which outlives the pair; `program` the
  // fdmi to start on the standby card.
  supervisor_pair(std::string name, sup_rt& active, const timing_cfg& timing, const std::string& program, outbox& out,
                  hooks h);

  // The standby card's folders and sockets, and the links the snapshot
  // travels through; false with the reason.
  [[nodiscard]] bool prepare(std::string* why);

  [[nodiscard]] sup_rt& standby() { return standby_; }
  [[nodiscard]] const sup_rt& standby() const { return standby_; }
  // The standby's endpoint for a request sent to it; empty when it runs no server.
  [[nodiscard]] std::string standby_endpoint() const;

  // The standby's sockets are readable; rx is the daemon's receive buffer.
  void on_standby_platform(std::span<uint8_t> rx);
  void on_standby_fabric(std::span<uint8_t> rx);
  // The pair's messages from the active: mirror records and the snapshot's
  // completion; true when taken.
  bool from_active(const zuno_datagram& m);
  // The active's sockets were announced.
  void active_up();
  // The standby's process ended.
  void standby_ended(int wait_status, bool stopping);
  // The active's process ended: true when the pair takes it over (a
  // switchover runs), so the switch keeps its view and is not restarted.
  bool active_ended();
  // The active card ended: what waits for it is kept for the switch's next
  // server (messages only when a switchover keeps the switch's view).
  void carry_queues(bool switching);
  // The old active is gone: what it left is read, the standby told to take over.
  void switchover_cut();
  // Timers; switch_up: the active's sockets are announced.
  void tick(int64_t now, bool switch_up);

  // After a save on the active: the standby card gets the same startup
  // stores, which are the switch's; false with the reason when a copy failed.
  bool share_startup(std::string* why);
  // During a switchover (or the active's restart) what is meant for the
  // switch's server waits; true when it was held.
  bool hold_frame(uint32_t d_id, std::span<const uint8_t> datagram);
  bool hold_msg(const bytes& datagram);
  // Starts a switchover; the reason for a refusal. waiter: a control
  // request answered when it ends.
  std::optional<std::string> begin_switchover(const std::string& why, std::optional<uint64_t> waiter);

  // Both cards as a status shows them.
  [[nodiscard]] nlohmann::json supervisors() const;

 private:
  void handle_standby_message(const zuno_datagram& m);
  [[nodiscard]] std::string card_name(const sup_rt& s) const { return name_ + " card " + std::to_string(s.card); }
  void send(const std::string& path, bytes d);
  // Hands the carried frames to the switch's server through its sockets
  // now bound; how many went.
  size_t deliver_carried();
  // The standby is tried again after the back-off.
  void schedule_retry(int64_t now);
  void sync_begin();
  void sync_end(bool ok, const std::string& why);
  void switchover_finish(int32_t status);
  void switchover_abort(const std::string& why, bool stopping);

  std::string name_;
  sup_rt& active_;
  const timing_cfg& timing_;
  const std::string& program_;
  outbox& out_;
  hooks hooks_;

  sup_rt standby_;
  // The standby's synchronisation, as a supervisor pair shows it.
  // out_of_sync: it was ready, then its store refused a mirror record.
  enum class sync_t { down, syncing, ready, failed, out_of_sync } sync_ = sync_t::down;
  enum class step_t { none, snapshot, ready, failed } step_ = step_t::none;
  bool want_sync_ = false;  // the standby asked; waits for the active to be up
  uint32_t context_ = 0;    // of the step in flight
  int64_t step_deadline_ms_ = 0;
  std::string last_failure_;       // why the last synchronisation failed
  std::deque<bytes> held_mirror_;  // records sent in the sync window, in order
  bool missed_ = false;            // a record did not reach the standby since its sync began
  uint64_t records_ = 0;           // mirror records carried to the standby since its last sync
  uint64_t syncs_ = 0;
  size_t held_last_sync_ = 0;  // records held in the window of the last synchronisation
  // A standby left failed or out of sync (or down at its restart limit) is
  // tried again after a wait that doubles up to a ceiling; a good
  // synchronisation resets it.
  int64_t retry_at_ms_ = 0;  // 0: none due
  int64_t backoff_ms_ = 0;   // the last wait

  // Switchover.
  enum class so_t { none, ending_active, waiting_done } so_ = so_t::none;
  uint32_t so_context_ = 0;
  int64_t so_deadline_ms_ = 0;
  int64_t so_began_ms_ = 0;
  std::string so_reason_;
  bool so_mismatch_ = false;
  std::vector<uint64_t> so_waiters_;
  struct held_frame {
    uint32_t d_id = 0;
    bytes datagram;
  };
  std::deque<held_frame> held_frames_;  // for the switch's server while it changes
  std::deque<bytes> held_msgs_;         // notifications for it meanwhile
  // What waited in the daemon for the active card when it ended: for the
  // switch's next server (the new active, or the card restarted), ahead of
  // anything held since.
  std::deque<held_frame> carried_frames_;
  std::deque<bytes> carried_msgs_;
  // The active card ended without a switchover and is being restarted:
  // frames for the switch's server wait with the carried ones until it
  // has bound its sockets again.
  bool restarting_ = false;
  std::function<void()> end_cut_requests_;  // requests the old active may never answer
  uint64_t switchovers_ = 0;
  std::string last_switchover_;  // "card N active at ...: why"
  // What the system manager did when the active ended by itself: switched
  // over, or restarted it with its state; with the time.
  std::string last_failover_;
};

}  // namespace sim
