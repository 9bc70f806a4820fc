// Wait queue: parking, release in arrival order, flush and age-out.
#include "feature/fdmi/server/fdmi_wait_q.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/plat.h"
#include "platform/timer.h"
#include "platform/zuno.h"

namespace {

void drop(zuno_msg_t* m) {
  if (m == nullptr) return;
  if (zuno_drop(proc_get_global_db()->endpoint_hdl, m) != 0) fdmi_syslog(syslog_msg_ZUNO_ERROR, errno);
}

fdmi_wait_q_ent_t* as_wait_ent(queue_elem_t* e) { return queue_owner<fdmi_wait_q_ent_t>(e); }

struct wait_ent_free {
  void operator()(fdmi_wait_q_ent_t* e) const { fdmi_wait_q_ent_free(e); }
};
using wait_ent_ptr = std::unique_ptr<fdmi_wait_q_ent_t, wait_ent_free>;

// One one-shot timer, due when the oldest entry reaches its age limit and
// stopped while nothing waits: an idle queue costs no wake-ups.
struct {
  timer_group_t group = 0;
  timer_hdl_t timer = 0;
} age_out;

void age_out_rearm() {
  const timer_group_t g = proc_get_global_db()->timer_group;
  if (g == 0) return;
  if (age_out.group != g || age_out.timer == 0) {
    age_out.timer = timer_create(g, FDMI_TIMER_WAIT_Q, 0, 0);
    age_out.group = age_out.timer != 0 ? g : 0;
    if (age_out.timer == 0) return;  // ages out at the next queuing instead
  }
  queue_elem_t* head = queue_first(&switch_wwn_wait_q);
  if (head == nullptr) {
    (void)timer_stop(age_out.timer);
    return;
  }
  const uint64_t due = as_wait_ent(head)->arrival_us + FDMI_WAIT_Q_AGE_OUT_US;
  const uint64_t now = plat_now_us();
  const uint64_t left = due > now ? due - now : 0;
  const time_val_t interval{static_cast<uint32_t>(left / 1000000u), static_cast<uint32_t>(left % 1000000u)};
  (void)timer_start(age_out.timer, &interval);
}

fdmi_wait_q_ent_t* wait_q_append(std::unique_ptr<fdmi_wait_q_ent_t> e) {
  e->arrival_us = plat_now_us();
  fdmi_wait_q_ent_t* raw = e.release();  // owned by the queue from here
  queue_push_tail(&switch_wwn_wait_q, &raw->link);
  age_out_rearm();
  return raw;
}

bool wait_q_has_room(uint32_t vsan) {
  if (vsan >= FDMI_MAX_VSAN) return false;
  // Stale entries go first, so that they never crowd out fresh traffic.
  fdmi_wait_q_ent_timeout();
  return switch_wwn_wait_q.count <= FDMI_WAIT_Q_LIMIT;
}

// Unlinks every entry of the VSAN that waits now, in arrival order. Working
// on this snapshot keeps a walk from meeting what its own processing queues
// again, and keeps it safe whatever that processing does to the queue.
std::vector<wait_ent_ptr> wait_q_take(uint32_t vsan) {
  std::vector<wait_ent_ptr> out;
  queue_elem_t* prev = nullptr;
  queue_elem_t* e = queue_first(&switch_wwn_wait_q);
  while (e != nullptr) {
    queue_elem_t* next = e->next;
    fdmi_wait_q_ent_t* w = as_wait_ent(e);
    if (w->vsan == vsan) {
      queue_unlink(&switch_wwn_wait_q, prev, e);
      e->next = nullptr;
      out.emplace_back(w);
    } else {
      prev = e;
    }
    e = next;
  }
  if (!out.empty()) age_out_rearm();
  return out;
}

}  // namespace

fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, std::span<const uint8_t, 128> desc,
                                       std::span<const uint8_t> frame, uint32_t expected_len,
                                       fdmi_wait_q_frame_fn redispatch) {
  if (!wait_q_has_room(vsan)) return nullptr;
  // Never more than the descriptor says was received, nor than was handed in.
  const size_t keep = std::min<size_t>(frame_desc_decode(desc).length, frame.size());
  std::unique_ptr<fdmi_wait_q_ent_t> e;
  try {
    e = std::make_unique<fdmi_wait_q_ent_t>();
    if (keep != 0) e->frame = std::make_unique<uint8_t[]>(keep);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  e->vsan = vsan;
  e->kind = FDMI_WAIT_Q_KIND_FRAME;
  std::copy(desc.begin(), desc.end(), e->desc.begin());
  if (keep != 0) std::copy_n(frame.begin(), keep, e->frame.get());
  e->frame_len = static_cast<uint32_t>(keep);
  e->expected_len = expected_len;
  e->redispatch_frame = redispatch;
  return wait_q_append(std::move(e));
}

fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, zuno_msg_t* msg, fdmi_wait_q_msg_fn redispatch) {
  if (msg == nullptr || !wait_q_has_room(vsan)) return nullptr;
  std::unique_ptr<fdmi_wait_q_ent_t> e;
  try {
    e = std::make_unique<fdmi_wait_q_ent_t>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  e->vsan = vsan;
  e->kind = FDMI_WAIT_Q_KIND_MSG;
  e->msg = msg;
  e->redispatch_msg = redispatch;
  return wait_q_append(std::move(e));
}

void fdmi_wait_q_release(uint32_t vsan) {
  if (!fdmi_db_vsan_is_ready(vsan)) return;
  for (wait_ent_ptr& e : wait_q_take(vsan)) {
    if (e->kind == FDMI_WAIT_Q_KIND_MSG) {
      // 0: parked again, so the message now belongs to its new entry.
      if (e->redispatch_msg != nullptr && e->redispatch_msg(e->msg) == 0) e->msg = nullptr;
    } else if (e->redispatch_frame != nullptr) {
      e->redispatch_frame(e->desc, std::span<const uint8_t>(e->frame.get(), e->frame_len), e->expected_len);
    }
  }
}

void fdmi_wait_q_flush(uint32_t vsan) {
  const size_t n = wait_q_take(vsan).size();
  if (n != 0) fdmi_trace(FDMI_TRC_TRACE, vsan, "%zu waiting entries discarded\n", n);
}

void fdmi_wait_q_ent_free(fdmi_wait_q_ent_t* e) {
  if (e == nullptr) return;
  const std::unique_ptr<fdmi_wait_q_ent_t> owned(e);
  if (owned->kind == FDMI_WAIT_Q_KIND_MSG) drop(owned->msg);
}

void fdmi_wait_q_ent_timeout() {
  const uint64_t now = plat_now_us();
  bool freed = false;
  while (queue_elem_t* head = queue_first(&switch_wwn_wait_q)) {
    const uint64_t arrival = as_wait_ent(head)->arrival_us;
    if (now < arrival || now - arrival < FDMI_WAIT_Q_AGE_OUT_US) break;
    (void)queue_pop_head(&switch_wwn_wait_q);
    head->next = nullptr;
    fdmi_wait_q_ent_t* e = as_wait_ent(head);
    fdmi_trace(FDMI_TRC_TRACE, e->vsan, "waiting %s aged out\n", e->kind == FDMI_WAIT_Q_KIND_MSG ? "message" : "frame");
    fdmi_wait_q_ent_free(e);
    freed = true;
  }
  if (freed || queue_first(&switch_wwn_wait_q) != nullptr) age_out_rearm();
}

uint32_t fdmi_wait_q_count() { return switch_wwn_wait_q.count; }
