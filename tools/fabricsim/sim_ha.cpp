// The supervisor pair of a two-card switch, as its system manager drives
// it: the standby's process and messages, global synchronisation (the
// active's snapshot written into the standby card, then the standby told
// to take it, or that it failed), the mirror records carried to the
// standby in order and held while it syncs, and the switchover that makes
// the standby the switch's server without the rest of the fabric noticing.
#include "tools/fabricsim/sim_ha.h"
#include "tools/fabricsim/sim_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace sim {

namespace {

namespace fs = std::filesystem;

// Runs from sync_begin to the active's completion. When it expires, ha_tick does not end the
// synchronisation yet: it moves to the failed step and tells the standby.
constexpr int k_snapshot_wait_ms = 15000;
// Covers the standby's answer to either command, take the snapshot or it failed, since both end in
// the same completion. A snapshot that never comes can therefore hold a synchronisation for 15 s
// and then another 30 s before sync_end runs.
constexpr int k_ready_wait_ms = 30000;
// The standby rebuilds its whole database before it answers.
constexpr int k_switchover_wait_ms = 60000;
constexpr int k_restart_window_ms = 60000;
// Ends counted within the window above. The sixth end inside 60 s puts the standby in the failed
// state instead of restarting it after the usual delay.
constexpr size_t k_max_restarts = 5;
// Applied separately to the frames held during a switchover and to those kept for a restarted
// card, as ha_hold_frame adds to them.
constexpr size_t k_max_held_frames = 262144;
// A standby that failed is tried again after 1 s, then 2 s, 4 s ... up to this.
constexpr int64_t k_first_retry_ms = 1000;
constexpr int64_t k_max_retry_ms = 30000;

// The snapshot's base as the active names it (through the link into the
// standby card) and as the standby names the same folder (its own).
const std::string k_snapshot_base = std::string("volatile:/") + k_peer_link + "/";
const std::string k_ready_base = std::string("volatile:/") + k_gsync_dir + "/";

// The payload is the context alone. The completion must carry the same number back, which is how a
// late answer to an earlier command is told from the current one.
bytes context_cmd(uint32_t context) {
  return build(4, [&](bio::writer& w) { w.be32(context); });
}

// The text follows the context with a two-byte length and no terminator, so a base of 20
// characters makes 26 bytes. The length field limits a base to 65535 bytes.
bytes context_text_cmd(uint32_t context, std::string_view base) {
  return build(4 + 2 + base.size(), [&](bio::writer& w) {
    w.be32(context);
    w.be16(static_cast<uint32_t>(base.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(base.data()), base.size()});
  });
}

// Five 32-bit words: the context first, three zeros, and the mismatch flag last. The flag tells
// the standby that mirror records were missed since its last synchronisation.
bytes switchover_cmd(uint32_t context, bool mismatch) {
  return build(20, [&](bio::writer& w) {
    w.be32(context);
    w.be32(0);
    w.be32(0);
    w.be32(0);
    w.be32(mismatch ? 1 : 0);
  });
}

// The state indexes the table with no range check, so the table must keep the order of the sup_rt
// state values and grow whenever a state is added.
const char* process_state(int state) {
  static constexpr const char* k_states[] = {"starting", "running", "restarting", "failed", "stopped"};
  return k_states[state];
}

// Replaces whatever is at link with a symbolic link to target.
bool make_link(const fs::path& target, const fs::path& link, std::string* why) {
  // The result of the removal is overwritten on purpose by the next call: a link that was not
  // there is no error, and one that could not be removed makes the creation fail and is reported
  // there.
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(target, link, ec);
  if (ec) *why = "cannot link " + link.string() + " to " + target.string() + ": " + ec.message();
  return !ec;
}

// The longest result is 0x and eight digits, 11 bytes with the terminator, so the buffer cannot
// truncate it.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

// ---- folders and processes ----------------------------------------------------

bool daemon::ha_prepare(size_t i, std::string* why) {
  // Sets up the second card's record, folders, links and sockets but starts no process;
  // ha_active_up does that later. The first card's folder and endpoint path must already be set.
  // On false, why holds the reason.
  switch_rt& s = sw_[i];
  s.ha = std::make_shared<ha_pair>();
  sup_rt& b = s.ha->standby;
  b.card = 2;
  b.dir = s.dir + "/card2";
  b.run_dir = b.dir + "/run";
  b.ep_path = b.run_dir + "/fdmi.ep";
  // Checked before any folder is made. A Unix socket address has a small fixed space for its path,
  // so a deep working folder is refused here with a clear reason instead of failing later.
  for (const char* leaf : {"/platform.sock", "/fabric.sock", "/fdmi.fs2"})
    if ((b.run_dir + leaf).size() > max_socket_path()) {
      *why = "the folder path is too long for a socket (" + b.run_dir + leaf + ")";
      return false;
    }
  // Both cards get the same layout, with the synchronisation folder listed after the volatile
  // folder it lies in. The links made below need these folders to exist.
  for (const sup_rt* card : {static_cast<const sup_rt*>(&s), static_cast<const sup_rt*>(&b)})
    for (const std::string& sub : {std::string("/run"), std::string("/volatile"), std::string("/nonvolatile"),
                                   std::string("/volatile/") + k_gsync_dir})
      if (!make_dirs(card->dir + sub)) {
        *why = "cannot make the folder " + card->dir + sub + ": " + std::strerror(errno);
        return false;
      }
  // A symbolic link's relative target is resolved from the folder holding the link, not from the
  // working directory, so relative paths would point to the wrong place.
  std::error_code ec;
  const fs::path a_dir = fs::absolute(s.dir, ec);
  const fs::path b_dir = fs::absolute(b.dir, ec);
  // The links go both ways because the roles change: after a switchover the second card is the
  // active and must write its snapshot into the first card's folder.
  if (!make_link(b_dir / "volatile" / k_gsync_dir, a_dir / "volatile" / k_peer_link, why) ||
      !make_link(a_dir / "volatile" / k_gsync_dir, b_dir / "volatile" / k_peer_link, why))
    return false;
  b.platform_fd = bind_dgram(b.run_dir + "/platform.sock");
  // As on the first card: a hello counts only from the card's own server.
  if (!b.platform_fd || !pass_credentials(b.platform_fd.get())) {
    *why = "cannot bind " + b.run_dir + "/platform.sock: " + std::strerror(errno);
    return false;
  }
  b.fabric_fd = bind_dgram(b.run_dir + "/fabric.sock");
  if (!b.fabric_fd) {
    *why = "cannot bind " + b.run_dir + "/fabric.sock: " + std::strerror(errno);
    return false;
  }
  // Either card may be the active one that ends; what waits for it then is
  // the pair's to hand on (ha_carry_queues).
  out_.keep(s.ep_path);
  out_.keep(b.ep_path);
  return true;
}

std::string daemon::standby_endpoint(size_t sw) const {
  if (!sw_[sw].ha) return {};
  // An empty string means there is no standby that can be reached now. A process that was started
  // but has not said hello counts as unreachable, because it has not shown that it is serving.
  const sup_rt& b = sw_[sw].ha->standby;
  return b.pid > 0 && b.hello ? b.ep_path : std::string();
}

void daemon::ha_standby_ended(size_t sw, int st) {
  // Takes the wait status of the ended process, clears what belonged to that process, gives up a
  // running switchover, and then chooses between staying stopped, a delayed restart and the longer
  // retry.
  ha_pair& ha = *sw_[sw].ha;
  sup_rt& b = ha.standby;
  const std::string who = fab_.switch_name(sw) + " card " + std::to_string(b.card);
  // Cleared first, since the code that follows and the timer take a positive pid to mean a living
  // standby.
  b.pid = -1;
  b.exit_status.reset();
  b.exit_signal.reset();
  if (WIFEXITED(st)) {
    b.exit_status = WEXITSTATUS(st);
    log(who + " (standby): exit status " + std::to_string(*b.exit_status));
  } else if (WIFSIGNALED(st)) {
    b.exit_signal = WTERMSIG(st);
    log(who + " (standby): killed by signal " + std::to_string(*b.exit_signal));
  }
  // The queued datagrams are found by socket path, so they are discarded before the socket list is
  // cleared.
  out_.discard(b.ep_path, "its server ended");
  for (const bound_sock& s : b.socks) out_.discard(s.path, "its server ended");
  b.hello = false;
  b.subs.clear();
  b.socks.clear();
  ha.sync = ha_pair::sync_t::down;
  ha.step = ha_pair::step_t::none;
  ha.want_sync = false;
  ha.held_mirror.clear();
  ha.retry_at_ms = 0;  // the restarted standby asks for its synchronisation
  // Done before the check for stopping, so that those waiting for the switchover get an answer
  // even while the simulator shuts down.
  if (ha.so != ha_pair::so_t::none) switchover_abort(sw, "the standby ended during the switchover");
  if (stopping_) {
    b.state = sup_rt::stopped;
    return;
  }
  const int64_t now = mono_ms();
  // With ends at 0, 10, 20, 30, 40 and 50 s the list holds six and the limit of five is passed.
  // Had the last come at 61 s, the first would be over 60 s old and dropped, leaving five and a
  // normal restart.
  b.restarts.push_back(now);
  while (!b.restarts.empty() && now - b.restarts.front() > k_restart_window_ms) b.restarts.pop_front();
  if (b.restarts.size() > k_max_restarts) {
    b.state = sup_rt::failed;
    // Nothing else starts a failed standby again: ha_tick does it when this retry falls due.
    ha_schedule_retry(sw, now);
    log(who + ": standby restarted too often; started again in " + std::to_string(ha.backoff_ms / 1000) + " s");
    return;
  }
  b.state = sup_rt::restarting;
  b.restart_at_ms = now + cfg_.timing.restart_delay_ms;
}

bool daemon::ha_active_ended(size_t sw) {
  // True means the pair deals with the end by a switchover; false means the active is to be
  // restarted from its own stores.
  ha_pair& ha = *sw_[sw].ha;
  // This end was caused by begin_switchover itself, so it is the expected next step and not a new
  // failure.
  if (ha.so == ha_pair::so_t::ending_active) return true;
  if (ha.step == ha_pair::step_t::snapshot) {
    // No snapshot will come: the standby is told, and syncs again with the
    // restarted active.
    ha.step = ha_pair::step_t::failed;
    ha.last_failure = "the active ended during the snapshot";
    // The standby's answer to the failure message is matched against this new number, and the step
    // stays at failed until that answer or the deadline comes.
    ha.context = next_context_++;
    ha.step_deadline_ms = mono_ms() + k_ready_wait_ms;
    ha.held_mirror.clear();
    send_dgram(ha.standby.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(ha.context)));
  }
  const std::string name = fab_.switch_name(sw);
  const std::string card = std::to_string(sw_[sw].card);
  // begin_switchover returns a text when it refuses and nothing when it starts, hence the
  // negation. No control request waits for this switchover, so no waiter is passed.
  if (ha.sync == ha_pair::sync_t::ready && !begin_switchover(sw, "the active ended", std::nullopt)) {
    ha.last_failover = event_time() + ": switched over to card " + std::to_string(ha.standby.card) +
                       " (the active card " + card + " ended)";
    log(name + ": the active card " + card + " ended; switched over to card " + std::to_string(ha.standby.card));
    return true;
  }
  // Its own stores are the only whole copy: a standby that missed records
  // would serve without them.
  const json standby = supervisors_json(sw)[1];
  // The state text comes from the same report the control side shows, so the log and the report
  // use the same words for why the standby was passed over.
  std::string why = "the standby was not in sync (" + standby["state"].get<std::string>();
  if (!ha.last_failure.empty()) why += ": " + ha.last_failure;
  why += ")";
  ha.last_failover = event_time() + ": restarted card " + card + " with its state: " + why;
  log(name + ": restarted card " + card + " with its state: " + why);
  return false;
}

