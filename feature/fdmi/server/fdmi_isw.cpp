// Inter-switch distribution, the transmission queue: entries and their
// destinations, retransmission timers, announcements to every domain. The
// requests other switches send us are in fdmi_isw_req.cpp, their answers in
// fdmi_isw_resp.cpp. The records and HBA entries are fdmi_db's; the FDMI
// handlers, queries and answers are fdmi_req's.
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_isw_int.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_reg.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/plat.h"

// Destination links are turned back into their records by a cast: that needs
// this layout.
static_assert(std::is_standard_layout_v<sw_iu_dest_t>);
static_assert(offsetof(sw_iu_dest_t, link) == 0);

using namespace fdmi_isw_int;

namespace {


// Live entries by id: what timer and descriptor contexts resolve through.
std::unordered_map<uint32_t, inter_sw_iu_t*> live_entries;
uint32_t last_id = 0;
// Last isw_tx_q_id given to a record. A record deleted with entries still
// queued takes its id with it, so its orphans never pass for queued in a
// later record of the same VSAN, even one at the same address.
uint32_t last_queue_id = 0;
// Set while the process ends: the platform services may be gone already, so
// entries are only freed, with no abort, timer call or answer.
bool process_ending = false;
bool at_exit_registered = false;

// ---- the stored queue ----
using pending_key = std::pair<uint32_t, uint64_t>;  // VSAN, sequence number
// Live entries that have a record, by its key.
std::map<pending_key, inter_sw_iu_t*> stored_entries;
// Their sequence numbers by the HBA they are about (VSAN, HBA identifier), so
// that superseding does not walk a long queue (a peer down during a storm).
std::map<std::pair<uint32_t, uint64_t>, std::set<uint64_t>> stored_by_hba;
// Records to rewrite from their entry, or to delete when it is gone.
std::set<pending_key> unflushed;
uint64_t last_seq = 0;
// Entries made inside an open change: sent once it is stored, freed when not.
std::vector<uint32_t> held_ids;
// Entries restored and not sent yet.
std::vector<uint32_t> restored_ids;
// Set while entries are freed with the database only (its rebuild, the end of
// the process): their records stay as they are.
bool forgetting = false;
// The one-shot timer of the lazy writes, and whether it runs.
timer_hdl_t flush_timer = 0;
bool flush_armed = false;

// ---- each domain's window ----
// What this switch knows of one domain of a VSAN as a receiver of its
// requests: how far its answers have come, and the first transmissions
// waiting for a place in its window.
struct peer_t {
  uint64_t sent_tick = 0;      // transmissions to it so far
  uint64_t answered_tick = 0;  // the latest transmission it answered
  uint64_t last_heard_us = 0;  // its last answer or request to this switch
  bool heard = false;          // any answer or request at all
  uint32_t in_flight = 0;      // places taken
  std::deque<uint32_t> waiting;  // entry ids, in the order they were queued
};
std::unordered_map<uint32_t, peer_t> peers;  // by peer_key
// Domains whose window gave places back while first transmissions wait.
std::set<uint32_t> to_pump;

uint32_t peer_key(uint32_t vsan, uint8_t domain) { return (vsan << 8) | domain; }

void release_everything_at_exit();
void txn_ended(bool stored);
void forget_all(fdmi_vsan_info_t* v);

uint32_t next_id() {
  do {
    ++last_id;
  } while (last_id == 0 || live_entries.contains(last_id));
  return last_id;
}

inter_sw_iu_t* as_entry(queue_elem_t* e) { return queue_owner<inter_sw_iu_t>(e); }
sw_iu_dest_t* as_dest(queue_elem_t* e) { return reinterpret_cast<sw_iu_dest_t*>(e); }


uint16_t client_cmd(const inter_sw_iu_t* e) { return bio::get_be16(e->client_hdr, FDMI_CT_CMD_AT); }
bool client_has_ext(const inter_sw_iu_t* e) { return (e->client_hdr[FDMI_CT_OPTIONS_AT] & FDMI_CT_OPT_EXT_PREAMBLE) != 0; }

bool is_query(uint16_t command) {
  return command == FDMI_CMD_GRHL || command == FDMI_CMD_GHAT || command == FDMI_CMD_GRPL ||
         command == FDMI_CMD_GPAT;
}


// As much of src as fits; the rest of dst stays zero.
void copy_prefix(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = std::min(dst.size(), src.size());
  if (n != 0) std::memcpy(dst.data(), src.data(), n);
}

int32_t dc_socket() { return proc_get_global_db()->frame_sock_dc; }



// The queue operations below are the only ones that touch isw_tx_q, and
// they keep every entry's q_prev and q_id true; each takes constant time.
void enqueue(fdmi_vsan_info_t* v, inter_sw_iu_t* entry) {
  if (v->isw_tx_q_id == 0) {
    do {
      ++last_queue_id;
    } while (last_queue_id == 0);
    v->isw_tx_q_id = last_queue_id;
  }
  entry->q_prev = as_entry(v->isw_tx_q.last);
  queue_push_tail(&v->isw_tx_q, &entry->link);
  entry->q_id = v->isw_tx_q_id;
}

// entry must be in v's queue (in_queue).
void dequeue(fdmi_vsan_info_t* v, inter_sw_iu_t* entry) {
  inter_sw_iu_t* pred = entry->q_prev;
  inter_sw_iu_t* next = as_entry(entry->link.next);
  queue_unlink(&v->isw_tx_q, pred != nullptr ? &pred->link : nullptr, &entry->link);
  if (next != nullptr) next->q_prev = pred;
  entry->q_prev = nullptr;
  entry->q_id = 0;
}

void abort_exchange(uint32_t vsan, sw_iu_dest_t* node) {
  if (node->exchange == 0 || process_ending) return;
  (void)frame_sock_abort_exchange(dc_socket(), vsan, node->exchange, 4, 0, -1, 1);
  node->exchange = 0;
}



// A forwarded DHBA or update whose managing switch will never answer: the
// HBA still gets its one answer.
void answer_forward_failed(const inter_sw_iu_t* e) {
  if (is_forward(e->command) && !process_ending) answer_origin(e, FDMI_EXPL_NONE);
}

std::unique_ptr<inter_sw_iu_t> sw_iu_create(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                                            std::span<const uint8_t> client_ext, std::span<const uint8_t> payload,
                                            uint16_t command) {
  std::unique_ptr<inter_sw_iu_t> e;
  try {
    e = std::make_unique<inter_sw_iu_t>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  fdmi_db_set_tx_q_release(forget_all);
  fdmi_persist_txn_set_end_hook(txn_ended);
  if (!at_exit_registered) {
    // Registered after the platform's state exists, so it runs before that
    // state is destroyed, and before the database takes its records apart.
    at_exit_registered = std::atexit(release_everything_at_exit) == 0;
  }
  e->marker = FDMI_SW_IU_MARKER;
  e->id = next_id();
  std::memcpy(e->origin.data(), origin.data(), origin.size());
  copy_prefix(e->client_hdr, client_hdr);
  copy_prefix(e->client_ext, client_ext);
  const uint32_t vsan = entry_vsan(e.get());

  // The whole request must fit one frame sequence, or every transmission
  // would fail and the destination be given up as silent.
  size_t total = FDMI_CT_HDR_LEN + (is_query(command) ? 0 : FDMI_ISW_HDR_LEN) + payload.size();
  if (client_cmd(e.get()) != 0) total += FDMI_CT_HDR_LEN;
  if (client_has_ext(e.get())) total += FDMI_CT_EXT_PREAMBLE_LEN;
  if (total > FRAME_MAX_PAYLOAD) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "inter-switch request of %zu bytes does not fit a frame", total);
    return nullptr;
  }

