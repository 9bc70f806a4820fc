// The web view's HTTP server on cpp-httplib: the checks every request meets
// first (method, path, token), the assets, the JSON answers and the event
// stream.
#include "tools/fdmictl/web/web_http.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/fdmictl/web/web_assets.h"

namespace fdmictl::web {

namespace {

// Answers the browser pages over HTTP. Each request first passes screen, which refuses it or lets
// it go on to the routes registered in routes(). Most JSON routes take a snapshot from the model
// and shape it with the model's free functions, two call the live_readers callbacks, and the event
// stream feeds one subscriber's queue to one connection. The constructor registers all of this, so
// the calls that remain are bind, then serve, which blocks, and stop, which closes the feed as
// well as the server.
constexpr const char* k_token_cookie = "fdmi_web_token";

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b) {
  // An empty secret matches nothing, not even an empty guess.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned diff = 0;
  // Each pair's XOR is or-ed in, so diff ends at 0 only when every byte agrees. The casts keep
  // bytes above 127 from being sign-extended.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// Walks the Cookie header one ';' part at a time and returns the first match, or an empty string.
// With "a=1; fdmi_web_token=abc" the parts are "a=1" and " fdmi_web_token=abc", and the second
// gives "abc".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string all = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(at, end - at);
    // Browsers put a space after each ';'. A part of spaces only becomes empty here, because
    // find_first_not_of gives npos and erase then takes everything.
    part.erase(0, part.find_first_not_of(' '));
    // The '=' belongs to the comparison, so a cookie whose name merely begins with this one does
    // not match.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// A path that could leave the assets: a dot-dot segment however written
// (the raw target is checked as well as the decoded path, so %2e%2e and
// %2f are caught), a backslash or a NUL.
bool path_refused(const httplib::Request& req) {
  // Lowered because an escape may be written %2E or %2e. The query is cut off first, so an escaped
  // slash in a parameter value does not refuse the request.
  const std::string raw = lower(req.target.substr(0, req.target.find('?')));
  if (raw.find("%2e") != std::string::npos || raw.find("%2f") != std::string::npos ||
      raw.find("%5c") != std::string::npos || raw.find("%00") != std::string::npos)
    return true;
  const std::string& p = req.path;
  if (p.empty() || p[0] != '/') return true;
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) return true;
  for (size_t at = 0; (at = p.find("..", at)) != std::string::npos; at += 2) {
    // Only a whole ".." segment counts. In "/a/../b" the dots at 3 have '/' on both sides and are
    // refused; in "/a..b" the dots at 2 follow 'a' and pass.
    const bool starts = at == 0 || p[at - 1] == '/';
    const bool ends = at + 2 == p.size() || p[at + 2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // With the replace handler, text that is not valid UTF-8 comes out with replacement characters;
  // the default handler would throw and turn the answer into a 500.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& why) { send_json(res, {{"error", why}}, status); }

// None means a refused value, while 0 means the parameter was left out where it is optional. The
// whole text has to be the number: "12x" and "4095" are both refused.
std::optional<uint32_t> vsan_param(const httplib::Request& req, bool required) {
  const std::string v = req.get_param_value("vsan");
  if (v.empty()) return required ? std::nullopt : std::optional<uint32_t>(0);
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 4094) return std::nullopt;
  return n;
}

}  // namespace

bool needs_token(const std::string& host) { return host != "127.0.0.1" && host != "::1" && host != "localhost"; }

struct http_server::impl {
  web_model& model;
  web_feed& feed;
  live_readers live;
  http_options opt;
  httplib::Server svr;

  impl(web_model& m, web_feed& f, live_readers l, http_options o)
      : model(m), feed(f), live(std::move(l)), opt(std::move(o)) {}

  // Method, path and token, before any route.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      send_error(res, 405, "read-only: GET only");
      return R::Handled;
    }
    if (path_refused(req)) {
      send_error(res, 400, "path refused");
      return R::Handled;
    }
    // Without a configured token the method and path checks above still apply.
    if (opt.token.empty()) return R::Unhandled;
    std::string given;
    bool from_query = false;
    // The first source present decides: Bearer header, then ?token=, then cookie. A wrong Bearer
    // token is not rescued by a good cookie.
    const std::string auth = req.get_header_value("Authorization");
    if (auth.compare(0, 7, "Bearer ") == 0) {
      given = auth.substr(7);
    } else if (req.has_param("token")) {
      given = req.get_param_value("token");
      from_query = true;
    } else {
      given = cookie_value(req, k_token_cookie);
    }
    // No token gives 401 and a wrong one 403, so a caller can tell the two apart.
    if (given.empty()) {
      res.set_header("WWW-Authenticate", "Bearer");
      send_error(res, 401, "a token is needed (?token=, a Bearer header or the cookie)");
      return R::Handled;
    }
    if (!same_secret(given, opt.token)) {
      send_error(res, 403, "wrong token");
      return R::Handled;
    }
    // The pages' own requests (and the event stream, which sends no
    // header) carry it from here on.
    if (from_query)
      res.set_header("Set-Cookie", std::string(k_token_cookie) + "=" + opt.token + "; Path=/; HttpOnly; SameSite=Strict");
    // Unhandled hands the request on to the routes; headers already set on res, such as the
    // cookie, stay on the answer.
    return R::Unhandled;
  }

