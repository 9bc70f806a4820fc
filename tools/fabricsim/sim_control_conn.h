// The control socket's connections: one JSON request per line, one JSON
// answer per line in order (docs/fabricsim.md, "Control protocol"). A
// command that waits leaves its connection busy until its answer is
// written; other connections are served meanwhile. The commands themselves
// are the daemon's, reached through one hook.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_conn.h"
#include "tools/fabricsim/sim_events.h"
#include "tools/fabricsim/sim_os.h"

namespace sim {

// One read from a stream socket that keeps the descriptors passed with the
// bytes (SCM_RIGHTS) in fds, a few at most; read(2)'s result.
ssize_t recv_with_fds(int fd, std::span<char> buf, std::deque<unique_fd>& fds);

// A control request line read as the daemon reads it: the request, or the
// answer that refuses it (nested too deeply, not JSON). Shared with the
// control fuzz target, so that it reads what the daemon reads.
struct control_line {
  nlohmann::json request;
  std::optional<nlohmann::json> refusal;
};
control_line read_control_line(std::string_view line);
// An answer as it is written back: one line, its '\n' included.
std::string control_answer_text(const nlohmann::json& answer);

class control_conns {
 public:
  using log_fn = std::function<void(const std::string&)>;
  // Handles one request: its answer, or none when the answer comes later
  // through respond().
  using handler = std::function<std::optional<nlohmann::json>(uint64_t id, const nlohmann::json& req)>;
  // idle_ms: how long a connection may hold a place doing nothing. The
  // event feed says which connections are its watchers and is told of a
  // connection closed.
  control_conns(const int& idle_ms, event_feed& events, handler handle, log_fn log);

  [[nodiscard]] bool listen(const std::string& path);
  [[nodiscard]] int listen_fd() const { return listen_fd_.get(); }
  // Each connection's descriptor with what the loop waits for on it.
  void want(const std::function<void(int fd, short events, uint64_t id)>& add) const;
  void on_accept();
  void on_readable(uint64_t id);
  // Serves what every connection has read.
  void serve_all();
  void respond(uint64_t id, nlohmann::json answer);
  // Closes the connections that hold a place and do nothing with it.
  void close_idle(int64_t now_ms);
  // The oldest descriptor passed over the connection; an empty one when none.
  unique_fd take_passed_fd(uint64_t id);
  // For the event feed: the answers not yet sent (none once closed), and sending them.
  byte_stream* unsent(uint64_t id);
  void write(uint64_t id);
  // The daemon ends: the last answers go out, until until_ms at most.
  void drain(int64_t until_ms);

 private:
  struct client {
    unique_fd fd;
    byte_stream in;   // read, not served yet
    byte_stream out;  // answers not written yet
    bool busy = false;
    bool eof = false;
    int64_t unread_since_ms = 0;  // when out last went from empty to waiting, or moved
    int64_t accepted_ms = 0;
    // When it last took a request or had something of its own in progress
    // (a request served, answers unwritten, a feed): idle since then.
    int64_t idle_since_ms = 0;
    bool reserve = false;  // the reserve connection: one status or stop, then closed
    bool served = false;   // a request was taken (the reserve connection takes one)
    std::deque<unique_fd> passed_fds;  // SCM_RIGHTS, oldest first (capture-start)
    // Reading stops while its requests or unread answers reach their bounds.
    [[nodiscard]] bool wants_input() const { return !eof && in.size() < k_max_unserved && out.size() < k_max_unread; }
  };
  void serve(uint64_t id);
  void close(uint64_t id);
  static void write_out(client& c);

  const int& idle_ms_;
  event_feed& events_;
  handler handle_;
  log_fn log_;
  unique_fd listen_fd_;
  std::map<uint64_t, client> clients_;
  uint64_t reserve_ = 0;                  // the reserve connection's id; 0: none
  std::map<uint64_t, nlohmann::json> pending_ids_;  // "id" of the request a busy connection waits on
  uint64_t next_id_ = 1;
};

}  // namespace sim