  e->timer = timer_create(proc_get_global_db()->timer_group, FDMI_TIMER_ISW, e->id, 1);
  fdmi_trace(FDMI_TRC_TRACE, vsan, "New inter_sw_iu_p %p", static_cast<void*>(e.get()));
  if (e->timer == 0) return nullptr;
  if (!payload.empty()) {
    try {
      e->payload = std::make_unique<uint8_t[]>(payload.size());
    } catch (const std::bad_alloc&) {
      timer_destroy(e->timer);
      return nullptr;
    }
    std::memcpy(e->payload.get(), payload.data(), payload.size());
  }
  e->command = command;
  e->payload_len = static_cast<uint32_t>(payload.size());
  live_entries.emplace(e->id, e.get());
  return e;
}

// Records exchange in node, the node of domain; with none, the entry has no
// node for domain yet (every caller knows which) and one is appended, so no
// call searches the list. The node.
sw_iu_dest_t* sw_iu_dest_set_xchg(inter_sw_iu_t* e, uint32_t exchange, uint8_t domain, sw_iu_dest_t* node) {
  if (node == nullptr) {
    try {
      auto fresh = std::make_unique<sw_iu_dest_t>();
      fresh->domain = domain;
      node = fresh.release();
    } catch (const std::bad_alloc&) {
      proc_malloc_fail();
    }
    queue_push_tail(&e->dests, &node->link);
  }
  node->exchange = exchange;
  node->sent_seq = fdmi_db_hba_change_seq();
  return node;
}

uint8_t interop4_low(uint8_t domain) { return static_cast<uint8_t>(domain - FDMI_INTEROP4_SHIFT); }

