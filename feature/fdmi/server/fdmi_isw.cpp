// Inter-switch distribution: the inter-switch message format, the
// transmission queue with its retransmission timers, the requests other
// switches send us and the answers they give. The records and HBA entries
// are fdmi_db's; the FDMI handlers, queries and answers are fdmi_req's.
#include "feature/fdmi/server/fdmi_isw.h"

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
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

// Destination links are turned back into their records by a cast: that needs
// this layout.
static_assert(std::is_standard_layout_v<sw_iu_dest_t>);
static_assert(offsetof(sw_iu_dest_t, link) == 0);
static_assert(FDMI_ISW_MSG_HDR_LEN == FDMI_ISW_HDR_LEN);

namespace {

constexpr uint8_t INTEROP_MODE_4 = 4;
constexpr uint8_t INTEROP4_SHIFT = 0x40;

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

uint32_t entry_vsan(const inter_sw_iu_t* e) { return bio::get_be16(e->origin, FRAME_DESC_VSAN_AT); }

uint16_t client_cmd(const inter_sw_iu_t* e) { return bio::get_be16(e->client_hdr, FDMI_CT_CMD_AT); }
bool client_has_ext(const inter_sw_iu_t* e) { return (e->client_hdr[FDMI_CT_OPTIONS_AT] & FDMI_CT_OPT_EXT_PREAMBLE) != 0; }

bool is_query(uint16_t command) {
  return command == FDMI_CMD_GRHL || command == FDMI_CMD_GHAT || command == FDMI_CMD_GRPL ||
         command == FDMI_CMD_GPAT;
}

bool is_forward(uint16_t command) { return command == FDMI_CMD_FDRF || command == FDMI_CMD_FUF; }

// As much of src as fits; the rest of dst stays zero.
void copy_prefix(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = std::min(dst.size(), src.size());
  if (n != 0) std::memcpy(dst.data(), src.data(), n);
}

int32_t dc_socket() { return proc_get_global_db()->frame_sock_dc; }

// One trace written in the errors and the inter-switch categories.
__attribute__((format(printf, 2, 3))) void trace_err(uint32_t vsan, const char* fmt, ...) {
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

// The queue operations below are the only ones that touch isw_tx_q, and
// they keep every entry's q_prev and q_id true; each takes constant time.
bool in_queue(const fdmi_vsan_info_t* v, const inter_sw_iu_t* entry) {
  return v != nullptr && entry != nullptr && entry->q_id != 0 && entry->q_id == v->isw_tx_q_id;
}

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

// Frees an entry that is no longer (or never was) in a queue, with its
// remaining nodes, aborting their exchanges unless told not to.
void free_entry(std::unique_ptr<inter_sw_iu_t> e, bool abort_exchanges = true) {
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

// Replies to the HBA whose request was forwarded, on its own exchange.
void answer_origin(const inter_sw_iu_t* e, uint8_t explanation) {
  std::array<uint8_t, 128> desc = e->origin;
  const std::span<const uint8_t> ext =
      client_has_ext(e) ? std::span<const uint8_t>(e->client_ext) : std::span<const uint8_t>();
  fdmi_send_reject_resp(desc, e->client_hdr, ext, FDMI_RSN_UNABLE_TO_PERFORM, explanation);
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
}

uint8_t interop4_low(uint8_t domain) { return static_cast<uint8_t>(domain - INTEROP4_SHIFT); }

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
  isw[0] = 0x01;
  std::memcpy(isw.data() + 4, v->switch_wwn.data(), v->switch_wwn.size());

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
  r.r_ctl = 2;
  r.f_ctl = 0x00210000;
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
void mark_unreachable(fdmi_vsan_info_t* v, uint8_t domain) {
  if (domain >= FDMI_MAX_DOMAINS || v->dm_info[domain].reachable == 0) return;
  v->dm_info[domain].reachable = 0;
  if (const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD); rc != 0)
    fdmi_trace(FDMI_TRC_VARN, v->vsan, "%s: fdmi_vsan_info_varn_update FAIL\n", "mark_unreachable");
}

void release_everything_at_exit() {
  process_ending = true;
  for (uint32_t n = 0; n < FDMI_MAX_VSAN; ++n) fdmi_sw_iu_release_all(fdmi_vsan_info_get(n));
  while (!live_entries.empty()) free_entry(std::unique_ptr<inter_sw_iu_t>(live_entries.begin()->second));
}

}  // namespace

uint32_t fdmi_desc_vsan(std::span<const uint8_t, 128> desc) { return bio::get_be16(desc, FRAME_DESC_VSAN_AT); }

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

int fdmi_check_vsan_interop_mode4(uint32_t vsan) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v != nullptr && v->interop_mode == INTEROP_MODE_4) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "In INTEROP_MODE_4\n");
    return 1;
  }
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "Not In INTEROP_MODE_4\n");
  return 0;
}

