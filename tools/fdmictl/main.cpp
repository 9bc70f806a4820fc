// fdmictl: the operator's and HBA's tool for a simulated fabric. Each
// sub-command is one request to the fabric daemon's control socket (or a few,
// for the database views); the CT units are built and read by fdmi_wire.
// Exit status: 0 done (an FDMI accept), 3 an FDMI reject, 1 any failure,
// 2 bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/fdmictl/ctl_client.h"
#include "tools/fdmictl/fdmi_view.h"
#include "tools/common/fdmi_ct.h"

namespace fs = std::filesystem;
using namespace fdmictl;
using std::chrono::milliseconds;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_REJECT = 3;

// What every sub-command shares.
struct common {
  std::string dir;
  bool json_out = false;
};

int fail(const std::string& what) {
  std::cerr << "fdmictl: " << what << "\n";
  return EXIT_FAIL;
}

std::string control_path(const common& c) { return (fs::path(c.dir) / "control.sock").string(); }

// One request; a refusal or a transport failure is printed and gives none.
std::optional<json> request(ctl_client& ctl, const json& req, milliseconds wait) {
  ctl_result r = ctl.call(req, wait);
  if (!r.ok()) {
    fail(req.value("cmd", std::string("request")) + ": " + r.why());
    return std::nullopt;
  }
  return r.answer;
}

std::optional<json> request(const common& c, const json& req, milliseconds wait = milliseconds(10000)) {
  ctl_client ctl(control_path(c));
  return request(ctl, req, wait);
}

std::optional<uint64_t> wwn_arg(const std::string& text, const char* what) {
  auto w = parse_wwn(text);
  if (!w) fail(std::string(what) + " '" + text + "' is not a WWN (colon-separated, 0x… or bare hex)");
  return w;
}

std::string exe_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// ---- fabric start, wait and stop ------------------------------------------------

// Polls status until every switch is running with its sockets announced
// (and, with registered, every logged-in port registered), or the deadline.
int wait_ready(const common& c, bool registered, int timeout_s) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  ctl_client ctl(control_path(c));
  std::string last;
  while (clock::now() < deadline) {
    ctl_result r = ctl.call({{"cmd", "status"}}, milliseconds(5000));
    if (r.ok()) {
      bool ready = true;
      last.clear();
      for (const auto& s : (*r.answer)["switches"]) {
        std::string state = s.value("state", "");
        if (state == "failed") return fail("switch " + s.value("name", "?") + " failed to start");
        bool ok = state == "running" && s.value("up", false) && (!registered || s.value("registered", false));
        if (!ok) {
          ready = false;
          last += " " + s.value("name", "?") + "(" + state + ")";
        }
      }
      if (ready) return EXIT_OK;
    } else {
      last = r.why();
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return fail("fabric not ready after " + std::to_string(timeout_s) + " s:" + last);
}

int cmd_start(const common& c, const std::string& config, std::string fabricsim, std::string fdmi,
              const std::string& wait, int timeout_s) {
  if (fabricsim.empty()) fabricsim = (fs::path(exe_dir()) / ".." / "fabricsim" / "fabricsim").lexically_normal();
  if (fdmi.empty()) fdmi = (fs::path(exe_dir()) / ".." / ".." / "fdmi").lexically_normal();
  for (const auto& [path, what] : {std::pair{fabricsim, "fabricsim"}, std::pair{fdmi, "fdmi"}})
    if (::access(path.c_str(), X_OK) != 0) return fail(std::string(what) + " not found at " + path + " (give --" + what + ")");
  if (ctl_client(control_path(c)).reachable()) return fail("a fabric daemon already runs in " + c.dir);

  std::vector<std::string> args = {fabricsim, "--config", config, "--dir", c.dir, "--fdmi", fdmi};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    std::perror("fdmictl: exec fabricsim");
    ::_exit(127);
  }
  // fabricsim detaches and returns once its control socket accepts.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail("fabricsim did not come up within " + std::to_string(timeout_s) + " s");
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("fabricsim did not start (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status))) +
                ")");
  if (wait == "none") return EXIT_OK;
  int rc = wait_ready(c, wait == "registered", timeout_s);
  if (rc == EXIT_OK && !c.json_out) std::cout << "fabric running in " << c.dir << "\n";
  return rc;
}

