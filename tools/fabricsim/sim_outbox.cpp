// Per-destination sending sockets and queues (see sim_outbox.h). A socket
// connected to its destination wakes poll with POLLOUT as soon as that
// destination's receive queue has room again, so waiting costs no polling.
#include "tools/fabricsim/sim_outbox.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace sim {

outbox::outbox(int64_t stall_ms, size_t max_bytes, log_fn log, log_fn debug)
    : stall_ms_(stall_ms), max_bytes_(max_bytes), log_(std::move(log)), debug_(std::move(debug)) {}

outbox::outcome outbox::try_send(const std::string& path, dest& d, std::span<const uint8_t> datagram) {
  if (!d.fd) {
    d.fd = open_dgram();
    if (!d.fd) return outcome::failed;
    d.connected = false;
  }
  // Two rounds: a destination that closed its socket may have bound a new
  // one at the same path (a restarted server), which takes a new connect.
  for (int round = 0; round < 2;) {
    if (!d.connected) {
      sockaddr_un a{};
      socklen_t len = 0;
      if (!usock::addr(path, a, len)) return outcome::failed;
      if (::connect(d.fd.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return outcome::absent;
        return outcome::failed;
      }
      d.connected = true;
    }
    const ssize_t n = ::send(d.fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return outcome::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return outcome::full;
    if (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET || errno == EPIPE || errno == EDESTADDRREQ) {
      d.connected = false;
      ++round;
      continue;
    }
    return outcome::failed;
  }
  return outcome::absent;
}

size_t outbox::drop_all(dest& d) {
  const size_t n = d.q.size();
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
  if (d.refused != 0 && d.held <= max_bytes_ / 2) {
    log_("queue to " + path + " drains again; " + std::to_string(d.refused) + " datagrams were refused while it was full");
    d.refused = 0;
  }
}

void outbox::send(const std::string& path, bytes datagram, int64_t now_ms) {
  dest& d = dests_[path];
  if (d.q.empty()) {
    switch (try_send(path, d, datagram)) {
      case outcome::sent: return;
      case outcome::absent: debug_("nobody listens at " + path + "; dropped"); return;
      case outcome::failed: log_("send to " + path + ": " + std::strerror(errno) + "; dropped"); return;
      case outcome::full: d.progress_ms = now_ms; break;
    }
  }
  if (d.held + datagram.size() > max_bytes_) {
    if (d.refused++ == 0)
      log_("queue to " + path + " holds " + std::to_string(d.q.size()) + " datagrams (" + std::to_string(d.held) +
           " bytes); new ones are refused until it drains");
    return;
  }
  d.held += datagram.size();
  d.q.push_back(std::move(datagram));
  ++waiting_;

}

void outbox::flush(int64_t now_ms) {
  if (waiting_ == 0) return;
  for (auto& [path, d] : dests_) {
    while (!d.q.empty()) {
      const outcome r = try_send(path, d, d.q.front());
      if (r == outcome::full) break;
      if (r == outcome::absent && d.keep) break;
      if (r == outcome::absent) {
        log_(path + " is gone; " + std::to_string(drop_all(d)) + " datagrams waiting for it discarded");
        break;
      }
      // A datagram the destination refuses for itself must not hold back the rest.
      if (r == outcome::failed) log_("send to " + path + ": " + std::strerror(errno) + "; a datagram dropped");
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
  auto it = dests_.find(path);
  return it == dests_.end() ? 0 : it->second.q.size();
}

}  // namespace sim