// One transmission to domain, recorded in node (none: a node is added, see
// sw_iu_dest_set_xchg); the exchange handle, or 0 when it failed.
uint32_t sw_iu_send(const fdmi_vsan_info_t* v, uint8_t domain, inter_sw_iu_t* e, sw_iu_dest_t* node) {
  uint8_t s_low = v->local_dm_id;
  uint8_t d_low = domain;
  if (fdmi_check_vsan_interop_mode4(v->vsan) == 1) {
    s_low = interop4_low(s_low);
    d_low = interop4_low(d_low);
    fdmi_trace(FDMI_TRC_TRACE, v->vsan, "Changed the interop4 d_id 0x%x (-0x40)\n", domain);
  }

  std::array<uint8_t, FDMI_CT_HDR_LEN> ct{};
  fill_ct_hdr(e->command, 0, 0, 0, 0, ct);
  std::array<uint8_t, FDMI_ISW_HDR_LEN> isw{};
  fdmi_ct_isw_hdr_encode(v->switch_wwn, isw);

  std::array<uint8_t, FRAME_DESC_LEN> desc{};
  std::array<frame_piece_t, 7> pieces{};
  size_t n = 0;
  pieces[n++] = {desc.data(), desc.size()};
  pieces[n++] = {ct.data(), ct.size()};
  if (!is_query(e->command)) pieces[n++] = {isw.data(), isw.size()};
  if (client_cmd(e) != 0) pieces[n++] = {e->client_hdr.data(), e->client_hdr.size()};
  if (client_has_ext(e)) pieces[n++] = {e->client_ext.data(), e->client_ext.size()};
  if (e->payload_len != 0) pieces[n++] = {e->payload.get(), e->payload_len};
  size_t total = 0;
  for (size_t i = 1; i < n; ++i) total += pieces[i].len;

  frame_desc_t r;
  r.flags = 1;
  r.length = static_cast<uint32_t>(total);
  r.context = e->id;
  r.at19 = 0xFF;
  r.at32 = 0xFFFFFFFF;
  r.vsan = static_cast<uint16_t>(v->vsan);
  r.s_id = FDMI_DC_ADDR | s_low;
  r.d_id = FDMI_DC_ADDR | d_low;
  r.ox_id = 0xFFFF;
  r.rx_id = 0xFFFF;
  r.type = FDMI_FC4_TYPE_CT;
  r.at63 = 5;
  r.r_ctl = FRAME_RCTL_UNSOL_CONTROL;
  r.f_ctl = FRAME_FCTL_FIRST_SEQ | FRAME_FCTL_SEQ_INIT;
  frame_desc_encode(r, desc);

  const int rc = frame_sock_send(dc_socket(), std::span<const frame_piece_t>(pieces.data(), n), 0);
  const int err = errno;
  const uint32_t exchange = rc > 0 ? static_cast<uint32_t>(rc) : 0;
  node = sw_iu_dest_set_xchg(e, exchange, domain, node);
  if (exchange != 0) node->tick = ++peers[peer_key(v->vsan, domain)].sent_tick;
  node->waits = 0;
  if (exchange == 0) {
    trace_err(v->vsan, "Failed to send inter-switch msg to domain 0x%x. err: %s", unsigned{domain}, std::strerror(err));
  }
  return exchange;
}

// Queues e in v and starts its timer.
int sw_iu_queue(fdmi_vsan_info_t* v, std::unique_ptr<inter_sw_iu_t> e) {
  inter_sw_iu_t* raw = e.release();
  enqueue(v, raw);
  if (timer_start(raw->timer, &v->isw_timeout) != 1) {
    trace_err(v->vsan, "timer start failed");
    if (is_forward(raw->command)) {
      // The caller rejects the HBA's request on this result: that is its one
      // answer, so the entry must go before a peer's answer, a give-up or a
      // release could answer it again.
      dequeue(v, raw);
      free_entry(std::unique_ptr<inter_sw_iu_t>(raw));
    }
    return static_cast<int>(FDMI_ERR_TIMER);
  }
  return 0;
}

// The domain table is part of the stored VSAN record: a domain given up is
// written as unreachable too, or a rebuild would find it reachable again.
// When that write fails the domain stays reachable, as the store still says:
// a rebuild then gives what was held, and the next give-up writes it again.
void mark_unreachable(fdmi_vsan_info_t* v, uint8_t domain) {
  if (domain >= FDMI_MAX_DOMAINS || v->dm_info[domain].reachable == 0) return;
  const uint32_t was = v->dm_info[domain].reachable;
  v->dm_info[domain].reachable = 0;
  if (const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD); rc != 0) {
    v->dm_info[domain].reachable = was;
    fdmi_trace(FDMI_TRC_VARN, v->vsan, "%s: fdmi_vsan_info_varn_update FAIL\n", "mark_unreachable");
  }
}

bool is_announcement(uint16_t command) {
  return command == FDMI_CMD_FRN || command == FDMI_CMD_FUN || command == FDMI_CMD_FDRN;
}

pending_key key_of(const inter_sw_iu_t* e) { return {entry_vsan(e), e->seq}; }

// Writes e's record as it stands: 0 or the store's error.
int write_pending(const inter_sw_iu_t* e) {
  std::array<uint8_t, FDMI_MAX_DOMAINS> dests{};
  size_t n = 0;
  for (const queue_elem_t* q = queue_first(&e->dests); q != nullptr && n < dests.size(); q = q->next)
    dests[n++] = reinterpret_cast<const sw_iu_dest_t*>(q)->domain;
  fdmi_rec_pending_t r{};
  r.command = e->command;
  r.origin = e->origin;
  r.client_hdr = e->client_hdr;
  r.client_ext = e->client_ext;
  r.payload = std::span<const uint8_t>(e->payload.get(), e->payload_len);
  r.dests = std::span<const uint8_t>(dests.data(), n);
  return fdmi_isw_pending_varn_update(entry_vsan(e), e->seq, &r, FDMI_VARN_OP_ADD);
}

void arm_flush() {
  if (flush_armed || process_ending) return;
  if (flush_timer == 0) flush_timer = timer_create(proc_get_global_db()->timer_group, FDMI_TIMER_ISW_FLUSH, 0, 0);
  static constexpr time_val_t delay{0, FDMI_ISW_FLUSH_DELAY_US};
  // Without a timer the records wait for the next flush another change
  // arms; a lost write only repeats an announcement.
  flush_armed = flush_timer != 0 && timer_start(flush_timer, &delay) == 1;
}

// e's destinations changed, or it is being freed: its record follows lazily.
void note_changed(const inter_sw_iu_t* e) {
  if (e->seq == 0 || forgetting || process_ending) return;
  unflushed.insert(key_of(e));
  arm_flush();
}

