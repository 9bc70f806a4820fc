// The supervisor pair of a two-card switch, as its system manager drives
// it: the standby's process and messages, global synchronisation (the
// active's snapshot written into the standby card, then the standby told
// to take it, or that it failed), the mirror records carried to the
// standby in order and held while it syncs, and the switchover that makes
// the standby the switch's server without the rest of the fabric noticing.
#include "tools/fabricsim/sim_ha.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "tools/fabricsim/sim_events.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

constexpr int k_snapshot_wait_ms = 15000;
constexpr int k_ready_wait_ms = 30000;
// The standby rebuilds its whole database before it answers.
constexpr int k_switchover_wait_ms = 60000;
constexpr size_t k_max_held_frames = 262144;
// A standby that failed is tried again after 1 s, then 2 s, 4 s ... up to this.
constexpr int64_t k_first_retry_ms = 1000;
constexpr int64_t k_max_retry_ms = 30000;

// The snapshot's base as the active names it (through the link into the
// standby card) and as the standby names the same folder (its own).
const std::string k_snapshot_base = std::string("volatile:/") + k_peer_link + "/";
const std::string k_ready_base = std::string("volatile:/") + k_gsync_dir + "/";

bytes context_cmd(uint32_t context) {
  return build(4, [&](bio::writer& w) { w.be32(context); });
}

bytes context_text_cmd(uint32_t context, std::string_view base) {
  return build(4 + 2 + base.size(), [&](bio::writer& w) {
    w.be32(context);
    w.be16(static_cast<uint32_t>(base.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(base.data()), base.size()});
  });
}

bytes switchover_cmd(uint32_t context, bool mismatch) {
  return build(20, [&](bio::writer& w) {
    w.be32(context);
    w.be32(0);
    w.be32(0);
    w.be32(0);
    w.be32(mismatch ? 1 : 0);
  });
}

// Replaces whatever is at link with a symbolic link to target.
bool make_link(const fs::path& target, const fs::path& link, std::string* why) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(target, link, ec);
  if (ec) *why = "cannot link " + link.string() + " to " + target.string() + ": " + ec.message();
  return !ec;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

supervisor_pair::supervisor_pair(std::string name, sup_rt& active, const timing_cfg& timing, const std::string& program,
                                 outbox& out, hooks h)
    : name_(std::move(name)), active_(active), timing_(timing), program_(program), out_(out), hooks_(std::move(h)) {}

void supervisor_pair::send(const std::string& path, bytes d) { out_.send(path, std::move(d), mono_ms()); }

// ---- folders and processes ----------------------------------------------------

