// Control-socket client: a Unix stream connection, requests written whole,
// answers read line by line with poll() against one deadline per request.
#include "tools/fdmictl/ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unix_socket.h"

namespace fdmictl {

// Meant for a result whose ok() is false. No answer means the transport failed and error holds the
// reason; otherwise the daemon's own text is used, with a fixed sentence when it sent none as a
// string.
std::string ctl_result::why() const {
  if (!answer) return error;
  if (answer->contains("error") && (*answer)["error"].is_string()) return (*answer)["error"].get<std::string>();
  return "the daemon refused the request";
}

ctl_client::~ctl_client() { close_now(); }

// May be called when already closed. Clearing pending_ keeps bytes of the old connection from
// being read as an answer on the next one.
void ctl_client::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool ctl_client::connect_now(std::string& error) {
  if (fd_ >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL: with a 108-byte sun_path the longest path accepted
  // is 107 characters.
  if (path_.size() >= sizeof addr.sun_path) {
    error = "control socket path too long: " + path_;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = "no fabric daemon at " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Set only once connected, so fd_ >= 0 means an established connection throughout the class.
  fd_ = fd;
  return true;
}

bool ctl_client::reachable() {
  std::string ignored;
  if (fd_ >= 0) return true;
  bool ok = connect_now(ignored);
  // Drops the connection made just for this probe; call() opens its own when needed.
  close_now();
  return ok;
}

ctl_result ctl_client::call(const json& request, std::chrono::milliseconds wait, int pass_fd) {
  using clock = std::chrono::steady_clock;
  // Fixed once, so an answer arriving in pieces does not extend the wait: with 500 ms given and a
  // first piece after 200, the next poll gets about 300.
  const auto deadline = clock::now() + wait;
  ctl_result out;
  if (!connect_now(out.error)) return out;

  std::string line = request.dump() + "\n";
  size_t sent = 0;
  // A stream socket may take only part of the line. If 100 of 250 bytes went out, the next round
  // sends the remaining 150, without the descriptor because sent is no longer 0.
  while (sent < line.size()) {
    // The descriptor travels with the request's first bytes.
    ssize_t n = sent == 0 && pass_fd >= 0 ? usock::send_with_fd(fd_, line.data(), line.size(), pass_fd)
                                          : ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.error = std::string("lost the fabric daemon: ") + std::strerror(errno);
      close_now();
      return out;
    }
    sent += static_cast<size_t>(n);
  }

  for (;;) {
    // Buffered bytes are searched before reading, since an earlier recv may have brought more than
    // one line. Only the first line is taken; the rest stays in pending_ for the next call.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      try {
        out.answer = json::parse(answer);
      } catch (const json::parse_error& e) {
        out.error = std::string("unreadable answer from the fabric daemon: ") + e.what();
        close_now();
      }
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      out.error = "no answer from the fabric daemon within " + std::to_string(wait.count()) + " ms";
      close_now();  // a late answer must not be taken for the next request's
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out returns 0 and goes round again, where the deadline test above produces
    // the error.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes is an orderly close by the peer and sets no errno, so it gets its own sentence.
      out.error = n == 0 ? "the fabric daemon closed the connection"
                         : std::string("lost the fabric daemon: ") + std::strerror(errno);
      close_now();
      return out;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace fdmictl