// ---- the standby's messages and frames ------------------------------------------

void daemon::on_standby_platform(size_t sw) {
  // The limit keeps a busy standby from holding the loop; what is left stays in the socket for the
  // next wake.
  for (size_t n = 0; n < reads_per_wake; ++n) {
    const auto r = recv_from(sw_[sw].ha->standby.platform_fd.get(), rx_);
    if (!r) return;
    // The reported length can exceed the buffer when a datagram was cut short. Such a message is
    // treated like one that does not decode, because its tail is lost.
    const auto m = r->len <= rx_.size() ? zuno_decode({rx_.data(), r->len}) : std::nullopt;
    if (!m) {
      log(fab_.switch_name(sw) + " standby: discarded a malformed message of " + std::to_string(r->len) + " bytes");
      continue;
    }
    // The sender may be the started process or a descendant of it, so a server run by a wrapper
    // still counts. With no process running the pid is not positive and no hello is accepted.
    const pid_t started = sw_[sw].ha->standby.pid;
    if (m->hdr.dst.service == SVC_CORVIN && m->hdr.opcode == OPC_CORVIN_HELLO && (started <= 0 || !descends_from(r->pid, started))) {
      log(fab_.switch_name(sw) + " standby: hello from pid " + std::to_string(r->pid) + ", not from its server (pid " +
          std::to_string(started) + "); ignored");
      continue;
    }
    handle_standby_message(sw, *m);
  }
}

