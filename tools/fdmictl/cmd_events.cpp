// fdmictl's fabric-event sub-commands: links down and up, ports out and in,
// VSANs created and deleted, a server killed, its stores saved or shrunk,
// and the frame capture.
#include "tools/fdmictl/cmd_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  // Only the first two colons separate fields, as the WWN has colons of its own. "sw1:5:20:00:..."
  // gives the switch "sw1", the domain "5" and the WWN "20:00:...". A bare name becomes a JSON
  // string, anything longer an object.
  size_t c1 = text.find(':');
  if (c1 == std::string::npos) return json(text);
  json m = {{"switch", text.substr(0, c1)}};
  std::string rest = text.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string dom = rest.substr(0, c2);
  char* end = nullptr;
  // Base 0 also takes hex and octal, so "0x10" is domain 16 and "010" is domain 8.
  long d = std::strtol(dom.c_str(), &end, 0);
  // The test for an empty field is needed because strtol stops at the terminator there as well,
  // which would look like a complete number. A number too large for a long is clamped by strtol
  // and so fails the range.
  if (dom.empty() || *end != '\0' || d < 1 || d > 239) {
    usage_fail("domain '" + dom + "' of member '" + text + "' is not 1 ... 239");
    return std::nullopt;
  }
  m["domain"] = d;
  if (c2 != std::string::npos) {
    auto w = wwn_arg(rest.substr(c2 + 1), "switch WWN");
    if (!w) return std::nullopt;
    // Written out again from the parsed value, so the request does not depend on which accepted
    // form the user typed.
    m["wwn"] = wwn_text(*w);
  }
  return m;
}

// The parsed options of this group.
std::string a_sw, b_sw, port_text, one_switch, capture_path, login_profile;
bool login_bounce = false;
bool kill_standby = false;
std::vector<std::string> capture_switches;
std::vector<int> capture_vsans;
bool dhba = false;
// vsan-create and vsan-delete both bind vsan_id and members, just as login and logout share
// port_text. A run carries out one command, so the values do not mix.
int vsan_id = 0, interop = 0;
std::vector<std::string> members;
// Sent only when given: the daemon keeps an existing VSAN's mode otherwise.
CLI::Option* interop_opt = nullptr;
int store_timeout = 5000, threshold = 0;

// cfg-save and shrink: one request that waits for the server's completion.
int store_cmd(const common& c, const json& req, const std::string& what) {
  // Waits 5 s longer than the timeout sent in the request, so that the daemon can report its own
  // timeout before this side gives up. The default of 5000 ms makes it 10000 ms here.
  auto ans = request(c, req, milliseconds(store_timeout + 5000));
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
  } else {
    std::cout << what << " " << one_switch << ": status " << (*ans)["status"].dump() << "\n";
  }
  // The status is printed whatever it is; a status other than 0 still makes the command fail.
  return ans->value("status", -1) == 0 ? EXIT_OK : EXIT_FAIL;
}