std::string exit_text(const json& e) {
  if (e.contains("status") && !e["status"].is_null()) return "exit status " + e["status"].dump();
  if (e.contains("signal") && !e["signal"].is_null()) return "killed by signal " + e["signal"].dump();
  return "not running";
}

int cmd_stop(const common& c) {
  auto st = request(c, {{"cmd", "status"}});
  if (!st) return EXIT_FAIL;
  auto daemon_pid = st->value("pid", 0);
  auto ans = request(c, {{"cmd", "stop"}}, milliseconds(30000));
  if (!ans) return EXIT_FAIL;
  // The daemon exits after its answer; wait for it so nothing is left running.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(15);
  while (daemon_pid > 0 && ::kill(daemon_pid, 0) == 0 && clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  if (c.json_out) {
    std::cout << (*ans)["exits"].dump() << "\n";
  } else {
    for (const auto& e : (*ans)["exits"]) std::cout << e.value("switch", "?") << ": " << exit_text(e) << "\n";
  }
  if (daemon_pid > 0 && ::kill(daemon_pid, 0) == 0) return fail("fabricsim still running after stop");
  return EXIT_OK;
}

std::string yes_no(const json& v) { return v.is_boolean() ? (v.get<bool>() ? "yes" : "no") : "-"; }

// "ok", or "FAILING" / "ok" with the failed writes and the last error.
std::string store_text(const json& s) {
  if (!s.contains("store") || !s["store"].is_object()) return "-";
  const json& st = s["store"];
  const auto failed = st.value("failed_writes", 0u);
  const bool failing = st.value("failing", false);
  if (failed == 0 && !failing) return "ok";
  const std::string last = st["last_error"].is_string() ? st["last_error"].get<std::string>() : "-";
  return std::string(failing ? "FAILING" : "ok") + " (" + std::to_string(failed) + " failed writes, last error " + last +
         ")";
}

int cmd_status(const common& c) {
  auto ans = request(c, {{"cmd", "status"}});
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
    return EXIT_OK;
  }
  std::cout << "fabricsim pid " << ans->value("pid", 0) << " in " << ans->value("dir", "") << ", capture "
            << ((*ans)["capture"].is_string() ? (*ans)["capture"].get<std::string>() : "off") << "\n";
  for (const auto& s : (*ans)["switches"]) {
    std::printf("  %-8s %-10s pid %-7s starts %-3s stateful %-3s up %-3s registered %-3s store %s last %s\n",
                s.value("name", "?").c_str(), s.value("state", "?").c_str(),
                s["pid"].is_null() ? "-" : s["pid"].dump().c_str(), s["starts"].dump().c_str(),
                yes_no(s["stateful"]).c_str(), yes_no(s["up"]).c_str(), yes_no(s["registered"]).c_str(),
                store_text(s).c_str(), s["last_exit"].is_null() ? "-" : exit_text(s["last_exit"]).c_str());
  }
  return EXIT_OK;
}

int cmd_list(const common& c) {
  auto ans = request(c, {{"cmd", "list"}});
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
    return EXIT_OK;
  }
  for (const auto& s : (*ans)["switches"])
    std::cout << "switch " << s.value("name", "?") << "  management port " << s.value("mgmt_wwn", "?") << "\n";
  for (const auto& v : (*ans)["vsans"]) {
    std::cout << "VSAN " << v["vsan"].dump() << " interop " << v["interop"].dump() << ":";
    for (const auto& m : v["members"])
      std::cout << " " << m.value("switch", "?") << "(domain " << m["domain"].dump() << ", " << m.value("wwn", "?") << ")";
    std::cout << "\n";
  }
  for (const auto& l : (*ans)["links"])
    std::cout << "link " << l.value("a", "?") << " - " << l.value("b", "?") << " " << (l.value("up", false) ? "up" : "down")
              << (l["vsans"].is_null() ? "" : " vsans " + l["vsans"].dump()) << "\n";
  for (const auto& h : (*ans)["hbas"]) {
    std::cout << "hba " << h.value("name", "?") << " node " << h.value("node_wwn", "?") << "\n";
    for (const auto& p : h["ports"]) {
      std::cout << "  port " << p.value("wwn", "?") << " at " << p.value("switch", "?") << " vsan " << p["vsan"].dump()
                << " fcid " << (p.contains("fcid") && p["fcid"].is_string() ? p["fcid"].get<std::string>() : "none")
                << (p.value("logged_in", false) ? " logged in" : " logged out");
      for (const auto& step : p["registration"]) std::cout << " " << step.value("cmd", "?") << ":" << step.value("result", "?");
      std::cout << "\n";
    }
  }
  return EXIT_OK;
}