void daemon::on_standby_fabric(size_t sw) {
  // Socket bindings are recorded although the standby gets no frames yet. After a switchover they
  // move into the switch's record with the rest of the card, and the held frames find their
  // sockets through them.
  sup_rt& b = sw_[sw].ha->standby;
  for (size_t n = 0; n < reads_per_wake; ++n) {
    const auto r = recv_from(b.fabric_fd.get(), rx_);
    if (!r) return;
    // Clamped to the buffer, since the length can be larger than what was actually received.
    const std::span<const uint8_t> d(rx_.data(), std::min(r->len, rx_.size()));
    if (!d.empty() && d[0] == 'F' && !r->from.empty()) {
      if (const auto bm = bind_msg_decode(d)) {
        // A second bind from the same path replaces the first, so a socket is listed once and with
        // its latest address and mask.
        std::erase_if(b.socks, [&](const bound_sock& s) { return s.path == r->from; });
        b.socks.push_back({r->from, bm->d_id, bm->d_id_mask});
        out_.keep(r->from);
        continue;
      }
    }
    // The fabric is served by the active alone.
    debug(fab_.switch_name(sw) + " standby: a datagram of " + std::to_string(r->len) + " bytes dropped");
  }
}

void daemon::handle_standby_message(size_t sw, const zuno_datagram& m) {
  // Sorts one decoded message: answers to management requests first, then subscriptions, one-way
  // system-manager messages, the hello, and finally other requests, which are rejected. The order
  // matters because each branch relies on the earlier ones having returned.
  ha_pair& ha = *sw_[sw].ha;
  sup_rt& b = ha.standby;
  const zuno_hdr& h = m.hdr;
  const bool request = (h.flags & ZUNO_F_REQUEST) != 0;
  const std::string who = fab_.switch_name(sw) + " card " + std::to_string(b.card);
  // An answer that belongs to no management request is not consumed here and falls through to the
  // tests below.
  if ((h.flags & (ZUNO_F_RESPONSE | ZUNO_F_REJECT)) != 0 && mgmt_answered(sw, m)) return;
  if (h.dst.service == SVC_TRANSPORT && h.opcode == OPC_ZUNO_SUBSCRIBE) {
    // Kept for the switchover, like the bindings: the swap of the two card records makes these the
    // switch's subscriptions without the new active asking again.
    if (const auto op = vsan_req(m.payload)) b.subs.insert(*op);
    return;
  }
  if (h.dst.service == SVC_CORVIN && !request) {
    // Decoded once for the cases that carry a completion. For the others the result may be empty
    // and is not looked at.
    const auto c = completion_decode(m.payload);
    switch (h.opcode) {
      case OPC_CORVIN_HEARTBEAT:
        b.last_beat_ms = mono_ms();
        return;
      case OPC_CORVIN_GSYNC_GET:
        log(who + " (standby): asks for global synchronisation");
        // Only a wish: ha_tick starts the synchronisation once both servers are up and no other
        // step or switchover runs. Leaving the ready state at once stops mirror records from being
        // sent to stores that are about to be replaced.
        ha.want_sync = true;
        ha.sync = ha_pair::sync_t::syncing;
        return;
      case OPC_CORVIN_READY_DONE:
        // If the snapshot was asked for with context 7, the command to the standby carries a later
        // one, say 8, and only a completion with 8 counts. An answer to a step that has timed out
        // is dropped here.
        if (!c || c->context != ha.context) return;
        if (ha.step == ha_pair::step_t::ready)
          sync_end(sw, c->status == 0,
                   "the standby could not take the snapshot (status " + std::to_string(c->status) + ")");
        else if (ha.step == ha_pair::step_t::failed)
          sync_end(sw, false,
                   ha.last_failure + (c->status == 0 ? "; the standby made empty stores"
                                                     : "; the standby's empty stores failed too (status " +
                                                           std::to_string(c->status) + ")"));
        return;
      case OPC_CORVIN_SWITCHOVER_DONE:
        // switchover_finish swaps the two card records, so afterwards b refers to the old active.
        // Nothing may use it after this call.
        if (c && ha.so == ha_pair::so_t::waiting_done && c->context == ha.so_context) switchover_finish(sw, c->status);
        return;
      case OPC_STORE_STATUS: {
        bio::reader r(m.payload);
        sup_rt::store_report st;
        st.failed_writes = r.be32();
        st.last_error = r.be32();
        st.failing = r.be32() != 0;
        // Tested after the three reads, so a payload that is too short changes nothing.
        if (r.failed()) return;
        b.store = st;
        // A report without failures does not bring an out-of-sync standby back to ready. Only a
        // completed synchronisation does, because the records already missed are not sent again.
        if (!st.failing && st.failed_writes == 0) return;
        // A record the standby could not store is missing from its stores:
        // switching over to it would lose it.
        const bool was_ready = ha.sync == ha_pair::sync_t::ready;
        // In the other sync states the report updates the store figures and nothing more, as there
        // is no ready state to take back.
        if (!was_ready && ha.sync != ha_pair::sync_t::out_of_sync) return;
        ha.sync = ha_pair::sync_t::out_of_sync;
        ha.last_failure = "the standby could not store " + std::to_string(st.failed_writes) +
                          " mirror records (last error " + hex(st.last_error) + ")";
        // The retry is scheduled on the change from ready alone. Later reports refresh the failure
        // text, but would otherwise double the wait and push the retry back each time.
        if (was_ready) {
          ha_schedule_retry(sw, mono_ms());
          log(who + " (standby): out of sync: " + ha.last_failure + "; tried again in " +
              std::to_string(ha.backoff_ms / 1000) + " s");
        }
        return;
      }
      default:
        debug(who + " (standby): system-manager message " + std::to_string(h.opcode));
        return;
    }
  }
  if (h.dst.service == SVC_CORVIN && h.opcode == OPC_CORVIN_HELLO) {
    corvin_hello a;
    a.heartbeat_ms = cfg_.timing.heartbeat_ms;
    a.start_kind = 2;  // standby: no stores until the synchronisation
    a.stateless = 0;
    a.startup_cfg_base = "nonvolatile:/";
    a.running_cfg_base = "volatile:/";
    a.debug_cfg_base = "nonvolatile:/";
    a.file_prefix = "fdmi_";
    send_dgram(b.ep_path, zuno_response(h, SVC_CORVIN, corvin_hello_encode(a)));
    b.hello = true;
    // Bindings and subscriptions made before this hello belong to an earlier start of the server,
    // which announces them again.
    b.subs.clear();
    b.socks.clear();
    // Counts the heartbeat timeout from the hello, so the standby is not killed for the silence
    // before it.
    b.last_beat_ms = mono_ms();
    b.state = sup_rt::running;
    return;
  }
  // Answered with a reject so that the asker does not wait for a reply that would never come.
  if (request) {
    // A standby asks nothing of the fabric's services.
    debug(who + " (standby): transport reject of opcode " + std::to_string(h.opcode));
    send_dgram(b.ep_path, zuno_reject(h));
    return;
  }
  debug(who + " (standby): one-way opcode " + std::to_string(h.opcode) + " to service " +
        std::to_string(h.dst.service) + " dropped");
}