bool supervisor_pair::prepare(std::string* why) {
  standby_.card = 2;
  const std::string gsync = std::string("/volatile/") + k_gsync_dir;
  if (!prepare_card(standby_, active_.dir + "/card2", {gsync}, why)) return false;
  if (!make_dirs(active_.dir + gsync)) {
    *why = "cannot make the folder " + active_.dir + gsync + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  const fs::path a_dir = fs::absolute(active_.dir, ec);
  const fs::path b_dir = fs::absolute(standby_.dir, ec);
  if (!make_link(b_dir / "volatile" / k_gsync_dir, a_dir / "volatile" / k_peer_link, why) ||
      !make_link(a_dir / "volatile" / k_gsync_dir, b_dir / "volatile" / k_peer_link, why))
    return false;
  // Either card may be the active one that ends; what waits for it then is
  // the pair's to hand on (carry_queues).
  out_.keep(active_.ep_path);
  out_.keep(standby_.ep_path);
  return true;
}

std::string supervisor_pair::standby_endpoint() const {
  return standby_.pid > 0 && standby_.hello ? standby_.ep_path : std::string();
}

void supervisor_pair::standby_ended(int st, bool stopping) {
  sup_rt& b = standby_;
  const std::string who = card_name(b);
  record_exit(b, st, who + " (standby)", hooks_.log);
  out_.discard(b.ep_path, "its server ended");
  for (const bound_sock& s : b.socks) out_.discard(s.path, "its server ended");
  b.hello = false;
  b.subs.clear();
  b.socks.clear();
  sync_ = sync_t::down;
  step_ = step_t::none;
  want_sync_ = false;
  held_mirror_.clear();
  retry_at_ms_ = 0;  // the restarted standby asks for its synchronisation
  if (so_ != so_t::none) switchover_abort("the standby ended during the switchover", stopping);
  if (stopping) {
    b.state = sup_rt::stopped;
    return;
  }
  const int64_t now = mono_ms();
  if (!count_restart(b, now)) {
    b.state = sup_rt::failed;
    schedule_retry(now);
    hooks_.log(who + ": standby restarted too often; started again in " + std::to_string(backoff_ms_ / 1000) + " s");
    return;
  }
  plan_restart(b, now, timing_.restart_delay_ms);
}

bool supervisor_pair::active_ended() {
  if (so_ == so_t::ending_active) return true;
  if (step_ == step_t::snapshot) {
    // No snapshot will come: the standby is told, and syncs again with the
    // restarted active.
    step_ = step_t::failed;
    last_failure_ = "the active ended during the snapshot";
    context_ = hooks_.next_context();
    step_deadline_ms_ = mono_ms() + k_ready_wait_ms;
    held_mirror_.clear();
    send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(context_)));
  }
  const std::string& name = name_;
  const std::string card = std::to_string(active_.card);
  if (sync_ == sync_t::ready && !begin_switchover("the active ended", std::nullopt)) {
    last_failover_ = event_time() + ": switched over to card " + std::to_string(standby_.card) + " (the active card " +
                     card + " ended)";
    hooks_.log(name + ": the active card " + card + " ended; switched over to card " + std::to_string(standby_.card));
    return true;
  }
  // Its own stores are the only whole copy: a standby that missed records
  // would serve without them.
  const nlohmann::json standby = supervisors()[1];
  std::string why = "the standby was not in sync (" + standby["state"].get<std::string>();
  if (!last_failure_.empty()) why += ": " + last_failure_;
  why += ")";
  last_failover_ = event_time() + ": restarted card " + card + " with its state: " + why;
  hooks_.log(name + ": restarted card " + card + " with its state: " + why);
  return false;
}

// ---- the standby's messages and frames ------------------------------------------

void supervisor_pair::on_standby_platform(std::span<uint8_t> rx) {
  for (size_t n = 0; n < frame_router::reads_per_wake; ++n) {
    const auto r = recv_from(standby_.platform_fd.get(), rx);
    if (!r) return;
    const auto m = r->len <= rx.size() ? zuno_decode({rx.data(), r->len}) : std::nullopt;
    if (!m) {
      hooks_.log(name_ + " standby: discarded a malformed message of " + std::to_string(r->len) + " bytes");
      continue;
    }
    const pid_t started = standby_.pid;
    if (m->hdr.dst.service == SVC_CORVIN && m->hdr.opcode == OPC_CORVIN_HELLO &&
        (started <= 0 || !descends_from(r->pid, started))) {
      hooks_.log(name_ + " standby: hello from pid " + std::to_string(r->pid) + ", not from its server (pid " +
                 std::to_string(started) + "); ignored");
      continue;
    }
    handle_standby_message(*m);
  }
}

void supervisor_pair::on_standby_fabric(std::span<uint8_t> rx) {
  sup_rt& b = standby_;
  for (size_t n = 0; n < frame_router::reads_per_wake; ++n) {
    const auto r = recv_from(b.fabric_fd.get(), rx);
    if (!r) return;
    const std::span<const uint8_t> d(rx.data(), std::min(r->len, rx.size()));
    if (!d.empty() && d[0] == 'F' && !r->from.empty()) {
      if (const auto bm = bind_msg_decode(d)) {
        std::erase_if(b.socks, [&](const bound_sock& s) { return s.path == r->from; });
        b.socks.push_back({r->from, bm->d_id, bm->d_id_mask});
        out_.keep(r->from);
        continue;
      }
    }
    // The fabric is served by the active alone.
    hooks_.debug(name_ + " standby: a datagram of " + std::to_string(r->len) + " bytes dropped");
  }
}

