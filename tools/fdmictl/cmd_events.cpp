// fdmictl's fabric-event sub-commands: links down and up, ports out and in,
// VSANs created and deleted, a server killed, its stores saved or shrunk,
// and the frame capture.
#include "tools/fdmictl/cmd_common.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/fdmi_ct.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

using std::chrono::milliseconds;

namespace {

// "sw1", "sw1:5" or "sw1:5:20:00:..." for vsan-create members.
std::optional<json> member_arg(const std::string& text) {
  size_t c1 = text.find(':');
  if (c1 == std::string::npos) return json(text);
  json m = {{"switch", text.substr(0, c1)}};
  std::string rest = text.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string dom = rest.substr(0, c2);
  char* end = nullptr;
  long d = std::strtol(dom.c_str(), &end, 0);
  if (dom.empty() || *end != '\0' || d < 1 || d > 239) {
    fail("domain '" + dom + "' of member '" + text + "' is not 1 ... 239");
    return std::nullopt;
  }
  m["domain"] = d;
  if (c2 != std::string::npos) {
    auto w = wwn_arg(rest.substr(c2 + 1), "switch WWN");
    if (!w) return std::nullopt;
    m["wwn"] = wwn_text(*w);
  }
  return m;
}

// The parsed options of this group.
std::string a_sw, b_sw, port_text, one_switch, capture_path;
bool kill_standby = false;
bool dhba = false;
int vsan_id = 0, interop = 0;
std::vector<std::string> members;
// Sent only when given: the daemon keeps an existing VSAN's mode otherwise.
CLI::Option* interop_opt = nullptr;
int store_timeout = 5000, threshold = 0;

// cfg-save and shrink: one request that waits for the server's completion.
int store_cmd(const common& c, const json& req, const std::string& what) {
  auto ans = request(c, req, milliseconds(store_timeout + 5000));
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
  } else {
    std::cout << what << " " << one_switch << ": status " << (*ans)["status"].dump() << "\n";
  }
  return ans->value("status", -1) == 0 ? EXIT_OK : EXIT_FAIL;
}

}  // namespace