// ---- requests from other switches ----------------------------------------------

namespace {

constexpr size_t MSG_SWWN_AT = 4;  // sender's switch WWN in the inter-switch header
constexpr size_t CT_REASON_AT = 13;

uint8_t sid_domain(std::span<const uint8_t, 128> desc) { return desc[FRAME_DESC_SID_AT + 3]; }
uint32_t sid_of(std::span<const uint8_t, 128> desc) { return bio::get_be32(desc, FRAME_DESC_SID_AT) & 0xFFFFFF; }

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The client unit of an inter-switch message, each part empty when the
// message does not hold it.
struct client_part {
  std::span<const uint8_t> hdr;      // 16 bytes or none
  std::span<const uint8_t> ext;      // 88 bytes or none
  std::span<const uint8_t> payload;  // what follows them
};

client_part client_of(std::span<const uint8_t> message) {
  client_part c;
  const uint32_t at = fdmi_get_offset_to_client_iu(message);
  if (at == 0) return c;  // not even the client CT header
  c.hdr = message.subspan(FDMI_ISW_CLIENT_HDR_AT, FDMI_CT_HDR_LEN);
  if (at == FDMI_ISW_CLIENT_IU_EXT_AT && message.size() >= at)
    c.ext = message.subspan(FDMI_ISW_CLIENT_IU_AT, FDMI_CT_EXT_PREAMBLE_LEN);
  // An extended preamble announced but cut short leaves no payload rather
  // than a length that wraps.
  if (message.size() >= at) c.payload = message.subspan(at);
  return c;
}

std::span<const uint8_t> after(std::span<const uint8_t> b, size_t n) { return b.subspan(std::min(n, b.size())); }

void accept_empty(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble) {
  fdmi_send_accept_resp(desc, ct, preamble, {});
}

// An announcement is accepted whatever its operation made of it, except when
// the change could not be stored: "logical busy" has the sender send it again
// at its next expiry, by when the store may take it, instead of the two
// switches staying apart. The scope around op makes the outcome its own.
template <typename F>
void apply_announcement(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                        std::span<const uint8_t> preamble, F&& op) {
  {
    fdmi_txn scope;
    if (op() == FDMI_EXPL_DONE && scope.commit()) {
      accept_empty(desc, ct, preamble);
      return;
    }
  }
  if (fdmi_txn_not_stored())
    fdmi_send_reject_resp(desc, ct, preamble, FDMI_RSN_LOGICAL_BUSY, FDMI_EXPL_NONE);
  else
    accept_empty(desc, ct, preamble);
}

void reject9(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
             uint8_t explanation) {
  fdmi_send_reject_resp(desc, ct, preamble, FDMI_RSN_UNABLE_TO_PERFORM, explanation);
}

// After a forwarded FDRF or FUF was applied here: every other switch of the
// VSAN must apply it too. A deregistration goes out as FDRN, the only
// announcement whose receivers remove an HBA; an update as FUN with the
// update's own CT preamble, which names what the receivers apply.
int announce_forwarded(std::span<const uint8_t, 128> desc, uint16_t command, const client_part& c) {
  if (command == FDMI_CMD_FDRF) {
    std::array<uint8_t, FDMI_CT_HDR_LEN> dhba{};
    fill_ct_hdr(FDMI_CMD_DHBA, 0, 0, 0, 0, dhba);
    return fdmi_send_notif_to_all(desc, dhba, {}, c.payload.first(std::min<size_t>(c.payload.size(), FDMI_WWN_LEN)),
                                  FDMI_CMD_FDRN);
  }
  return fdmi_send_notif_to_all(desc, c.hdr, c.ext, c.payload, FDMI_CMD_FUN);
}

void handle_forwarded(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
                      std::span<const uint8_t> message, uint16_t command) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  const client_part c = client_of(message);
  uint8_t result = FDMI_EXPL_NONE;
  if (command == FDMI_CMD_FDRF) {
    hba_ent_t* hba = c.payload.size() >= FDMI_WWN_LEN
                         ? fdmi_hba_find(vsan, std::span<const uint8_t, 8>(c.payload.first<FDMI_WWN_LEN>()))
                         : nullptr;
    result = FDMI_EXPL_DONE;
    if (hba != nullptr) {
      (void)fdmi_check_principal_switch_for(desc, hba, "FDRF");
      fdmi_txn txn;
      fdmi_hba_ent_del(vsan, hba);
      // Not stored: the HBA stays here and everywhere, and the asker hears so.
      if (!txn.commit()) result = FDMI_EXPL_NONE;
    }
  } else {
    hba_ent_t* hba = c.hdr.empty() ? nullptr
                                   : fdmi_hba_ent_get_from_pdu(desc, std::span<const uint8_t, 16>(c.hdr.first<16>()),
                                                               c.payload);
    if (hba != nullptr) {
      (void)fdmi_check_principal_switch_for(desc, hba, "FUF");
      result = fdmi_handle_sw_update(desc, message);
    }
  }
  if (result != FDMI_EXPL_DONE) {
    reject9(desc, ct, preamble, result);
    return;
  }
  if (announce_forwarded(desc, command, c) == 0)
    accept_empty(desc, ct, preamble);
  else
    reject9(desc, ct, preamble, FDMI_EXPL_DONE);
}