void supervisor_pair::handle_standby_message(const zuno_datagram& m) {
  sup_rt& b = standby_;
  const zuno_hdr& h = m.hdr;
  const bool request = (h.flags & ZUNO_F_REQUEST) != 0;
  const std::string who = card_name(b);
  if ((h.flags & (ZUNO_F_RESPONSE | ZUNO_F_REJECT)) != 0 && hooks_.answered(m)) return;
  if (h.dst.service == SVC_TRANSPORT && h.opcode == OPC_ZUNO_SUBSCRIBE) {
    if (const auto op = vsan_req(m.payload)) b.subs.insert(*op);
    return;
  }
  if (h.dst.service == SVC_CORVIN && !request) {
    const auto c = completion_decode(m.payload);
    switch (h.opcode) {
      case OPC_CORVIN_HEARTBEAT:
        b.last_beat_ms = mono_ms();
        return;
      case OPC_CORVIN_GSYNC_GET:
        hooks_.log(who + " (standby): asks for global synchronisation");
        want_sync_ = true;
        sync_ = sync_t::syncing;
        return;
      case OPC_CORVIN_READY_DONE:
        if (!c || c->context != context_) return;
        if (step_ == step_t::ready)
          sync_end(c->status == 0,
                   "the standby could not take the snapshot (status " + std::to_string(c->status) + ")");
        else if (step_ == step_t::failed)
          sync_end(false, last_failure_ + (c->status == 0 ? "; the standby made empty stores"
                                                          : "; the standby's empty stores failed too (status " +
                                                                std::to_string(c->status) + ")"));
        return;
      case OPC_CORVIN_SWITCHOVER_DONE:
        if (c && so_ == so_t::waiting_done && c->context == so_context_) switchover_finish(c->status);
        return;
      case OPC_STORE_STATUS: {
        const auto got = store_status_decode(m.payload);
        if (!got) return;
        const store_status& st = *got;
        b.store = st;
        if (!st.failing && st.failed_writes == 0) return;
        // A record the standby could not store is missing from its stores:
        // switching over to it would lose it.
        const bool was_ready = sync_ == sync_t::ready;
        if (!was_ready && sync_ != sync_t::out_of_sync) return;
        sync_ = sync_t::out_of_sync;
        last_failure_ = "the standby could not store " + std::to_string(st.failed_writes) +
                        " mirror records (last error " + hex(st.last_error) + ")";
        if (was_ready) {
          schedule_retry(mono_ms());
          hooks_.log(who + " (standby): out of sync: " + last_failure_ + "; tried again in " +
                     std::to_string(backoff_ms_ / 1000) + " s");
        }
        return;
      }
      default:
        hooks_.debug(who + " (standby): system-manager message " + std::to_string(h.opcode));
        return;
    }
  }
  if (h.dst.service == SVC_CORVIN && h.opcode == OPC_CORVIN_HELLO) {
    corvin_hello a = card_hello(timing_.heartbeat_ms);
    a.start_kind = 2;  // standby: no stores until the synchronisation
    a.stateless = 0;
    send(b.ep_path, zuno_response(h, SVC_CORVIN, corvin_hello_encode(a)));
    b.hello = true;
    b.subs.clear();
    b.socks.clear();
    b.last_beat_ms = mono_ms();
    b.state = sup_rt::running;
    return;
  }
  if (request) {
    // A standby asks nothing of the fabric's services.
    hooks_.debug(who + " (standby): transport reject of opcode " + std::to_string(h.opcode));
    send(b.ep_path, zuno_reject(h));
    return;
  }
  hooks_.debug(who + " (standby): one-way opcode " + std::to_string(h.opcode) + " to service " +
               std::to_string(h.dst.service) + " dropped");
}

