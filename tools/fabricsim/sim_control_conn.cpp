// The control socket's connections: accepting them (the owner's user and
// root only, a bounded number and one reserve connection), reading request
// lines within their bounds, serving them one at a time per connection,
// answering in order, and closing the idle, the unread and the gone. The
// commands are the daemon's (sim_control.cpp).
#include "tools/fabricsim/sim_control_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

using json = nlohmann::json;

// Descriptors a connection may hold unclaimed; more are closed at once.
constexpr size_t k_max_passed_fds = 4;

json error(const std::string& what) { return json{{"ok", false}, {"error", what}}; }

// "30 s", or "1500 ms" when not whole seconds.
std::string duration_text(int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

ssize_t recv_with_fds(int fd, std::span<char> buf, std::deque<unique_fd>& fds) {
  return usock::recv_with_fds<k_max_passed_fds>(fd, buf, [&](unique_fd owned) {
    if (fds.size() < k_max_passed_fds) fds.push_back(std::move(owned));
  });
}

control_line read_control_line(std::string_view line) {
  // Copies and dumps of a request recurse: refuse one nested deeper than
  // any real request before it is parsed.
  if (json_depth(line, k_max_request_depth) > k_max_request_depth)
    return {json{}, error("request nested deeper than " + std::to_string(k_max_request_depth) + " levels")};
  try {
    return {json::parse(line), std::nullopt};
  } catch (const json::exception& e) {
    return {json{}, error(std::string("not a JSON object: ") + e.what())};
  }
}

std::string control_answer_text(const json& answer) {
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

control_conns::control_conns(const int& idle_ms, event_feed& events, handler handle, log_fn log)
    : idle_ms_(idle_ms), events_(events), handle_(std::move(handle)), log_(std::move(log)) {}

bool control_conns::listen(const std::string& path) {
  listen_fd_ = listen_stream(path);
  return static_cast<bool>(listen_fd_);
}

void control_conns::on_accept() {
  for (;;) {
    unique_fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    const uint64_t id = next_id_++;
    // The folder and the socket are the owner's alone; the peer's
    // credentials say so again should a mode have been widened by hand.
    const auto uid = peer_uid(fd.get());
    std::string refusal;
    bool reserve = false;
    if (!uid || (*uid != ::geteuid() && *uid != 0)) {
      refusal = "connections are accepted from user " + std::to_string(::geteuid()) + " and root only";
    } else if (clients_.size() - (reserve_ != 0 ? 1 : 0) >= k_max_connections) {
      // Every place is taken, perhaps by connections that do nothing: the
      // owner keeps one more for status and stop. A reserve connection that
      // has not sent its request by now gives way to the newcomer.
      reserve = true;
      if (reserve_ != 0) {
        const client& held = clients_.at(reserve_);
        if (held.busy || mono_ms() - held.accepted_ms < k_reserve_grace_ms) {
          refusal = "too many control connections (" + std::to_string(k_max_connections) +
                    " at most, and the reserve one is in use)";
        } else {
          log_("control connection " + std::to_string(reserve_) + ": the reserve connection sent no request in " +
              duration_text(k_reserve_grace_ms) + "; closed for connection " + std::to_string(id));
          close(reserve_);
        }
      }
    }
    if (!refusal.empty()) {
      log_("control connection refused: " + refusal);
      const std::string line = error(refusal).dump() + "\n";
      (void)!::send(fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;
    }
    client c;
    c.fd = std::move(fd);
    c.accepted_ms = c.idle_since_ms = mono_ms();
    c.reserve = reserve;
    if (reserve) {
      reserve_ = id;
      log_("control connection " + std::to_string(id) + ": all " + std::to_string(k_max_connections) +
          " connections in use; taken as the reserve connection (one status or stop)");
    }
    clients_.emplace(id, std::move(c));
  }
}

void control_conns::close_idle(int64_t now_ms) {
  const int64_t limit = idle_ms_;
  std::vector<uint64_t> idle;
  for (auto& [id, c] : clients_) {
    // Not idle: a request of its own in progress, answers it has still to
    // read (bounded by the unread limit), or the event feed.
    if (c.busy || events_.watching(id) || !c.out.empty()) c.idle_since_ms = now_ms;
    else if (now_ms - c.idle_since_ms >= limit) idle.push_back(id);
  }
  for (uint64_t id : idle) {
    log_("control connection " + std::to_string(id) + ": no request for " + duration_text(limit) + "; closed");
    close(id);
  }
}

void control_conns::on_readable(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  client& c = it->second;
  char buf[65536];
  // Only as much as the bounds allow: the rest waits in the socket, which
  // holds the client back.
  while (c.wants_input()) {
    const ssize_t n = recv_with_fds(c.fd.get(), buf, c.passed_fds);
    if (n > 0) {
      c.in.append({buf, static_cast<size_t>(n)});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) c.eof = true;
    break;
  }
  write_out(c);
}

void control_conns::close(uint64_t id) {
  if (id == reserve_) reserve_ = 0;
  pending_ids_.erase(id);
  events_.forget(id);
  clients_.erase(id);
}

void control_conns::serve(uint64_t id) {
  for (;;) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    client& c = it->second;
    if (c.busy) return;
    if (events_.watching(id)) {
      // A watcher's connection carries events only; what it writes is ignored.
      c.in.clear();
      if (c.eof) close(id);
      return;
    }
    if (!c.out.empty() && mono_ms() - c.unread_since_ms > k_unread_limit_ms) {
      log_("control connection " + std::to_string(id) + ": answers unread for " +
          std::to_string(k_unread_limit_ms / 1000) + " s; closed");
      return close(id);
    }
    if (c.reserve && c.served) {
      // The reserve connection serves one request; its place is free again
      // once the answer is out.
      c.in.clear();
      if (c.out.empty() || c.eof) close(id);
      return;
    }
    // A closed connection with nothing left to say goes away.
    if (c.eof && c.out.empty() && c.in.empty()) return close(id);
    // A client that does not read its answers is not served more of them.
    if (c.out.size() >= k_max_unread) return;
    std::optional<std::string> line = c.in.take_line();
    if (!line || line->size() > k_max_request_line) {
      if (line || c.in.size() > k_max_request_line) {
        c.in.clear();
        c.busy = true;
        respond(id, error("request line longer than 1 MiB"));
        c.eof = true;
      } else if (c.eof && !c.in.empty()) {
        c.in.clear();  // a last line without its '\n' is no request
      }
      if (c.eof && c.out.empty()) close(id);
      return;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    c.busy = true;
    c.idle_since_ms = mono_ms();
    c.served = true;
    control_line read = read_control_line(*line);
    if (read.refusal) {
      respond(id, std::move(*read.refusal));
      continue;
    }
    const json req = std::move(read.request);
    if (req.is_object() && req.contains("id")) pending_ids_[id] = req["id"];
    if (c.reserve) {
      const json* cmd = req.is_object() && req.contains("cmd") ? &req["cmd"] : nullptr;
      if (cmd == nullptr || (*cmd != "status" && *cmd != "stop")) {
        respond(id, error("all " + std::to_string(k_max_connections) +
                          " control connections are in use; this one serves status and stop only"));
        continue;
      }
    }
    std::optional<json> answer = handle_(id, req);
    if (!answer) return;  // answered later through respond()
    respond(id, std::move(*answer));
  }
}

void control_conns::respond(uint64_t id, json answer) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  client& c = it->second;
  if (auto p = pending_ids_.find(id); p != pending_ids_.end()) {
    answer["id"] = p->second;
    pending_ids_.erase(p);
  }
  if (c.out.empty()) c.unread_since_ms = mono_ms();
  c.out.append(control_answer_text(answer));
  c.busy = false;
  write_out(c);
}

void control_conns::write_out(client& c) {
  // A large answer (a list of thousands of HBAs) goes out in many writes.
  while (!c.out.empty()) {
    const std::string_view rest = c.out.pending();
    const ssize_t n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      c.out.clear();  // the peer went away
      c.in.clear();
      c.eof = true;
      return;
    }
    c.out.consume(static_cast<size_t>(n));
    c.unread_since_ms = mono_ms();
  }
}

void control_conns::serve_all() {
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : clients_) ids.push_back(id);
  for (uint64_t id : ids) serve(id);
}

