// Per-destination sending sockets and queues (see sim_outbox.h). A socket
// connected to its destination wakes poll with POLLOUT as soon as that
// destination's receive queue has room again, so waiting costs no polling.
#include "tools/fabricsim/sim_outbox.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

// Delivers datagrams to socket paths in order, keeping a queue for each path that cannot take
// more. send tries the socket directly only while the path's queue is empty and otherwise appends;
// flush later moves the queues on and gives up those that stall. Both go through try_send, which
// opens and connects the socket when needed. want_writable supplies the descriptors to poll
// between flushes. waiting_ is the sum of all queue lengths, and held the bytes in one queue, so
// each change to a queue must adjust both.
outbox::outbox(int64_t stall_ms, size_t max_bytes, log_fn log, log_fn debug)
    : stall_ms_(stall_ms), max_bytes_(max_bytes), log_(std::move(log)), debug_(std::move(debug)) {}

namespace {

constexpr size_t k_send_batch = 64;  // datagrams per sendmmsg

}  // namespace

bool outbox::connect(const std::string& path, dest& d, outcome* why) {
  if (!d.fd) {
    d.fd = open_dgram();
    if (!d.fd) {
      *why = outcome::failed;
      return false;
    }
    d.connected = false;
  }
  while (!d.connected) {
    sockaddr_un a{};
    socklen_t len = 0;
    if (!usock::addr(path, a, len)) {
      *why = outcome::failed;
      return false;
    }
    if (::connect(d.fd.get(), reinterpret_cast<const sockaddr*>(&a), len) == 0) {
      d.connected = true;
    } else if (errno != EINTR) {
      *why = errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR ? outcome::absent : outcome::failed;
      return false;
    }
  }
  return true;
}