// ---- the active's side of the pair --------------------------------------------

bool daemon::ha_from_active(size_t sw, const zuno_datagram& m) {
  // True means the message was for the pair and needs no further handling; false leaves it to the
  // caller. Requests are always left to the caller.
  ha_pair& ha = *sw_[sw].ha;
  const zuno_hdr& h = m.hdr;
  if ((h.flags & ZUNO_F_REQUEST) != 0) return false;
  if (h.dst.service == SVC_TRANSPORT && (h.opcode == OPC_MIRROR_ADD || h.opcode == OPC_MIRROR_DEL)) {
    // The record is passed on under the same opcode and with its payload unchanged; only the
    // service it is addressed to differs.
    bytes d = zuno_oneway(ZUNO_SERVICE_FDMI, h.opcode, m.payload);
    if (ha.sync == ha_pair::sync_t::ready) {
      if (ha.standby.pid > 0 && ha.standby.hello) {
        send_dgram(ha.standby.ep_path, std::move(d));
        ++ha.records;
      } else {
        // The standby still counts as ready but cannot be reached, so this record is lost to it.
        // begin_switchover and switchover_cut turn the flag into the mismatch given to the new
        // active.
        ha.missed = true;
      }
    } else if (ha.step == ha_pair::step_t::snapshot || ha.step == ha_pair::step_t::ready) {
      // Changed after (or just before) the snapshot: delivered once the
      // standby has its stores. A record already in the snapshot is written
      // again with the same value, so replaying from any earlier point is
      // harmless.
      ha.held_mirror.push_back(std::move(d));
    }
    // Otherwise the standby has no stores to write to; its next
    // synchronisation copies the active's whole stores.
    return true;
  }
  if (h.dst.service == SVC_CORVIN && h.opcode == OPC_CORVIN_SNAPSHOT_DONE) {
    const auto c = completion_decode(m.payload);
    // A completion that comes after ha_tick gave up the snapshot finds another step or context. It
    // is swallowed, because the standby has already been told that the snapshot failed.
    if (!c || ha.step != ha_pair::step_t::snapshot || c->context != ha.context) return true;
    const int64_t now = mono_ms();
    // The second half of the synchronisation gets its own number and its own deadline, so the
    // active's completion cannot pass for the standby's.
    ha.context = next_context_++;
    ha.step_deadline_ms = now + k_ready_wait_ms;
    if (c->status == 0) {
      ha.step = ha_pair::step_t::ready;
      send_dgram(ha.standby.ep_path,
                 zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_READY, context_text_cmd(ha.context, k_ready_base)));
    } else {
      // Not the end yet: the standby still has to answer, and sync_end then records the failure
      // and schedules the retry.
      ha.step = ha_pair::step_t::failed;
      ha.last_failure = "the active's snapshot failed (status " + std::to_string(c->status) + ")";
      ha.held_mirror.clear();
      log(fab_.switch_name(sw) + ": gsync: " + ha.last_failure + "; telling the standby");
      send_dgram(ha.standby.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(ha.context)));
    }
    return true;
  }
  return false;
}

void daemon::ha_active_up(size_t sw) {
  // Runs when the active card serves. It hands over the frames kept for a restart, starts the
  // standby the first time, and asks for a new synchronisation where one is needed.
  ha_pair& ha = *sw_[sw].ha;
  sup_rt& b = ha.standby;
  // What waited for the card when it ended reaches it now that it serves
  // again, after the start notifications that tell it the fabric.
  ha.restarting = false;
  if (!ha.carried_frames.empty()) {
    // Taken before the delivery, which empties the list, so the log can tell how many frames found
    // no socket.
    const size_t waiting = ha.carried_frames.size();
    const size_t n = ha_deliver_carried(sw);
    log(fab_.switch_name(sw) + ": " + std::to_string(n) + " frames kept for the restart delivered to card " +
        std::to_string(sw_[sw].card) +
        (n < waiting ? "; " + std::to_string(waiting - n) + " for addresses it no longer serves dropped" : ""));
  }
  // The first start of the standby waits for the active to serve. Later starts come from ha_tick,
  // which is why a standby that has been started before is left alone here.
  if (b.pid <= 0 && b.starts == 0 && b.state == sup_rt::starting) {
    start_sup(sw, b, true);
    return;
  }
  // An active restarted with its state while the standby was not in sync:
  // the standby syncs again from it.
  if (b.pid > 0 && b.hello && ha.sync != ha_pair::sync_t::ready && ha.step == ha_pair::step_t::none)
    ha.want_sync = true;
}

void daemon::sync_begin(size_t sw) {
  // ha_tick calls this with both servers up and no step or switchover running. The fresh context
  // and the snapshot step have to be set before the command goes out, since the completion is
  // checked against both.
  ha_pair& ha = *sw_[sw].ha;
  ha.want_sync = false;
  ha.sync = ha_pair::sync_t::syncing;
  ha.step = ha_pair::step_t::snapshot;
  ha.context = next_context_++;
  ha.step_deadline_ms = mono_ms() + k_snapshot_wait_ms;
  // Emptied before the snapshot is asked for: from here on ha_from_active puts each mirror record
  // into this list until the standby has its stores.
  ha.held_mirror.clear();
  // Records missed earlier are covered by the new snapshot, so they no longer count as a mismatch.
  ha.missed = false;
  ha.records = 0;
  log(fab_.switch_name(sw) + ": gsync: snapshot of card " + std::to_string(sw_[sw].card) + " into card " +
      std::to_string(ha.standby.card));
  send_dgram(sw_[sw].ep_path,
             zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_SNAPSHOT, context_text_cmd(ha.context, k_snapshot_base)));
}

void daemon::sync_end(size_t sw, bool ok, const std::string& why) {
  ha_pair& ha = *sw_[sw].ha;
  // Ends the step in both outcomes, which lets ha_tick begin another synchronisation when one is
  // wanted.
  ha.step = ha_pair::step_t::none;
  if (!ok) {
    ha.held_mirror.clear();
    // In this state mirror records are neither sent nor held. The next snapshot brings the whole
    // stores, so nothing needs to be kept for it.
    ha.sync = ha_pair::sync_t::failed;
    ha.last_failure = why;
    ha_schedule_retry(sw, mono_ms());
    log(fab_.switch_name(sw) + ": gsync failed: " + why + "; tried again in " + std::to_string(ha.backoff_ms / 1000) +
        " s");
    return;
  }
  const size_t held = ha.held_mirror.size();
  // Sent before the state becomes ready. A record arriving later goes straight to the standby and
  // so cannot overtake one that was held.
  for (bytes& d : ha.held_mirror) send_dgram(ha.standby.ep_path, std::move(d));
  ha.held_mirror.clear();
  // The count starts with the held records: 12 held and 3 sent afterwards are reported as 15
  // mirrored.
  ha.records = held;
  ha.held_last_sync = held;
  ha.sync = ha_pair::sync_t::ready;
  ha.last_failure.clear();
  ha.retry_at_ms = 0;
  // After a success the next failure waits the first 1 s again instead of going on from the last,
  // longer wait.
  ha.backoff_ms = 0;
  ++ha.syncs;
  log(fab_.switch_name(sw) + ": standby card " + std::to_string(ha.standby.card) + " in sync (" +
      std::to_string(held) + " records held during the synchronisation)");
}