// ---- FETCH catch-up --------------------------------------------------------------
// A FETCH answer holds what one frame takes. The HBAs it leaves out are
// announced to the requester as their registration was, by FRN (HBA, ports,
// HBA attributes) and FUN carrying RPA for each port with attributes, so that
// after the exchange the requester holds them all. They go a window at a
// time, the next as each answer comes back: thousands at once would overrun
// the peer's receive queue and the fabric's, and every lost one would cost a
// retransmission round.
constexpr size_t CATCH_UP_WINDOW = 32;

struct catch_up {
  fdmi_hba_key_t last{};           // the last HBA answered or announced
  std::vector<uint32_t> in_flight;  // ids of its requests still queued
  uint32_t announced = 0;
};
// By VSAN, then the requester's domain as addressed.
std::map<std::pair<uint32_t, uint8_t>, catch_up> catch_ups;

// Queues one request for domain; the id of the queued entry, or 0.
uint32_t catch_up_send(std::span<const uint8_t, 128> origin, uint16_t client_cmd, std::span<const uint8_t> payload,
                       uint16_t command, uint8_t domain) {
  std::array<uint8_t, FDMI_CT_HDR_LEN> client{};
  fill_ct_hdr(client_cmd, 0, 0, 0, 0, client);
  const uint32_t before = last_id;
  const int rc = fdmi_forward_to_dmid(origin, client, {}, payload, command, domain);
  // A new entry took the next id; it is ours while it lives.
  if (last_id == before || fdmi_sw_iu_find(last_id) == nullptr) return 0;
  if (rc != 0)
    fdmi_trace(FDMI_TRC_ERRORS, fdmi_desc_vsan(origin), "catch-up %s queued without its timer",
               print_cmd_code(command));
  return last_id;
}

// The RHBA unit that registered e, rebuilt from what is held: identifier,
// port list, attribute block. Empty when the receivers' registration checks
// would refuse it (no attribute block, the identifier not among its ports, a
// zero port name).
std::vector<uint8_t> rhba_unit_of(const hba_ent_t* e) {
  const uint32_t n = fdmi_port_list_count(e->port_list.get());
  const std::span<const uint8_t> attr = fdmi_hba_attr(e);
  if (attr.empty() || n == 0) return {};
  std::vector<uint8_t> u(FDMI_WWN_LEN + 4 + FDMI_WWN_LEN * size_t{n} + attr.size());
  bio::writer w(u.data(), u.size());
  w.bytes(e->hba_id);
  w.be32(n);
  bool listed = false;
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t p = fdmi_port_list_wwn(*e->port_list, i);
    if (all_zero(p)) return {};
    listed = listed || p == e->hba_id;
    w.bytes(p);
  }
  if (!listed) return {};
  w.bytes(attr);
  return u;
}

