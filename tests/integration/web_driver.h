// A headless Chromium driven through chromedriver (WebDriver over HTTP on
// loopback), for the web view's browser tests: open a page, run a script
// in it, read what it shows, take a screenshot. Both processes run in the
// test's temporary folder with a profile of their own and are killed at
// the end. Only loopback is spoken to.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fdmi_it {

// A child running in the background, its output in a file; killed (and
// waited for) when the owner goes.
struct background {
  pid_t pid = -1;
  background() = default;
  background(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::setpgid(0, 0);  // its own group: chromedriver's browsers go with it
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;
  background(background&& o) noexcept : pid(o.pid) { o.pid = -1; }
  background& operator=(background&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  // SIGTERM, then SIGKILL after grace; the exit status, or -1.
  int end(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid <= 0) return -1;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r == 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
    return r == 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~background() { end(std::chrono::milliseconds(2000)); }
};

struct http_reply {
  int status = 0;
  std::string head, body;
};

// One HTTP/1.1 request to 127.0.0.1:port, the connection closed after it.
inline http_reply http_request(int port, const std::string& method, const std::string& target,
                               const std::string& body = {}, const std::string& headers = {},
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  http_reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers;
  if (method != "GET" && method != "HEAD")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    // A server that keeps the connection open is done once the length it
    // announced has come.
    const size_t cut = all.find("\r\n\r\n");
    if (cut == std::string::npos) continue;
    std::string head = all.substr(0, cut);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t cl = head.find("content-length:");
    if (cl != std::string::npos && all.size() - cut - 4 >= std::stoul(head.substr(cl + 15))) break;
  }
  ::close(fd);
  const size_t sp = all.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(all.c_str() + sp + 1);
  const size_t cut = all.find("\r\n\r\n");
  r.head = all.substr(0, cut);
  if (cut != std::string::npos) r.body = all.substr(cut + 4);
  return r;
}

// A free loopback port, for a program that must be told one.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class web_driver {
 public:
  using json = nlohmann::json;

  // Starts chromedriver in folder and a headless browser session; extra
  // browser arguments after the usual ones. ok() says whether it worked.
  web_driver(const std::filesystem::path& folder, const std::vector<std::string>& extra = {}) {
    port_ = free_port();
    std::filesystem::create_directories(folder / "profile");
    driver_ = background({"/usr/bin/chromedriver", "--port=" + std::to_string(port_)}, folder / "chromedriver.log");
    for (int i = 0; i < 100 && http_request(port_, "GET", "/status", {}, {}, std::chrono::seconds(2)).status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    json args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-extensions", "--window-size=1280,900",
                 "--user-data-dir=" + (folder / "profile").string()};
    // Root has no user namespace sandbox here.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (const auto& e : extra) args.push_back(e);
    const json caps = {{"capabilities",
                        {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
    const http_reply r = http_request(port_, "POST", "/session", caps.dump());
    const json j = json::parse(r.body, nullptr, false);
    if (r.status == 200 && j.is_object() && j["value"].contains("sessionId")) session_ = j["value"]["sessionId"].get<std::string>();
    else error_ = r.body.empty() ? "chromedriver did not answer" : r.body;
  }
  ~web_driver() {
    if (!session_.empty()) http_request(port_, "DELETE", "/session/" + session_, {}, {}, std::chrono::seconds(10));
    driver_.end();
  }
  web_driver(const web_driver&) = delete;
  web_driver& operator=(const web_driver&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  bool open(const std::string& url) { return command("POST", "/url", {{"url", url}}).has_value(); }
  // Runs script (a function body; `return` gives the value) in the page.
  std::optional<json> run(const std::string& script) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
  }
  // The value of script once it is truthy, polled every 50 ms until limit.
  std::optional<json> wait_for(const std::string& script, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto v = run(script);
      if (v && !v->is_null() && *v != false && *v != 0 && *v != "") return v;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The page as rendered (the DOM now, as --dump-dom gives it).
  std::string dom() {
    auto v = run("return document.documentElement.outerHTML;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  // A PNG of the window into file.
  bool screenshot(const std::filesystem::path& file) {
    auto v = command("GET", "/screenshot", nullptr);
    if (!v || !v->is_string()) return false;
    const std::string png = base64_decode(v->get<std::string>());
    std::ofstream(file, std::ios::binary) << png;
    return png.size() > 8;
  }

 private:
  std::optional<json> command(const std::string& method, const std::string& path, const json& body) {
    const http_reply r = http_request(port_, method, "/session/" + session_ + path, body.is_null() ? "" : body.dump());
    const json j = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object()) {
      error_ = r.body;
      return std::nullopt;
    }
    return j["value"];
  }
  static std::string base64_decode(const std::string& in) {
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char ch : in) {
      const int c = static_cast<unsigned char>(ch);
      int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
      if (d < 0) continue;
      val = (val << 6) + static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  int port_ = 0;
  background driver_;
  std::string session_;
  std::string error_;
};

}  // namespace fdmi_it