void daemon::ha_tick(size_t sw, int64_t now) {
  // Runs the pair's timers: a due restart, the two watchdogs, a due retry, the start of a wanted
  // synchronisation, and the deadlines of the current step and switchover. now is taken once by
  // the caller and used for the due times.
  ha_pair& ha = *sw_[sw].ha;
  sup_rt& b = ha.standby;
  const std::string who = fab_.switch_name(sw) + " card " + std::to_string(b.card);
  if (b.state == sup_rt::restarting && now >= b.restart_at_ms) start_sup(sw, b, true);
  const int64_t hb_timeout = cfg_.timing.heartbeat_timeout_ms;
  if (b.pid > 0 && b.hello && serving_since(b.last_beat_ms) > hb_timeout) {
    log(who + " (standby): no heartbeat for " + std::to_string(serving_since(b.last_beat_ms)) + " ms; killing pid " +
        std::to_string(b.pid));
    ::kill(b.pid, SIGKILL);
    // Makes the standby unreachable at once and keeps the next tick from killing it again. The
    // rest is cleared in ha_standby_ended when the process is seen to have ended.
    b.hello = false;
  } else if (b.pid > 0 && !b.hello && b.state == sup_rt::starting &&
             serving_since(b.spawned_ms) > std::max<int64_t>(hb_timeout, 10000)) {
    // The wait for a hello is the heartbeat timeout but at least 10 s: with a timeout of 3 s the
    // process gets 10 s, with one of 15 s it gets 15 s.
    log(who + " (standby): no hello from pid " + std::to_string(b.pid) + "; killing it");
    ::kill(b.pid, SIGKILL);
    // Moves the start of the wait, so the following ticks do not send the signal again while the
    // end is still to be noticed.
    b.spawned_ms = now;
  }

  if (ha.retry_at_ms != 0 && now >= ha.retry_at_ms) {
    // Zero means no retry is due. Cleared before acting, since what follows may schedule the next
    // one.
    ha.retry_at_ms = 0;
    if (b.state == sup_rt::failed && b.pid <= 0) {
      log(who + ": the standby is started again");
      // Without this the old entries would still count and the next end could pass the limit at
      // once. backoff_ms is kept, so a standby that fails again waits longer.
      b.restarts.clear();
      start_sup(sw, b, true);
    } else if (b.pid > 0 && b.hello &&
               (ha.sync == ha_pair::sync_t::failed || ha.sync == ha_pair::sync_t::out_of_sync)) {
      log(who + " (standby): synchronising again after: " + ha.last_failure);
      ha.want_sync = true;
    }
  }

  const switch_rt& a = sw_[sw];
  if (ha.restarting && a.state == sup_rt::failed) {
    // Left down at its restart limit: nobody will take them.
    log(fab_.switch_name(sw) + ": the active card is left down; " + std::to_string(ha.carried_frames.size()) +
        " frames kept for it discarded");
    ha.carried_frames.clear();
    ha.restarting = false;
  }
  // The wish stays set until all of this holds, so a request made while the active is restarting
  // or a switchover runs is not lost.
  if (ha.want_sync && ha.step == ha_pair::step_t::none && ha.so == ha_pair::so_t::none && a.pid > 0 && a.hello &&
      a.up && b.pid > 0 && b.hello)
    sync_begin(sw);
  if (ha.step != ha_pair::step_t::none && now > ha.step_deadline_ms) {
    // The snapshot's timeout is only half an end: the standby is told and given its own time to
    // answer, exactly as when the active reports a failure.
    if (ha.step == ha_pair::step_t::snapshot) {
      ha.step = ha_pair::step_t::failed;
      ha.last_failure = "no snapshot completion from the active";
      ha.context = next_context_++;
      ha.step_deadline_ms = now + k_ready_wait_ms;
      ha.held_mirror.clear();
      log(fab_.switch_name(sw) + ": gsync: " + ha.last_failure + "; telling the standby");
      send_dgram(b.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_GSYNC_FAILED, context_cmd(ha.context)));
    } else {
      // Reached from both the ready and the failed step. In the latter the reason noted earlier
      // gives way to the standby's silence.
      sync_end(sw, false, "no completion from the standby");
    }
  }
  if (ha.so != ha_pair::so_t::none && now > ha.so_deadline_ms) {
    // The standby may already be acting on the command, so it is killed and comes back to
    // synchronise from the start. The switchover is over by then, so ha_standby_ended does not
    // abandon it a second time.
    switchover_abort(sw, "no switchover completion from the standby");
    if (b.pid > 0) ::kill(b.pid, SIGKILL);
  }
}

// ---- switchover ---------------------------------------------------------------

std::optional<std::string> daemon::begin_switchover(size_t sw, const std::string& why,
                                                    std::optional<uint64_t> waiter) {
  // Returns a reason when it refuses and nothing when the switchover has begun. It only starts the
  // work: the active is ended here, switchover_cut commands the standby once that end is seen, and
  // switchover_finish or switchover_abort answers the waiter.
  switch_rt& s = sw_[sw];
  const std::string name = fab_.switch_name(sw);
  if (!s.ha) return name + " has one supervisor: no switchover";
  ha_pair& ha = *s.ha;
  if (ha.so != ha_pair::so_t::none) return name + ": a switchover is already running";
  if (ha.sync != ha_pair::sync_t::ready || ha.standby.pid <= 0 || !ha.standby.hello)
    return name + ": switchover refused: the standby is not in sync (" + supervisors_json(sw)[1]["state"].get<std::string>() +
           (ha.last_failure.empty() || ha.sync == ha_pair::sync_t::ready ? "" : ": " + ha.last_failure) + ")";
  const int64_t now = mono_ms();
  ha.so = ha_pair::so_t::ending_active;
  ha.so_reason = why;
  ha.so_began_ms = now;
  ha.so_deadline_ms = now + k_switchover_wait_ms;
  // Records missed so far. More may turn up while the old active's sockets are emptied, so
  // switchover_cut adds to this.
  ha.so_mismatch = ha.missed;
  ha.so_waiters.clear();
  if (waiter) ha.so_waiters.push_back(*waiter);
  // What the old active was asked by the switch's own ports and may never
  // answer; what is sent from now on waits for the new active.
  ha.cut_pending = router_.requests_at(sw);
  log(name + ": switchover to card " + std::to_string(ha.standby.card) + " (" + why + ")");
  // Nothing may change at the old active once the standby takes over.
  if (s.pid > 0) {
    log(name + ": ending the active card " + std::to_string(s.card) + ", pid " + std::to_string(s.pid));
    ::kill(s.pid, SIGKILL);
  }
  return std::nullopt;
}

