// Inter-switch distribution: the inter-switch message format, the
// transmission queue with its retransmission timers, the requests other
// switches send us and the answers they give. The records and HBA entries
// are fdmi_db's; the FDMI handlers, queries and answers are fdmi_req's.
#include "feature/fdmi/server/fdmi_isw.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

// Queue links are turned back into their records: both need these layouts.
static_assert(std::is_standard_layout_v<inter_sw_iu_t>);
static_assert(offsetof(inter_sw_iu_t, link) == 0);
static_assert(std::is_standard_layout_v<sw_iu_dest_t>);
static_assert(offsetof(sw_iu_dest_t, link) == 0);
static_assert(FDMI_ISW_MSG_HDR_LEN == FDMI_ISW_HDR_LEN);

namespace {

constexpr size_t DESC_LEN_AT = 4;
constexpr size_t DESC_XCHG_AT = 8;
constexpr size_t DESC_CTX_AT = 12;
constexpr size_t DESC_VSAN_AT = 44;
constexpr size_t DESC_SID_AT = 48;
constexpr size_t DESC_DID_AT = 52;
constexpr size_t CT_OPTIONS_AT = 6;
constexpr size_t CT_CMD_AT = 8;
constexpr uint8_t INTEROP_MODE_4 = 4;
constexpr uint8_t INTEROP4_SHIFT = 0x40;

// Live entries by id: what timer and descriptor contexts resolve through.
std::unordered_map<uint32_t, inter_sw_iu_t*> live_entries;
uint32_t last_id = 0;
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

inter_sw_iu_t* as_entry(queue_elem_t* e) {
  // link is the first member of a standard-layout record.
  return reinterpret_cast<inter_sw_iu_t*>(e);
}
sw_iu_dest_t* as_dest(queue_elem_t* e) { return reinterpret_cast<sw_iu_dest_t*>(e); }

uint32_t entry_vsan(const inter_sw_iu_t* e) { return bio::get_be16(e->origin, DESC_VSAN_AT); }

uint16_t client_cmd(const inter_sw_iu_t* e) { return bio::get_be16(e->client_hdr, CT_CMD_AT); }
bool client_has_ext(const inter_sw_iu_t* e) { return (e->client_hdr[CT_OPTIONS_AT] & FDMI_CT_OPT_EXT_PREAMBLE) != 0; }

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

void trace_err(uint32_t vsan, const char* fmt, auto... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  fdmi_trace(FDMI_TRC_ERRORS, vsan, fmt, args...);
  fdmi_trace(FDMI_TRC_ISW, vsan, fmt, args...);
#pragma GCC diagnostic pop
}

bool in_queue(const fdmi_vsan_info_t* v, const inter_sw_iu_t* entry, queue_elem_t** pred) {
  queue_elem_t* prev = nullptr;
  for (queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next) {
    if (as_entry(q) == entry) {
      if (pred != nullptr) *pred = prev;
      return true;
    }
    prev = q;
  }
  return false;
}

void abort_exchange(uint32_t vsan, sw_iu_dest_t* node) {
  if (node->exchange == 0 || process_ending) return;
  (void)frame_sock_abort_exchange(dc_socket(), vsan, node->exchange, 4, 0, -1, 1);
  node->exchange = 0;
}

// Frees an entry that is no longer (or never was) in a queue, with its
// remaining nodes and their exchanges.
void free_entry(std::unique_ptr<inter_sw_iu_t> e) {
  const uint32_t vsan = entry_vsan(e.get());
  while (queue_elem_t* q = queue_pop_head(&e->dests)) {
    std::unique_ptr<sw_iu_dest_t> node(as_dest(q));
    abort_exchange(vsan, node.get());
  }
  if (e->timer != 0 && !process_ending) timer_destroy(e->timer);
  e->timer = 0;
  e->marker = 0;
  live_entries.erase(e->id);
}

// A forwarded DHBA or update whose managing switch will never answer: the
// HBA still gets its one answer.
void answer_forward_failed(const inter_sw_iu_t* e) {
  if (!is_forward(e->command) || process_ending) return;
  std::array<uint8_t, 128> desc = e->origin;
  const std::span<const uint8_t> ext =
      client_has_ext(e) ? std::span<const uint8_t>(e->client_ext) : std::span<const uint8_t>();
  fdmi_send_reject_resp(desc, e->client_hdr, ext, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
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

void sw_iu_dest_set_xchg(inter_sw_iu_t* e, uint32_t exchange, uint8_t domain) {
  sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, domain, nullptr);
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

// One transmission to domain; the exchange handle, or 0 when it failed.
uint32_t sw_iu_send(const fdmi_vsan_info_t* v, uint8_t domain, inter_sw_iu_t* e) {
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

  bio::put_be16(desc, 0, 1);
  bio::put_be32(desc, DESC_LEN_AT, static_cast<uint32_t>(total));
  bio::put_be32(desc, DESC_CTX_AT, e->id);
  desc[19] = 0xFF;
  bio::put_be32(desc, 32, 0xFFFFFFFF);
  bio::put_be16(desc, DESC_VSAN_AT, v->vsan);
  bio::put_be32(desc, DESC_SID_AT, FDMI_DC_ADDR | s_low);
  bio::put_be32(desc, DESC_DID_AT, FDMI_DC_ADDR | d_low);
  bio::put_be16(desc, 56, 0xFFFF);
  bio::put_be16(desc, 58, 0xFFFF);
  desc[61] = FDMI_FC4_TYPE_CT;
  desc[63] = 5;
  desc[65] = 2;
  bio::put_be32(desc, 68, 0x00210000);

  const int rc = frame_sock_send(dc_socket(), std::span<const frame_piece_t>(pieces.data(), n), 0);
  const int err = errno;
  const uint32_t exchange = rc > 0 ? static_cast<uint32_t>(rc) : 0;
  sw_iu_dest_set_xchg(e, exchange, domain);
  if (exchange == 0) {
    trace_err(v->vsan, "Failed to send inter-switch msg to domain 0x%x. err: %s", unsigned{domain}, std::strerror(err));
  }
  return exchange;
}

// Queues e in v and starts its timer.
int sw_iu_queue(fdmi_vsan_info_t* v, std::unique_ptr<inter_sw_iu_t> e) {
  inter_sw_iu_t* raw = e.release();
  queue_push_tail(&v->isw_tx_q, &raw->link);
  if (timer_start(raw->timer, &v->isw_timeout) != 1) {
    trace_err(v->vsan, "timer start failed");
    return static_cast<int>(FDMI_ERR_TIMER);
  }
  return 0;
}

void mark_unreachable(fdmi_vsan_info_t* v, uint8_t domain) {
  if (domain < FDMI_MAX_DOMAINS) v->dm_info[domain].reachable = 0;
}

void release_everything_at_exit() {
  process_ending = true;
  for (uint32_t n = 0; n < FDMI_MAX_VSAN; ++n) fdmi_sw_iu_release_all(fdmi_vsan_info_get(n));
  while (!live_entries.empty()) free_entry(std::unique_ptr<inter_sw_iu_t>(live_entries.begin()->second));
}

}  // namespace

uint32_t fdmi_desc_vsan(std::span<const uint8_t, 128> desc) { return bio::get_be16(desc, DESC_VSAN_AT); }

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
  queue_elem_t* pred = nullptr;
  if (!in_queue(record, entry, &pred)) return;
  queue_unlink(&record->isw_tx_q, pred, &entry->link);
  free_entry(std::unique_ptr<inter_sw_iu_t>(entry));
}

void fdmi_sw_iu_release_all(fdmi_vsan_info_t* record) {
  if (record == nullptr) return;
  while (queue_elem_t* q = queue_pop_head(&record->isw_tx_q)) {
    std::unique_ptr<inter_sw_iu_t> e(as_entry(q));
    if (e->dests.count != 0) answer_forward_failed(e.get());
    free_entry(std::move(e));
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
    sw_iu_dest_set_xchg(e.get(), 0, domain);
  } else {
    fdmi_trace(FDMI_TRC_MSGS, vsan, "TX(%d bytes): %s to domain 0x%x", static_cast<int>(payload.size()),
               print_cmd_code(command), unsigned{domain});
    (void)sw_iu_send(v, domain, e.get());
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
    (void)sw_iu_send(v, static_cast<uint8_t>(d), e.get());
  }
  if (e->dests.count == 0) {
    free_entry(std::move(e));
    return 0;
  }
  return sw_iu_queue(v, std::move(e));
}

int fdmi_send_dereg_notif_to_all(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  std::array<uint8_t, 128> origin{};
  bio::put_be16(origin, DESC_VSAN_AT, vsan);
  std::array<uint8_t, FDMI_CT_HDR_LEN> client{};
  fill_ct_hdr(FDMI_CMD_DHBA, 0, 0, 0, 0, client);
  return fdmi_send_notif_to_all(origin, client, {}, hba_id, FDMI_CMD_FDRN);
}

void fdmi_resend_switch_request(uint32_t context) {
  inter_sw_iu_t* e = fdmi_sw_iu_find(context);
  if (e == nullptr || e->marker != FDMI_SW_IU_MARKER) return;
  const uint32_t vsan = entry_vsan(e);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr || !in_queue(v, e, nullptr)) {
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
    (void)sw_iu_send(v, domain, e);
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

// ---- requests from other switches (placeholders) -----------------------------

void fdmi_handle_sw_request(std::span<uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                            std::span<const uint8_t>) {}
uint8_t fdmi_handle_sw_update(std::span<const uint8_t, 128>, std::span<const uint8_t>) { return 0; }
int fdmi_check_principal_switch_for(std::span<const uint8_t, 128>, const hba_ent_t*, const char*) { return 1; }
int fdmi_send_fetch(uint32_t, uint8_t) { return 0; }
void fdmi_handle_resp(std::span<uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                      std::span<const uint8_t>) {}
int fdmi_validate_accept_resp(std::span<const uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                              std::span<const uint8_t>, uint16_t) {
  return 0;
}