// ---- FDMI requests ------------------------------------------------------------

// Where a request is sent from: the management port of a switch, or a
// simulated HBA port (whose switch is known to the daemon).
struct origin {
  std::string sw;
  std::string from = "mgmt";
  int vsan = 0;  // 0: the daemon's default (the port's VSAN; 1 for a management port)
  int timeout_ms = 5000;
};

std::optional<bytes> send_ct(ctl_client& ctl, const origin& o, uint32_t vsan, const bytes& ct, std::string& error) {
  json req = {{"cmd", "send-fdmi"}, {"from", o.from}, {"ct", ""}, {"timeout_ms", o.timeout_ms}};
  if (!o.sw.empty()) req["switch"] = o.sw;
  if (vsan != 0) req["vsan"] = vsan;
  req["ct"] = to_hex(ct);
  ctl_result r = ctl.call(req, milliseconds(o.timeout_ms + 5000));
  if (!r.ok()) {
    error = r.why();
    return std::nullopt;
  }
  auto out = parse_hex(r.answer->value("ct", ""));
  if (!out) error = "the fabric daemon's answer is not hex";
  return out;
}

bool origin_ok(const origin& o) {
  if (o.from == "mgmt" && o.sw.empty()) {
    fail("--switch is needed to send from a management port");
    return false;
  }
  if (o.from != "mgmt" && !parse_wwn(o.from)) {
    fail("--from '" + o.from + "' is neither mgmt nor a port WWN");
    return false;
  }
  return true;
}

// Prints the answer to a registration or deregistration.
int print_answer(const common& c, uint16_t cmd, const bytes& raw) {
  auto ans = decode_answer(raw);
  if (!ans) return fail(command_name(cmd) + ": unreadable answer");
  if (c.json_out) {
    json j = {{"command", command_name(cmd)}, {"result", ans->accepted ? "accept" : "reject"}};
    if (ans->rejected) {
      j["reason"] = ans->hdr.reason;
      j["reason_text"] = std::string(reason_text(ans->hdr.reason));
      j["explanation"] = ans->hdr.explanation;
      j["explanation_text"] = std::string(explanation_text(ans->hdr.explanation));
    }
    std::cout << j.dump() << "\n";
  } else {
    std::cout << command_name(cmd) << ": " << answer_text(*ans) << "\n";
  }
  return ans->accepted ? EXIT_OK : EXIT_REJECT;
}

std::optional<std::vector<attr_value>> attrs_arg(bool is_port, const std::vector<std::string>& items) {
  std::vector<attr_value> out;
  for (const auto& s : items) {
    auto a = parse_attr(is_port, s);
    if (!a.attr) {
      fail(a.error);
      return std::nullopt;
    }
    out.push_back(std::move(*a.attr));
  }
  return out;
}

struct reg_args {
  origin o;
  std::string name;   // HBA identifier or port name
  std::string name2;  // RPRT: the port
  std::vector<std::string> ports;
  std::vector<std::string> attrs;
};