void daemon::switchover_cut(size_t sw) {
  // The old active must have ended: only then can its sockets be emptied for good. The pair's sync
  // state is still ready here, which is what lets ha_from_active pass the last mirror records
  // straight on.
  switch_rt& s = sw_[sw];
  ha_pair& ha = *s.ha;
  // What the old active sent before it ended is still in its sockets: its
  // mirror records go to the standby ahead of the switchover, its answers
  // to those who asked.
  for (const int fd : {s.platform_fd.get(), s.fabric_fd.get()})
    for (int round = 0; round < 4096; ++round) {
      // Asks without waiting whether anything is left, since the reads must not stall the loop.
      // The platform socket comes first, and the rounds are bounded for each socket.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      if (fd == s.platform_fd.get()) on_platform(sw);
      else router_.on_fabric(sw, fd);
    }
  // Failed only after the sockets are empty, so a request whose answer was already waiting there
  // gets that answer and not an error. The list is cleared because a moved-from vector has no
  // guaranteed content.
  const std::vector<frame_router::request_key> cut = std::move(ha.cut_pending);
  ha.cut_pending.clear();
  router_.fail(cut);

  ha.so = ha_pair::so_t::waiting_done;
  ha.so_context = next_context_++;
  // The standby gets the full time from this point, however long the old active took to end.
  ha.so_deadline_ms = mono_ms() + k_switchover_wait_ms;
  // Includes records that could not be delivered during the emptying above.
  ha.so_mismatch = ha.so_mismatch || ha.missed;
  send_dgram(ha.standby.ep_path,
             zuno_oneway(SVC_CORVIN, OPC_CMD_SWITCHOVER, switchover_cmd(ha.so_context, ha.so_mismatch)));
}

void daemon::switchover_finish(size_t sw, int32_t status) {
  switch_rt& s = sw_[sw];
  ha_pair& ha = *s.ha;
  const std::string name = fab_.switch_name(sw);
  // A bad status is logged and the switchover goes on, since the old active has already been ended
  // and there is nothing to go back to.
  if (status != 0) log(name + ": the standby reports its switchover with status " + std::to_string(status));
  send_dgram(ha.standby.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_ACTIVE_MARKER, {}));
  send_dgram(ha.standby.ep_path, zuno_oneway(SVC_CORVIN, OPC_CMD_SWITCHOVER_DONE, {}));

  // The switch's record now holds the new active; the old card waits to
  // come back as the standby.
  std::swap(static_cast<sup_rt&>(s), ha.standby);
  // After the swap s describes the new active card and old the ended one. Only the card part is
  // exchanged; the pair and what belongs to the switch as a whole stay in place.
  sup_rt& old = ha.standby;
  s.state = sup_rt::running;
  ha.sync = ha_pair::sync_t::down;
  ha.step = ha_pair::step_t::none;
  ha.want_sync = false;
  ha.missed = false;
  ha.records = 0;
  ha.held_mirror.clear();
  old.hello = false;
  old.subs.clear();
  old.socks.clear();
  // With the process already gone nobody else would schedule its return, so ha_tick is given a
  // restart time. If its end is still to be noticed, ha_standby_ended schedules it then.
  if (old.pid <= 0) {
    old.state = sup_rt::restarting;
    old.restart_at_ms = mono_ms() + cfg_.timing.restart_delay_ms;
  }

  // First what waited for the old active when it ended, then what came
  // during the switchover.
  const size_t carried_waiting = ha.carried_frames.size();
  const size_t carried = ha_deliver_carried(sw);
  const size_t carried_msgs = ha.carried_msgs.size();
  for (bytes& d : ha.carried_msgs) send_dgram(s.ep_path, std::move(d));
  ha.carried_msgs.clear();
  size_t frames = 0;
  for (ha_pair::held_frame& f : ha.held_frames) {
    // Matched by address against the new active's own bindings, as its socket paths differ from
    // the old card's. A frame with no matching socket is dropped and not counted.
    if (const bound_sock* b = socket_for(s.socks, f.d_id)) {
      send_dgram(b->path, std::move(f.datagram));
      ++frames;
    }
  }
  ha.held_frames.clear();
  for (bytes& d : ha.held_msgs) send_dgram(s.ep_path, std::move(d));
  ha.held_msgs.clear();

  // Measured from begin_switchover, so it includes ending the old active and emptying its sockets.
  const int64_t took = mono_ms() - ha.so_began_ms;
  ++ha.switchovers;
  ha.last_switchover = "card " + std::to_string(s.card) + " active after " + std::to_string(took) + " ms (" +
                       ha.so_reason + (ha.so_mismatch ? ", sequence mismatch" : "") + ")";
  log(name + ": switchover done: " + ha.last_switchover + "; " + std::to_string(carried) + " frames and " +
      std::to_string(carried_msgs) + " messages kept from card " + std::to_string(old.card) + "'s queues" +
      (carried < carried_waiting ? " (" + std::to_string(carried_waiting - carried) + " frames for no socket)" : "") +
      ", " + std::to_string(frames) + " frames held meanwhile; card " + std::to_string(old.card) +
      " comes back as the standby");
  const json answer{{"ok", true},          {"switch", name},        {"active_card", s.card},
                    {"mismatch", ha.so_mismatch}, {"ms", took}};
  // Cleared after the held frames and messages have gone out. Until then new ones are still held,
  // so they cannot get ahead of older ones.
  ha.so = ha_pair::so_t::none;
  const std::vector<uint64_t> waiters = std::move(ha.so_waiters);
  ha.so_waiters.clear();
  for (uint64_t id : waiters) respond(id, answer);
}