  void routes() {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    svr.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}});
    // httplib calls this for error statuses. A body that a route or screen already wrote is kept,
    // so this fills in only bare errors, such as one httplib raises itself.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) send_error(res, res.status, res.status == 404 ? "no such page" : "refused");
    });
    // A handler that throws, for instance on JSON of an unexpected type, ends here. The page gets
    // a fixed text and no detail of the exception.
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      send_error(res, 500, "internal error");
    });

    svr.Get("/api/topology", [this](const httplib::Request&, httplib::Response& res) {
      // f holds the documents by shared pointer, so they stay valid and unchanged here even if
      // set_fabric replaces them meanwhile.
      const auto f = model.fabric();
      json out = topology_json(*f.status, *f.list);
      out["version"] = f.version;
      out["error"] = f.error.empty() ? json() : json(f.error);
      out["drawing"] = drawing_library_built_in();
      send_json(res, out);
    });
    svr.Get("/api/switch-hbas", [this](const httplib::Request& req, httplib::Response& res) {
      const auto v = vsan_param(req, true);
      if (!v) return send_error(res, 400, "vsan is a number 1 ... 4094");
      const auto f = model.fabric();
      send_json(res, {{"switch", req.get_param_value("switch")}, {"vsan", *v},
                      {"hbas", switch_hbas_json(*f.list, req.get_param_value("switch"), *v)}});
    });
    svr.Get("/api/switches", [this](const httplib::Request&, httplib::Response& res) {
      const auto f = model.fabric();
      send_json(res, {{"version", f.version}, {"error", f.error.empty() ? json() : json(f.error)},
                      {"switches", switches_json(*f.status)}});
    });
    for (const char* which : {"hbas", "ports"}) {
      // Worked out once and captured by value, because the handler runs long after this loop has
      // ended.
      const bool hbas = which[0] == 'h';
      svr.Get(std::string("/api/") + which, [this, hbas](const httplib::Request& req, httplib::Response& res) {
        std::string why;
        const auto q = table_query_from([&](const char* k) { return req.get_param_value(k); }, why);
        if (!q) return send_error(res, 400, why);
        const auto inv = model.inventory();
        // Until the first inventory is set there is no table. The page then gets one empty page
        // with "ready" false, in the same shape as a filled one.
        json out = inv.table ? table_page(hbas ? inv.table->hbas : inv.table->ports, *q)
                             : json{{"total", 0}, {"page", 1}, {"per_page", q->per_page}, {"pages", 1}, {"rows", json::array()}};
        out["ready"] = inv.table != nullptr;
        out["generation"] = inv.generation;
        out["reading"] = inv.reading;
        out["error"] = inv.error.empty() ? json() : json(inv.error);
        out["notes"] = inv.table ? json(inv.table->notes) : json::array();
        out["read_at"] = inv.table ? json(inv.table->read_at) : json();
        send_json(res, out);
      });
    }
    svr.Get("/api/hba", [this](const httplib::Request& req, httplib::Response& res) {
      const auto v = vsan_param(req, true);
      const std::string id = req.get_param_value("id");
      if (!v || id.empty()) return send_error(res, 400, "vsan (1 ... 4094) and id (the HBA identifier) are needed");
      int status = 200;
      json out = live.hba ? live.hba(*v, id, status) : json{{"error", "not available"}};
      // The reader's answer lacks the login steps, so each port gets them from the model's list,
      // matched on port_name. A port the list does not know gets null.
      if (status == 200 && out.contains("ports")) {
        const auto f = model.fabric();
        for (auto& p : out["ports"]) p["login"] = login_steps(*f.list, p.value("port_name", ""));
      }
      send_json(res, out, status);
    });
    svr.Get("/api/verify", [this](const httplib::Request& req, httplib::Response& res) {
      // Here the VSAN is optional: left out, it arrives as 0, which the verify reader takes as
      // every VSAN.
      const auto v = vsan_param(req, false);
      if (!v) return send_error(res, 400, "vsan is a number 1 ... 4094");
      int status = 200;
      json out = live.verify ? live.verify(*v, status) : json{{"error", "not available"}};
      send_json(res, out, status);
    });
    svr.Get("/api/events/recent", [this](const httplib::Request& req, httplib::Response& res) {
      uint64_t after = 0;
      const std::string a = req.get_param_value("after");
      // The result is not checked: text that is no number leaves after at 0, which returns all
      // remembered events.
      std::from_chars(a.data(), a.data() + a.size(), after);
      send_json(res, {{"events", feed.recent(after)}});
    });
    svr.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
    svr.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
      send_json(res, {{"ok", true}, {"streams", feed.subscribers()}, {"dropped_streams", feed.dropped_count()}});
    });
    // Everything else is an asset or nothing.
    svr.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      const web_asset* a = find_asset(req.path == "/" ? "/index.html" : req.path);
      if (a == nullptr) return send_error(res, 404, "no such page");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::string(a->body), std::string(a->type));
    });
  }

  // The event stream: a greeting with what the model holds now, then the
  // feed; a comment line each second keeps the connection tested.
  void stream(httplib::Response& res) {
    // Subscribing comes before the model is read, so a change published in between waits in the
    // queue instead of being missed.
    auto sub = feed.subscribe(opt.max_streams);
    if (!sub) return send_error(res, 503, "too many event streams open");
    const auto f = model.fabric();
    const auto inv = model.inventory();
    std::string hello = "retry: 1000\n\n" + feed_message("hello", 0, {{"version", f.version}, {"generation", inv.generation}});
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, hello](size_t, httplib::DataSink& sink) mutable {
          // The first call swaps hello out and leaves it empty, so later calls go to take. An
          // empty result from take means a second passed without events, and the comment line is
          // sent instead.
          std::string out;
          if (!hello.empty()) {
            out.swap(hello);
          } else if (!feed.take(sub, out, std::chrono::milliseconds(1000))) {
            return false;  // dropped, or the server stops
          }
          if (out.empty()) out = ":\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) { feed.unsubscribe(sub); });
  }
};

