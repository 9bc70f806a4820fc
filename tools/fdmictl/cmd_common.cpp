// The helpers every group of sub-commands shares.
#include "tools/fdmictl/cmd_common.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "tools/common/fdmi_ct.h"

namespace fdmictl {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {
bool errors_as_json = false;
}  // namespace

void set_json_errors(bool on) { errors_as_json = on; }
bool json_errors() { return errors_as_json; }

int fail(const std::string& what) {
  if (errors_as_json)
    std::cout << json{{"ok", false}, {"error", what}}.dump() << "\n";
  else
    std::cerr << "fdmictl: " << what << "\n";
  return EXIT_FAIL;
}

progress_line::progress_line() : on_(::isatty(STDERR_FILENO) == 1), since_(std::chrono::steady_clock::now()) {}

progress_line::~progress_line() { clear(); }

void progress_line::show(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  if (!on_ || now - since_ < std::chrono::seconds(1) || text == shown_) return;
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  shown_ = text;
}

void progress_line::clear() {
  if (shown_.empty()) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_.clear();
}

int incomplete(const std::vector<std::string>& notes) {
  for (const auto& n : notes) std::cerr << "fdmictl: " << n << "\n";
  return notes.empty() ? EXIT_OK : EXIT_FAIL;
}

std::string control_path(const common& c) { return (fs::path(c.dir) / "control.sock").string(); }

std::optional<json> request(ctl_client& ctl, const json& req, milliseconds wait) {
  ctl_result r = ctl.call(req, wait);
  if (!r.ok()) {
    fail(req.value("cmd", std::string("request")) + ": " + r.why());
    return std::nullopt;
  }
  return r.answer;
}

std::optional<json> request(const common& c, const json& req, milliseconds wait) {
  ctl_client ctl(control_path(c));
  return request(ctl, req, wait);
}

std::optional<uint64_t> wwn_arg(const std::string& text, const char* what) {
  auto w = codec::parse_wwn(text);
  if (!w) fail(std::string(what) + " '" + text + "' is not a WWN (colon-separated, 0x… or bare hex)");
  return w;
}

CLI::Option* add_vsan_option(CLI::App* sub, const std::string& name, int& vsan, const std::string& what) {
  // The option's default (0: "every VSAN" or "the daemon's choice") is
  // never checked: only a number the user gives.
  const CLI::Validator vsan_number(
      [](std::string& text) {
        long long n = 0;
        if (CLI::detail::lexical_cast(text, n) && n >= 1 && n <= 4094) return std::string();
        return "VSAN numbers are 1 ... 4094, not " + text;
      },
      "1..4094", "VSAN");
  return sub->add_option(name, vsan, what)->check(vsan_number);
}

int check_registrations(const common& c) {
  auto list = request(c, {{"cmd", "list"}}, milliseconds(30000));
  if (!list) return EXIT_FAIL;
  size_t ports = 0, accepted = 0;
  std::map<std::string, size_t> failed;  // by the first result that was not an accept
  for (const json& h : list->value("hbas", json::array()))
    for (const json& p : h.value("ports", json::array())) {
      if (!p.value("logged_in", false)) continue;
      ++ports;
      std::string bad;
      size_t steps = 0;
      // DHBA and DPRT clear what may be left over: their rejects are expected.
      for (const json& s : p.value("registration", json::array())) {
        const std::string cmd = s.value("cmd", "");
        if (cmd != "RHBA" && cmd != "RPA") continue;
        ++steps;
        if (bad.empty() && s.value("result", "") != "accept") bad = s.value("result", "?");
      }
      if (bad.empty() && steps < 2) bad = "unfinished";
      if (bad.empty()) ++accepted;
      else ++failed[bad];
    }
  if (accepted == ports) return EXIT_OK;
  std::string counts;
  for (const auto& [result, n] : failed) counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + result;
  return fail(std::to_string(ports - accepted) + " of " + std::to_string(ports) +
              " login registrations did not end in an accept (" + counts + "); " + std::to_string(accepted) +
              " accepted");
}

std::string exe_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

int simple(const common& c, const json& req, const std::string& done, milliseconds wait) {
  auto ans = request(c, req, wait);
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
  } else if (!done.empty()) {
    std::cout << done << "\n";
  }
  return EXIT_OK;
}

}  // namespace fdmictl
