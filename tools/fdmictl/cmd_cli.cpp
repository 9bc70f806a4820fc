// fdmictl's switch command line: the FDMI show commands and the
// suppress-update list, sent to a switch's server as CLI requests (7801);
// its configuration text (7663); and the logging level, set through the
// debug service's command (7690). The daemon carries the messages; the
// bytes are built and read here with the tools' shared codecs.
#include "tools/fdmictl/cmd_common.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/mgmt_payloads.h"
#include "tools/fdmictl/fabric_read.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

using std::chrono::milliseconds;

namespace {

struct cli_args {
  std::string sw;
  int vsan = 1;
  bool detail = false;
  std::string name;
  int target_vsan = 0;  // suppress, resume
  int timeout_ms = 5000;
  bool standby = false;  // sent to the switch's standby supervisor
};

cli_sender sender(ctl_client& ctl, const cli_args& a) { return mgmt_cli_sender(ctl, a.sw, a.timeout_ms, a.standby); }

void print(const common& c, const json& j, const std::string& text) {
  if (c.json_out)
    std::cout << j.dump() << "\n";
  else
    std::cout << text;
}

int cmd_hbas(const common& c, const cli_args& a) {
  ctl_client ctl(control_path(c));
  std::string error;
  progress_line progress;
  auto v = read_vsan_cli(sender(ctl, a), static_cast<uint32_t>(a.vsan), a.detail, error,
                         read_progress_on(progress, a.sw, static_cast<uint32_t>(a.vsan)));
  progress.clear();
  if (!v) return fail("cli " + a.sw + ": " + error);
  switch_view view;
  view.name = a.sw;
  view.vsans.push_back(*v);
  std::string text = render_cli_hba_list(*v);
  if (a.detail)
    for (const auto& h : v->hbas) text += render_cli_hba(v->vsan, h);
  print(c, render_json(view, a.detail), text);
  if (!v->complete) return incomplete({"cli " + a.sw + " VSAN " + std::to_string(v->vsan) + ": " + v->note});
  return EXIT_OK;
}

int cmd_hba(const common& c, const cli_args& a, bool port) {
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
    bool found = true;
    auto h = read_hba_cli(sender(ctl, a), vsan, *name, error, &found);
    if (!h) return fail("cli " + a.sw + ": " + error);
    if (!found) return fail("HBA " + wwn_text(*name) + " is not registered in VSAN " + std::to_string(vsan));
    j = hba_json(*h);
    text = render_cli_hba(vsan, *h);
  }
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
  if (reply->error != 0 || reply->data.size() != SUPPRESS_MAP_LEN)
    return fail("cli " + a.sw + ": the suppress-update list is not a 512-byte map");
  const auto vsans = suppressed_vsans(reply->data);
  std::string text = "Suppress-update VSAN list:";
  if (vsans.empty()) text += " none";
  for (uint32_t v : vsans) text += " " + std::to_string(v);
  print(c, json{{"switch", a.sw}, {"suppressed", vsans}}, text + "\n");
  return EXIT_OK;
}

int cmd_suppress(const common& c, const cli_args& a, bool suppress) {
  if (a.target_vsan < 1 || a.target_vsan > 4096) return fail("the VSAN is 1 ... 4096");
  ctl_client ctl(control_path(c));
  std::string error;
  cli_request r;
  r.sub = suppress ? CLI_SUPPRESS : CLI_RESUME;
  r.vsan = static_cast<uint32_t>(a.target_vsan);
  auto reply = sender(ctl, a)(r, error);
  if (!reply) return fail("cli " + a.sw + ": " + error);
  if (reply->error != 0) return fail("cli " + a.sw + ": the server refused the request");
  const std::string what = suppress ? "suppressed" : "resumed";
  print(c, json{{"switch", a.sw}, {"vsan", a.target_vsan}, {"updates", what}},
        "VSAN " + std::to_string(a.target_vsan) + ": updates " + what + "\n");
  return EXIT_OK;
}

int cmd_config(const common& c, const std::string& sw, bool startup, int timeout_ms) {
  auto ans = request(c, {{"cmd", "config-text"}, {"switch", sw}, {"kind", startup ? "startup" : "running"},
                         {"timeout_ms", timeout_ms}},
                     milliseconds(timeout_ms + 5000));
  if (!ans) return EXIT_FAIL;
  if (!ans->contains("lines")) return fail(sw + ": the configuration text does not decode");
  std::string text;
  for (const auto& l : (*ans)["lines"]) {
    text += l.get<std::string>();
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  json lines = json::array();
  for (const auto& l : (*ans)["lines"]) {
    std::string s = l.get<std::string>();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  print(c, json{{"switch", sw}, {"kind", startup ? "startup" : "running"}, {"lines", lines}}, text);
  return EXIT_OK;
}

int cmd_logging_level(const common& c, const std::string& sw, int level) {
  if (level < 0 || level > static_cast<int>(SYSLOG_LEVEL_MAX)) return fail("the logging level is 0 ... 7");
  auto ans = request(c, {{"cmd", "debug-cmd"}, {"switch", sw}, {"command", DEBUG_CMD_SYSLOG_LEVEL}, {"argument", level}});
  if (!ans) return EXIT_FAIL;
  print(c, json{{"switch", sw}, {"logging_level", level}}, "");
  return EXIT_OK;
}

// The parsed options of this group.
cli_args ca;
std::string cfg_switch;
int cfg_timeout = 5000;
int level = 0;

}  // namespace

void add_cli_commands(CLI::App& app, const common& c, runner& run) {
  auto* cli = app.add_subcommand("cli", "the switch's FDMI command line, sent to its server as CLI requests");
  cli->add_option("switch", ca.sw, "switch")->required();
  cli->add_option("--timeout-ms", ca.timeout_ms, "wait per request")->capture_default_str();
  cli->add_flag("--standby", ca.standby, "ask the switch's standby supervisor (it serves the CLI requests too)");
  cli->require_subcommand(1);

  auto* hbas = cli->add_subcommand("hbas", "the registered HBA list of a VSAN");
  add_vsan_option(hbas, "--vsan", ca.vsan, "VSAN")->capture_default_str();
  hbas->add_flag("--detail", ca.detail, "each HBA with its attributes and ports");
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

  for (bool startup : {false, true}) {
    auto* cfg = app.add_subcommand(startup ? "startup-config" : "running-config",
                                   startup ? "the server's saved configuration text" : "the server's running configuration text");
    cfg->add_option("switch", cfg_switch, "switch")->required();
    cfg->add_option("--timeout-ms", cfg_timeout, "wait for the answer")->capture_default_str();
    cfg->callback([&, startup] { run = [&, startup] { return cmd_config(c, cfg_switch, startup, cfg_timeout); }; });
  }

  auto* lvl = app.add_subcommand("logging-level", "set the server's system-log level (0 ... 7) through its debug service");
  lvl->add_option("switch", cfg_switch, "switch")->required();
  lvl->add_option("level", level, "level")->required();
  lvl->callback([&] { run = [&] { return cmd_logging_level(c, cfg_switch, level); }; });
}

}  // namespace fdmictl
