// Timer service: groups of typed timers on the platform clock. Handles are
// never reused, so a stale or destroyed handle simply fails. Nothing here
// keeps an iterator between calls: a caller may stop or destroy any timer
// between two calls of timer_group_first_expired.
//
// Re-arm rule: a repeating timer handed out by timer_group_first_expired is
// re-armed at the time it is handed out plus its interval (not at its old
// deadline), so a loop that wakes late gets one expiry, not a burst.
#include "platform/timer.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/plat.h"

namespace {

struct timer_rec {
  timer_group_t group;
  uint32_t type;
  uint32_t context;
  bool repeat;
  bool running = false;
  uint64_t interval_us = 0;
  uint64_t deadline_us = 0;
};

// Running timers ordered by deadline, then by handle (creation order).
using deadline_set = std::set<std::pair<uint64_t, timer_hdl_t>>;

struct group_rec {
  std::string name;
  deadline_set running;
};

struct timer_state {
  std::map<timer_group_t, group_rec> groups;
  std::map<timer_hdl_t, timer_rec> timers;
  uint32_t next_group = 1;
  uint32_t next_timer = 1;
};

timer_state& state() {
  static timer_state s;
  return s;
}

uint64_t to_us(const time_val_t& tv) { return uint64_t{tv.sec} * 1000000u + tv.usec; }

time_val_t from_us(uint64_t us) {
  const uint64_t sec = us / 1000000u;
  return {sec > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sec), static_cast<uint32_t>(us % 1000000u)};
}

timer_rec* find_timer(timer_hdl_t t) {
  auto it = state().timers.find(t);
  return it != state().timers.end() ? &it->second : nullptr;
}

void disarm(timer_hdl_t h, timer_rec& t) {
  if (!t.running) return;
  auto g = state().groups.find(t.group);
  if (g != state().groups.end()) g->second.running.erase({t.deadline_us, h});
  t.running = false;
}

void arm(timer_hdl_t h, timer_rec& t, uint64_t deadline) {
  disarm(h, t);
  auto g = state().groups.find(t.group);
  if (g == state().groups.end()) return;
  t.deadline_us = deadline;
  t.running = true;
  g->second.running.insert({deadline, h});
}

}  // namespace

int timer_group_create(const char* name, timer_group_t* out) {
  if (out == nullptr) return -1;
  timer_state& s = state();
  if (s.next_group == 0) return -1;  // handle space exhausted
  const timer_group_t g = s.next_group++;
  s.groups[g].name = name != nullptr ? name : "";
  *out = g;
  return 0;
}

timer_hdl_t timer_create(timer_group_t group, uint32_t type, uint32_t context, int repeat) {
  timer_state& s = state();
  if (s.groups.find(group) == s.groups.end() || s.next_timer == 0) return 0;
  const timer_hdl_t h = s.next_timer++;
  s.timers.emplace(h, timer_rec{group, type, context, repeat != 0});
  return h;
}

namespace {
uint32_t start_fault_countdown = 0;
}  // namespace

void timer_fault_start(uint32_t nth) { start_fault_countdown = nth; }

int timer_start(timer_hdl_t h, const time_val_t* interval) {
  if (start_fault_countdown != 0 && --start_fault_countdown == 0) return 0;
  timer_rec* t = find_timer(h);
  if (t == nullptr || interval == nullptr) return 0;
  t->interval_us = to_us(*interval);
  arm(h, *t, plat_now_us() + t->interval_us);
  return t->running ? 1 : 0;
}

int timer_stop(timer_hdl_t h) {
  timer_rec* t = find_timer(h);
  if (t == nullptr) return -1;
  disarm(h, *t);
  return 0;
}

void timer_destroy(timer_hdl_t h) {
  timer_rec* t = find_timer(h);
  if (t == nullptr) return;
  disarm(h, *t);
  state().timers.erase(h);
}

int timer_has_expired(timer_hdl_t h) {
  const timer_rec* t = find_timer(h);
  return t != nullptr && t->running && t->deadline_us <= plat_now_us() ? 1 : 0;
}

int timer_group_next_expiry(timer_group_t group, time_val_t* out) {
  auto g = state().groups.find(group);
  if (g == state().groups.end() || g->second.running.empty()) return 0;
  const uint64_t deadline = g->second.running.begin()->first;
  const uint64_t now = plat_now_us();
  if (out != nullptr) *out = from_us(deadline > now ? deadline - now : 0);
  return 1;
}

int timer_group_first_expired(timer_group_t group, uint32_t* type, uint32_t* context) {
  auto g = state().groups.find(group);
  if (g == state().groups.end() || g->second.running.empty()) return 0;
  const uint64_t now = plat_now_us();
  const auto [deadline, h] = *g->second.running.begin();
  if (deadline > now) return 0;
  timer_rec* t = find_timer(h);
  if (t == nullptr) {  // cannot happen: destroy disarms first; heal anyway
    g->second.running.erase(g->second.running.begin());
    return 0;
  }
  if (type != nullptr) *type = t->type;
  if (context != nullptr) *context = t->context;
  if (t->repeat) {
    // At least 1 us ahead, so a zero interval cannot hand the same timer out
    // for ever within one drain of the loop.
    arm(h, *t, now + (t->interval_us > 0 ? t->interval_us : 1));
  } else {
    disarm(h, *t);
  }
  return 1;
}