void daemon::switchover_abort(size_t sw, const std::string& why) {
  // Goes back to one serving card: the frames are kept for the restarted active, the messages
  // dropped, and the waiters told of the failure. It runs for an ended standby as well as for a
  // deadline passed.
  switch_rt& s = sw_[sw];
  ha_pair& ha = *s.ha;
  const std::string name = fab_.switch_name(sw);
  log(name + ": switchover abandoned: " + why + "; the active card " + std::to_string(s.card) +
      " is restarted with its state");
  ha.last_failover = event_time() + ": restarted card " + std::to_string(s.card) +
                     " with its state: the switchover was abandoned (" + why + ")";
  ha.so = ha_pair::so_t::none;
  // The frames wait for the restarted card, after those kept from its
  // queues; its start notifications replace the held ones.
  for (ha_pair::held_frame& f : ha.held_frames) ha.carried_frames.push_back(std::move(f));
  ha.held_frames.clear();
  ha.held_msgs.clear();
  ha.carried_msgs.clear();
  ha.cut_pending.clear();
  // From now on ha_hold_frame adds to the carried frames until ha_active_up delivers them. When
  // the simulator is stopping no restart will come, so nothing more is kept.
  ha.restarting = !stopping_;
  // The standby may have lost records or begun to take over, so it has to synchronise again before
  // it can be switched to.
  ha.sync = ha_pair::sync_t::down;
  // The old active is gone (or going): it restarts from its own stores.
  if (s.pid <= 0 && s.state != sup_rt::restarting && !stopping_) {
    s.up = false;
    s.subs.clear();
    s.socks.clear();
    s.sent_reach.clear();
    schedule_restart(sw);
  }
  // Moved out before answering, so each waiter is answered once and the pair holds no old waiters
  // if another switchover begins.
  const std::vector<uint64_t> waiters = std::move(ha.so_waiters);
  ha.so_waiters.clear();
  for (uint64_t id : waiters) respond(id, json{{"ok", false}, {"error", name + ": switchover abandoned: " + why}});
}

void daemon::ha_carry_queues(size_t sw, bool switching) {
  // Saves what is still queued for the ended active. It needs that card's socket list, so it has
  // to run before the list is cleared.
  switch_rt& s = sw_[sw];
  ha_pair& ha = *s.ha;
  size_t frames = 0, msgs = 0, dropped = 0;
  // Ahead of anything kept already: only frames held by a switchover that
  // was abandoned while this card still ran can be there, and they came later.
  std::deque<ha_pair::held_frame> taken;
  for (const bound_sock& b : s.socks)
    for (bytes& d : out_.take(b.path)) {
      // The address is kept instead of the path, because the receiving server binds its own
      // sockets and ha_deliver_carried has to look them up again.
      taken.push_back({b.d_id, std::move(d)});
      ++frames;
    }
  ha.carried_frames.insert(ha.carried_frames.begin(), std::make_move_iterator(taken.begin()),
                           std::make_move_iterator(taken.end()));
  // Without a switchover the card restarts: what comes for it meanwhile
  // waits behind these.
  if (!switching) ha.restarting = true;
  for (bytes& d : out_.take(s.ep_path)) {
    // Notifications are the switch's; a request was the ended process's to
    // answer (its asker has been told), an answer was for a request that
    // ended with it, a command was for that card. A restarted card is told
    // the fabric afresh by its start notifications.
    const auto m = zuno_decode(d);
    // Without a switchover this is never met, so all messages for the restarting card are counted
    // as dropped. A message that does not decode is dropped too.
    if (switching && m && (m->hdr.flags & (ZUNO_F_REQUEST | ZUNO_F_RESPONSE | ZUNO_F_REJECT)) == 0 &&
        m->hdr.src.service != SVC_CORVIN) {
      ha.carried_msgs.push_back(std::move(d));
      ++msgs;
    } else {
      ++dropped;
    }
  }
  if (frames + msgs + dropped == 0) return;
  const std::string card = std::to_string(s.card);
  log(fab_.switch_name(sw) + ": " + std::to_string(frames) + " frames and " + std::to_string(msgs) +
      " messages waiting for card " + card + " kept for " +
      (switching ? "card " + std::to_string(ha.standby.card) + " after the switchover" : "card " + card + " restarted") +
      (dropped != 0 ? "; " + std::to_string(dropped) + " messages for the ended process itself dropped" : ""));
}

size_t daemon::ha_deliver_carried(size_t sw) {
  // Returns how many frames were sent. The list is emptied either way, so the server's sockets
  // must be bound before this is called or the frames are lost.
  ha_pair& ha = *sw_[sw].ha;
  size_t n = 0;
  for (ha_pair::held_frame& f : ha.carried_frames)
    if (const bound_sock* b = socket_for(sw_[sw].socks, f.d_id)) {
      send_dgram(b->path, std::move(f.datagram));
      ++n;
    }
  ha.carried_frames.clear();
  return n;
}

bool daemon::ha_share_startup(size_t sw, std::string* why) {
  // Copies from the card that is active now to the other one, whichever of the two that is after
  // earlier switchovers.
  const fs::path from = fs::path(sw_[sw].dir) / "nonvolatile";
  const fs::path to = fs::path(sw_[sw].ha->standby.dir) / "nonvolatile";
  for (const char* name : {"fdmi_startup_cfg.varn", "fdmi_startup_dbg.varn"}) {
    std::error_code ec;
    // A store that was never saved is skipped and is not an error; a copy already on the standby
    // then stays as it is.
    if (!fs::exists(from / name, ec)) continue;
    // Copied beside the target and renamed over it, as the server writes a
    // snapshot: a reader sees the old store or the new one. A log left by an
    // earlier writer of the target would be replayed onto the copy.
    const fs::path tmp = to / (std::string(name) + ".copy");
    // From here each step runs only if the one before it succeeded, so the first error is the one
    // reported.
    fs::copy_file(from / name, tmp, fs::copy_options::overwrite_existing, ec);
    // These are SQLite's side files. They are removed before the rename, so the new store is never
    // in place beside a log that belongs to the old one. Removing a file that does not exist
    // leaves no error.
    for (const char* side : {"-wal", "-shm", "-journal"})
      if (!ec) fs::remove(to / (std::string(name) + side), ec);
    // A rename replaces the target in one step only within one file system, which is why the copy
    // was made in the target's own folder.
    if (!ec) fs::rename(tmp, to / name, ec);
    if (ec) {
      *why = "cannot copy " + (from / name).string() + " to " + to.string() + ": " + ec.message();
      // Reuses the error variable, so the message has to be built before it. It keeps a
      // half-written copy from staying behind.
      fs::remove(tmp, ec);
      return false;
    }
  }
  log(fab_.switch_name(sw) + ": the saved configuration of card " + std::to_string(sw_[sw].card) +
      " copied to card " + std::to_string(sw_[sw].ha->standby.card));
  return true;
}

void daemon::ha_schedule_retry(size_t sw, int64_t now) {
  // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s, as 32 is over the limit. Zero means no
  // failure since the last good synchronisation, and a retry already pending is replaced.
  ha_pair& ha = *sw_[sw].ha;
  ha.backoff_ms = ha.backoff_ms == 0 ? k_first_retry_ms : std::min(2 * ha.backoff_ms, k_max_retry_ms);
  ha.retry_at_ms = now + ha.backoff_ms;
}