int cmd_register(const common& c, uint16_t cmd, const reg_args& a) {
  if (!origin_ok(a.o)) return EXIT_FAIL;
  auto name = wwn_arg(a.name, cmd == CMD_RPA || cmd == CMD_DPRT || cmd == CMD_DPA ? "port" : "HBA identifier");
  if (!name) return EXIT_FAIL;
  bytes ct;
  switch (cmd) {
    case CMD_RHBA: {
      // The server wants the identifier among the ports, and the sender too:
      // without --port, list the identifier and a sending HBA port.
      std::vector<uint64_t> ports;
      for (const auto& p : a.ports) {
        auto w = wwn_arg(p, "port");
        if (!w) return EXIT_FAIL;
        ports.push_back(*w);
      }
      if (ports.empty()) {
        ports.push_back(*name);
        auto sender = parse_wwn(a.o.from);
        if (sender && *sender != *name) ports.push_back(*sender);
      }
      auto attrs = attrs_arg(false, a.attrs);
      if (!attrs) return EXIT_FAIL;
      ct = req_rhba(*name, ports, *attrs);
      break;
    }
    case CMD_RHAT: {
      auto attrs = attrs_arg(false, a.attrs);
      if (!attrs) return EXIT_FAIL;
      ct = req_rhat(*name, *attrs);
      break;
    }
    case CMD_RPRT: {
      auto port = wwn_arg(a.name2, "port");
      auto attrs = port ? attrs_arg(true, a.attrs) : std::nullopt;
      if (!attrs) return EXIT_FAIL;
      ct = req_rprt(*name, *port, *attrs);
      break;
    }
    case CMD_RPA: {
      auto attrs = attrs_arg(true, a.attrs);
      if (!attrs) return EXIT_FAIL;
      ct = req_rpa(*name, *attrs);
      break;
    }
    default:
      ct = req_by_name(cmd, *name);
      break;
  }
  ctl_client ctl(control_path(c));
  std::string error;
  auto raw = send_ct(ctl, a.o, static_cast<uint32_t>(a.o.vsan), ct, error);
  if (!raw) return fail(command_name(cmd) + ": " + error);
  return print_answer(c, cmd, *raw);
}

// The four queries one at a time, printed decoded.
int cmd_query(const common& c, const std::string& which, const origin& o, const std::string& name_text) {
  auto code = command_code(which);
  if (!code || (*code != CMD_GRHL && *code != CMD_GHAT && *code != CMD_GRPL && *code != CMD_GPAT))
    return fail("query is one of grhl, ghat, grpl, gpat");
  if (!origin_ok(o)) return EXIT_FAIL;
  bytes ct;
  if (*code == CMD_GRHL) {
    ct = req_grhl();
  } else {
    if (name_text.empty()) return fail(command_name(*code) + " needs a WWN");
    auto name = wwn_arg(name_text, *code == CMD_GPAT ? "port" : "HBA identifier");
    if (!name) return EXIT_FAIL;
    ct = req_by_name(*code, *name);
  }
  ctl_client ctl(control_path(c));
  std::string error;
  auto raw = send_ct(ctl, o, static_cast<uint32_t>(o.vsan), ct, error);
  if (!raw) return fail(command_name(*code) + ": " + error);
  auto ans = decode_answer(*raw);
  if (!ans) return fail(command_name(*code) + ": unreadable answer");
  if (ans->rejected) return print_answer(c, *code, *raw);

  json j = {{"command", command_name(*code)}, {"result", "accept"}};
  std::string text = command_name(*code) + ": ACCEPT\n";
  auto list_out = [&](const char* key, const char* label, size_t& used) {
    auto l = decode_name_list(ans->payload);
    if (!l) return;
    used = l->length;
    json names = json::array();
    text += std::string("  ") + label + " (" + std::to_string(l->count) + "):\n";
    for (uint64_t n : l->names) {
      names.push_back(wwn_text(n));
      text += "    " + wwn_text(n) + "\n";
    }
    if (!l->complete) text += "    (answer cut: " + std::to_string(l->names.size()) + " present)\n";
    j[key] = names;
    j[std::string(key) + "_count"] = l->count;
  };
  auto block_out = [&](bool is_port, std::span<const uint8_t> bytes_) {
    json attrs = json::object();
    // A port registered without attributes, or whose attributes were
    // deregistered, is answered with no block at all.
    if (bytes_.empty()) {
      text += "  (no attributes)\n";
      j["attributes"] = attrs;
      return;
    }
    auto b = decode_attr_block(is_port, bytes_);
    for (const auto& a : b.attrs) {
      attrs[a.name] = attr_json(a);
      text += "  " + a.name + ": " + a.text + "\n";
    }
    if (!b.error.empty()) text += "  (" + b.error + ")\n";
    j["attributes"] = attrs;
  };
  size_t used = 0;
  if (*code == CMD_GRHL) list_out("hbas", "HBAs", used);
  if (*code == CMD_GRPL) list_out("ports", "ports", used);
  if (*code == CMD_GHAT) {
    list_out("ports", "ports", used);
    block_out(false, ans->payload.subspan(std::min(used, ans->payload.size())));
  }
  if (*code == CMD_GPAT) block_out(true, ans->payload);
  if (c.json_out)
    std::cout << j.dump() << "\n";
  else
    std::cout << text;
  return EXIT_OK;
}