outbox::outcome outbox::send_front(const std::string& path, dest& d, size_t* sent) {
  *sent = 0;
  const size_t n = std::min(d.q.size(), k_send_batch);
  mmsg_.assign(n, mmsghdr{});
  iov_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    iov_[i] = {d.q[i].data(), d.q[i].size()};
    mmsg_[i].msg_hdr.msg_iov = &iov_[i];
    mmsg_[i].msg_hdr.msg_iovlen = 1;
  }
  // Two rounds: a destination that closed its socket may have bound a new
  // one at the same path (a restarted server), which takes a new connect.
  for (int round = 0; round < 2;) {
    outcome why = outcome::failed;
    if (!connect(path, d, &why)) return why;
    const int r = ::sendmmsg(d.fd.get(), mmsg_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      *sent = static_cast<size_t>(r);
      if (*sent == n) return outcome::sent;
      // The first one left has its own outcome, asked for on its own.
      const ssize_t one = ::send(d.fd.get(), d.q[*sent].data(), d.q[*sent].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (one >= 0) {
        ++*sent;
        return outcome::sent;
      }
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return outcome::full;
    if (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET || errno == EPIPE || errno == EDESTADDRREQ) {
      d.connected = false;
      if (*sent != 0) return outcome::sent;  // what went went; the rest is tried afresh
      ++round;
      continue;
    }
    return outcome::failed;
  }
  return outcome::absent;
}

size_t outbox::drop_all(dest& d) {
  const size_t n = d.q.size();
  // The socket and its connection are kept; only the queue and its counters are reset.
  waiting_ -= n;
  d.q.clear();
  d.held = 0;
  d.refused = 0;
  return n;
}

void outbox::pop(const std::string& path, dest& d) {
  d.held -= d.q.front().size();
  d.q.pop_front();
  --waiting_;
  // Reported at half the ceiling rather than just below it, so a queue hovering near the limit
  // does not fill the log. With a ceiling of 1000 bytes, refusals made when it was full are summed
  // up once 500 or fewer remain.
  if (d.refused != 0 && d.held <= max_bytes_ / 2) {
    log_("queue to " + path + " drains again; " + std::to_string(d.refused) + " datagrams were refused while it was full");
    d.refused = 0;
  }
}

void outbox::send(const std::string& path, bytes datagram, int64_t now_ms) {
  auto it = dests_.try_emplace(path).first;
  dest& d = it->second;
  if (corked_ && d.q.empty() && !d.fresh) {
    d.fresh = true;
    fresh_.push_back(it);
  }
  if (!corked_ && d.q.empty()) {
    d.q.push_back(std::move(datagram));
    ++waiting_;
    d.held += d.q.back().size();
    send_fresh(path, d, now_ms);
    return;
  }
  if (!d.fresh && d.held + datagram.size() > max_bytes_) {
    if (d.refused++ == 0)
      log_("queue to " + path + " holds " + std::to_string(d.q.size()) + " datagrams (" + std::to_string(d.held) +
           " bytes); new ones are refused until it drains");
    return;
  }
  d.held += datagram.size();
  d.q.push_back(std::move(datagram));
  ++waiting_;
}

void outbox::send_fresh(const std::string& path, dest& d, int64_t now_ms) {
  // Each as if sent on its own: one to nobody is dropped and the next one
  // tried; at the first that does not fit, the rest wait.
  while (!d.q.empty()) {
    size_t sent = 0;
    const outcome r = send_front(path, d, &sent);
    for (size_t i = 0; i < sent; ++i) pop(path, d);
    if (r == outcome::sent) continue;
    if (r == outcome::full) {
      d.progress_ms = now_ms;
      return;
    }
    if (r == outcome::absent) debug_("nobody listens at " + path + "; dropped");
    else log_("send to " + path + ": " + std::strerror(errno) + "; dropped");
    pop(path, d);
  }
}

void outbox::uncork(int64_t now_ms) {
  if (corked_ == 0 || --corked_ != 0) return;
  for (auto it : fresh_) {
    it->second.fresh = false;
    send_fresh(it->first, it->second, now_ms);
  }
  fresh_.clear();
}

void outbox::flush(int64_t now_ms) {
  if (waiting_ == 0) return;
  for (auto& [path, d] : dests_) {
    while (!d.q.empty()) {
      size_t sent = 0;
      const outcome r = send_front(path, d, &sent);
      for (size_t i = 0; i < sent; ++i) pop(path, d);
      if (sent != 0) d.progress_ms = now_ms;
      if (r == outcome::sent) continue;
      if (r == outcome::full) break;
      if (r == outcome::absent && d.keep) break;
      if (r == outcome::absent) {
        log_(path + " is gone; " + std::to_string(drop_all(d)) + " datagrams waiting for it discarded");
        break;
      }
      // A datagram the destination refuses for itself must not hold back the rest.
      log_("send to " + path + ": " + std::strerror(errno) + "; a datagram dropped");
      pop(path, d);
      d.progress_ms = now_ms;
    }
    if (!d.q.empty() && now_ms - d.progress_ms > stall_ms_) {
      const int64_t idle = now_ms - d.progress_ms;
      log_("queue to " + path + ": no progress for " + std::to_string(idle) + " ms; " + std::to_string(drop_all(d)) +
           " datagrams discarded");
    }
  }
}

size_t outbox::discard(const std::string& path, const std::string& why) {
  auto it = dests_.find(path);
  if (it == dests_.end()) return 0;
  dest& d = it->second;
  // Done even when nothing waits, so the next send connects afresh to whatever is bound at the
  // path by then.
  d.connected = false;
  if (d.q.empty()) return 0;
  const size_t n = drop_all(d);
  log_("queue to " + path + ": " + why + "; " + std::to_string(n) + " datagrams discarded");
  return n;
}

std::deque<bytes> outbox::take(const std::string& path) {
  auto it = dests_.find(path);
  if (it == dests_.end()) return {};
  dest& d = it->second;
  d.connected = false;
  std::deque<bytes> q = std::move(d.q);
  d.q.clear();
  waiting_ -= q.size();
  d.held = 0;
  d.refused = 0;
  return q;
}

void outbox::keep(const std::string& path) { dests_[path].keep = true; }

void outbox::want_writable(std::vector<pollfd>& fds) const {
  for (const auto& [path, d] : dests_)
    // A kept destination that went away cannot take anything until it is
    // back: waking for it would only spin.
    if (!d.q.empty() && d.fd && (d.connected || !d.keep)) fds.push_back({d.fd.get(), POLLOUT, 0});
}

size_t outbox::waiting(const std::string& path) const {
  // A lookup with find, since indexing the map would create an entry for a path merely asked
  // about.
  auto it = dests_.find(path);
  return it == dests_.end() ? 0 : it->second.q.size();
}

}  // namespace sim