// The HBA an announcement is about, when its client payload starts with the
// HBA identifier (FRN, FDRN, and FUN of RHAT, RPRT, DHAT); else none.
std::optional<fdmi_wwn_t> hba_of(const inter_sw_iu_t* e) {
  if (!is_announcement(e->command) || e->payload_len < FDMI_WWN_LEN) return std::nullopt;
  if (e->command == FDMI_CMD_FUN) {
    const uint16_t c = client_cmd(e);
    if (c != FDMI_CMD_RHAT && c != FDMI_CMD_RPRT && c != FDMI_CMD_DHAT) return std::nullopt;
  }
  fdmi_wwn_t id{};
  std::memcpy(id.data(), e->payload.get(), id.size());
  return id;
}

void add_stored(inter_sw_iu_t* e) {
  stored_entries[key_of(e)] = e;
  if (const auto id = hba_of(e)) stored_by_hba[{entry_vsan(e), bio::get_be64(*id, 0)}].insert(e->seq);
}

void remove_stored(const inter_sw_iu_t* e) {
  stored_entries.erase(key_of(e));
  if (const auto id = hba_of(e)) {
    const auto it = stored_by_hba.find({entry_vsan(e), bio::get_be64(*id, 0)});
    if (it == stored_by_hba.end()) return;
    it->second.erase(e->seq);
    if (it->second.empty()) stored_by_hba.erase(it);
  }
}

// A newer FRN or FDRN for an HBA takes over the destinations it shares with
// older announcements about that HBA: resent after it, an older one would
// reach a peer out of order and undo it there. Entries left with no
// destination are released.
void supersede_older(fdmi_vsan_info_t* v, inter_sw_iu_t* newer) {
  if (newer->command != FDMI_CMD_FRN && newer->command != FDMI_CMD_FDRN) return;
  const auto id = hba_of(newer);
  if (!id) return;
  const auto about = stored_by_hba.find({v->vsan, bio::get_be64(*id, 0)});
  if (about == stored_by_hba.end()) return;
  // Copied: releasing an older one changes the set.
  const std::vector<uint64_t> older(about->second.begin(), about->second.lower_bound(newer->seq));
  for (uint64_t seq : older) {
    const auto found = stored_entries.find({v->vsan, seq});
    if (found == stored_entries.end()) continue;
    inter_sw_iu_t* old = found->second;
    if (old == newer || !in_queue(v, old)) continue;
    bool changed = false;
    for (queue_elem_t* d = queue_first(&newer->dests); d != nullptr; d = d->next) {
      sw_iu_dest_t* pred = nullptr;
      sw_iu_dest_t* node = fdmi_sw_iu_dest_find(old, as_dest(d)->domain, &pred);
      if (node == nullptr) continue;
      abort_exchange(v->vsan, node);
      queue_unlink(&old->dests, pred != nullptr ? &pred->link : nullptr, &node->link);
      drop_dest(v->vsan, node);
      changed = true;
    }
    if (!changed) continue;
    fdmi_trace(FDMI_TRC_TRACE, v->vsan, "%s superseded by %s for hba %s", print_cmd_code(old->command),
               print_cmd_code(newer->command), fdmi_db_wwn_text(*id).c_str());
    note_changed(old);
    fdmi_sw_iu_release(v, old);  // frees it when none is left
  }
}

// The first transmission of e to node's domain, at once when the domain's
// window has a place and nothing waits before it; else it waits its turn.
void send_first(fdmi_vsan_info_t* v, inter_sw_iu_t* e, sw_iu_dest_t* node) {
  if (!is_forward(e->command)) {
    peer_t& p = peers[peer_key(v->vsan, node->domain)];
    if (p.in_flight >= FDMI_ISW_PEER_WINDOW || !p.waiting.empty()) {
      node->parked = true;
      p.waiting.push_back(e->id);
      return;
    }
    node->slot = true;
    ++p.in_flight;
  }
  fdmi_trace(FDMI_TRC_MSGS, v->vsan, "TX(%d bytes): %s to domain 0x%x", static_cast<int>(e->payload_len),
             print_cmd_code(e->command), unsigned{node->domain});
  (void)sw_iu_send(v, node->domain, e, node);
}

// First transmission to every destination that has had none.
void send_unsent(fdmi_vsan_info_t* v, inter_sw_iu_t* e) {
  for (queue_elem_t* q = queue_first(&e->dests); q != nullptr; q = q->next) {
    sw_iu_dest_t* node = as_dest(q);
    if (node->exchange != 0 || node->retries != 0 || node->parked || node->slot) continue;
    send_first(v, e, node);
  }
}

// The domain was given up: what still waits for a place in its window would
// only be sent to it, and never answered. Each goes as if given up with the
// rest (those are never forwarded requests, whose HBA waits).
void drop_parked(fdmi_vsan_info_t* v, uint8_t domain) {
  const auto it = peers.find(peer_key(v->vsan, domain));
  if (it == peers.end()) return;
  const std::deque<uint32_t> ids = std::move(it->second.waiting);
  it->second.waiting.clear();
  for (uint32_t id : ids) {
    inter_sw_iu_t* e = fdmi_sw_iu_find(id);
    if (e == nullptr || !in_queue(v, e)) continue;
    sw_iu_dest_t* pred = nullptr;
    sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, domain, &pred);
    if (node == nullptr || !node->parked) continue;
    queue_unlink(&e->dests, pred != nullptr ? &pred->link : nullptr, &node->link);
    drop_dest(v->vsan, node);
    fdmi_sw_iu_release(v, e);
  }
}