int cmd_show(const common& c, std::vector<std::string> switches, int vsan_only, bool detail, int timeout_ms) {
  auto fabric = request(c, {{"cmd", "list"}});
  if (!fabric) return EXIT_FAIL;
  if (switches.empty())
    for (const auto& s : (*fabric)["switches"]) switches.push_back(s.value("name", ""));
  ctl_client ctl(control_path(c));
  json all = json::array();
  std::string text;
  for (const auto& sw : switches) {
    bool known = false;
    for (const auto& s : (*fabric)["switches"]) known = known || s.value("name", "") == sw;
    if (!known) return fail("no switch named " + sw);
    switch_view view;
    view.name = sw;
    origin o;
    o.sw = sw;
    o.timeout_ms = timeout_ms;
    ct_sender send = [&](uint32_t vsan, const bytes& req, std::string& error) {
      return send_ct(ctl, o, vsan, req, error);
    };
    for (const auto& v : (*fabric)["vsans"]) {
      uint32_t id = v.value("vsan", 0u);
      if (vsan_only != 0 && id != static_cast<uint32_t>(vsan_only)) continue;
      bool member = false;
      for (const auto& m : v["members"]) member = member || m.value("switch", "") == sw;
      if (!member) continue;
      std::string error;
      auto vv = read_vsan(send, id, detail, error);
      if (!vv) return fail(sw + " VSAN " + std::to_string(id) + ": " + error);
      view.vsans.push_back(std::move(*vv));
    }
    if (c.json_out)
      all.push_back(render_json(view, detail));
    else
      text += render_text(view, detail);
  }
  if (c.json_out)
    std::cout << (all.size() == 1 ? all[0] : all).dump() << "\n";
  else
    std::cout << text;
  return EXIT_OK;
}

// Commands that are one request and print a line or nothing.
int simple(const common& c, const json& req, const std::string& done, milliseconds wait = milliseconds(10000)) {
  auto ans = request(c, req, wait);
  if (!ans) return EXIT_FAIL;
  if (c.json_out) {
    std::cout << ans->dump() << "\n";
  } else if (!done.empty()) {
    std::cout << done << "\n";
  }
  return EXIT_OK;
}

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