// ---- the active's side of the pair --------------------------------------------

bool supervisor_pair::from_active(const zuno_datagram& m) {
  const zuno_hdr& h = m.hdr;
  if ((h.flags & ZUNO_F_REQUEST) != 0) return false;
  if (h.dst.service == SVC_TRANSPORT && (h.opcode == OPC_MIRROR_ADD || h.opcode == OPC_MIRROR_DEL)) {
    bytes d = zuno_oneway(ZUNO_SERVICE_FDMI, h.opcode, m.payload);
    if (sync_ == sync_t::ready) {
      if (standby_.pid > 0 && standby_.hello) {
        send(standby_.ep_path, std::move(d));
        ++records_;
      } else {
        missed_ = true;
      }
    } else if (step_ == step_t::snapshot || step_ == step_t::ready) {
      // Changed after (or just before) the snapshot: delivered once the
      // standby has its stores. A record already in the snapshot is written
      // again with the same value, so replaying from any earlier point is
      // harmless.
      held_mirror_.push_back(std::move(d));
    }
    // Otherwise the standby has no stores to write to; its next
    // synchronisation copies the active's whole stores.
    return true;
  }
  if (h.dst.service == SVC_CORVIN && h.opcode == OPC_CORVIN_SNAPSHOT_DONE) {
    const auto c = completion_decode(m.payload);
    if (!c || step_ != step_t::snapshot || c->context != context_) return true;
    const int64_t now = mono_ms();
    context_ = hooks_.next_context();
    step_deadline_ms_ = now + k_ready_wait_ms;
    if (c->status == 0) {
      step_ = step_t::ready;
      send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_READY, context_text_cmd(context_, k_ready_base)));
    } else {
      step_ = step_t::failed;
      last_failure_ = "the active's snapshot failed (status " + std::to_string(c->status) + ")";
      held_mirror_.clear();
      hooks_.log(name_ + ": gsync: " + last_failure_ + "; telling the standby");
      send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(context_)));
    }
    return true;
  }
  return false;
}

void supervisor_pair::active_up() {
  sup_rt& b = standby_;
  // What waited for the card when it ended reaches it now that it serves
  // again, after the start notifications that tell it the fabric.
  restarting_ = false;
  if (!carried_frames_.empty()) {
    const size_t waiting = carried_frames_.size();
    const size_t n = deliver_carried();
    hooks_.log(name_ + ": " + std::to_string(n) + " frames kept for the restart delivered to card " +
               std::to_string(active_.card) +
               (n < waiting ? "; " + std::to_string(waiting - n) + " for addresses it no longer serves dropped" : ""));
  }
  if (b.pid <= 0 && b.starts == 0 && b.state == sup_rt::starting) {
    start_card(b, program_, card_name(b), true, hooks_.log);
    return;
  }
  // An active restarted with its state while the standby was not in sync:
  // the standby syncs again from it.
  if (b.pid > 0 && b.hello && sync_ != sync_t::ready && step_ == step_t::none) want_sync_ = true;
}

void supervisor_pair::sync_begin() {
  want_sync_ = false;
  sync_ = sync_t::syncing;
  step_ = step_t::snapshot;
  context_ = hooks_.next_context();
  step_deadline_ms_ = mono_ms() + k_snapshot_wait_ms;
  held_mirror_.clear();
  missed_ = false;
  records_ = 0;
  hooks_.log(name_ + ": gsync: snapshot of card " + std::to_string(active_.card) + " into card " +
             std::to_string(standby_.card));
  send(active_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_SNAPSHOT, context_text_cmd(context_, k_snapshot_base)));
}

