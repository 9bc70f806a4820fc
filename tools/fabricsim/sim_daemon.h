// The fabricsim daemon: one poll loop that plays every switch's platform
// for its fdmi process (system manager, transport router, fabric services),
// routes frames across the fabric, drives the simulated HBAs, writes the
// capture and serves the control socket. It composes the parts that own
// their state (the frame router, the HBAs, the control connections, the event
// feed, the capture) and hands each what it needs. Behaviour and formats:
// docs/fabricsim.md; its code map there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_capture.h"
#include "tools/fabricsim/sim_config.h"
#include "tools/fabricsim/sim_conn.h"
#include "tools/fabricsim/sim_control_conn.h"
#include "tools/fabricsim/sim_events.h"
#include "tools/fabricsim/sim_fabric.h"
#include "tools/fabricsim/sim_frames.h"
#include "tools/fabricsim/sim_hba.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_outbox.h"

namespace sim {

using json = nlohmann::json;

struct options {
  std::string config_path;
  std::string dir;
  std::string fdmi;
  bool foreground = false;
  bool verbose = false;
};

class daemon {
 public:
  daemon(config c, options o);
  ~daemon();
  daemon(const daemon&) = delete;
  daemon& operator=(const daemon&) = delete;

  // Folders and sockets; false with the reason in *why.
  [[nodiscard]] bool prepare(std::string* why);
  // Starts every switch and serves until stopped; the exit status.
  int run();

 private:
  // ---- per switch
  // One supervisor card's fdmi: its folders, sockets, process and what the
  // platform knows of it. A switch with two supervisors has two of these;
  // a switchover swaps them, so the switch's record always holds the active.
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
    // The running server's last store-status report (OPC_STORE_STATUS).
    struct store_report {
      uint32_t failed_writes = 0;
      uint32_t last_error = 0;
      bool failing = false;
    } store;
  };
  struct ha_pair;  // sim_ha.h
  struct switch_rt : sup_rt {
    bool up = false;       // both frame sockets announced, start notifications sent
    bool ever_up = false;  // the first start registered the ports
    std::map<uint16_t, domain_set> sent_reach;
    std::set<uint16_t> deleted_while_down;  // told when the server comes back
    std::shared_ptr<ha_pair> ha;             // the standby card and the pair's state; none with one supervisor
  };

  struct pending_cmd {
    int64_t deadline_ms = 0;
    std::function<void(std::optional<int32_t>)> done;
  };

  // A request the daemon sent to a server's endpoint (a management
  // message), answered by a response carrying its token.
  struct mgmt_answer {
    std::optional<bytes> payload;  // none: rejected, timed out or the server ended
    std::string why;
  };
  using mgmt_done = std::function<void(const mgmt_answer&)>;
  struct pending_mgmt {
    int64_t deadline_ms = 0;
    mgmt_done done;
  };

  // ---- loop
  void loop_once();
  void tick();
  void on_signal();
  void reap();
  void start_switch(size_t sw);
  void schedule_restart(size_t sw);
  void begin_stop();
  bool all_exited() const;
  json exits_json() const;
  void log(const std::string& line) const;
  void debug(const std::string& line) const;
  // How long, of the time since t_ms (monotonic), the loop was serving: its
  // own stalls do not count against a server, whose heartbeats were
  // waiting unread meanwhile.
  int64_t serving_since(int64_t t_ms) const { return serving_.since(t_ms, mono_ms()); }

  // ---- datagrams out
  void send_dgram(const std::string& path, bytes d);
  // What waits for a server that went away is for nobody.
  void discard_queues(size_t sw, const std::string& why);
  // Datagrams waiting in the daemon for the switch's server.
  size_t queued(size_t sw) const;
  void notify(size_t sw, uint32_t service, uint32_t opcode, const bytes& payload);

  // ---- platform messages (sim_router.cpp)
  // Datagrams read from one socket per wake, so one busy switch cannot
  // starve the others.
  static constexpr size_t reads_per_wake = frame_router::reads_per_wake;
  void on_platform(size_t sw);
  void handle_message(size_t sw, const zuno_datagram& m);
  // Whether a hello sent by pid comes from the server started for sw.
  bool from_server(size_t sw, pid_t pid) const;
  void reply(size_t sw, const zuno_hdr& req, uint32_t service, const bytes& payload);
  void on_hello(size_t sw, const zuno_datagram& m);
  void announce(size_t sw);
  void announce_vsan(size_t sw, uint16_t vsan);
  void update_routes();

  // ---- frames (the frame router's hooks)
  frame_router::hooks router_hooks();
  // A bind message on the switch's fabric socket: the server serves those addresses.
  void on_bind(size_t sw, const std::string& from, const frame_filter& b);