http_server::http_server(web_model& model, web_feed& feed, live_readers live, http_options options)
    : p_(std::make_unique<impl>(model, feed, std::move(live), std::move(options))) {
  // Every stream holds a thread; the rest serve the other requests. The
  // server owns and deletes the pool it is given.
  const size_t threads = p_->opt.max_streams + 16;
  p_->svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  p_->svr.set_write_timeout(p_->opt.write_timeout);
  p_->svr.set_read_timeout(std::chrono::seconds(10));
  p_->svr.set_payload_max_length(64 * 1024);
  p_->routes();
}

http_server::~http_server() { stop(); }

std::optional<int> http_server::bind(std::string& error) {
  // Port 0 lets the system choose, and bind_to_any_port returns its choice. The fixed-port call
  // returns only a bool, so failure is turned into -1 and one test covers both.
  const int port = p_->opt.port == 0 ? p_->svr.bind_to_any_port(p_->opt.host)
                                     : (p_->svr.bind_to_port(p_->opt.host, p_->opt.port) ? p_->opt.port : -1);
  if (port <= 0) {
    error = "cannot listen on " + p_->opt.host + ":" + std::to_string(p_->opt.port);
    return std::nullopt;
  }
  return port;
}

void http_server::serve() { p_->svr.listen_after_bind(); }

void http_server::stop() {
  // Closing the feed wakes the threads waiting in take, whose streams then end. This can run
  // twice, by a call and again from the destructor; the second time is_running is false.
  p_->feed.close();
  if (p_->svr.is_running()) p_->svr.stop();
}

}  // namespace fdmictl::web