void control_conns::want(const std::function<void(int fd, short events, uint64_t id)>& add) const {
  for (const auto& [id, c] : clients_)
    add(c.fd.get(), static_cast<short>((c.wants_input() ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT)), id);
}

unique_fd control_conns::take_passed_fd(uint64_t id) {
  unique_fd fd;
  auto c = clients_.find(id);
  if (c != clients_.end() && !c->second.passed_fds.empty()) {
    fd = std::move(c->second.passed_fds.front());
    c->second.passed_fds.pop_front();
  }
  return fd;
}

byte_stream* control_conns::unsent(uint64_t id) {
  auto it = clients_.find(id);
  return it == clients_.end() || it->second.eof ? nullptr : &it->second.out;
}

void control_conns::write(uint64_t id) {
  if (auto it = clients_.find(id); it != clients_.end()) write_out(it->second);
}

void control_conns::drain(int64_t until_ms) {
  for (auto& [id, c] : clients_) {
    while (!c.out.empty() && mono_ms() < until_ms) {
      const std::string_view rest = c.out.pending();
      const ssize_t n = ::write(c.fd.get(), rest.data(), rest.size());
      if (n > 0) {
        c.out.consume(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd p{c.fd.get(), POLLOUT, 0};
      (void)::poll(&p, 1, 50);
    }
  }
}

}  // namespace sim