// Whether node's open exchange is only slow: its domain answered or sent a
// request within the timeout, so it is alive, but it has answered nothing
// sent to it at or after node's transmission yet. A domain answers in the
// order it receives, so it has not come to node; a resend would only queue a
// copy behind the original. A few expiries at most: a transmission lost on
// the way, with nothing sent after it, is not waited for forever.
bool only_slow(const fdmi_vsan_info_t* v, const sw_iu_dest_t& node) {
  if (node.waits >= FDMI_ISW_SLOW_WAITS) return false;
  const auto it = peers.find(peer_key(v->vsan, node.domain));
  if (it == peers.end() || !it->second.heard) return false;
  const peer_t& p = it->second;
  const uint64_t timeout_us = uint64_t{v->isw_timeout.sec} * 1'000'000 + v->isw_timeout.usec;
  return p.answered_tick < node.tick && plat_now_us() - p.last_heard_us <= timeout_us;
}

// Frees a queued entry with its record left as it is.
void forget_entry(fdmi_vsan_info_t* v, inter_sw_iu_t* e) {
  const bool was = forgetting;
  forgetting = true;
  if (in_queue(v, e)) dequeue(v, e);
  free_entry(std::unique_ptr<inter_sw_iu_t>(e));
  forgetting = was;
}

void txn_ended(bool stored) {
  if (held_ids.empty()) return;
  const std::vector<uint32_t> ids = std::move(held_ids);
  held_ids.clear();
  for (uint32_t id : ids) {
    inter_sw_iu_t* e = fdmi_sw_iu_find(id);
    if (e == nullptr) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(entry_vsan(e));
    if (!stored) {
      // Its record went with the change; so does the entry.
      forget_entry(v, e);
      continue;
    }
    if (!in_queue(v, e)) continue;
    supersede_older(v, e);
    send_unsent(v, e);
  }
  pump_windows();
}

void forget_all(fdmi_vsan_info_t* v) {
  const bool was = forgetting;
  forgetting = true;
  fdmi_sw_iu_release_all(v);
  forgetting = was;
}

void release_everything_at_exit() {
  process_ending = true;
  for (uint32_t n = 0; n < FDMI_MAX_VSAN; ++n) fdmi_sw_iu_release_all(fdmi_vsan_info_get(n));
  while (!live_entries.empty()) free_entry(std::unique_ptr<inter_sw_iu_t>(live_entries.begin()->second));
}

}  // namespace

// ---- shared with the requests and answers of other switches ----------------

uint32_t fdmi_isw_int::entry_vsan(const inter_sw_iu_t* e) { return frame_desc_decode(e->origin).vsan; }

bool fdmi_isw_int::is_forward(uint16_t command) { return command == FDMI_CMD_FDRF || command == FDMI_CMD_FUF; }

bool fdmi_isw_int::in_queue(const fdmi_vsan_info_t* v, const inter_sw_iu_t* entry) {
  return v != nullptr && entry != nullptr && entry->q_id != 0 && entry->q_id == v->isw_tx_q_id;
}

void fdmi_isw_int::free_entry(std::unique_ptr<inter_sw_iu_t> e, bool abort_exchanges) {
  const uint32_t vsan = entry_vsan(e.get());
  while (queue_elem_t* q = queue_pop_head(&e->dests)) {
    sw_iu_dest_t* node = as_dest(q);
    if (abort_exchanges) abort_exchange(vsan, node);
    drop_dest(vsan, node);
  }
  if (e->timer != 0 && !process_ending) timer_destroy(e->timer);
  e->timer = 0;
  e->marker = 0;
  live_entries.erase(e->id);
  if (e->seq != 0) {
    remove_stored(e.get());
    if (forgetting || process_ending) {
      unflushed.erase(key_of(e.get()));
      std::erase(held_ids, e->id);
      std::erase(restored_ids, e->id);
    } else {
      note_changed(e.get());
    }
  }
}

void fdmi_isw_int::answer_origin(const inter_sw_iu_t* e, uint8_t explanation) {
  // The forwarded request as it arrived here, answered on its own exchange.
  const std::span<const uint8_t> ext =
      client_has_ext(e) ? std::span<const uint8_t>(e->client_ext) : std::span<const uint8_t>();
  const fdmi_request origin{frame_desc_decode(e->origin), e->origin, e->client_hdr, ext, {}};
  fdmi_send_reject_resp(origin, FDMI_RSN_UNABLE_TO_PERFORM, explanation);
}

void fdmi_isw_int::trace_err(uint32_t vsan, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s", text);
  fdmi_trace(FDMI_TRC_ISW, vsan, "%s", text);
}

uint32_t fdmi_isw_int::last_entry_id() { return last_id; }

void fdmi_isw_int::drop_dest(uint32_t vsan, sw_iu_dest_t* node) {
  std::unique_ptr<sw_iu_dest_t> gone(node);
  if (!node->slot || process_ending) return;
  const uint32_t k = peer_key(vsan, node->domain);
  const auto it = peers.find(k);
  if (it == peers.end()) return;
  if (it->second.in_flight != 0) --it->second.in_flight;
  if (!it->second.waiting.empty()) to_pump.insert(k);
}

