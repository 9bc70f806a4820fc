// Process-level operations of plat.h on POSIX: the monotonic clock, the
// wait (pselect with the installed signals unblocked only inside it), signal
// installation, exit and the standard-error log sink. plat_init lives with
// the system manager (rt_corvin.cpp), which it binds.
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat.h"
#include "platform/runtime/rt_service.h"
#include "platform/runtime/rt_sys.h"

namespace {

// Signals installed through plat_sigaction; they stay blocked outside waits.
struct installed_signals {
  sigset_t set;
  installed_signals() { sigemptyset(&set); }
};
installed_signals& installed() {
  static installed_signals s;
  return s;
}

uint64_t (*g_clock)() = nullptr;

// The program's SIGTERM handler, called from the backend's own so that the
// service manager hears of the stop before the program ends.
void (*volatile g_term_handler)(int) = nullptr;

void on_term(int sig) {
  rt::sd_stopping();
  if (g_term_handler != nullptr) g_term_handler(sig);
}

}  // namespace

namespace rt {

void wait_sigmask(sigset_t* out) {
  sigprocmask(SIG_SETMASK, nullptr, out);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&installed().set, sig) == 1) sigdelset(out, sig);
}

uint64_t now_us() { return g_clock != nullptr ? g_clock() : plat_now_us(); }
void set_clock(uint64_t (*now)()) { g_clock = now; }

}  // namespace rt

uint64_t plat_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int plat_select(int n, fd_set* rd, fd_set* wr, fd_set* ex, const time_val_t* timeout) {
  // The first wait of the loop: start-up is over and the process serves.
  rt::sd_serving();
  sigset_t mask;
  rt::wait_sigmask(&mask);

  // Messages a blocking receive kept aside are no longer on the socket, so
  // the socket alone would not wake us: report the endpoint ready at once.
  const int ep = rt::zuno_endpoint_fd();
  const bool kept = ep >= 0 && ep < n && rd != nullptr && FD_ISSET(ep, rd) && rt::zuno_has_kept();

  // A heartbeat the throttle held back must not wait for the loop's next
  // pass, which may be a whole interval away.
  uint64_t wait_us = UINT64_MAX;
  if (kept) wait_us = 0;
  else if (timeout != nullptr) wait_us = uint64_t{timeout->sec} * 1000000u + timeout->usec;
  const int64_t beat_us = rt::corvin_held_beat_us();
  if (beat_us >= 0 && static_cast<uint64_t>(beat_us) < wait_us) wait_us = static_cast<uint64_t>(beat_us);

  timespec ts{};
  const timespec* tp = nullptr;
  if (wait_us != UINT64_MAX) {
    ts.tv_sec = static_cast<time_t>(wait_us / 1000000u);
    ts.tv_nsec = static_cast<long>(wait_us % 1000000u) * 1000L;
    tp = &ts;
  }
  int r = pselect(n, rd, wr, ex, tp, &mask);
  const int err = errno;
  rt::corvin_flush_beat();
  errno = err;
  if (r < 0) return -1;
  if (kept && !FD_ISSET(ep, rd)) {
    FD_SET(ep, rd);
    ++r;
  }
  return r;
}

int plat_sigaction(int sig, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  if (sig == SIGTERM) {
    g_term_handler = handler;
    sa.sa_handler = on_term;
  }
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(sig, &sa, nullptr) != 0) return -1;
  // Blocked from now on, the signal is delivered only inside plat_select (or
  // a blocking receive), never half-way through a handler of the loop.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, sig);
  if (sigprocmask(SIG_BLOCK, &block, nullptr) != 0) return -1;
  sigaddset(&installed().set, sig);
  return 0;
}

void plat_exit(int status) {
  rt::sd_clean_end();
  std::fflush(nullptr);
  std::exit(status);
}

void plat_log_write(int kind, uint32_t severity, const char* text) {
  const int saved = errno;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));

  std::string body = text != nullptr ? text : "";
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::string line;
  line.reserve(body.size() + 64);
  if (rt::stderr_is_journal()) {
    // The journal stamps each line itself and reads its priority from "<N>".
    line.append("<").append(std::to_string(severity > 7 ? 7 : severity)).append(">");
    line.append(kind == 0 ? "syslog " : "debug ").append(std::to_string(severity));
  } else {
    line.append(stamp).append(kind == 0 ? " syslog " : " debug ").append(std::to_string(severity));
  }
  line.append(" ").append(body).append("\n");

  // One write per line so concurrent writers never interleave half lines;
  // the rest of a short write is only retried.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  errno = saved;
}
