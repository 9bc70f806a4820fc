// The helpers every group of sub-commands shares.
#include "tools/fdmictl/cmd_common.h"

#include <filesystem>
#include <iostream>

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
