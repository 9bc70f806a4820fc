// The web view's HTTP server: the pages and their assets (built into the
// binary), the JSON answers and the event stream, on one listening socket.
// Read-only: GET (and HEAD) only, no path outside the assets, and a token
// on every request when one is set (required on an address other than
// 127.0.0.1 and ::1). Requests are served from a pool of threads; the
// model and the feed are the only state it shares. docs/web.md.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/fdmictl/web/web_feed.h"
#include "tools/fdmictl/web/web_model.h"

namespace fdmictl::web {

// What a page asks that the model does not hold: read from the switches
// when asked. Each returns the answer, or {"error": ...} (with status set
// to the HTTP status to answer).
struct live_readers {
  std::function<json(uint32_t vsan, const std::string& hba_id, int& status)> hba;
  std::function<json(uint32_t vsan, int& status)> verify;  // 0: every VSAN
};

struct http_options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string token;  // empty: none asked
  size_t max_streams = 32;   // event streams open at once
  std::chrono::seconds write_timeout{5};  // a client that takes nothing this long is dropped
};

// Whether listening on host needs a token: any address but 127.0.0.1, ::1
// and localhost.
bool needs_token(const std::string& host);

class http_server {
 public:
  http_server(web_model& model, web_feed& feed, live_readers live, http_options options);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // Binds; returns the port, or none with error set.
  std::optional<int> bind(std::string& error);
  // Serves until stop(); call after bind, from one thread.
  void serve();
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace fdmictl::web