  // ---- control (sim_control.cpp)
  // The answer to a request that waited (the control connections').
  void respond(uint64_t id, json answer) { control_.respond(id, std::move(answer)); }
  // Handles one request; returns the answer, or nothing when the answer
  // comes later through respond().
  std::optional<json> handle_control(uint64_t id, const json& req);
  // The same with a refused request answered by its error.
  std::optional<json> serve_request(uint64_t id, const json& req);
  json cmd_status() const;
  json cmd_list() const;
  std::optional<json> cmd_send_fdmi(uint64_t id, const json& req);
  std::optional<json> cmd_vsan_create(const json& req);
  std::optional<json> cmd_vsan_delete(const json& req);
  std::optional<json> cmd_corvin(uint64_t id, const json& req, bool save);
  std::optional<json> cmd_cli(uint64_t id, const json& req);
  std::optional<json> cmd_config_text(uint64_t id, const json& req);
  std::optional<json> cmd_debug(const json& req);
  // Sends a request from the platform's transport to the switch's server.
  void mgmt_request(size_t sw, uint32_t opcode, const bytes& payload, int timeout_ms, mgmt_done done);
  // The same to another endpoint of the switch (its standby's).
  void mgmt_request_to(size_t sw, const std::string& ep, uint32_t opcode, const bytes& payload, int timeout_ms,
                       mgmt_done done);
  // Completes the management request a response or reject answers; false
  // when none waits on it.
  bool mgmt_answered(size_t sw, const zuno_datagram& m);
  // Ends the management requests that can no longer be answered.
  void mgmt_expire(std::optional<size_t> ended_switch, int64_t now_ms);
  json members_json(uint16_t vsan) const;
  std::optional<json> cmd_snmp(uint64_t id, const json& req);
  std::vector<bool> servers_up() const;  // per switch: its server runs and said hello

  // ---- supervisor pairs (sim_ha.cpp)
  // Folders and sockets of the standby card of every two-supervisor switch.
  [[nodiscard]] bool ha_prepare(size_t sw, std::string* why);
  void start_sup(size_t sw, sup_rt& s, bool standby);
  void on_standby_platform(size_t sw);
  void on_standby_fabric(size_t sw);
  void handle_standby_message(size_t sw, const zuno_datagram& m);
  // The pair's messages from the active: mirror records and the snapshot's
  // completion; true when taken.
  bool ha_from_active(size_t sw, const zuno_datagram& m);
  // The active's sockets were announced.
  void ha_active_up(size_t sw);
  // The standby's process ended.
  void ha_standby_ended(size_t sw, int wait_status);
  // The active's process ended: true when the pair takes it over (a
  // switchover runs), so the switch keeps its view and is not restarted.
  bool ha_active_ended(size_t sw);
  void ha_tick(size_t sw, int64_t now);
  // The active card ended: what waits for it is kept for the switch's next
  // server (messages only when a switchover keeps the switch's view).
  void ha_carry_queues(size_t sw, bool switching);
  // Hands the carried frames to the switch's server through its sockets
  // now bound; how many went.
  size_t ha_deliver_carried(size_t sw);
  // The standby is tried again after the back-off.
  void ha_schedule_retry(size_t sw, int64_t now);
  // After a save on the active: the standby card gets the same startup
  // stores, which are the switch's; false with the reason when a copy failed.
  bool ha_share_startup(size_t sw, std::string* why);
  // During a switchover what is meant for the switch's server waits; true
  // when it was held.
  bool ha_hold_frame(size_t sw, uint32_t d_id, std::span<const uint8_t> datagram);
  bool ha_hold_msg(size_t sw, const bytes& datagram);
  // Starts a switchover; the reason for a refusal.
  std::optional<std::string> begin_switchover(size_t sw, const std::string& why, std::optional<uint64_t> waiter);
  void switchover_cut(size_t sw);
  void switchover_finish(size_t sw, int32_t status);
  void switchover_abort(size_t sw, const std::string& why);
  void sync_begin(size_t sw);
  void sync_end(size_t sw, bool ok, const std::string& why);
  json supervisors_json(size_t sw) const;
  std::optional<json> cmd_switchover(uint64_t id, const json& req);
  json cmd_kill(const json& req);
  // The standby's endpoint for a request sent to it; empty when it runs no server.
  std::string standby_endpoint(size_t sw) const;

  config cfg_;
  options opt_;
  fabric fab_;
  std::vector<switch_rt> sw_;
  hba_ports hbas_;
  unique_fd lock_fd_;  // the folder's lock, held for the daemon's life
  unique_fd signal_fd_;
  std::string control_path_;
  outbox out_;
  std::map<std::pair<size_t, uint32_t>, pending_cmd> pending_cmds_;
  std::map<std::pair<size_t, uint32_t>, pending_mgmt> pending_mgmt_;  // by switch and token
  uint32_t next_token_ = 1;
  uint32_t next_context_ = 1;
  frame_capture capture_;
  event_feed events_;
  frame_router router_;
  control_conns control_;
  int64_t started_ms_ = 0;
  serving_clock serving_;
  int64_t last_expiry_ms_ = 0;
  bool stopping_ = false;
  int64_t stop_deadline_ms_ = 0;
  bool stop_killed_ = false;
  std::vector<uint64_t> stop_waiters_;
  bool quit_ = false;
  std::vector<uint8_t> rx_;
};

}  // namespace sim