void fdmi_isw_int::note_answer(uint32_t vsan, const sw_iu_dest_t& node) {
  peer_t& p = peers[peer_key(vsan, node.domain)];
  p.answered_tick = std::max(p.answered_tick, node.tick);
  p.last_heard_us = plat_now_us();
  p.heard = true;
}

void fdmi_isw_int::note_request(uint32_t vsan, uint8_t domain) {
  const auto it = peers.find(peer_key(vsan, domain));
  if (it == peers.end()) return;  // nothing of ours is owed by it
  it->second.last_heard_us = plat_now_us();
  it->second.heard = true;
}

void fdmi_isw_int::pump_windows() {
  while (!to_pump.empty()) {
    const uint32_t k = *to_pump.begin();
    to_pump.erase(to_pump.begin());
    const auto it = peers.find(k);
    if (it == peers.end()) continue;
    const uint32_t vsan = k >> 8;
    const auto domain = static_cast<uint8_t>(k & 0xFF);
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    // Sending may give places back (a failed send does not), and entries
    // may go meanwhile: each waiting id is looked up again.
    while (it->second.in_flight < FDMI_ISW_PEER_WINDOW && !it->second.waiting.empty()) {
      const uint32_t id = it->second.waiting.front();
      it->second.waiting.pop_front();
      inter_sw_iu_t* e = fdmi_sw_iu_find(id);
      if (e == nullptr || !in_queue(v, e)) continue;
      sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, domain, nullptr);
      if (node == nullptr || !node->parked) continue;
      node->parked = false;
      node->slot = true;
      ++it->second.in_flight;
      fdmi_trace(FDMI_TRC_MSGS, vsan, "TX(%d bytes): %s to domain 0x%x", static_cast<int>(e->payload_len),
                 print_cmd_code(e->command), unsigned{domain});
      (void)sw_iu_send(v, domain, e, node);
    }
  }
}

// ---- the queue ---------------------------------------------------------------

inter_sw_iu_t* fdmi_sw_iu_find(uint32_t id) {
  const auto it = live_entries.find(id);
  return it != live_entries.end() ? it->second : nullptr;
}

size_t fdmi_sw_iu_count() { return live_entries.size(); }

sw_iu_dest_t* fdmi_sw_iu_dest_find(inter_sw_iu_t* entry, uint8_t domain, sw_iu_dest_t** pred) {
  if (pred != nullptr) *pred = nullptr;
  if (entry == nullptr) return nullptr;
  sw_iu_dest_t* prev = nullptr;
  for (queue_elem_t* q = queue_first(&entry->dests); q != nullptr; q = q->next) {
    sw_iu_dest_t* node = as_dest(q);
    if (node->domain == domain) {
      if (pred != nullptr) *pred = prev;
      return node;
    }
    prev = node;
  }
  return nullptr;
}

void fdmi_sw_iu_release(fdmi_vsan_info_t* record, inter_sw_iu_t* entry) {
  if (entry != nullptr) note_changed(entry);  // every removal of a destination ends here
  if (record == nullptr || entry == nullptr || entry->dests.count != 0) return;
  if (!in_queue(record, entry)) return;
  dequeue(record, entry);
  free_entry(std::unique_ptr<inter_sw_iu_t>(entry));
}

void fdmi_sw_iu_release_all(fdmi_vsan_info_t* record, bool abort_exchanges) {
  if (record == nullptr) return;
  while (inter_sw_iu_t* first = as_entry(queue_first(&record->isw_tx_q))) {
    dequeue(record, first);
    std::unique_ptr<inter_sw_iu_t> e(first);
    if (e->dests.count != 0) answer_forward_failed(e.get());
    free_entry(std::move(e), abort_exchanges);
  }
  // What this record's queue knew of its domains goes with it.
  std::erase_if(peers, [&](const auto& p) { return (p.first >> 8) == record->vsan; });
  std::erase_if(to_pump, [&](uint32_t k) { return (k >> 8) == record->vsan; });
}

int fdmi_forward_to_dmid(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                         std::span<const uint8_t> client_ext, std::span<const uint8_t> payload, uint16_t command,
                         uint8_t domain) {
  const uint32_t vsan = fdmi_db_desc_vsan(origin);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (fdmi_db_suppress_is_set(vsan)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: vsan in suppress list do not forward request to any domains\n",
               "fdmi_forward_to_dmid");
    return 0;
  }
  std::unique_ptr<inter_sw_iu_t> e = sw_iu_create(origin, client_hdr, client_ext, payload, command);
  if (e == nullptr) return 1;
  if (command == FDMI_CMD_FETCH) {
    // Leaves at the first expiry, by when the peer's WWN has normally arrived.
    fdmi_trace(FDMI_TRC_TRACE, vsan, "skip sending FETCH for first time\n");
    sw_iu_dest_set_xchg(e.get(), 0, domain, nullptr);
  } else {
    send_first(v, e.get(), sw_iu_dest_set_xchg(e.get(), 0, domain, nullptr));
  }
  return sw_iu_queue(v, std::move(e));
}