// A relative path is opened by the daemon inside its folder. Any other file
// this tool opens with the user's own rights, never through a symbolic link,
// and hands the descriptor over; the daemon still refuses a file that is not
// empty and not a capture of its own.
int capture_start(const common& c) {
  json req = {{"cmd", "capture-start"}, {"path", capture_path}};
  // Filters go into the request only when given, so without options the keys are absent rather
  // than empty lists.
  if (!capture_switches.empty()) req["switches"] = capture_switches;
  if (!capture_vsans.empty()) req["vsans"] = capture_vsans;
  int fd = -1;
  bool created = false;
  if (capture_path.front() == '/') {
    // O_EXCL makes this open succeed only for a file that did not exist, which is how created
    // knows whose file it is. Mode 0600 keeps a new capture to its owner.
    fd = ::open(capture_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = fd >= 0;
    // An existing file is opened without O_CREAT. A symbolic link also fails the first open with
    // EEXIST and then this one with ELOOP, which has its own message below. O_NONBLOCK keeps the
    // open from waiting on a special file.
    if (fd < 0 && errno == EEXIST) fd = ::open(capture_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return fail("cannot capture to " + capture_path + ": " +
                  (errno == ELOOP ? std::string("a symbolic link; captures do not follow links") : std::strerror(errno)));
    // Tells the daemon that a descriptor comes with the request. For a relative path fd stays -1
    // and the key is left out.
    req["fd"] = true;
  }
  ctl_client ctl(control_path(c));
  const ctl_result r = ctl.call(req, milliseconds(10000), fd);
  // Closed whether or not the daemon agreed, since this process has no further use for it.
  if (fd >= 0) ::close(fd);
  if (!r.ok()) {
    // Only a file made by this call is removed. One that was there before stays, even when the
    // daemon refuses it.
    if (created) ::unlink(capture_path.c_str());
    return fail(typed_command() + ": " + r.why());
  }
  std::cout << (c.json_out ? r.answer->dump() : "capturing to " + r.answer->value("path", capture_path)) << "\n";
  return EXIT_OK;
}

}  // namespace

void add_event_commands(CLI::App& app, const common& c, runner& run) {
  for (const char* name : {"link-down", "link-up"}) {
    // The sixth character tells the two names apart: 'd' in "link-down", 'u' in "link-up".
    auto* sub = app.add_subcommand(name, std::string("take an inter-switch link ") + (name[5] == 'd' ? "down" : "up"));
    sub->add_option("a", a_sw, "switch at one end")->required();
    sub->add_option("b", b_sw, "switch at the other end")->required();
    // Captured by value in both lambdas, because they outlive this pass of the loop. c and run are
    // captured by reference, so the caller's objects must still exist when run is called.
    std::string cmd = name;
    sub->callback([&, cmd] {
      // Parsing only stores the command in run; the request goes out when run is called. The other
      // sub-commands here work the same way.
      run = [&, cmd] {
        auto ans = request(c, {{"cmd", cmd}, {"a", a_sw}, {"b", b_sw}});
        if (!ans) return EXIT_FAIL;
        // An answer without "changed" counts as a change. A link already in the wanted state is
        // reported but still ends with EXIT_OK, so the command can be repeated.
        if (c.json_out)
          std::cout << ans->dump() << "\n";
        else if (ans->value("changed", true))
          std::cout << cmd << " " << a_sw << " " << b_sw << "\n";
        else
          std::cout << "link " << a_sw << " - " << b_sw << " was already " << (cmd == "link-up" ? "up" : "down")
                    << "; nothing changed\n";
        return EXIT_OK;
      };
    });
  }
  auto* logout = app.add_subcommand("logout", "log a simulated HBA port out of the fabric");
  logout->add_option("port", port_text, "port WWN")->required();
  logout->add_flag("--dhba", dhba, "send DHBA before leaving, as a driver unloading would");
  logout->callback([&] {
    run = [&] {
      auto w = wwn_arg(port_text, "port");
      // wwn_arg() has already printed the complaint and latched the usage error, so EXIT_FAIL here
      // does not hide it. Nothing has been sent yet.
      if (!w) return EXIT_FAIL;
      return simple(c, {{"cmd", "logout"}, {"port", wwn_text(*w)}, {"dhba", dhba}}, "logged out " + wwn_text(*w));
    };
  });
  auto* login = app.add_subcommand("login", "log a simulated HBA port in; it registers as a driver does");
  login->add_option("port", port_text, "port WWN")->required();
  login->add_option("--profile", login_profile,
                    "register as this sender does from now on: fdmi1 (the default), fallback-any, fallback-restart, "
                    "dereg-on-0x10, retry-plain (docs/fabricsim.md, \"Sender profiles\")")
      ->check(CLI::IsMember({"fdmi1", "fallback-any", "fallback-restart", "dereg-on-0x10", "retry-plain"}));
  login->add_flag("--bounce", login_bounce,
                  "the port is logged in: its link bounced without a logout, and it registers again");
  login->callback([&] {
    run = [&] {
      auto w = wwn_arg(port_text, "port");
      if (!w) return EXIT_FAIL;
      json req{{"cmd", "login"}, {"port", wwn_text(*w)}};
      // Left out unless given, so that the daemon can tell no choice from an explicit fdmi1.
      if (!login_profile.empty()) req["profile"] = login_profile;
      if (login_bounce) req["bounce"] = true;
      // Waits up to a minute against the default ten seconds, as the answer carries the
      // registration steps printed below.
      auto ans = request(c, req, milliseconds(60000));
      if (!ans) return EXIT_FAIL;
      if (c.json_out) {
        std::cout << ans->dump() << "\n";
        return EXIT_OK;
      }
      std::cout << "logged in " << wwn_text(*w) << ":" << registration_text(*ans) << "\n";
      return EXIT_OK;
    };
  });

  auto* vcreate = app.add_subcommand("vsan-create", "create a VSAN on switches (or add switches to it)");
  vcreate->add_option("vsan", vsan_id, "VSAN number")->required()->check(CLI::Range(1, 4094));
  // CLI11 lets a vector option take several values in a row. With allow_extra_args(false) each -s
  // takes one, so in "-s sw1 10" the 10 is still the VSAN number.
  vcreate->add_option("--switch,-s", members, "member: NAME, NAME:DOMAIN or NAME:DOMAIN:WWN (repeat)")
      ->required()
      ->allow_extra_args(false);
  interop_opt =
      vcreate->add_option("--interop", interop, "interop mode 0 ... 4 (default: the VSAN's mode, 0 for a new VSAN)")
          ->check(CLI::Range(0, 4));
  vcreate->callback([&] {
    run = [&] {
      json ms = json::array();
      // Every member is parsed before anything is sent, so one bad member means no request at all.
      for (const auto& m : members) {
        auto j = member_arg(m);
        if (!j) return EXIT_FAIL;
        ms.push_back(*j);
      }
      json req = {{"cmd", "vsan-create"}, {"vsan", vsan_id}, {"switches", ms}};
      // The count is asked rather than the value, because 0 is both the variable's initial value
      // and a mode the user may choose.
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
      // The names go as typed, without member_arg(). With none given the key is absent, and the
      // VSAN is deleted from every member.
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
      // The timeout is used twice: sent to the daemon here, and with a margin added as the wait in
      // store_cmd().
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

  auto* capture = app.add_subcommand("capture", "capture the frames crossing the fabric to a pcapng file");
  // "capture" alone is refused by the parser; it needs start or stop.
  capture->require_subcommand(1);
  auto* cap_start = capture->add_subcommand(
      "start", "start writing PATH (relative: inside the fabric folder; absolute: opened by this tool)");
  cap_start->add_option("path", capture_path, "pcapng file")->required();
  cap_start->add_option("--switch,-s", capture_switches, "only frames entering or delivered at this switch (repeat)")
      ->allow_extra_args(false);
  cap_start->add_option("--vsan", capture_vsans, "only frames of this VSAN (repeat)")
      ->check(CLI::Range(1, 4094))
      ->allow_extra_args(false);
  cap_start->callback([&] { run = [&] { return capture_start(c); }; });
  capture->add_subcommand("stop", "stop the capture")->callback([&] {
    run = [&] {
      auto ans = request(c, {{"cmd", "capture-stop"}});
      if (!ans) return EXIT_FAIL;
      // Under --json the whole answer is printed, otherwise just the file and the number of
      // frames.
      std::cout << (c.json_out ? ans->dump()
                               : "capture " + ans->value("path", std::string("?")) + ": " + (*ans)["frames"].dump() + " frames")
                << "\n";
      return EXIT_OK;
    };
  });
}

}  // namespace fdmictl