void supervisor_pair::sync_end(bool ok, const std::string& why) {
  step_ = step_t::none;
  if (!ok) {
    held_mirror_.clear();
    sync_ = sync_t::failed;
    last_failure_ = why;
    schedule_retry(mono_ms());
    hooks_.log(name_ + ": gsync failed: " + why + "; tried again in " + std::to_string(backoff_ms_ / 1000) + " s");
    return;
  }
  const size_t held = held_mirror_.size();
  for (bytes& d : held_mirror_) send(standby_.ep_path, std::move(d));
  held_mirror_.clear();
  records_ = held;
  held_last_sync_ = held;
  sync_ = sync_t::ready;
  last_failure_.clear();
  retry_at_ms_ = 0;
  backoff_ms_ = 0;
  ++syncs_;
  hooks_.log(name_ + ": standby card " + std::to_string(standby_.card) + " in sync (" + std::to_string(held) +
             " records held during the synchronisation)");
}

void supervisor_pair::tick(int64_t now, bool switch_up) {
  sup_rt& b = standby_;
  const std::string who = card_name(b);
  if (b.state == sup_rt::restarting && now >= b.restart_at_ms) start_card(b, program_, card_name(b), true, hooks_.log);
  watch_liveness(b, now, timing_.heartbeat_timeout_ms, who + " (standby)", hooks_.log, hooks_.serving_since);

  if (retry_at_ms_ != 0 && now >= retry_at_ms_) {
    retry_at_ms_ = 0;
    if (b.state == sup_rt::failed && b.pid <= 0) {
      hooks_.log(who + ": the standby is started again");
      b.restarts.clear();
      start_card(b, program_, card_name(b), true, hooks_.log);
    } else if (b.pid > 0 && b.hello && (sync_ == sync_t::failed || sync_ == sync_t::out_of_sync)) {
      hooks_.log(who + " (standby): synchronising again after: " + last_failure_);
      want_sync_ = true;
    }
  }

  const sup_rt& a = active_;
  if (restarting_ && a.state == sup_rt::failed) {
    // Left down at its restart limit: nobody will take them.
    hooks_.log(name_ + ": the active card is left down; " + std::to_string(carried_frames_.size()) +
               " frames kept for it discarded");
    carried_frames_.clear();
    restarting_ = false;
  }
  if (want_sync_ && step_ == step_t::none && so_ == so_t::none && a.pid > 0 && a.hello && switch_up && b.pid > 0 &&
      b.hello)
    sync_begin();
  if (step_ != step_t::none && now > step_deadline_ms_) {
    if (step_ == step_t::snapshot) {
      step_ = step_t::failed;
      last_failure_ = "no snapshot completion from the active";
      context_ = hooks_.next_context();
      step_deadline_ms_ = now + k_ready_wait_ms;
      held_mirror_.clear();
      hooks_.log(name_ + ": gsync: " + last_failure_ + "; telling the standby");
      send(b.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(context_)));
    } else {
      sync_end(false, "no completion from the standby");
    }
  }
  if (so_ != so_t::none && now > so_deadline_ms_) {
    switchover_abort("no switchover completion from the standby", false);
    if (b.pid > 0) ::kill(b.pid, SIGKILL);
  }
}

// ---- switchover ---------------------------------------------------------------

std::optional<std::string> supervisor_pair::begin_switchover(const std::string& why, std::optional<uint64_t> waiter) {
  sup_rt& s = active_;
  const std::string& name = name_;
  if (so_ != so_t::none) return name + ": a switchover is already running";
  if (sync_ != sync_t::ready || standby_.pid <= 0 || !standby_.hello)
    return name + ": switchover refused: the standby is not in sync (" + supervisors()[1]["state"].get<std::string>() +
           (last_failure_.empty() || sync_ == sync_t::ready ? "" : ": " + last_failure_) + ")";
  const int64_t now = mono_ms();
  so_ = so_t::ending_active;
  so_reason_ = why;
  so_began_ms_ = now;
  so_deadline_ms_ = now + k_switchover_wait_ms;
  so_mismatch_ = missed_;
  so_waiters_.clear();
  if (waiter) so_waiters_.push_back(*waiter);
  // What the old active was asked by the switch's own ports and may never
  // answer; what is sent from now on waits for the new active.
  end_cut_requests_ = hooks_.cut_requests();
  hooks_.log(name + ": switchover to card " + std::to_string(standby_.card) + " (" + why + ")");
  // Nothing may change at the old active once the standby takes over.
  if (s.pid > 0) {
    hooks_.log(name + ": ending the active card " + std::to_string(s.card) + ", pid " + std::to_string(s.pid));
    ::kill(s.pid, SIGKILL);
  }
  return std::nullopt;
}