namespace {
// The first domain other than 0 and this one that is reachable, or
// FDMI_MAX_DOMAINS. Most domains are no switch: eight at a time are tested
// together first, as every request announces.
uint32_t first_peer_domain(const fdmi_vsan_info_t& v) {
  static_assert(FDMI_MAX_DOMAINS % 8 == 0);
  const auto r = [&v](uint32_t d) { return v.dm_info[d].reachable; };
  for (uint32_t b = 0; b < FDMI_MAX_DOMAINS; b += 8) {
    if ((r(b) | r(b + 1) | r(b + 2) | r(b + 3) | r(b + 4) | r(b + 5) | r(b + 6) | r(b + 7)) == 0) continue;
    for (uint32_t d = std::max(b, 1u); d < b + 8; ++d)
      if (v.dm_info[d].reachable != 0 && d != v.local_dm_id) return d;
  }
  return FDMI_MAX_DOMAINS;
}
}  // namespace

int fdmi_send_notif_to_all(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                           std::span<const uint8_t> client_ext, std::span<const uint8_t> payload, uint16_t command) {
  const uint32_t vsan = fdmi_db_desc_vsan(origin);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (fdmi_db_suppress_is_set(vsan)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: vsan in suppress list do not send notif to all\n", "fdmi_send_notif_to_all");
    return 0;
  }
  // Domain 0 is no switch, and the local domain is this one.
  const auto is_peer = [v](uint32_t d) { return v->dm_info[d].reachable != 0 && d != v->local_dm_id; };
  const uint32_t first_peer = first_peer_domain(*v);
  // A switch alone has no one to tell: no entry is built for nobody.
  if (first_peer == FDMI_MAX_DOMAINS) return 0;
  std::unique_ptr<inter_sw_iu_t> e = sw_iu_create(origin, client_hdr, client_ext, payload, command);
  if (e == nullptr) return 1;
  // Inside a change nothing leaves before the change (and this entry's
  // record with it) is stored: see txn_ended.
  const bool in_change = fdmi_persist_txn_open() && is_announcement(command);
  for (uint32_t d = first_peer; d < FDMI_MAX_DOMAINS; ++d) {
    if (!is_peer(d)) continue;
    sw_iu_dest_set_xchg(e.get(), 0, static_cast<uint8_t>(d), nullptr);  // each domain once
  }
  if (e->dests.count == 0) {
    free_entry(std::move(e));
    return 0;
  }
  inter_sw_iu_t* raw = e.get();
  // Inside a change a record too large for the store fails the change; an
  // announcement outside one is sent all the same, without a record.
  if (is_announcement(command) && last_seq != UINT64_MAX &&
      (in_change || fdmi_rec_pending_len(raw->payload_len, raw->dests.count) <= FDMI_VARN_VAL_MAX)) {
    raw->seq = ++last_seq;
    add_stored(raw);
  }
  if (!in_change) {
    if (raw->seq != 0) supersede_older(v, raw);
    send_unsent(v, raw);
  }
  const int rc = sw_iu_queue(v, std::move(e));
  if (raw->seq != 0) {
    // Outside a change a record that could not be written is tried again
    // with the lazy writes; inside one its failure fails the change.
    if (write_pending(raw) != 0 && !in_change) note_changed(raw);
    if (in_change) held_ids.push_back(raw->id);
  }
  return rc;
}

int fdmi_send_dereg_notif_to_all(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  std::array<uint8_t, FDMI_CT_HDR_LEN> client{};
  fill_ct_hdr(FDMI_CMD_DHBA, 0, 0, 0, 0, client);
  return fdmi_send_notif_to_all(own_origin(vsan), client, {}, hba_id, FDMI_CMD_FDRN);
}

void fdmi_resend_switch_request(uint32_t context) {
  inter_sw_iu_t* e = fdmi_sw_iu_find(context);
  if (e == nullptr || e->marker != FDMI_SW_IU_MARKER) return;
  const uint32_t vsan = entry_vsan(e);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (!in_queue(v, e)) {
    // Its record went without releasing it: nothing can answer it any more.
    answer_forward_failed(e);
    free_entry(std::unique_ptr<inter_sw_iu_t>(e));
    return;
  }
  if (e->dests.count == 0) return;

  sw_iu_dest_t* pred_node = nullptr;
  queue_elem_t* next = nullptr;
  for (queue_elem_t* q = queue_first(&e->dests); q != nullptr; q = next) {
    next = q->next;
    sw_iu_dest_t* node = as_dest(q);
    const uint8_t domain = node->domain;
    if (node->parked) {
      // Never sent: it has used no time of its own yet.
      pred_node = node;
      continue;
    }
    if (node->exchange != 0 && only_slow(v, *node)) {
      ++node->waits;
      fdmi_trace(FDMI_TRC_TRACE, vsan, "%s to domain 0x%x not resent: the domain answers, in order",
                 print_cmd_code(e->command), unsigned{domain});
      pred_node = node;
      continue;
    }
    if (node->exchange != 0) {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "Aborting the old exchange with domain %d", int{domain});
      abort_exchange(vsan, node);
    }
    if (node->retries > FDMI_SW_IU_MAX_RETRIES) {
      fdmi_syslog(syslog_msg_NO_RESPONSE, int{domain});
      queue_unlink(&e->dests, pred_node != nullptr ? &pred_node->link : nullptr, q);
      drop_dest(vsan, node);
      const bool last = e->dests.count == 0;
      if (last) answer_forward_failed(e);
      fdmi_sw_iu_release(v, e);  // frees e when that was its last node
      mark_unreachable(v, domain);
      drop_parked(v, domain);
      if (last) {
        pump_windows();
        return;
      }
      continue;
    }
    ++node->retries;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "Resending %s to domain 0x%x", print_cmd_code(e->command), unsigned{domain});
    (void)sw_iu_send(v, domain, e, node);
    pred_node = node;
  }
  pump_windows();
}