bool daemon::ha_hold_frame(size_t sw, uint32_t d_id, std::span<const uint8_t> datagram) {
  // True means the frame has been taken over and the caller must not send it. A restart is tested
  // first, since its frames wait in a different list from those of a switchover.
  ha_pair& ha = *sw_[sw].ha;
  if (ha.restarting) {
    // Above the limit the frame is dropped but still reported as taken, because there is no server
    // to send it to.
    if (ha.carried_frames.size() < k_max_held_frames)
      ha.carried_frames.push_back({d_id, bytes(datagram.begin(), datagram.end())});
    return true;
  }
  if (ha.so == ha_pair::so_t::none) return false;
  if (ha.held_frames.size() < k_max_held_frames) ha.held_frames.push_back({d_id, bytes(datagram.begin(), datagram.end())});
  return true;
}

bool daemon::ha_hold_msg(size_t sw, const bytes& datagram) {
  // Messages are held for a switchover only. A restarted card is told the fabric afresh, so during
  // a restart the caller keeps the message.
  if (!sw_[sw].ha || sw_[sw].ha->so == ha_pair::so_t::none) return false;
  sw_[sw].ha->held_msgs.push_back(datagram);
  return true;
}

// ---- control --------------------------------------------------------------------

json daemon::supervisors_json(size_t sw) const {
  // The active comes first and the standby second, in an order that ha_active_ended and
  // begin_switchover depend on when they read the standby's state from it.
  const switch_rt& s = sw_[sw];
  const auto pid = [](const sup_rt& x) { return x.pid > 0 ? json(x.pid) : json(nullptr); };
  json active{{"card", s.card}, {"role", "active"}, {"pid", pid(s)}, {"starts", s.starts}};
  const bool switching = s.ha && s.ha->so != ha_pair::so_t::none;
  active["state"] = switching                                ? "switching over"
                    : s.state == sup_rt::running && s.hello ? "active"
                                                             : process_state(s.state);
  json a = json::array({active});
  // A switch with one supervisor has a list of one entry, so a reader must not expect a second.
  if (!s.ha) return a;
  const ha_pair& ha = *s.ha;
  const sup_rt& b = ha.standby;
  std::string state = process_state(b.state);
  // The sync state means something only for a standby that has said hello. Before that the state
  // of its process is shown, such as starting or restarting.
  if (b.pid > 0 && b.hello) {
    switch (ha.sync) {
      case ha_pair::sync_t::ready: state = "standby ready"; break;
      case ha_pair::sync_t::failed: state = "failed"; break;
      case ha_pair::sync_t::out_of_sync: state = "out of sync"; break;
      default: state = "standby syncing"; break;
    }
    if (switching) state = "becoming active";
  }
  json standby{{"card", b.card},   {"role", "standby"},       {"state", state},
               {"pid", pid(b)},    {"starts", b.starts},      {"in_sync", ha.sync == ha_pair::sync_t::ready},
               {"syncs", ha.syncs}, {"mirrored_records", ha.records}, {"held_last_sync", ha.held_last_sync}};
  standby["last_failure"] = ha.last_failure.empty() ? json(nullptr) : json(ha.last_failure);
  // A retry that is due but not yet handled by the timer shows as 0, not as a negative time; null
  // means none is planned.
  standby["next_sync_in_ms"] =
      ha.retry_at_ms != 0 ? json(std::max<int64_t>(0, ha.retry_at_ms - mono_ms())) : json(nullptr);
  standby["store"] = {{"failed_writes", b.store.failed_writes},
                      {"last_error", b.store.last_error != 0 ? json(hex(b.store.last_error)) : json(nullptr)},
                      {"failing", b.store.failing}};
  if (b.exit_status) standby["last_exit"] = {{"status", *b.exit_status}};
  else if (b.exit_signal) standby["last_exit"] = {{"signal", *b.exit_signal}};
  else standby["last_exit"] = nullptr;
  // Written through the list because the active's entry was copied into it; a change to the local
  // object would not show.
  a[0]["switchovers"] = ha.switchovers;
  a[0]["last_switchover"] = ha.last_switchover.empty() ? json(nullptr) : json(ha.last_switchover);
  a[0]["last_failover"] = ha.last_failover.empty() ? json(nullptr) : json(ha.last_failover);
  a.push_back(standby);
  return a;
}

std::optional<json> daemon::cmd_switchover(uint64_t id, const json& req) {
  // An answer returned here is final. Returning nothing means the switchover has begun and the
  // request is answered later under its id.
  if (!req.contains("switch") || !req["switch"].is_string())
    return json{{"ok", false}, {"error", "'switch' must be a string"}};
  const std::string name = req["switch"].get<std::string>();
  const auto sw = fab_.switch_by_name(name);
  if (!sw) return json{{"ok", false}, {"error", "no switch named " + name}};
  // Tested here and not in begin_switchover, which must also work when the active has just ended.
  // A switch with one supervisor passes on and gets that function's own refusal.
  if (sw_[*sw].ha && (sw_[*sw].pid <= 0 || !sw_[*sw].hello))
    return json{{"ok", false}, {"error", name + ": switchover refused: the active is not running"}};
  if (auto refused = begin_switchover(*sw, "on request", id)) return json{{"ok", false}, {"error", *refused}};
  return std::nullopt;
}

json daemon::cmd_kill(const json& req) {
  if (!req.contains("switch") || !req["switch"].is_string())
    return json{{"ok", false}, {"error", "'switch' must be a string"}};
  const std::string name = req["switch"].get<std::string>();
  const auto sw = fab_.switch_by_name(name);
  if (!sw) return json{{"ok", false}, {"error", "no switch named " + name}};
  // A missing or non-boolean value selects the active card.
  const bool standby = req.contains("standby") && req["standby"].is_boolean() && req["standby"].get<bool>();
  if (standby && !sw_[*sw].ha) return json{{"ok", false}, {"error", name + " has one supervisor, no standby"}};
  const sup_rt& s = standby ? sw_[*sw].ha->standby : sw_[*sw];
  // Needed before the signal: kill takes 0 and negative numbers as groups of processes, and -1 as
  // every process it may signal.
  if (s.pid <= 0)
    return json{{"ok", false}, {"error", name + (standby ? " has no running standby" : " has no running server")}};
  log(name + (standby ? " standby" : "") + ": SIGKILL to pid " + std::to_string(s.pid) + " on request");
  ::kill(s.pid, SIGKILL);
  // Tells that the signal was sent, not that the process has ended. The pid is still in the record
  // because it is cleared when the end is noticed, and the restart or switchover follows from
  // there.
  return json{{"ok", true}, {"pid", s.pid}, {"card", s.card}, {"role", standby ? "standby" : "active"}};
}

}  // namespace sim