void supervisor_pair::switchover_cut() {
  // What the old active sent before it ended is still in its sockets: its
  // mirror records go to the standby ahead of the switchover, its answers
  // to those who asked.
  hooks_.drain_active();
  if (const std::function<void()> end = std::exchange(end_cut_requests_, nullptr)) end();

  so_ = so_t::waiting_done;
  so_context_ = hooks_.next_context();
  so_deadline_ms_ = mono_ms() + k_switchover_wait_ms;
  so_mismatch_ = so_mismatch_ || missed_;
  send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_SWITCHOVER, switchover_cmd(so_context_, so_mismatch_)));
}

void supervisor_pair::switchover_finish(int32_t status) {
  sup_rt& s = active_;
  const std::string name = name_;
  if (status != 0) hooks_.log(name + ": the standby reports its switchover with status " + std::to_string(status));
  send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_ACTIVE_MARKER, {}));
  send(standby_.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_SWITCHOVER_DONE, {}));

  // The switch's record now holds the new active; the old card waits to
  // come back as the standby.
  std::swap(s, standby_);
  sup_rt& old = standby_;
  s.state = sup_rt::running;
  sync_ = sync_t::down;
  step_ = step_t::none;
  want_sync_ = false;
  missed_ = false;
  records_ = 0;
  held_mirror_.clear();
  old.hello = false;
  old.subs.clear();
  old.socks.clear();
  if (old.pid <= 0) plan_restart(old, mono_ms(), timing_.restart_delay_ms);

  // First what waited for the old active when it ended, then what came
  // during the switchover.
  const size_t carried_waiting = carried_frames_.size();
  const size_t carried = deliver_carried();
  const size_t carried_msgs = carried_msgs_.size();
  for (bytes& d : carried_msgs_) send(s.ep_path, std::move(d));
  carried_msgs_.clear();
  size_t frames = 0;
  for (held_frame& f : held_frames_) {
    if (const bound_sock* b = socket_for(s.socks, f.d_id)) {
      send(b->path, std::move(f.datagram));
      ++frames;
    }
  }
  held_frames_.clear();
  for (bytes& d : held_msgs_) send(s.ep_path, std::move(d));
  held_msgs_.clear();

  const int64_t took = mono_ms() - so_began_ms_;
  ++switchovers_;
  last_switchover_ = "card " + std::to_string(s.card) + " active after " + std::to_string(took) + " ms (" + so_reason_ +
                     (so_mismatch_ ? ", sequence mismatch" : "") + ")";
  hooks_.log(
      name + ": switchover done: " + last_switchover_ + "; " + std::to_string(carried) + " frames and " +
      std::to_string(carried_msgs) + " messages kept from card " + std::to_string(old.card) + "'s queues" +
      (carried < carried_waiting ? " (" + std::to_string(carried_waiting - carried) + " frames for no socket)" : "") +
      ", " + std::to_string(frames) + " frames held meanwhile; card " + std::to_string(old.card) +
      " comes back as the standby");
  const nlohmann::json answer{
      {"ok", true}, {"switch", name}, {"active_card", s.card}, {"mismatch", so_mismatch_}, {"ms", took}};
  so_ = so_t::none;
  const std::vector<uint64_t> waiters = std::move(so_waiters_);
  so_waiters_.clear();
  for (uint64_t id : waiters) hooks_.respond(id, answer);
}

