// Timer service: groups of typed timers on the platform clock. A timer created
// with repeat 1 runs again with the same interval after each expiry.
#pragma once

#include <cstdint>

struct time_val_t {
  uint32_t sec;
  uint32_t usec;
};

using timer_group_t = uint32_t;  // 0 = none
using timer_hdl_t = uint32_t;    // 0 = none

// 0 and the group on success.
int timer_group_create(const char* name, timer_group_t* out);
// A stopped timer of the given event type and context; 0 on failure.
timer_hdl_t timer_create(timer_group_t group, uint32_t type, uint32_t context, int repeat);
// 1 when started (or restarted) to expire after interval.
int timer_start(timer_hdl_t t, const time_val_t* interval);
// 0 when stopped; a stopped timer never expires.
int timer_stop(timer_hdl_t t);
void timer_destroy(timer_hdl_t t);
// 1 when the timer is running and its expiry time has passed but the group
// has not yet handed it out; 0 otherwise.
int timer_has_expired(timer_hdl_t t);
// 1 with the time until the earliest running timer of the group expires (zero
// when one already has); 0 when no timer runs (no time-out).
int timer_group_next_expiry(timer_group_t group, time_val_t* out);
// 1 with the type and context of one expired timer, earliest first, which is
// then re-armed (repeat) or stopped; 0 when none has expired.
int timer_group_first_expired(timer_group_t group, uint32_t* type, uint32_t* context);

// Fault injection for tests: the nth timer_start call (from 1) from now
// fails and returns 0, leaving the timer as it was; 0 disarms.
void timer_fault_start(uint32_t nth);
