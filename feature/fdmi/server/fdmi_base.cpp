// Base of the server, what fdmi_base.h declares beside logging
// (fdmi_proc_log.cpp): the process record, the end on a failed allocation,
// the heartbeat outside the timer, the request/response matching and the
// transmit buffer. Every floor uses these, so they are defined on the bottom
// one; the process frame fills the record at start-up.
#include "feature/fdmi/server/fdmi_base.h"

#include <array>
#include <memory>
#include <new>

#include "platform/corvin.h"
#include "platform/plat.h"

uint32_t heart_beat_interval_ms = 0;
time_val_t heart_beat_timeout = {0, 0};

namespace {

proc_global_db_t proc_global_db;

// One transmit buffer for answers, FETCH answers and management replies.
std::array<uint8_t, FDMI_TX_BUF_LEN> tx_buf;

proc_req_resp_ent_t* as_entry(queue_elem_t* e) {
  // The link is the entry's first member, so the element is the entry.
  return reinterpret_cast<proc_req_resp_ent_t*>(e);
}

}  // namespace

// ---- the process record ---------------------------------------------------------

proc_global_db_t* proc_get_global_db() { return &proc_global_db; }

int fdmi_send_heartbeat() {
  const timer_hdl_t t = proc_global_db.heartbeat_timer;
  // An expired timer is left to the loop's timer drain, which beats for it.
  if (t == 0 || timer_has_expired(t) != 0) return 0;
  (void)timer_stop(t);
  (void)corvin_heartbeat(0);
  (void)timer_start(t, &heart_beat_timeout);
  return 1;
}

void proc_malloc_fail() { plat_exit(FDMI_EXIT_NO_MEMORY); }

// ---- request/response matching ----------------------------------------------------

proc_req_resp_ent_t* proc_req_resp_matching_ent_add(uint32_t token, proc_resp_cb_t callback, uint32_t context) {
  if (proc_req_resp_ent_t* existing = proc_req_resp_matching_ent_find(token, nullptr)) return existing;
  std::unique_ptr<proc_req_resp_ent_t> ent;
  try {
    ent = std::make_unique<proc_req_resp_ent_t>(proc_req_resp_ent_t{{nullptr}, token, callback, context});
  } catch (const std::bad_alloc&) {
    proc_malloc_fail();
  }
  // The queue owns the entry from here; the message dispatch takes it back.
  queue_push_tail(&proc_global_db.req_resp_q, &ent->link);
  return ent.release();
}

proc_req_resp_ent_t* proc_req_resp_matching_ent_find(uint32_t token, proc_req_resp_ent_t** previous) {
  proc_req_resp_ent_t* prev = nullptr;
  for (queue_elem_t* e = queue_first(&proc_global_db.req_resp_q); e != nullptr; e = e->next) {
    proc_req_resp_ent_t* ent = as_entry(e);
    if (ent->token == token) {
      if (previous != nullptr) *previous = prev;
      return ent;
    }
    prev = ent;
  }
  if (previous != nullptr) *previous = nullptr;
  return nullptr;
}

// ---- the transmit buffer ------------------------------------------------------------

std::span<uint8_t, FDMI_TX_BUF_LEN> fdmi_get_tx_buf() { return tx_buf; }