void supervisor_pair::switchover_abort(const std::string& why, bool stopping) {
  sup_rt& s = active_;
  const std::string name = name_;
  hooks_.log(name + ": switchover abandoned: " + why + "; the active card " + std::to_string(s.card) +
             " is restarted with its state");
  last_failover_ = event_time() + ": restarted card " + std::to_string(s.card) +
                   " with its state: the switchover was abandoned (" + why + ")";
  so_ = so_t::none;
  // The frames wait for the restarted card, after those kept from its
  // queues; its start notifications replace the held ones.
  for (held_frame& f : held_frames_) carried_frames_.push_back(std::move(f));
  held_frames_.clear();
  held_msgs_.clear();
  carried_msgs_.clear();
  end_cut_requests_ = nullptr;
  restarting_ = !stopping;
  sync_ = sync_t::down;
  // The old active is gone (or going): it restarts from its own stores.
  if (s.pid <= 0 && s.state != sup_rt::restarting && !stopping) hooks_.restart_active();
  const std::vector<uint64_t> waiters = std::move(so_waiters_);
  so_waiters_.clear();
  for (uint64_t id : waiters)
    hooks_.respond(id, nlohmann::json{{"ok", false}, {"error", name + ": switchover abandoned: " + why}});
}

void supervisor_pair::carry_queues(bool switching) {
  sup_rt& s = active_;
  size_t frames = 0, msgs = 0, dropped = 0;
  // Ahead of anything kept already: only frames held by a switchover that
  // was abandoned while this card still ran can be there, and they came later.
  std::deque<held_frame> taken;
  for (const bound_sock& b : s.socks)
    for (bytes& d : out_.take(b.path)) {
      taken.push_back({b.d_id, std::move(d)});
      ++frames;
    }
  carried_frames_.insert(carried_frames_.begin(), std::make_move_iterator(taken.begin()),
                         std::make_move_iterator(taken.end()));
  // Without a switchover the card restarts: what comes for it meanwhile
  // waits behind these.
  if (!switching) restarting_ = true;
  for (bytes& d : out_.take(s.ep_path)) {
    // Notifications are the switch's; a request was the ended process's to
    // answer (its asker has been told), an answer was for a request that
    // ended with it, a command was for that card. A restarted card is told
    // the fabric afresh by its start notifications.
    const auto m = zuno_decode(d);
    if (switching && m && (m->hdr.flags & (ZUNO_F_REQUEST | ZUNO_F_RESPONSE | ZUNO_F_REJECT)) == 0 &&
        m->hdr.src.service != SVC_CORVIN) {
      carried_msgs_.push_back(std::move(d));
      ++msgs;
    } else {
      ++dropped;
    }
  }
  if (frames + msgs + dropped == 0) return;
  const std::string card = std::to_string(s.card);
  hooks_.log(
      name_ + ": " + std::to_string(frames) + " frames and " + std::to_string(msgs) + " messages waiting for card " +
      card + " kept for " +
      (switching ? "card " + std::to_string(standby_.card) + " after the switchover" : "card " + card + " restarted") +
      (dropped != 0 ? "; " + std::to_string(dropped) + " messages for the ended process itself dropped" : ""));
}

size_t supervisor_pair::deliver_carried() {
  size_t n = 0;
  for (held_frame& f : carried_frames_)
    if (const bound_sock* b = socket_for(active_.socks, f.d_id)) {
      send(b->path, std::move(f.datagram));
      ++n;
    }
  carried_frames_.clear();
  return n;
}

