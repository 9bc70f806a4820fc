// Test backend, process side: the settable clock, plat_select over the fake
// descriptors (it never blocks: it jumps the clock instead), signals raised
// by the test, exit as an exception, and the captured log lines.
// The message transport, system manager and frame sockets live beside it.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "platform/fake/fake_platform.h"
#include "platform/lumo.h"
#include "platform/plat.h"

namespace {

constexpr int k_first_fd = 5;
constexpr uint32_t k_trace_event_id = 0x730000;

struct plat_state {
  uint64_t now_us = 0;
  uint64_t slept_us = 0;
  size_t unbounded_waits = 0;
  int next_fd = k_first_fd;
  std::map<int, void (*)(int)> handlers;
  std::vector<int> raised;  // in the order raised, not yet delivered
  bool fail_sigaction = false;
  std::vector<fake::log_line> logs;
};

plat_state& st() {
  static plat_state s;
  return s;
}

bool fd_readable(int fd) { return fake::detail::endpoint_readable(fd) || fake::detail::frame_readable(fd); }

// Runs the handlers of the raised signals that have one; the others stay
// raised, as a blocked signal without a handler would. True when one ran.
bool deliver_signals() {
  auto& s = st();
  bool delivered = false;
  for (size_t i = 0; i < s.raised.size();) {
    const int sig = s.raised[i];
    auto h = s.handlers.find(sig);
    if (h == s.handlers.end()) {
      ++i;
      continue;
    }
    // Taken off first: a handler may end the process by throwing.
    s.raised.erase(s.raised.begin() + static_cast<std::ptrdiff_t>(i));
    delivered = true;
    h->second(sig);
  }
  return delivered;
}

}  // namespace

namespace fake {

void reset() {
  st() = plat_state{};
  lumo_reset();
  lumo_hist_read(true);  // traces() reads it
  detail::reset_zuno();
  detail::reset_corvin();
  detail::reset_frames();
}

uint64_t now_us() { return st().now_us; }
void set_now_us(uint64_t t) { st().now_us = t; }
void advance_us(uint64_t d) { st().now_us += d; }
uint64_t slept_us() { return st().slept_us; }
size_t unbounded_waits() { return st().unbounded_waits; }

void raise_signal(int sig) { st().raised.push_back(sig); }
bool handler_installed(int sig) { return st().handlers.contains(sig); }
void fail_sigaction(bool fail) { st().fail_sigaction = fail; }

std::vector<log_line>& logs() { return st().logs; }

std::vector<std::string> syslog_texts() {
  std::vector<std::string> out;
  for (const auto& l : st().logs)
    if (l.kind == 0) out.push_back(l.text);
  return out;
}

std::vector<trace_line> traces() {
  std::vector<trace_line> out;
  const uint32_t n = lumo_hist_count();
  for (uint32_t i = 0; i < n; ++i) {
    lumo_hist_rec_t rec{};
    if (!lumo_hist_get(i, &rec) || rec.event_id != k_trace_event_id || rec.data == nullptr || rec.len < 4) continue;
    std::span<const uint8_t> b(rec.data, rec.len);
    trace_line t{bio::get_be32(b, 0), {}};
    // The text ends at its terminating zero, or at the record's end if the
    // writer left none.
    for (size_t k = 4; k < b.size() && b[k] != 0; ++k) t.text.push_back(static_cast<char>(b[k]));
    out.push_back(std::move(t));
  }
  return out;
}

namespace detail {
int alloc_fd() { return st().next_fd++; }
}  // namespace detail

}  // namespace fake

int plat_init() { return 0; }

uint64_t plat_now_us() { return st().now_us; }

int plat_select(int n, fd_set* rd, fd_set* wr, fd_set* ex, const time_val_t* timeout) {
  auto& s = st();
  if (wr != nullptr) FD_ZERO(wr);
  if (ex != nullptr) FD_ZERO(ex);
  if (deliver_signals()) {
    if (rd != nullptr) FD_ZERO(rd);
    errno = EINTR;
    return -1;
  }
  if (n < 0 || n > FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  int ready = 0;
  if (rd != nullptr) {
    fd_set out;
    FD_ZERO(&out);
    for (int fd = 0; fd < n; ++fd) {
      if (FD_ISSET(fd, rd) && fd_readable(fd)) {
        FD_SET(fd, &out);
        ++ready;
      }
    }
    *rd = out;
  }
  if (ready > 0) return ready;
  if (timeout != nullptr) {
    const uint64_t d = uint64_t{timeout->sec} * 1000000u + timeout->usec;
    s.now_us += d;
    s.slept_us += d;
  } else {
    ++s.unbounded_waits;
  }
  return 0;
}

int plat_sigaction(int sig, void (*handler)(int)) {
  auto& s = st();
  if (s.fail_sigaction) {
    errno = EINVAL;
    return -1;
  }
  if (handler == nullptr)
    s.handlers.erase(sig);
  else
    s.handlers[sig] = handler;
  return 0;
}

void plat_exit(int status) { throw fake::process_exit{status}; }

void plat_log_write(int kind, uint32_t severity, const char* text) {
  st().logs.push_back({kind, severity, text != nullptr ? std::string(text) : std::string()});
}