// FRN for e and FUN(RPA) for each of its ports that has attributes; the ids
// of what was queued are added to cu.
void catch_up_announce(uint32_t vsan, uint8_t domain, const hba_ent_t* e, catch_up& cu) {
  const std::vector<uint8_t> unit = rhba_unit_of(e);
  if (unit.empty()) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s left out of the FETCH answer to domain 0x%x cannot be announced by FRN",
               fdmi_wwn_text(e->hba_id).c_str(), unsigned{domain});
    return;
  }
  std::array<uint8_t, 128> origin{};
  bio::put_be16(origin, FRAME_DESC_VSAN_AT, vsan);
  const uint32_t frn = catch_up_send(origin, FDMI_CMD_RHBA, unit, FDMI_CMD_FRN, domain);
  if (frn == 0) return;
  cu.in_flight.push_back(frn);
  ++cu.announced;
  const uint32_t n = fdmi_port_list_count(e->port_list.get());
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t wwn = fdmi_port_list_wwn(*e->port_list, i);
    const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, nullptr);
    if (p == nullptr || p->hba != e || p->port_attr == nullptr) continue;
    std::vector<uint8_t> rpa(wwn.begin(), wwn.end());
    const std::span<const uint8_t> block = fdmi_port_attr(p);
    rpa.insert(rpa.end(), block.begin(), block.end());
    if (const uint32_t id = catch_up_send(origin, FDMI_CMD_RPA, rpa, FDMI_CMD_FUN, domain); id != 0)
      cu.in_flight.push_back(id);
  }
}

// Sends what the window of each catch-up of the VSAN has room for; a catch-up
// with nothing left to send or to wait for ends.
void catch_up_pump(uint32_t vsan) {
  for (auto it = catch_ups.lower_bound({vsan, 0}); it != catch_ups.end() && it->first.first == vsan;) {
    catch_up& cu = it->second;
    const uint8_t domain = it->first.second;
    std::erase_if(cu.in_flight, [](uint32_t id) { return fdmi_sw_iu_find(id) == nullptr; });
    const bool gone = fdmi_vsan_info_get(vsan) == nullptr || fdmi_suppress_update_is_set(vsan);
    // Requests that could not be queued do not fill the window: a bound on
    // tries keeps a failing queue from turning this into a walk of them all.
    for (size_t tries = 0; !gone && cu.in_flight.size() < CATCH_UP_WINDOW && tries < CATCH_UP_WINDOW; ++tries) {
      const hba_ent_t* e = fdmi_hba_next_of_dmid(vsan, 0, cu.last);
      if (e == nullptr) break;
      cu.last = fdmi_hba_key_copy(e);
      const size_t was = cu.in_flight.size();
      catch_up_announce(vsan, domain, e, cu);
      if (cu.in_flight.size() != was) tries = 0;
    }
    if (!cu.in_flight.empty()) {
      ++it;
      continue;
    }
    fdmi_trace(FDMI_TRC_TRACE, vsan, "FETCH catch-up to domain 0x%x ends: %u hbas announced by FRN", unsigned{domain},
               cu.announced);
    it = catch_ups.erase(it);
  }
}

// The FETCH answer of a VSAN: the HBAs this switch manages, whole records
// that fit one frame behind the CT header (and extended preamble); the rest
// follow by catch-up to the requester.
void handle_fetch(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
                  std::span<const uint8_t> message) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    accept_empty(desc, ct, preamble);
    return;
  }
  // Domain 0 is no switch; above 239 has no entry.
  const uint8_t d = sid_domain(desc);
  if (d != 0 && d < FDMI_MAX_DOMAINS && message.size() >= MSG_SWWN_AT + FDMI_WWN_LEN &&
      all_zero(v->dm_info[d].switch_wwn))
    std::memcpy(v->dm_info[d].switch_wwn.data(), message.data() + MSG_SWWN_AT, FDMI_WWN_LEN);

  std::span<uint8_t, FDMI_TX_BUF_LEN> buf = fdmi_get_tx_buf();
  const size_t room = std::min<size_t>(FRAME_MAX_PAYLOAD - FDMI_CT_HDR_LEN - preamble.size(), buf.size());
  const fdmi_hba_port_fill_t f = fdmi_fill_hba_port_list_for_dmid(vsan, 0, buf.first(room));
  if (!f.complete) {
    // The requester as a queued request addresses it (before the interop
    // mode 4 change).
    const uint8_t to = fdmi_check_vsan_interop_mode4(vsan) == 1 ? static_cast<uint8_t>(d + INTEROP4_SHIFT) : d;
    if (to == 0 || to >= FDMI_MAX_DOMAINS || to == v->local_dm_id) {
      trace_err(vsan, "FETCH answer holds %u hbas; domain 0x%x cannot be sent the others", f.count, unsigned{to});
    } else {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "FETCH answer to domain 0x%x holds %u hbas; the others follow by FRN",
                 unsigned{to}, f.count);
      // A catch-up still running for that requester starts again from here.
      catch_ups[{vsan, to}] = catch_up{f.last, {}, 0};
    }
  }
  fdmi_send_accept_resp(desc, ct, preamble, std::span<const uint8_t>(buf.data(), f.len));
  // After the answer, so that the requester has learned the switch that
  // manages these HBAs before their announcements reach it.
  if (!f.complete) catch_up_pump(vsan);
}

