// Process-level platform operations: the clock, waiting on descriptors,
// signals and exit. The runtime backend maps them to POSIX; the test backend
// keeps a settable clock, evaluates readiness itself and never sleeps.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "platform/timer.h"

// Called first by main(), before start-up: binds the process to its
// platform. The runtime decides here whether a system manager is reachable
// and calls corvincb_no_corvin() when it is not. 0 on success.
int plat_init();

// Monotonic microseconds.
uint64_t plat_now_us();

// select() over the platform's descriptors. timeout null = wait without
// bound. Returns the number of ready descriptors, 0 on time-out, -1 with
// errno set (EINTR when a signal arrived).
int plat_select(int n, fd_set* rd, fd_set* wr, fd_set* ex, const time_val_t* timeout);

// Installs handler for sig with an empty mask and no flags. 0 on success.
// The handler runs only while the process waits in plat_select, so it never
// interrupts a handler of the loop half-way.
int plat_sigaction(int sig, void (*handler)(int));

// Ends the process with status.
[[noreturn]] void plat_exit(int status);

// One line of the system log (kind 0) or the debug output (kind 1). The
// runtime writes it to standard error with a timestamp; tests capture it.
void plat_log_write(int kind, uint32_t severity, const char* text);