bool supervisor_pair::share_startup(std::string* why) {
  const fs::path from = fs::path(active_.dir) / "nonvolatile";
  const fs::path to = fs::path(standby_.dir) / "nonvolatile";
  for (const char* name : {"fdmi_startup_cfg.varn", "fdmi_startup_dbg.varn"}) {
    std::error_code ec;
    if (!fs::exists(from / name, ec)) continue;
    // Copied beside the target and renamed over it, as the server writes a
    // snapshot: a reader sees the old store or the new one. A log left by an
    // earlier writer of the target would be replayed onto the copy.
    const fs::path tmp = to / (std::string(name) + ".copy");
    fs::copy_file(from / name, tmp, fs::copy_options::overwrite_existing, ec);
    for (const char* side : {"-wal", "-shm", "-journal"})
      if (!ec) fs::remove(to / (std::string(name) + side), ec);
    if (!ec) fs::rename(tmp, to / name, ec);
    if (ec) {
      *why = "cannot copy " + (from / name).string() + " to " + to.string() + ": " + ec.message();
      fs::remove(tmp, ec);
      return false;
    }
  }
  hooks_.log(name_ + ": the saved configuration of card " + std::to_string(active_.card) + " copied to card " +
             std::to_string(standby_.card));
  return true;
}

void supervisor_pair::schedule_retry(int64_t now) {
  backoff_ms_ = backoff_ms_ == 0 ? k_first_retry_ms : std::min(2 * backoff_ms_, k_max_retry_ms);
  retry_at_ms_ = now + backoff_ms_;
}

bool supervisor_pair::hold_frame(uint32_t d_id, std::span<const uint8_t> datagram) {
  if (restarting_) {
    if (carried_frames_.size() < k_max_held_frames)
      carried_frames_.push_back({d_id, bytes(datagram.begin(), datagram.end())});
    return true;
  }
  if (so_ == so_t::none) return false;
  if (held_frames_.size() < k_max_held_frames) held_frames_.push_back({d_id, bytes(datagram.begin(), datagram.end())});
  return true;
}

bool supervisor_pair::hold_msg(const bytes& datagram) {
  if (so_ == so_t::none) return false;
  held_msgs_.push_back(datagram);
  return true;
}

// ---- control --------------------------------------------------------------------

nlohmann::json supervisor_pair::supervisors() const {
  using json = nlohmann::json;
  const bool switching = so_ != so_t::none;
  json a = json::array({active_card_json(active_, switching)});
  const sup_rt& b = standby_;
  std::string state = process_state(b.state);
  if (b.pid > 0 && b.hello) {
    switch (sync_) {
      case sync_t::ready:
        state = "standby ready";
        break;
      case sync_t::failed:
        state = "failed";
        break;
      case sync_t::out_of_sync:
        state = "out of sync";
        break;
      default:
        state = "standby syncing";
        break;
    }
    if (switching) state = "becoming active";
  }
  json standby{{"card", b.card},
               {"role", "standby"},
               {"state", state},
               {"pid", b.pid > 0 ? json(b.pid) : json(nullptr)},
               {"starts", b.starts},
               {"in_sync", sync_ == sync_t::ready},
               {"syncs", syncs_},
               {"mirrored_records", records_},
               {"held_last_sync", held_last_sync_}};
  standby["last_failure"] = last_failure_.empty() ? json(nullptr) : json(last_failure_);
  standby["next_sync_in_ms"] = retry_at_ms_ != 0 ? json(std::max<int64_t>(0, retry_at_ms_ - mono_ms())) : json(nullptr);
  standby["store"] = {{"failed_writes", b.store.failed_writes},
                      {"last_error", b.store.last_error != 0 ? json(hex(b.store.last_error)) : json(nullptr)},
                      {"failing", b.store.failing}};
  if (b.exit_status)
    standby["last_exit"] = {{"status", *b.exit_status}};
  else if (b.exit_signal)
    standby["last_exit"] = {{"signal", *b.exit_signal}};
  else
    standby["last_exit"] = nullptr;
  a[0]["switchovers"] = switchovers_;
  a[0]["last_switchover"] = last_switchover_.empty() ? json(nullptr) : json(last_switchover_);
  a[0]["last_failover"] = last_failover_.empty() ? json(nullptr) : json(last_failover_);
  a.push_back(standby);
  return a;
}

}  // namespace sim