void handle_query(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
                  std::span<const uint8_t> message, uint16_t command) {
  if (command == FDMI_CMD_GRHL) {
    fdmi_get_hba_list(desc, ct, preamble);
    return;
  }
  if (message.size() < FDMI_WWN_LEN) {
    fdmi_send_reject_resp(desc, ct, preamble, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
    return;
  }
  const std::span<const uint8_t, 8> name = message.first<FDMI_WWN_LEN>();
  if (command == FDMI_CMD_GHAT)
    fdmi_get_hba_attr(desc, ct, preamble, name);
  else if (command == FDMI_CMD_GRPL)
    fdmi_get_port_list(desc, ct, preamble, name);
  else
    fdmi_get_port_attr(desc, ct, preamble, name);
}

}  // namespace

uint8_t fdmi_handle_sw_update(std::span<const uint8_t, 128> desc, std::span<const uint8_t> message) {
  const client_part c = client_of(message);
  const std::span<const uint8_t> p = c.payload;
  switch (fdmi_get_cmd_code_for_client(message)) {
    case FDMI_CMD_RHAT: return fdmi_reg_hba_attr(desc, p, after(p, FDMI_WWN_LEN));
    case FDMI_CMD_RPRT: return fdmi_reg_port(desc, p);
    case FDMI_CMD_RPA: return fdmi_reg_port_attr(desc, p, after(p, FDMI_WWN_LEN));
    case FDMI_CMD_DHAT: return fdmi_dereg_hba_attr(desc, p);
    case FDMI_CMD_DPRT: return fdmi_dereg_port(desc, p);
    case FDMI_CMD_DPA: return fdmi_dereg_port_attr(desc, p);
    default: return 0;
  }
}

int fdmi_check_principal_switch_for(std::span<const uint8_t, 128> desc, const hba_ent_t* entry, const char* name) {
  if (entry != nullptr && entry->principal_dm_id == 0) return 1;
  trace_err(fdmi_desc_vsan(desc), "Received unexpected command %s from %s", name, fdmi_fcid_text(sid_of(desc)).c_str());
  return 0;
}

void fdmi_handle_sw_request(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                            std::span<const uint8_t> preamble, std::span<const uint8_t> message) {
  const uint16_t command = bio::get_be16(ct, FDMI_CT_CMD_AT);
  switch (command) {
    case FDMI_CMD_FDRN: {
      const client_part c = client_of(message);
      apply_announcement(desc, ct, preamble, [&] { return fdmi_dereg_hba(desc, c.payload); });
      return;
    }
    case FDMI_CMD_FRN: {
      const client_part c = client_of(message);
      // Principal domain 0 means "this switch": an announcement from an S_ID
      // with domain byte 0 would make the HBA ours. Above 239 a domain has no
      // entry in the domain table.
      if (sid_domain(desc) == 0 || sid_domain(desc) >= FDMI_MAX_DOMAINS) {
        trace_err(fdmi_desc_vsan(desc), "FRN from %s ignored: no such domain", fdmi_fcid_text(sid_of(desc)).c_str());
      } else if (message.size() >= MSG_SWWN_AT + FDMI_WWN_LEN) {
        apply_announcement(desc, ct, preamble,
                           [&] { return fdmi_reg_hba(desc, message.data() + MSG_SWWN_AT, c.payload); });
        return;
      }
      accept_empty(desc, ct, preamble);
      return;
    }
    case FDMI_CMD_FUN:
      apply_announcement(desc, ct, preamble, [&] { return fdmi_handle_sw_update(desc, message); });
      return;
    case FDMI_CMD_FDRF:
    case FDMI_CMD_FUF: handle_forwarded(desc, ct, preamble, message, command); return;
    case FDMI_CMD_FETCH: handle_fetch(desc, ct, preamble, message); return;
    case FDMI_CMD_GRHL:
    case FDMI_CMD_GHAT:
    case FDMI_CMD_GRPL:
    case FDMI_CMD_GPAT: handle_query(desc, ct, preamble, message, command); return;
    default: fdmi_send_reject_resp(desc, ct, preamble, FDMI_RSN_CMD_NOT_SUPPORTED, FDMI_EXPL_NONE); return;
  }
}