void add_event_commands(CLI::App& app, const common& c, runner& run) {
  for (const char* name : {"link-down", "link-up"}) {
    auto* sub = app.add_subcommand(name, std::string("take an inter-switch link ") + (name[5] == 'd' ? "down" : "up"));
    sub->add_option("a", a_sw, "switch at one end")->required();
    sub->add_option("b", b_sw, "switch at the other end")->required();
    std::string cmd = name;
    sub->callback([&, cmd] {
      run = [&, cmd] { return simple(c, {{"cmd", cmd}, {"a", a_sw}, {"b", b_sw}}, cmd + " " + a_sw + " " + b_sw); };
    });
  }
  auto* logout = app.add_subcommand("logout", "log a simulated HBA port out of the fabric");
  logout->add_option("port", port_text, "port WWN")->required();
  logout->add_flag("--dhba", dhba, "send DHBA before leaving, as a driver unloading would");
  logout->callback([&] {
    run = [&] {
      auto w = wwn_arg(port_text, "port");
      if (!w) return EXIT_FAIL;
      return simple(c, {{"cmd", "logout"}, {"port", wwn_text(*w)}, {"dhba", dhba}}, "logged out " + wwn_text(*w));
    };
  });
  auto* login = app.add_subcommand("login", "log a simulated HBA port in; it registers as a driver does");
  login->add_option("port", port_text, "port WWN")->required();
  login->callback([&] {
    run = [&] {
      auto w = wwn_arg(port_text, "port");
      if (!w) return EXIT_FAIL;
      auto ans = request(c, {{"cmd", "login"}, {"port", wwn_text(*w)}}, milliseconds(60000));
      if (!ans) return EXIT_FAIL;
      if (c.json_out) {
        std::cout << ans->dump() << "\n";
        return EXIT_OK;
      }
      std::cout << "logged in " << wwn_text(*w) << ":";
      for (const auto& step : (*ans)["registration"]) std::cout << " " << step.value("cmd", "?") << " " << step.value("result", "?");
      std::cout << "\n";
      return EXIT_OK;
    };
  });

  auto* vcreate = app.add_subcommand("vsan-create", "create a VSAN on switches (or add switches to it)");
  vcreate->add_option("vsan", vsan_id, "VSAN number")->required()->check(CLI::Range(1, 4094));
  vcreate->add_option("--switch,-s", members, "member: NAME, NAME:DOMAIN or NAME:DOMAIN:WWN (repeat)")
      ->required()
      ->allow_extra_args(false);
  interop_opt =
      vcreate->add_option("--interop", interop, "interop mode 0 ... 4 (default: the VSAN's mode, 0 for a new VSAN)")
          ->check(CLI::Range(0, 4));
  vcreate->callback([&] {
    run = [&] {
      json ms = json::array();
      for (const auto& m : members) {
        auto j = member_arg(m);
        if (!j) return EXIT_FAIL;
        ms.push_back(*j);
      }
      json req = {{"cmd", "vsan-create"}, {"vsan", vsan_id}, {"switches", ms}};
      if (interop_opt->count() > 0) req["interop"] = interop;
      return simple(c, req, "created VSAN " + std::to_string(vsan_id));
    };
  });
  auto* vdelete = app.add_subcommand("vsan-delete", "delete a VSAN (from every member, or from the switches named)");
  vdelete->add_option("vsan", vsan_id, "VSAN number")->required()->check(CLI::Range(1, 4094));
  vdelete->add_option("--switch,-s", members, "only from these switches (repeat)")->allow_extra_args(false);
  vdelete->callback([&] {
    run = [&] {
      json req = {{"cmd", "vsan-delete"}, {"vsan", vsan_id}};
      if (!members.empty()) req["switches"] = members;
      return simple(c, req, "deleted VSAN " + std::to_string(vsan_id));
    };
  });

  auto* kill = app.add_subcommand("kill",
                                  "kill a switch's fdmi with SIGKILL (its standby takes over when in sync, else its "
                                  "system manager restarts it statefully)");
  kill->add_option("switch", one_switch, "switch")->required();
  kill->add_flag("--standby", kill_standby, "kill the standby supervisor's fdmi instead (it restarts and syncs again)");
  kill->callback([&] {
    run = [&] {
      auto ans = request(c, {{"cmd", "kill"}, {"switch", one_switch}, {"standby", kill_standby}});
      if (!ans) return EXIT_FAIL;
      if (c.json_out)
        std::cout << ans->dump() << "\n";
      else
        std::cout << "killed " << one_switch << (kill_standby ? " standby" : "") << " fdmi pid " << (*ans)["pid"].dump()
                  << "\n";
      return EXIT_OK;
    };
  });

  auto* save = app.add_subcommand("cfg-save", "save a switch's running configuration to its startup stores");
  save->add_option("switch", one_switch, "switch")->required();
  save->add_option("--timeout-ms", store_timeout, "wait for the completion")->capture_default_str();
  save->callback([&] {
    run = [&] {
      return store_cmd(c, {{"cmd", "cfg-save"}, {"switch", one_switch}, {"timeout_ms", store_timeout}}, "cfg-save");
    };
  });
  auto* shrink = app.add_subcommand("shrink", "shrink a switch's stores");
  shrink->add_option("switch", one_switch, "switch")->required();
  shrink->add_option("--threshold", threshold, "bytes")->capture_default_str();
  shrink->add_option("--timeout-ms", store_timeout, "wait for the completion")->capture_default_str();
  shrink->callback([&] {
    run = [&] {
      return store_cmd(c, {{"cmd", "shrink"}, {"switch", one_switch}, {"threshold", threshold}, {"timeout_ms", store_timeout}},
                       "shrink");
    };
  });

  auto* capture = app.add_subcommand("capture", "capture every frame crossing the fabric to a pcap file");
  capture->require_subcommand(1);
  auto* cap_start = capture->add_subcommand("start", "start writing PATH (relative: inside the fabric folder)");
  cap_start->add_option("path", capture_path, "pcap file")->required();
  cap_start->callback([&] {
    run = [&] {
      auto ans = request(c, {{"cmd", "capture-start"}, {"path", capture_path}});
      if (!ans) return EXIT_FAIL;
      std::cout << (c.json_out ? ans->dump() : "capturing to " + ans->value("path", capture_path)) << "\n";
      return EXIT_OK;
    };
  });
  capture->add_subcommand("stop", "stop the capture")->callback([&] {
    run = [&] {
      auto ans = request(c, {{"cmd", "capture-stop"}});
      if (!ans) return EXIT_FAIL;
      std::cout << (c.json_out ? ans->dump()
                               : "capture " + ans->value("path", std::string("?")) + ": " + (*ans)["frames"].dump() + " frames")
                << "\n";
      return EXIT_OK;
    };
  });
}

}  // namespace fdmictl
