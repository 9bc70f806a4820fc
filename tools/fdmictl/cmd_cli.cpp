// fdmictl's switch command line: the FDMI show commands, the
// suppress-update list and the FDMI-2 option, sent to a switch's server as CLI requests (7801);
// its configuration text (7663); and the logging level and the debug
// output, set through the debug service's commands (7690). The daemon carries the messages; the
// bytes are built and read here with the tools' shared codecs.
#include "tools/fdmictl/cmd_common.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/mgmt_payloads.h"
#include "tools/fdmictl/fabric_read.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

using std::chrono::milliseconds;

namespace {

// Option parsing and execution are kept apart: each subcommand's callback only stores a closure in
// run, and invoking it later calls one of the cmd_ functions with the values CLI11 has parsed into
// the variables at the end of this namespace. Commands under "cli" share one cli_args and send
// their requests through sender(), while the configuration, logging-level and debug commands send
// JSON commands through request(). Results reach the user through print(), as JSON or text, and
// failures become the returned exit code.
struct cli_args {
  std::string sw;
  int vsan = 1;
  bool detail = false;
  std::string name;
  // Kept apart from vsan so that its default of 1 never reaches a command that changes state. The
  // 0 here lies outside 1 ... 4096, so an unset value would be refused.
  int target_vsan = 0;  // suppress, resume, fdmi-2 enable and disable
  int timeout_ms = 5000;
  bool standby = false;  // sent to the switch's standby supervisor
};

// The callable returned takes a request and an error string. Its result tests false when no reply
// was obtained, and the callers then print the string.
cli_sender sender(ctl_client& ctl, const cli_args& a) { return mgmt_cli_sender(ctl, a.sw, a.timeout_ms, a.standby); }

// Callers build both forms beforehand. The text must bring its own final newline, while the JSON
// form gets one here.
void print(const common& c, const json& j, const std::string& text) {
  if (c.json_out)
    std::cout << j.dump() << "\n";
  else
    std::cout << text;
}

// A partial read is still printed before the command ends with the result of incomplete(), so what
// was read isn't lost and scripts can still tell that the list is short.
int cmd_hbas(const common& c, const cli_args& a) {
  ctl_client ctl(control_path(c));
  std::string error;
  progress_line progress;
  auto v = read_vsan_cli(sender(ctl, a), static_cast<uint32_t>(a.vsan), a.detail, error,
                         read_progress_on(progress, a.sw, static_cast<uint32_t>(a.vsan)));
  // Cleared before either the error or the list is written, so that neither shares a line with the
  // progress display.
  progress.clear();
  if (!v) return fail("cli " + a.sw + ": " + error);
  // render_json takes a whole switch, so the one VSAN read is wrapped in a view holding just that
  // entry; the text renderer takes the VSAN directly.
  switch_view view;
  view.name = a.sw;
  view.vsans.push_back(*v);
  print(c, render_json(view, a.detail), render_cli_hbas(*v, a.detail));
  if (!v->complete) return incomplete({"cli " + a.sw + " VSAN " + std::to_string(v->vsan) + ": " + v->note});
  return EXIT_OK;
}

int cmd_hba(const common& c, const cli_args& a, bool port) {
  // The name is parsed before the control client is created, so a malformed one ends the command
  // with nothing sent.
  auto name = wwn_arg(a.name, port ? "port" : "HBA identifier");
  if (!name) return EXIT_FAIL;
  ctl_client ctl(control_path(c));
  std::string error;
  const auto vsan = static_cast<uint32_t>(a.vsan);
  json j;
  std::string text;
  if (port) {
    auto p = read_port_cli(sender(ctl, a), vsan, *name, error);
    if (!p) return fail("cli " + a.sw + ": " + error);
    j = port_json(*p);
    text = render_cli_port(vsan, *p);
  } else {
    // Two outcomes are told apart: an empty h means the read failed and error says why, while
    // found set to false means the read worked but the HBA isn't registered. The empty case has to
    // be tested first.
    bool found = true;
    auto h = read_hba_cli(sender(ctl, a), vsan, *name, error, &found);
    if (!h) return fail("cli " + a.sw + ": " + error);
    if (!found) return fail("HBA " + wwn_text(*name) + " is not registered in VSAN " + std::to_string(vsan));
    j = hba_json(*h);
    text = render_cli_hba(vsan, *h);
  }
  // The port and HBA converters are given only the record, so the VSAN is added here for both
  // branches.
  j["vsan"] = vsan;
  print(c, j, text);
  return EXIT_OK;
}

int cmd_suppress_list(const common& c, const cli_args& a) {
  ctl_client ctl(control_path(c));
  std::string error;
  cli_request r;
  r.sub = CLI_SUPPRESS_LIST;
  auto reply = sender(ctl, a)(r, error);
  if (!reply) return fail("cli " + a.sw + ": " + error);
  // The length is tested along with the error code because the data is decoded next as a
  // fixed-size bitmap.
  if (reply->error != 0 || reply->data.size() != SUPPRESS_MAP_LEN)
    return fail("cli " + a.sw + ": the suppress-update list is not a 512-byte map");
  const auto vsans = suppressed_vsans(reply->data);
  std::string text = "Suppress-update VSAN list:";
  // Only the text says "none"; the JSON form carries an empty array.
  if (vsans.empty()) text += " none";
  for (uint32_t v : vsans) text += " " + std::to_string(v);
  print(c, json{{"switch", a.sw}, {"suppressed", vsans}}, text + "\n");
  return EXIT_OK;
}

int cmd_suppress(const common& c, const cli_args& a, bool suppress) {
  // Checked while the value is still signed: the cast to uint32_t below would turn -1 into
  // 4294967295. Both bounds are inclusive, so 0 and 4097 are refused and 4096 passes.
  if (a.target_vsan < 1 || a.target_vsan > 4096) return usage_fail("the VSAN is 1 ... 4096");
  ctl_client ctl(control_path(c));
  std::string error;
  cli_request r;
  r.sub = suppress ? CLI_SUPPRESS : CLI_RESUME;
  r.vsan = static_cast<uint32_t>(a.target_vsan);
  auto reply = sender(ctl, a)(r, error);
  if (!reply) return fail("cli " + a.sw + ": " + error);
  // Here a reply did arrive, but with a non-zero error code; the line above covers getting no
  // reply at all.
  if (reply->error != 0) return fail("cli " + a.sw + ": the server refused the request");
  const std::string what = suppress ? "suppressed" : "resumed";
  print(c, json{{"switch", a.sw}, {"vsan", a.target_vsan}, {"updates", what}},
        "VSAN " + std::to_string(a.target_vsan) + ": updates " + what + "\n");
  return EXIT_OK;
}

// Runs when fdmi-2 is given without enable or disable. It shares suppressed_vsans with
// cmd_suppress_list, so a change to that decoder affects both lists.
int cmd_fdmi2_list(const common& c, const cli_args& a) {
  ctl_client ctl(control_path(c));
  std::string error;
  cli_request r;
  r.sub = CLI_FDMI2_LIST;
  auto reply = sender(ctl, a)(r, error);
  if (!reply) return fail("cli " + a.sw + ": " + error);
  if (reply->error != 0 || reply->data.size() != SUPPRESS_MAP_LEN)
    return fail("cli " + a.sw + ": the FDMI-2 VSAN list is not a 512-byte map");
  // The same bit layout as the suppress-update map.
  const auto vsans = suppressed_vsans(reply->data);
  std::string text = "FDMI-2 VSAN list:";
  if (vsans.empty()) text += " none";
  for (uint32_t v : vsans) text += " " + std::to_string(v);
  print(c, json{{"switch", a.sw}, {"fdmi2", vsans}}, text + "\n");
  return EXIT_OK;
}

// Success rests on the reply's zero error code alone; the list isn't read back to confirm it.
int cmd_fdmi2(const common& c, const cli_args& a, bool enable) {
  if (a.target_vsan < 1 || a.target_vsan > 4096) return usage_fail("the VSAN is 1 ... 4096");
  ctl_client ctl(control_path(c));
  std::string error;
  cli_request r;
  r.sub = enable ? CLI_FDMI2_ENABLE : CLI_FDMI2_DISABLE;
  r.vsan = static_cast<uint32_t>(a.target_vsan);
  auto reply = sender(ctl, a)(r, error);
  if (!reply) return fail("cli " + a.sw + ": " + error);
  if (reply->error != 0) return fail("cli " + a.sw + ": the server refused the request");
  const std::string what = enable ? "enabled" : "disabled";
  print(c, json{{"switch", a.sw}, {"vsan", a.target_vsan}, {"fdmi2", what}},
        "VSAN " + std::to_string(a.target_vsan) + ": FDMI-2 " + what + "\n");
  return EXIT_OK;
}

// The server's configuration text, one line each without its newline.
std::optional<std::vector<std::string>> config_lines(const common& c, const std::string& sw, bool startup,
                                                     int timeout_ms) {
  // The outer wait is 5 seconds longer than the timeout passed inside the command. With the
  // default 5000 ms it is 10000 ms, which leaves time for an answer about an expired inner timeout
  // to come back.
  auto ans = request(c, {{"cmd", "config-text"}, {"switch", sw}, {"kind", startup ? "startup" : "running"},
                         {"timeout_ms", timeout_ms}},
                     milliseconds(timeout_ms + 5000));
  if (!ans) return std::nullopt;
  // contains() comes first because indexing a non-const JSON object with a missing key would
  // insert a null there.
  if (!ans->contains("lines") || !(*ans)["lines"].is_array()) {
    // Called for its report only; the callers turn the empty result into EXIT_FAIL without adding
    // a message.
    fail(typed_command() + ": the configuration text of " + sw + " does not decode");
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (const auto& l : (*ans)["lines"]) {
    // An entry that isn't a string becomes an empty line rather than being dropped, so later lines
    // keep their positions.
    std::string s = l.is_string() ? l.get<std::string>() : std::string();
    // At most one newline is removed, and the empty test is needed because back() is undefined on
    // an empty string.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(std::move(s));
  }
  return lines;
}

int cmd_config(const common& c, const std::string& sw, bool startup, int timeout_ms) {
  auto lines = config_lines(c, sw, startup, timeout_ms);
  if (!lines) return EXIT_FAIL;
  std::string text;
  // Puts back the newline that config_lines removed; the JSON form keeps the lines without it.
  for (const auto& l : *lines) text += l + "\n";
  print(c, json{{"switch", sw}, {"kind", startup ? "startup" : "running"}, {"lines", *lines}}, text);
  return EXIT_OK;
}

// The level the server's facility starts with; the running configuration
// names the level only when it differs from this one.
constexpr int k_default_level = 2;

int cmd_logging_level(const common& c, const std::string& sw, int level, int timeout_ms) {
  // timeout_ms isn't passed here, so it bounds only the configuration read that follows.
  if (!request(c, {{"cmd", "debug-cmd"}, {"switch", sw}, {"command", DEBUG_CMD_SYSLOG_LEVEL}, {"argument", level}}))
    return EXIT_FAIL;
  // The command is one-way; the server takes its messages in order, so the
  // running configuration read after it shows whether it took the level.
  auto lines = config_lines(c, sw, false, timeout_ms);
  if (!lines) return EXIT_FAIL;
  // Starting from the default makes a missing line count as level 2. Setting level 2 is thus
  // confirmed by the line's absence, and setting 5 needs "logging level fdmi 5".
  int shown = k_default_level;
  const std::string prefix = "logging level fdmi ";
  // The prefix must stand at the very start of the line, and if several lines match, the last one
  // counts. A match also guarantees that the pointer passed to atoi stays inside the string.
  for (const auto& l : *lines)
    if (l.compare(0, prefix.size(), prefix) == 0) shown = std::atoi(l.c_str() + prefix.size());
  if (shown != level)
    return fail(typed_command() + ": " + sw + " was sent level " + std::to_string(level) +
                " but its running configuration shows level " + std::to_string(shown));
  print(c, json{{"switch", sw}, {"logging_level", level}},
        sw + ": logging level " + std::to_string(level) + (level == k_default_level ? " (the default)" : "") + "\n");
  return EXIT_OK;
}

// The debug categories of the server's output (the platform numbers them
// from 100); 0 switches every one.
constexpr std::pair<const char*, uint32_t> k_debug_categories[] = {
    {"all", 0}, {"msgs", 100}, {"trace", 101}, {"errors", 102}, {"varn", 103}, {"ha", 104}, {"isw", 105}};

int cmd_debug(const common& c, const std::string& sw, const std::string& state, const std::string& category) {
  const bool on = state == "on";
  // 0 is also the number of "all", so an unknown name would select every category. The check on
  // --category keeps such names out.
  uint32_t number = 0;
  for (const auto& [name, n] : k_debug_categories)
    if (category == name) number = n;
  if (!request(c, {{"cmd", "debug-cmd"}, {"switch", sw}, {"command", on ? DEBUG_CMD_ON : DEBUG_CMD_OFF},
                   {"argument", number}}))
    return EXIT_FAIL;
  // Reports that the request succeeded; unlike the logging level, the state isn't read back. The
  // text names the category only when it isn't "all".
  print(c, json{{"switch", sw}, {"debug", on}, {"category", category}},
        sw + ": debug output " + (category == "all" ? std::string() : category + " ") + (on ? "on" : "off") +
            (on ? " (in its server's log)" : "") + "\n");
  return EXIT_OK;
}

// The parsed options of this group.
cli_args ca;
// Shared by running-config, startup-config, logging-level and debug. These variables have static
// lifetime because the option bindings and the stored closures use them after add_cli_commands has
// returned.
std::string cfg_switch;
int cfg_timeout = 5000;
// The parameter of cmd_logging_level hides this variable inside that function.
int level = 0;
std::string debug_state, debug_category = "all";

}  // namespace

// The closures hold c and run by reference, so both must outlive the parse and the later call of
// run.
void add_cli_commands(CLI::App& app, const common& c, runner& run) {
  auto* cli = app.add_subcommand("cli", "the switch's FDMI command line, sent to its server as CLI requests");
  cli->add_option("switch", ca.sw, "switch")->required();
  cli->add_option("--timeout-ms", ca.timeout_ms, "wait per request")->capture_default_str();
  cli->add_flag("--standby", ca.standby, "ask the switch's standby supervisor (it serves the CLI requests too)");
  cli->require_subcommand(1);

  auto* hbas = cli->add_subcommand("hbas", "the registered HBA list of a VSAN");
  add_vsan_option(hbas, "--vsan", ca.vsan, "VSAN")->capture_default_str();
  hbas->add_flag("--detail", ca.detail, "each HBA with its attributes and ports");
  // The outer lambda fires once parsing is done and only sets run; the inner one does the work
  // when run is invoked, reading ca at that moment.
  hbas->callback([&] { run = [&] { return cmd_hbas(c, ca); }; });

  auto* hba = cli->add_subcommand("hba", "one HBA's attributes and ports");
  hba->add_option("id", ca.name, "HBA identifier")->required();
  add_vsan_option(hba, "--vsan", ca.vsan, "VSAN")->capture_default_str();
  hba->callback([&] { run = [&] { return cmd_hba(c, ca, false); }; });

  auto* port = cli->add_subcommand("port", "one port's attributes");
  port->add_option("wwn", ca.name, "port name")->required();
  add_vsan_option(port, "--vsan", ca.vsan, "VSAN")->capture_default_str();
  port->callback([&] { run = [&] { return cmd_hba(c, ca, true); }; });

  auto* list = cli->add_subcommand("suppress-list", "the VSANs whose updates are not distributed");
  list->callback([&] { run = [&] { return cmd_suppress_list(c, ca); }; });
  auto* sup = cli->add_subcommand("suppress", "stop distributing a VSAN's updates to the other switches");
  sup->add_option("vsan", ca.target_vsan, "VSAN")->required();
  sup->callback([&] { run = [&] { return cmd_suppress(c, ca, true); }; });
  auto* res = cli->add_subcommand("resume", "distribute a VSAN's updates again (and fetch the others' HBAs)");
  res->add_option("vsan", ca.target_vsan, "VSAN")->required();
  res->callback([&] { run = [&] { return cmd_suppress(c, ca, false); }; });

  auto* fdmi2 = cli->add_subcommand("fdmi-2", "the VSANs whose HBAs may register FDMI-2 attributes (alone: the list)");
  // Zero is allowed so that a bare fdmi-2 can mean the list; the maximum of one keeps enable and
  // disable from being given together.
  fdmi2->require_subcommand(0, 1);
  auto* en = fdmi2->add_subcommand("enable", "let a VSAN's HBAs register FDMI-2 attributes");
  en->add_option("vsan", ca.target_vsan, "VSAN")->required();
  en->callback([&] { run = [&] { return cmd_fdmi2(c, ca, true); }; });
  auto* dis = fdmi2->add_subcommand("disable", "hold a VSAN's HBAs to FDMI-1 again (what is registered stays)");
  dis->add_option("vsan", ca.target_vsan, "VSAN")->required();
  dis->callback([&] { run = [&] { return cmd_fdmi2(c, ca, false); }; });
  // CLI11 calls this callback for enable and disable as well, so without the counts the list could
  // replace the command they chose. The pointers en and dis are copied because they are locals,
  // gone by the time this fires.
  fdmi2->callback([&, en, dis] {
    if (en->count() == 0 && dis->count() == 0) run = [&] { return cmd_fdmi2_list(c, ca); };
  });

  for (bool startup : {false, true}) {
    auto* cfg = app.add_subcommand(startup ? "startup-config" : "running-config",
                                   startup ? "the server's saved configuration text" : "the server's running configuration text");
    cfg->add_option("switch", cfg_switch, "switch")->required();
    cfg->add_option("--timeout-ms", cfg_timeout, "wait for the answer")->capture_default_str();
    // startup is captured by value at both levels because the loop variable no longer exists when
    // either lambda runs.
    cfg->callback([&, startup] { run = [&, startup] { return cmd_config(c, cfg_switch, startup, cfg_timeout); }; });
  }

  auto* lvl = app.add_subcommand("logging-level",
                                 "set the server's system-log level through its debug service and confirm it from the "
                                 "running configuration");
  lvl->add_option("switch", cfg_switch, "switch")->required();
  lvl->add_option("level", level, "level, 0 ... 7 (2 is the default)")
      ->required()
      ->check(CLI::Range(0, static_cast<int>(SYSLOG_LEVEL_MAX)));
  lvl->add_option("--timeout-ms", cfg_timeout, "wait for the confirmation")->capture_default_str();
  lvl->callback([&] { run = [&] { return cmd_logging_level(c, cfg_switch, level, cfg_timeout); }; });

  auto* dbg = app.add_subcommand("debug", "turn the server's debug output on or off (it goes to the server's log)");
  dbg->add_option("switch", cfg_switch, "switch")->required();
  dbg->add_option("state", debug_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  std::vector<std::string> categories;
  // The accepted names come from the same table cmd_debug searches, so a category added there is
  // accepted here too.
  for (const auto& [name, n] : k_debug_categories) categories.emplace_back(name);
  dbg->add_option("--category", debug_category, "only this category of the output")
      ->check(CLI::IsMember(categories))
      ->capture_default_str();
  dbg->footer("The output is written to FOLDER/<switch>/fdmi.log as lines \"<time> debug 1 fdmi: ...\"; msgs\n"
              "traces each FDMI request received and answered (\"RX: RHBA ...\", \"TX: ACCEPT ...\").");
  dbg->callback([&] { run = [&] { return cmd_debug(c, cfg_switch, debug_state, debug_category); }; });
}

}  // namespace fdmictl