int fdmi_send_fetch(uint32_t vsan, uint8_t domain) {
  if (fdmi_vsan_info_get(vsan) == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  const int rc = fdmi_req_dmid_to_swwn(vsan, domain);
  if (rc != 0) return rc;
  std::array<uint8_t, 128> origin{};
  bio::put_be16(origin, FRAME_DESC_VSAN_AT, vsan);
  return fdmi_forward_to_dmid(origin, {}, {}, {}, FDMI_CMD_FETCH, domain);
}

// ---- answers from other switches ------------------------------------------------

namespace {

void bad_response(uint32_t vsan, const char* text, const char* trace_text = nullptr) {
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s", trace_text != nullptr ? trace_text : text);
  fdmi_syslog(syslog_msg_BAD_RESPONSE, text, unsigned{FDMI_CMD_FETCH});
}

// The node is answered: it goes, and the entry with it when it was the last.
void complete(inter_sw_iu_t* e, sw_iu_dest_t* node, sw_iu_dest_t* pred) {
  queue_unlink(&e->dests, pred != nullptr ? &pred->link : nullptr, &node->link);
  std::unique_ptr<sw_iu_dest_t> gone(node);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(entry_vsan(e));
  if (in_queue(v, e))
    fdmi_sw_iu_release(v, e);
  else if (e->dests.count == 0)
    free_entry(std::unique_ptr<inter_sw_iu_t>(e));  // its record went without it
}

// An attribute block from a peer meets the checks a registration meets; the
// part that the walk covers, or none.
std::optional<std::span<const uint8_t>> checked_block(bool is_port, std::span<const uint8_t> block) {
  uint32_t len = 0;
  const int walk = fdmi_get_attr_list_len(is_port, block, len);
  if (walk != FDMI_ATTR_LEN_OK && walk != FDMI_ATTR_LEN_UNKNOWN_TYPE) return std::nullopt;
  if (fdmi_chk_attr_list(is_port, block) != FDMI_EXPL_DONE) return std::nullopt;
  return block.first(std::min<size_t>(len, block.size()));
}

// Both: true when the attributes were taken but could not be stored, so the
// query is to be sent again.
bool register_hba_attr(std::span<const uint8_t, 128> desc, const inter_sw_iu_t* e, std::span<const uint8_t> payload,
                       uint8_t d) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  const std::span<const uint8_t> hba_id(e->payload.get(), e->payload_len);
  std::optional<std::span<const uint8_t>> block;
  if (payload.size() >= 4) {
    const uint64_t skip = 4 + 8 * uint64_t{bio::get_be32(payload, 0)};
    if (skip <= payload.size()) block = checked_block(false, payload.subspan(static_cast<size_t>(skip)));
  }
  if (block && fdmi_reg_hba_attr(desc, hba_id, *block) == FDMI_EXPL_DONE) return false;
  trace_err(vsan, "Cannot register HBA attr from domain 0x%x", unsigned{d});
  return block && fdmi_txn_not_stored();
}

bool register_port_attr(std::span<const uint8_t, 128> desc, const inter_sw_iu_t* e, std::span<const uint8_t> payload,
                        uint8_t d) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  if (payload.empty()) return false;  // the port has no attributes to learn
  const std::span<const uint8_t> port(e->payload.get(), e->payload_len);
  const std::optional<std::span<const uint8_t>> block = checked_block(true, payload);
  if (block && fdmi_reg_port_attr(desc, port, *block) == FDMI_EXPL_DONE) return false;
  trace_err(vsan, "Cannot register port attr from domain 0x%x", unsigned{d});
  return block && fdmi_txn_not_stored();
}

