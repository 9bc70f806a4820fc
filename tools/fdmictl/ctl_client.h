// Client of the fabric daemon's control socket (docs/fabricsim.md): one JSON
// object per line each way, every wait bounded by a deadline. It knows the
// transport only; what the commands mean is the caller's business.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fdmictl {

using json = nlohmann::json;

// Outcome of one request: the answer object, or a sentence saying why there
// is none (no daemon, the connection broke, the deadline passed).
struct ctl_result {
  std::optional<json> answer;
  std::string error;
  // The daemon's own refusal ("ok": false) is an answer, not an error; this
  // is its sentence then.
  [[nodiscard]] bool ok() const { return answer && answer->value("ok", false); }
  [[nodiscard]] std::string why() const;
};

class ctl_client {
 public:
  // socket_path: FOLDER/control.sock.
  explicit ctl_client(std::string socket_path) : path_(std::move(socket_path)) {}
  ~ctl_client();
  ctl_client(const ctl_client&) = delete;
  ctl_client& operator=(const ctl_client&) = delete;

  // Sends one request and waits at most `wait` for its answer; connects on
  // first use. After a failure the connection is closed and the next call
  // connects again.
  // pass_fd, when given, travels with the request (SCM_RIGHTS): a file the
  // daemon is to use that this process opened.
  [[nodiscard]] ctl_result call(const json& request, std::chrono::milliseconds wait, int pass_fd = -1);

  // Whether a daemon accepts connections at the path now.
  [[nodiscard]] bool reachable();

 private:
  bool connect_now(std::string& error);
  void close_now();

  std::string path_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer's newline
};

}  // namespace fdmictl