void fdmi_sw_iu_dest_del(uint32_t vsan, uint8_t domain) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return;
  fdmi_trace(FDMI_TRC_TRACE, vsan, "Deleting sw iu entry to domain 0x%x", unsigned{domain});
  queue_elem_t* next = nullptr;
  for (queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = next) {
    next = q->next;
    inter_sw_iu_t* e = as_entry(q);
    sw_iu_dest_t* pred = nullptr;
    sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, domain, &pred);
    if (node == nullptr) continue;
    abort_exchange(vsan, node);
    queue_unlink(&e->dests, pred != nullptr ? &pred->link : nullptr, &node->link);
    drop_dest(vsan, node);
    if (e->dests.count == 0) answer_forward_failed(e);
    fdmi_sw_iu_release(v, e);
  }
  // Nothing is owed to it any more; a route update that lists it again
  // starts afresh.
  peers.erase(peer_key(vsan, domain));
  to_pump.erase(peer_key(vsan, domain));
}

size_t fdmi_sw_iu_parked(uint32_t vsan, uint8_t domain) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  size_t n = 0;
  for (const queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next) {
    const inter_sw_iu_t* e = queue_owner<inter_sw_iu_t>(q);
    for (const queue_elem_t* d = queue_first(&e->dests); d != nullptr; d = d->next) {
      const auto* node = reinterpret_cast<const sw_iu_dest_t*>(d);
      if (node->domain == domain && node->parked) ++n;
    }
  }
  return n;
}



// ---- the stored queue --------------------------------------------------------

int fdmi_sw_iu_restore(uint32_t vsan, uint64_t seq, const fdmi_rec_pending_t& rec) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (seq == 0 || !is_announcement(rec.command)) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "pending announcement %llu with command 0x%x refused\n",
               static_cast<unsigned long long>(seq), unsigned{rec.command});
    return -1;
  }
  last_seq = std::max(last_seq, seq);
  if (stored_entries.contains({vsan, seq})) return 0;  // the first record wins
  if (v == nullptr) {
    // Its VSAN went after it was stored, before its deletion was written.
    fdmi_trace(FDMI_TRC_VARN, vsan, "pending announcement %llu of vsan %d without its vsan, dropped\n",
               static_cast<unsigned long long>(seq), static_cast<int>(vsan));
    unflushed.insert({vsan, seq});
    arm_flush();
    return 0;
  }
  std::unique_ptr<inter_sw_iu_t> e = sw_iu_create(rec.origin, rec.client_hdr, rec.client_ext, rec.payload, rec.command);
  if (e == nullptr) return 1;
  bool dropped = false;
  for (uint8_t d : rec.dests) {
    // Only switches still reachable from here, each once, get it again.
    if (d == 0 || d >= FDMI_MAX_DOMAINS || d == v->local_dm_id || v->dm_info[d].reachable == 0 ||
        fdmi_sw_iu_dest_find(e.get(), d, nullptr) != nullptr) {
      dropped = true;
      continue;
    }
    sw_iu_dest_set_xchg(e.get(), 0, d, nullptr);
  }
  e->seq = seq;
  if (e->dests.count == 0) {
    free_entry(std::move(e));  // notes the record for deletion
    return 0;
  }
  inter_sw_iu_t* raw = e.release();
  enqueue(v, raw);
  add_stored(raw);
  restored_ids.push_back(raw->id);
  if (dropped) note_changed(raw);
  supersede_older(v, raw);  // a lazy write lost before the restart
  return 0;
}

void fdmi_isw_resume_restored() {
  const std::vector<uint32_t> ids = std::move(restored_ids);
  restored_ids.clear();
  for (uint32_t id : ids) {
    inter_sw_iu_t* e = fdmi_sw_iu_find(id);
    if (e == nullptr) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(entry_vsan(e));
    if (!in_queue(v, e)) continue;
    fdmi_trace(FDMI_TRC_TRACE, v->vsan, "Resuming stored %s", print_cmd_code(e->command));
    send_unsent(v, e);
    if (timer_start(e->timer, &v->isw_timeout) != 1) trace_err(v->vsan, "timer start failed");
  }
}

void fdmi_isw_flush_pending() {
  if (flush_armed) (void)timer_stop(flush_timer);
  flush_armed = false;
  if (unflushed.empty() || process_ending || proc_get_global_db()->runtime_db_hdl == 0) return;
  if (proc_get_global_db()->restore_in_progress != 0) {
    arm_flush();  // written once the restore is over
    return;
  }
  fdmi_persist_txn txn;
  for (const pending_key& k : unflushed) {
    const auto it = stored_entries.find(k);
    if (it != stored_entries.end())
      (void)write_pending(it->second);
    else
      (void)fdmi_isw_pending_varn_update(k.first, k.second, nullptr, FDMI_VARN_OP_DEL);
  }
  // Not stored: kept, and tried again after the delay.
  if (txn.commit())
    unflushed.clear();
  else
    arm_flush();
}

size_t fdmi_isw_pending_unflushed() { return unflushed.size(); }

void fdmi_isw_stored_reset() {
  // The timer group is made anew by each start.
  flush_timer = 0;
  flush_armed = false;
  unflushed.clear();
  held_ids.clear();
  restored_ids.clear();
  if (stored_entries.empty()) last_seq = 0;
}