// false: stop without completing; the node is sent again at the next expiry.
bool fetch_answer(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
                  std::span<const uint8_t> payload, uint8_t d) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  if (fdmi_validate_accept_resp(desc, ct, preamble, payload, FDMI_CMD_FETCH) != 0) return true;
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "vsan info for %d is not available", static_cast<int>(vsan));
    return false;
  }
  uint32_t table_d = d;
  if (fdmi_check_vsan_interop_mode4(vsan) == 1) {
    table_d = (d + INTEROP4_SHIFT) & 0xFF;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "Changed the interop4 d_id 0x%x (+0x40)\n", unsigned{d});
  }
  if (table_d == 0 || table_d >= FDMI_MAX_DOMAINS) {
    trace_err(vsan, "FETCH answer from domain 0x%x, which has no entry in the domain table", table_d);
    return true;
  }
  // The HBAs are recorded under d itself, which in interop mode 4 can be past
  // the table while d + 0x40 is not.
  if (d == 0 || d >= FDMI_MAX_DOMAINS) {
    trace_err(vsan, "FETCH answer from domain 0x%x, which cannot manage hbas", unsigned{d});
    return true;
  }
  const fdmi_dm_info_t& dm = v->dm_info[table_d];
  if (dm.virtual_dm != 0) return true;
  if (all_zero(dm.switch_wwn)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "dm id to swwn mapping is not available yet for domain 0x%x", table_d);
    return false;
  }
  const fdmi_wwn_t swwn = dm.switch_wwn;
  bio::reader r(payload);
  const uint32_t n = r.be32();
  if (n == 0) fdmi_trace(FDMI_TRC_TRACE, vsan, "No hba entries are managed by domain 0x%x", table_d);

  std::array<uint8_t, 128> query_origin{};
  bio::put_be16(query_origin, FRAME_DESC_VSAN_AT, vsan);
  // The whole answer is one change: its HBAs are stored together or not at
  // all, and the attribute queries go out only for HBAs that were stored.
  struct query_t {
    fdmi_wwn_t name;
    uint16_t command;
  };
  std::vector<query_t> queries;
  fdmi_txn txn;
  // Validation walked these records already; each read is still checked, so
  // a short record ends the walk instead of reading past the payload.
  for (uint32_t i = 0; i < n; ++i) {
    auto cut_short = [&] {
      trace_err(vsan, "FETCH answer from domain 0x%x ends inside hba %u of %u", table_d, i + 1, n);
    };
    if (!r.has(FDMI_WWN_LEN + 4)) {
      cut_short();
      break;
    }
    const std::span<const uint8_t> id = r.view(FDMI_WWN_LEN);
    const size_t list_at = payload.size() - r.left();
    const uint32_t ports = r.be32();
    if (!r.has(8 * size_t{ports})) {
      cut_short();
      break;
    }
    const std::span<const uint8_t> names = r.view(8 * size_t{ports});
    std::span<const uint8_t> list = payload.subspan(list_at, 4 + names.size());
    const std::span<const uint8_t, 8> hba_id(id.data(), FDMI_WWN_LEN);
    // An all-zero name is one that no walk of the database finds again (the
    // walks start past the zero key): such an HBA or port is not learned.
    if (all_zero(hba_id)) {
      trace_err(vsan, "FETCH answer from domain 0x%x: hba %u of %u has an all-zero identifier; skipped", table_d,
                i + 1, n);
      continue;
    }
    std::vector<uint8_t> kept;
    const auto name_at = [&](uint32_t k) { return names.subspan(8 * size_t{k}, FDMI_WWN_LEN); };
    bool any_zero = false;
    for (uint32_t k = 0; k < ports && !any_zero; ++k) any_zero = all_zero(name_at(k));
    if (any_zero) {
      kept.assign(4, 0);
      uint32_t count = 0;
      for (uint32_t k = 0; k < ports; ++k) {
        if (all_zero(name_at(k))) {
          trace_err(vsan, "FETCH answer from domain 0x%x: port %u of hba %s has an all-zero name; skipped", table_d,
                    k + 1, fdmi_wwn_text(hba_id).c_str());
          continue;
        }
        kept.insert(kept.end(), name_at(k).begin(), name_at(k).end());
        ++count;
      }
      bio::put_be32(kept, 0, count);
      list = kept;
    }
    (void)fdmi_hba_ent_add(desc, hba_id, &swwn, d, list, {});
    query_t q{};
    std::copy(hba_id.begin(), hba_id.end(), q.name.begin());
    q.command = FDMI_CMD_GHAT;
    queries.push_back(q);
    for (uint32_t k = 0; k < ports; ++k) {
      if (all_zero(name_at(k))) continue;
      std::copy(name_at(k).begin(), name_at(k).end(), q.name.begin());
      q.command = FDMI_CMD_GPAT;
      queries.push_back(q);
    }
  }
  if (!txn.commit()) {
    // Nothing learned; the FETCH goes again at the next expiry, by when the
    // store may take it.
    trace_err(vsan, "HBAs of the FETCH answer from domain 0x%x not stored; asked again", table_d);
    return false;
  }
  for (const query_t& q : queries)
    (void)fdmi_forward_to_dmid(q.command == FDMI_CMD_GHAT ? std::span<const uint8_t, 128>(query_origin)
                                                          : std::span<const uint8_t, 128>(desc),
                               {}, {}, q.name, q.command, d);
  return true;
}

}  // namespace