void add_origin(CLI::App* sub, origin& o, bool switch_positional = false) {
  if (switch_positional)
    sub->add_option("switch", o.sw, "switch whose management port sends")->required();
  else
    sub->add_option("--switch,-s", o.sw, "switch whose management port sends (with --from mgmt)");
  sub->add_option("--from", o.from, "mgmt, or the WWN of a simulated HBA port")->capture_default_str();
  sub->add_option("--vsan", o.vsan, "VSAN (default: the port's, 1 for a management port)");
  sub->add_option("--timeout-ms", o.timeout_ms, "how long to wait for the answer")->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Operator and HBA tool for a simulated fabric of fdmi servers (talks to fabricsim)."};
  app.require_subcommand(1);
  app.fallthrough();
  common c;
  app.add_option("--dir,-d", c.dir, "fabric folder (holds control.sock)")->envname("FDMI_FABRIC_DIR")->required();
  app.add_flag("--json", c.json_out, "machine-readable output");

  std::function<int()> run;

  // start / wait / stop / status / list
  std::string config, fabricsim_path, fdmi_path, wait = "up";
  int timeout_s = 30;
  auto* start = app.add_subcommand("start", "start the fabric daemon in the background and wait until it is ready");
  start->add_option("--config,-c", config, "fabric description (TOML)")->required()->check(CLI::ExistingFile);
  start->add_option("--fabricsim", fabricsim_path, "fabricsim binary (default: beside this tool's build)");
  start->add_option("--fdmi", fdmi_path, "fdmi binary (default: beside this tool's build)");
  start->add_option("--wait", wait, "up: every server up; registered: and every HBA registered; none")
      ->check(CLI::IsMember({"up", "registered", "none"}))->capture_default_str();
  start->add_option("--timeout", timeout_s, "seconds to wait")->capture_default_str();
  start->callback([&] { run = [&] { return cmd_start(c, config, fabricsim_path, fdmi_path, wait, timeout_s); }; });

  bool wait_registered = false;
  auto* waitc = app.add_subcommand("wait", "wait until every server is up (and, with --registered, every HBA registered)");
  waitc->add_flag("--registered", wait_registered, "also wait for the HBAs' login registrations");
  waitc->add_option("--timeout", timeout_s, "seconds to wait")->capture_default_str();
  waitc->callback([&] { run = [&] { return wait_ready(c, wait_registered, timeout_s); }; });

  app.add_subcommand("stop", "stop the fabric and print each server's exit status")
      ->callback([&] { run = [&] { return cmd_stop(c); }; });
  app.add_subcommand("status", "state of the daemon and of each switch's server")
      ->callback([&] { run = [&] { return cmd_status(c); }; });
  app.add_subcommand("list", "the fabric: switches, VSANs, links, HBAs and their login registrations")
      ->callback([&] { run = [&] { return cmd_list(c); }; });

  // show / query
  std::vector<std::string> show_switches;
  int show_vsan = 0;
  bool detail = false;
  int show_timeout = 5000;
  auto* show = app.add_subcommand("show", "a switch's FDMI database, read with GRHL, GHAT, GRPL and GPAT from its management port");
  show->add_option("switch", show_switches, "switches (default: every switch)");
  show->add_option("--vsan", show_vsan, "only this VSAN");
  show->add_flag("--detail", detail, "each HBA with its attributes and ports");
  show->add_option("--timeout-ms", show_timeout, "wait per query")->capture_default_str();
  show->callback([&] { run = [&] { return cmd_show(c, show_switches, show_vsan, detail, show_timeout); }; });

  origin qo;
  std::string query_name, query_wwn;
  auto* query = app.add_subcommand("query", "send one FDMI query (grhl, ghat, grpl, gpat) and print the answer decoded");
  query->add_option("query", query_name, "grhl, ghat, grpl or gpat")->required();
  add_origin(query, qo, true);
  query->add_option("wwn", query_wwn, "HBA identifier (ghat, grpl) or port name (gpat)");
  query->callback([&] { run = [&] { return cmd_query(c, query_name, qo, query_wwn); }; });

  // registrations
  reg_args ra;
  struct reg_cmd {
    const char* name;
    uint16_t code;
    const char* help;
    const char* first;
  };
  const reg_cmd regs[] = {
      {"rhba", CMD_RHBA, "register an HBA with its port list and attributes", "HBA identifier"},
      {"rhat", CMD_RHAT, "register HBA attributes", "HBA identifier"},
      {"rprt", CMD_RPRT, "register a port of an HBA, with port attributes", "HBA identifier"},
      {"rpa", CMD_RPA, "register port attributes", "port name"},
      {"dhba", CMD_DHBA, "deregister an HBA", "HBA identifier"},
      {"dhat", CMD_DHAT, "deregister HBA attributes", "HBA identifier"},
      {"dprt", CMD_DPRT, "deregister a port", "port name"},
      {"dpa", CMD_DPA, "deregister port attributes", "port name"},
  };
  for (const auto& r : regs) {
    auto* sub = app.add_subcommand(r.name, std::string(r.help) + "; prints the accept or the reject");
    sub->add_option("name", ra.name, r.first)->required();
    if (r.code == CMD_RPRT) sub->add_option("port", ra.name2, "port name")->required();
    if (r.code == CMD_RHBA) sub->add_option("--port,-p", ra.ports, "a port of the registered port list (repeat; default: the identifier, and the sending port)")->allow_extra_args(false);
    if (r.code == CMD_RHBA || r.code == CMD_RHAT || r.code == CMD_RPRT || r.code == CMD_RPA)
      sub->add_option("--attr,-a", ra.attrs,
                      "attribute as name=value (repeat), e.g. node-name=20:00:..:01, manufacturer=Acme, "
                      "supported-speed=1G,2G,4G, fc-4-types=FCP,FC-CT, maximum-frame-size=2048")
          ->allow_extra_args(false);
    add_origin(sub, ra.o);
    uint16_t code = r.code;
    sub->callback([&, code] { run = [&, code] { return cmd_register(c, code, ra); }; });
  }

  // fabric events
  std::string a_sw, b_sw, port_text, one_switch, capture_path;
  bool dhba = false;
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

  int vsan_id = 0, interop = 0;
  std::vector<std::string> members;
  auto* vcreate = app.add_subcommand("vsan-create", "create a VSAN on switches (or add switches to it)");
  vcreate->add_option("vsan", vsan_id, "VSAN number")->required()->check(CLI::Range(1, 4094));
  vcreate->add_option("--switch,-s", members, "member: NAME, NAME:DOMAIN or NAME:DOMAIN:WWN (repeat)")
      ->required()
      ->allow_extra_args(false);
  // Sent only when given: the daemon keeps an existing VSAN's mode otherwise.
  CLI::Option* interop_opt =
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

  auto* kill = app.add_subcommand("kill", "kill a switch's fdmi with SIGKILL (its system manager restarts it statefully)");
  kill->add_option("switch", one_switch, "switch")->required();
  kill->callback([&] {
    run = [&] {
      auto ans = request(c, {{"cmd", "kill"}, {"switch", one_switch}});
      if (!ans) return EXIT_FAIL;
      if (c.json_out)
        std::cout << ans->dump() << "\n";
      else
        std::cout << "killed " << one_switch << " fdmi pid " << (*ans)["pid"].dump() << "\n";
      return EXIT_OK;
    };
  });

  int store_timeout = 5000, threshold = 0;
  auto store_cmd = [&](const json& req, const std::string& what) {
    auto ans = request(c, req, milliseconds(store_timeout + 5000));
    if (!ans) return EXIT_FAIL;
    if (c.json_out) {
      std::cout << ans->dump() << "\n";
    } else {
      std::cout << what << " " << one_switch << ": status " << (*ans)["status"].dump() << "\n";
    }
    return ans->value("status", -1) == 0 ? EXIT_OK : EXIT_FAIL;
  };
  auto* save = app.add_subcommand("cfg-save", "save a switch's running configuration to its startup stores");
  save->add_option("switch", one_switch, "switch")->required();
  save->add_option("--timeout-ms", store_timeout, "wait for the completion")->capture_default_str();
  save->callback([&] {
    run = [&] {
      return store_cmd({{"cmd", "cfg-save"}, {"switch", one_switch}, {"timeout_ms", store_timeout}}, "cfg-save");
    };
  });
  auto* shrink = app.add_subcommand("shrink", "shrink a switch's stores");
  shrink->add_option("switch", one_switch, "switch")->required();
  shrink->add_option("--threshold", threshold, "bytes")->capture_default_str();
  shrink->add_option("--timeout-ms", store_timeout, "wait for the completion")->capture_default_str();
  shrink->callback([&] {
    run = [&] {
      return store_cmd({{"cmd", "shrink"}, {"switch", one_switch}, {"threshold", threshold}, {"timeout_ms", store_timeout}},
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the complaint; any complaint is a usage error.
    return app.exit(e) == 0 ? EXIT_OK : 2;
  }
  return run ? run() : EXIT_FAIL;
}
