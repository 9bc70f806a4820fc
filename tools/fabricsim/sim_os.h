// Operating-system plumbing of fabricsim: descriptors owned by RAII, Unix
// datagram and stream sockets, the clocks, and starting an fdmi process with
// its environment and log file. Nothing here knows about the fabric.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unix_socket.h"

namespace sim {

using usock::unique_fd;

int64_t mono_ms();
uint64_t wall_us();

// A loop's serving time: how long, of the time since a moment, the loop was
// waiting on its sockets or in a pass short enough to count as serving.
// The excess of a longer pass is the loop's own stall: a peer whose
// messages waited unread meanwhile is not to blame for their silence.
class serving_clock {
 public:
  // A pass counts in full up to credit_ms; stalls older than memory_ms are
  // forgotten (no wait that long is judged).
  serving_clock(int64_t credit_ms, int64_t memory_ms) : credit_ms_(credit_ms), memory_ms_(memory_ms) {}
  // The loop's wait returned / is about to begin.
  void woke(int64_t now_ms) {
    wake_ms_ = now_ms;
    in_pass_ = true;
  }
  void sleeps(int64_t now_ms);
  // Serving milliseconds between t_ms and now_ms, the running pass included.
  [[nodiscard]] int64_t since(int64_t t_ms, int64_t now_ms) const;

 private:
  struct stall {
    int64_t end_ms = 0;
    int64_t ms = 0;  // not served, just before end_ms
  };
  int64_t credit_ms_, memory_ms_;
  int64_t wake_ms_ = -1;
  bool in_pass_ = false;
  std::vector<stall> stalls_;  // oldest first
};

// mkdir -p with mode 0700; false with errno.
bool make_dirs(const std::string& path);
// What makes a folder unfit to hold our sockets and stores: it belongs to
// another user, or others may write in it (and so swap what we put there).
// Nothing when it is fit.
std::optional<std::string> unsafe_folder(const std::string& path);
// An exclusive lock on the file at path (created 0600 when missing, never
// through a symlink), held while the descriptor lives and shared with the
// children forked meanwhile (not with programs they execute). Empty with
// errno, EWOULDBLOCK when another process holds it.
unique_fd lock_file(const std::string& path);
// The process id written in a small file such as fabricsim.pid, or 0.
pid_t read_pid_file(const std::string& path);
// Whether pid is ancestor or one of its descendants (a wrapper may start
// the real program as its child).
bool descends_from(pid_t pid, pid_t ancestor);
// Longest path a Unix socket address holds (without the terminator).
size_t max_socket_path();

// Sockets are bound owner-only (0600), whatever the umask.
// A datagram socket bound at path (a stale file there is removed first),
// non-blocking; empty with errno on failure.
unique_fd bind_dgram(const std::string& path);
// Has the kernel attach the sender's credentials to every datagram the
// socket receives (received::pid below); false with errno.
bool pass_credentials(int fd);
// An unbound non-blocking datagram socket for sending.
unique_fd open_dgram();
// A listening non-blocking stream socket at path.
unique_fd listen_stream(const std::string& path);

// The user id of a connected Unix socket's peer.
std::optional<uid_t> peer_uid(int fd);

enum class send_result { sent, full, absent, failed };
send_result send_to(int fd, const std::string& path, std::span<const uint8_t> datagram);
// One datagram; the sender's path when it has one. nullopt when nothing
// is waiting; `len` is the datagram's real size (larger than buf when cut).
struct received {
  size_t len = 0;
  std::string from;
  pid_t pid = 0;  // the sending process, when the socket passes credentials
};
std::optional<received> recv_from(int fd, std::span<uint8_t> buf);

// Datagrams read many at a time (recvmmsg), each with its sender's path:
// one system call where a busy socket would take one per datagram. No
// credentials and no descriptors are taken (a descriptor passed is not
// installed).
class dgram_batch {
 public:
  // count datagrams of up to size bytes each.
  dgram_batch(size_t count, size_t size);
  [[nodiscard]] size_t capacity() const { return msgs_.size(); }
  // Reads what waits at fd, up to the capacity; how many came (0: none).
  size_t recv(int fd);
  // The i-th datagram read: its real size (larger than the buffer when cut),
  // its bytes as far as they fit, and its sender's path (empty when unbound).
  [[nodiscard]] size_t len(size_t i) const { return msgs_[i].msg_len; }
  [[nodiscard]] std::span<const uint8_t> data(size_t i) const;
  [[nodiscard]] std::string_view from(size_t i) const;

 private:
  size_t size_;
  std::vector<uint8_t> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_un> addr_;
};

struct child_plan {
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
  std::string log_path;                                  // standard output and error, appended
};
// Starts the program with its parent-death signal set to SIGKILL, every
// signal unblocked and standard input from /dev/null. -1 with errno.
pid_t spawn(const child_plan& s);

}  // namespace sim