int fdmi_validate_accept_resp(std::span<const uint8_t, 128> desc, std::span<const uint8_t, 16>,
                              std::span<const uint8_t>, std::span<const uint8_t> payload, uint16_t command) {
  if (command != FDMI_CMD_FETCH) return 0;
  const uint32_t vsan = fdmi_desc_vsan(desc);
  if (payload.size() < 4) {
    bad_response(vsan, "received no payload for FETCH response");
    return -1;
  }
  const uint32_t n = bio::get_be32(payload, 0);
  if (n == 0) return 0;
  if (payload.size() == 4) {
    char text[96];
    std::snprintf(text, sizeof text, "num of hbas=%d, but no hba entries received in FETCH response",
                  static_cast<int>(n));
    bad_response(vsan, text);
    return -1;
  }
  uint64_t at = 4;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 12 > payload.size()) {
      bad_response(vsan, "invalid payload length in FETCH response");
      return -1;
    }
    at += 12 + 8 * uint64_t{bio::get_be32(payload, static_cast<size_t>(at + 8))};
    if (at > payload.size()) {
      bad_response(vsan, "invalid payload length in FETCH response");
      return -1;
    }
  }
  if (at != payload.size()) {
    bad_response(vsan, "invalid payload length in FETCH response", "Invalid Payload Length in FETCH response");
    return -1;
  }
  return 0;
}

void fdmi_handle_resp(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct, std::span<const uint8_t> preamble,
                      std::span<const uint8_t> payload) {
  const uint32_t vsan = fdmi_desc_vsan(desc);
  inter_sw_iu_t* e = fdmi_sw_iu_find(bio::get_be32(desc, FRAME_DESC_CONTEXT_AT));
  if (e == nullptr || e->marker != FDMI_SW_IU_MARKER || entry_vsan(e) != vsan) {
    trace_err(vsan, "Received a response with no associated request");
    return;
  }
  const uint8_t d = sid_domain(desc);
  sw_iu_dest_t* pred = nullptr;
  sw_iu_dest_t* node = d != 0 ? fdmi_sw_iu_dest_find(e, d, &pred) : nullptr;
  if (node == nullptr) {
    trace_err(vsan, "Received a response from unknown domain id: 0x%x", unsigned{d});
    return;
  }
  // No exchange open: whatever this answers was answered already.
  if (node->exchange == 0 || (bio::get_be32(desc, FRAME_DESC_EXCHANGE_AT) & 0xFFFF) != (node->exchange & 0xFFFF)) {
    trace_err(vsan, "Unexpected response; dropping it");
    return;
  }
  node->exchange = 0;

  // An answered announcement may make room in a FETCH catch-up's window.
  const bool announcement = e->command == FDMI_CMD_FRN || e->command == FDMI_CMD_FUN;
  const uint16_t code = bio::get_be16(ct, FDMI_CT_CMD_AT);
  if (code == FDMI_CMD_ACCEPT) {
    switch (e->command) {
      case FDMI_CMD_FDRF: answer_origin(e, FDMI_EXPL_DEREG_ON_PRINCIPAL); break;
      case FDMI_CMD_FUF: answer_origin(e, FDMI_EXPL_UPDATE_ON_PRINCIPAL); break;
      case FDMI_CMD_FETCH:
        if (!fetch_answer(desc, ct, preamble, payload, d)) return;
        break;
      case FDMI_CMD_GHAT:
        if (register_hba_attr(desc, e, payload, d)) return;  // asked again at the next expiry
        break;
      case FDMI_CMD_GPAT:
        if (register_port_attr(desc, e, payload, d)) return;
        break;
      default: break;
    }
    complete(e, node, pred);
    if (announcement) catch_up_pump(vsan);
    return;
  }
  if (code != FDMI_CMD_REJECT) return;  // the node waits for the next expiry

  const uint8_t reason = ct[CT_REASON_AT];
  if (reason == FDMI_RSN_LOGICAL_BUSY) return;  // sent again at the next expiry
  if (is_forward(e->command))
    answer_origin(e, FDMI_EXPL_NONE);
  else
    trace_err(vsan, "sw q ent command code: 0x%x not supported", unsigned{e->command});
  fdmi_syslog(syslog_msg_SW_REJ_RESPONSE, print_reason_code(reason), int{d});
  complete(e, node, pred);
  if (announcement) catch_up_pump(vsan);
}
