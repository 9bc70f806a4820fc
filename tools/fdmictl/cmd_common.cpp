// The helpers every group of sub-commands shares.
#include "tools/fdmictl/cmd_common.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "tools/common/fdmi_ct.h"

namespace fdmictl {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const char* const k_exit_statuses =
    "Exit status: 0 done (an FDMI accept), 1 failure, 3 an FDMI reject, 64 bad usage (nothing was sent).";

namespace {
// Held for the whole run of the program. set_json_errors() and set_typed_command() change how
// later failures are printed, so they have to run before the first request.
bool errors_as_json = false;
// Latched by usage_fail() and not cleared here, so a caller may go on to return EXIT_FAIL after a
// bad argument and usage_failed() still tells that it was a usage error.
bool bad_usage = false;
std::string typed_name = "request";
}  // namespace

void set_json_errors(bool on) { errors_as_json = on; }
bool json_errors() { return errors_as_json; }
void set_typed_command(const std::string& name) { typed_name = name; }
const std::string& typed_command() { return typed_name; }

int usage_fail(const std::string& what) {
  fail(what);
  bad_usage = true;
  return EXIT_USAGE;
}

bool usage_failed() { return bad_usage; }

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and transpositions of neighbours each cost one ("shwo" is one from "show").
size_t osa_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, which costs one edit per character of the other
  // word.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit on top of the prefixes before them. For "shwo" and
      // "show", d[4][4] becomes d[2][2] + 1 = 1, where two substitutions would give 2. The tests
      // on i and j keep the indexes from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> nearest_names(const std::string& word, const std::vector<std::string>& candidates) {
  std::string lower;
  // Only word is lowered, so the candidates have to be lower case themselves to match. The cast
  // matters: std::tolower is undefined for a negative char.
  for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Near: the start of at most three names ("link" for link-down and
  // link-up), and the names a slip of a letter or two away (one for short
  // words), the nearest only.
  std::vector<std::string> starts;
  if (lower.size() >= 2) {
    for (const auto& c : candidates)
      if (c.size() > lower.size() && c.compare(0, lower.size(), lower) == 0) starts.push_back(c);
    // A start shared by more than three names says too little, so all of them are dropped rather
    // than some picked.
    if (starts.size() > 3) starts.clear();
  }
  const size_t limit = lower.size() <= 3 ? 1 : 2;
  // One above the limit, so the first candidate within the limit becomes the best so far.
  size_t best = limit + 1;
  std::vector<std::string> slips;
  for (const auto& c : candidates) {
    const size_t d = osa_distance(lower, c);
    if (d > limit || d > best) continue;
    // A strictly nearer name throws out the earlier ones, and ties stay together. Distances 2, 1,
    // 1, 2 in that order leave the second and third candidates.
    if (d < best) slips.clear();
    best = d;
    slips.push_back(c);
  }
  std::vector<std::string> out = slips;
  // A name can be both a slip and a longer form, as "list" is for "lis", and is then given once,
  // among the slips.
  for (const auto& c : starts)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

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
  // The second is counted from construction, so a short wait draws nothing. An unchanged text is
  // not drawn again.
  if (!on_ || now - since_ < std::chrono::seconds(1) || text == shown_) return;
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  // Also tells clear() that there is a line to erase.
  shown_ = text;
}

void progress_line::clear() {
  // Makes a repeated call harmless, such as the destructor's after an explicit clear().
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
    // The failure is printed here, so callers just return EXIT_FAIL when they get no answer.
    fail(typed_command() + ": " + r.why());
    return std::nullopt;
  }
  return r.answer;
}

std::optional<json> request(const common& c, const json& req, milliseconds wait) {
  // A client for this one request. Code that polls keeps its own ctl_client and uses the overload
  // above or call().
  ctl_client ctl(control_path(c));
  return request(ctl, req, wait);
}

std::optional<uint64_t> wwn_arg(const std::string& text, const char* what) {
  auto w = codec::parse_wwn(text);
  if (!w) usage_fail(std::string(what) + " '" + text + "' is not a WWN (colon-separated, 0x… or bare hex)");
  return w;
}

CLI::Option* add_vsan_option(CLI::App* sub, const std::string& name, int& vsan, const std::string& what) {
  // The option's default (0: "every VSAN" or "the daemon's choice") is
  // never checked: only a number the user gives.
  const CLI::Validator vsan_number(
      [](std::string& text) {
        long long n = 0;
        // CLI11 takes an empty string as valid and any other as the complaint. Text that is not a
        // number fails the cast and gets the same message as a number out of range.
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
      // A sender profile that falls back has rejects on its way: what counts
      // is whether its registration took in the end.
      const bool took = p.value("accepted", false);
      for (const json& s : p.value("registration", json::array())) {
        const std::string cmd = s.value("cmd", "");
        if (cmd != "RHBA" && cmd != "RPA" && cmd != "RPRT") continue;
        ++steps;
        // The first step that was not accepted gives the port its reason, and later ones do not
        // replace it. A step without a result counts as "?".
        if (bad.empty() && s.value("result", "") != "accept") bad = s.value("result", "?");
      }
      if (took) bad.clear();
      // An empty reason is not enough: a port with vport_of needs one counted step and any other
      // port two, so a registration that stopped early is not taken for an accept.
      if (bad.empty() && steps < (p.contains("vport_of") ? 1u : 2u)) bad = "unfinished";
      if (bad.empty()) ++accepted;
      else ++failed[bad];
    }
  // Also the way out when no port is logged in, as both counts are then 0.
  if (accepted == ports) return EXIT_OK;
  std::string counts;
  // Each port that failed is under exactly one result, so the counts add up to the difference. Of
  // 10 ports with 7 accepted, the text may read "2 timeout, 1 unfinished".
  for (const auto& [result, n] : failed) counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + result;
  return fail(std::to_string(ports - accepted) + " of " + std::to_string(ports) +
              " login registrations did not end in an accept (" + counts + "); " + std::to_string(accepted) +
              " accepted");
}

std::string registration_text(const json& port) {
  const std::string profile = port.value("profile", "fdmi1");
  std::string out;
  if (profile != "fdmi1") out += " profile " + profile;
  if (port.contains("vport_of")) out += " vport of " + port.value("vport_of", "?");
  // Each part brings its own leading space, so callers append the text straight after theirs, as
  // in " RHBA:accept RPA(2):accept".
  for (const json& step : port.value("registration", json::array())) {
    out += " " + step.value("cmd", "?");
    if (step.value("level", 1) == 2) out += "(2)";  // with the extended attributes
    out += ":" + step.value("result", "?");
  }
  // A port still registering says nothing of its outcome. Once finished, a level that is missing
  // or null reads as not registered.
  if (profile != "fdmi1" && port.value("finished", true)) {
    const json level = port.value("level", json());
    out += level.is_number() ? " registered FDMI-" + level.dump() : " not registered";
  }
  if (const auto it = port.find("partial_rpa"); it != port.end() && it->value("sent", 0) > 0)
    out += "; partial RPA " + std::to_string(it->value("sent", 0)) + " sent, " +
           std::to_string(it->value("accepted", 0)) + " accepted";
  return out;
}

std::string exe_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read the current folder stands in, and no exception is thrown.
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
