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
#include <map>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_reg.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

// Destination links are turned back into their records by a cast: that needs
// this layout.
static_assert(std::is_standard_layout_v<sw_iu_dest_t>);
static_assert(offsetof(sw_iu_dest_t, link) == 0);
static_assert(FDMI_ISW_MSG_HDR_LEN == FDMI_ISW_HDR_LEN);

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

void release_everything_at_exit();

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
  fdmi_db_set_tx_q_release([](fdmi_vsan_info_t* v) { fdmi_sw_iu_release_all(v); });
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
  size_t total = FDMI_CT_HDR_LEN + (is_query(command) ? 0 : FDMI_ISW_MSG_HDR_LEN) + payload.size();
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
// call searches the list.
void sw_iu_dest_set_xchg(inter_sw_iu_t* e, uint32_t exchange, uint8_t domain, sw_iu_dest_t* node) {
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
  node->sent_seq = fdmi_hba_change_seq();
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
  std::array<uint8_t, FDMI_ISW_MSG_HDR_LEN> isw{};
  fdmi_isw_hdr_encode(v->switch_wwn, isw);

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
  sw_iu_dest_set_xchg(e, exchange, domain, node);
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

void release_everything_at_exit() {
  process_ending = true;
  for (uint32_t n = 0; n < FDMI_MAX_VSAN; ++n) fdmi_sw_iu_release_all(fdmi_vsan_info_get(n));
  while (!live_entries.empty()) free_entry(std::unique_ptr<inter_sw_iu_t>(live_entries.begin()->second));
}

}  // namespace

// ---- shared with the requests and answers of other switches ----------------

uint32_t fdmi_isw_int::entry_vsan(const inter_sw_iu_t* e) { return bio::get_be16(e->origin, FRAME_DESC_VSAN_AT); }

bool fdmi_isw_int::is_forward(uint16_t command) { return command == FDMI_CMD_FDRF || command == FDMI_CMD_FUF; }

bool fdmi_isw_int::in_queue(const fdmi_vsan_info_t* v, const inter_sw_iu_t* entry) {
  return v != nullptr && entry != nullptr && entry->q_id != 0 && entry->q_id == v->isw_tx_q_id;
}

void fdmi_isw_int::free_entry(std::unique_ptr<inter_sw_iu_t> e, bool abort_exchanges) {
  const uint32_t vsan = entry_vsan(e.get());
  while (queue_elem_t* q = queue_pop_head(&e->dests)) {
    std::unique_ptr<sw_iu_dest_t> node(as_dest(q));
    if (abort_exchanges) abort_exchange(vsan, node.get());
  }
  if (e->timer != 0 && !process_ending) timer_destroy(e->timer);
  e->timer = 0;
  e->marker = 0;
  live_entries.erase(e->id);
}

void fdmi_isw_int::answer_origin(const inter_sw_iu_t* e, uint8_t explanation) {
  std::array<uint8_t, 128> desc = e->origin;
  const std::span<const uint8_t> ext =
      client_has_ext(e) ? std::span<const uint8_t>(e->client_ext) : std::span<const uint8_t>();
  fdmi_send_reject_resp(desc, e->client_hdr, ext, FDMI_RSN_UNABLE_TO_PERFORM, explanation);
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
}

int fdmi_forward_to_dmid(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                         std::span<const uint8_t> client_ext, std::span<const uint8_t> payload, uint16_t command,
                         uint8_t domain) {
  const uint32_t vsan = fdmi_desc_vsan(origin);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (fdmi_suppress_update_is_set(vsan)) {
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
    fdmi_trace(FDMI_TRC_MSGS, vsan, "TX(%d bytes): %s to domain 0x%x", static_cast<int>(payload.size()),
               print_cmd_code(command), unsigned{domain});
    (void)sw_iu_send(v, domain, e.get(), nullptr);
  }
  return sw_iu_queue(v, std::move(e));
}

int fdmi_send_notif_to_all(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                           std::span<const uint8_t> client_ext, std::span<const uint8_t> payload, uint16_t command) {
  const uint32_t vsan = fdmi_desc_vsan(origin);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (fdmi_suppress_update_is_set(vsan)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: vsan in suppress list do not send notif to all\n", "fdmi_send_notif_to_all");
    return 0;
  }
  std::unique_ptr<inter_sw_iu_t> e = sw_iu_create(origin, client_hdr, client_ext, payload, command);
  if (e == nullptr) return 1;
  // Domain 0 is no switch, and the local domain is this one.
  for (uint32_t d = 1; d < FDMI_MAX_DOMAINS; ++d) {
    if (v->dm_info[d].reachable == 0 || d == v->local_dm_id) continue;
    fdmi_trace(FDMI_TRC_MSGS, vsan, "TX(%d bytes): %s to domain 0x%x", static_cast<int>(payload.size()),
               print_cmd_code(command), d);
    (void)sw_iu_send(v, static_cast<uint8_t>(d), e.get(), nullptr);  // each domain once
  }
  if (e->dests.count == 0) {
    free_entry(std::move(e));
    return 0;
  }
  return sw_iu_queue(v, std::move(e));
}

int fdmi_send_dereg_notif_to_all(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  std::array<uint8_t, 128> origin{};
  bio::put_be16(origin, FRAME_DESC_VSAN_AT, vsan);
  std::array<uint8_t, FDMI_CT_HDR_LEN> client{};
  fill_ct_hdr(FDMI_CMD_DHBA, 0, 0, 0, 0, client);
  return fdmi_send_notif_to_all(origin, client, {}, hba_id, FDMI_CMD_FDRN);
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
    if (node->exchange != 0) {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "Aborting the old exchange with domain %d", int{domain});
      abort_exchange(vsan, node);
    }
    if (node->retries > FDMI_SW_IU_MAX_RETRIES) {
      fdmi_syslog(syslog_msg_NO_RESPONSE, int{domain});
      queue_unlink(&e->dests, pred_node != nullptr ? &pred_node->link : nullptr, q);
      std::unique_ptr<sw_iu_dest_t> gone(node);
      gone.reset();
      const bool last = e->dests.count == 0;
      if (last) answer_forward_failed(e);
      fdmi_sw_iu_release(v, e);  // frees e when that was its last node
      mark_unreachable(v, domain);
      if (last) return;
      continue;
    }
    ++node->retries;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "Resending %s to domain 0x%x", print_cmd_code(e->command), unsigned{domain});
    (void)sw_iu_send(v, domain, e, node);
    pred_node = node;
  }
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
    std::unique_ptr<sw_iu_dest_t> gone(node);
    if (e->dests.count == 0) answer_forward_failed(e);
    fdmi_sw_iu_release(v, e);
  }
}


