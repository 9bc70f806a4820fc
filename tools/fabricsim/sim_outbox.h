// What the daemon sends, per destination socket: each destination has its
// own sending socket, connected to it, and its own queue in the daemon. A
// local datagram waiting in a receiver's queue is charged to the sending
// socket's buffer, so with one socket for everything a server that stops
// reading its frame sockets would hold back the answers meant for its
// message endpoint. Nothing here blocks, and nothing is thrown away for
// congestion: a datagram waits, in order, until its destination reads. Only
// a destination that is gone or makes no progress for a long time loses
// what waits for it, and that is logged with the count. A ceiling on the
// bytes waiting for one destination keeps memory bounded should a reader
// fall behind without end; a sane run never comes near it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

class outbox {
 public:
  // `log` gets the lines that always matter (discarded counts, failures),
  // `debug` what a fabric drops anyway (a datagram to nobody).
  using log_fn = std::function<void(const std::string&)>;
  outbox(int64_t stall_ms, size_t max_bytes, log_fn log, log_fn debug);

  // Sends now, or queues behind what already waits for path.
  void send(const std::string& path, bytes d, int64_t now_ms);
  // While corked, send() only queues; uncork() sends what came meanwhile,
  // each destination's datagrams together (sendmmsg), in order, each with
  // the outcome it would have had sent at once (a datagram to nobody
  // dropped, a full destination's rest waiting). Only sends may happen
  // between the two. Corks nest: the outermost uncork sends.
  void cork() { ++corked_; }
  void uncork(int64_t now_ms);
  // Moves every queue as far as its destination takes it; discards the
  // queue of a destination without progress for stall_ms.
  void flush(int64_t now_ms);
  // Forgets what waits for path (its reader went away); the count is logged
  // with `why` when anything waited.
  size_t discard(const std::string& path, const std::string& why);

  // Takes what waits for path, in order: its reader went away and another
  // takes over what was meant for it.
  std::deque<bytes> take(const std::string& path);
  // A kept destination that goes away keeps its queue until it is taken or
  // discarded (or stalls): its owner decides who gets it.
  void keep(const std::string& path);

  // One pollfd (POLLOUT) per destination with something waiting: the loop
  // wakes when that destination can take more.
  void want_writable(std::vector<pollfd>& fds) const;
  [[nodiscard]] bool idle() const { return waiting_ == 0; }
  [[nodiscard]] size_t waiting() const { return waiting_; }
  [[nodiscard]] size_t waiting(const std::string& path) const;

 private:
  struct dest {
    unique_fd fd;
    bool connected = false;
    std::deque<bytes> q;
    int64_t progress_ms = 0;  // last datagram taken, or when the queue began
    size_t held = 0;          // bytes in q
    size_t refused = 0;       // datagrams turned away at the ceiling since it was reached
    bool keep = false;
    bool fresh = false;  // its queue began while corked: nothing waited before
  };
  enum class outcome { sent, full, absent, failed };
  // Sends the front of d's queue, as much as goes at once (*sent: how many
  // went); the outcome is sent when all those tried went, otherwise the
  // first one's that did not.
  outcome send_front(const std::string& path, dest& d, size_t* sent);
  // The connection to path, made when missing; false with the outcome.
  bool connect(const std::string& path, dest& d, outcome* why);
  // Sends d's queue, every datagram of it begun with nothing waiting
  // before: as send() does with one.
  void send_fresh(const std::string& path, dest& d, int64_t now_ms);
  // Empties d's queue; returns how many it held.
  size_t drop_all(dest& d);
  void pop(const std::string& path, dest& d);

  int64_t stall_ms_;
  size_t max_bytes_;
  log_fn log_, debug_;
  std::map<std::string, dest> dests_;
  size_t waiting_ = 0;
  int corked_ = 0;
  std::vector<std::map<std::string, dest>::iterator> fresh_;  // queues begun while corked
  std::vector<mmsghdr> mmsg_;  // scratch of send_front
  std::vector<iovec> iov_;
};

}  // namespace sim
