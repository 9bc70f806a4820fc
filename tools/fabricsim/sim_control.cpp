// The daemon's control commands (docs/fabricsim.md, "Control protocol"),
// served one request at a time by the control connections (sim_control_conn.h).
// A command that waits answers later through respond().
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/common/mgmt_payloads.h"
#include "tools/common/snmp_payloads.h"
#include "tools/fabricsim/sim_daemon.h"

namespace sim {

namespace {

// Applied when a request gives no timeout_ms, and to the DHBA that logout sends, which takes no
// timeout from the client.
constexpr int k_default_timeout_ms = 5000;
// A longer timeout_ms is refused by get_int, not cut down: 60000 passes, 60001 is an error.
constexpr int k_max_timeout_ms = 60000;

// A request the daemon refuses; its text is the answer's "error".
class bad_request : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer both for a request refused at once and for a failure found later in a callback, such
// as a timeout, so a client tells the two apart by the text alone.
json error(const std::string& what) { return json{{"ok", false}, {"error", what}}; }

// An absent key and a JSON null both select the fallback; with no fallback the key is mandatory.
// The bounds are inclusive and apply to the client's value, not to the fallback, so a caller must
// pass a fallback that is itself in range. The key is looked up with contains() first because
// operator[] on a const json must not be given a missing key.
int64_t get_int(const json& req, const char* key, std::optional<int64_t> fallback, int64_t lo, int64_t hi) {
  if (!req.contains(key) || req[key].is_null()) {
    if (!fallback) throw bad_request(std::string("'") + key + "' is missing");
    return *fallback;
  }
  const json& v = req[key];
  // A number written with a fraction is refused even when it is whole: 5 passes, 5.0 does not.
  if (!v.is_number_integer()) throw bad_request(std::string("'") + key + "' must be an integer");
  const auto x = v.get<int64_t>();
  if (x < lo || x > hi)
    throw bad_request(std::string("'") + key + "' is " + std::to_string(x) + ", outside " + std::to_string(lo) +
                      " ... " + std::to_string(hi));
  return x;
}

// There is no fallback here, and null is refused like any other type that is not a string. Callers
// with an optional text test contains() first.
std::string get_text(const json& req, const char* key) {
  if (!req.contains(key) || !req[key].is_string()) throw bad_request(std::string("'") + key + "' must be a string");
  return req[key].get<std::string>();
}

// Takes a WWN as a plain number or as text for parse_wwn. A negative number is not unsigned, so it
// falls through to get_text and is refused as not being a string.
wwn_t get_wwn(const json& req, const char* key) {
  if (req.contains(key) && req[key].is_number_unsigned()) return req[key].get<uint64_t>();
  const std::string t = get_text(req, key);
  const auto w = parse_wwn(t);
  if (!w) throw bad_request("'" + t + "' is not a WWN");
  return *w;
}

}  // namespace

// An empty result means that no answer is to be sent now, because it comes, or has already gone
// out, through respond() with this id. Refusals thrown while the command starts become answers
// here. Callbacks run after this try block has been left, so they must report their failures
// through respond() and not throw bad_request.
std::optional<json> daemon::serve_request(uint64_t id, const json& req) {
  try {
    return handle_control(id, req);
  } catch (const bad_request& e) {
    return error(e.what());
  } catch (const json::exception& e) {
    return error(std::string("bad request: ") + e.what());
  }
}

// Order matters: status, list and stop are matched before the stopping_ test, so they are still
// served while the fabric stops, and whatever follows the test is refused then. Commands return
// their answer, or nothing when respond() delivers it.
std::optional<json> daemon::handle_control(uint64_t id, const json& req) {
  if (!req.is_object()) throw bad_request("a request is a JSON object with \"cmd\"");
  // A cmd that is not a string becomes an empty one, so it is refused with the same text as a
  // missing cmd.
  const std::string cmd = req.contains("cmd") && req["cmd"].is_string() ? req["cmd"].get<std::string>() : "";
  if (cmd.empty()) throw bad_request("\"cmd\" is missing");
  if (cmd == "status") return cmd_status();
  if (cmd == "list") return cmd_list();
  if (cmd == "stop") {
    // Every stop asked for is answered once the servers are gone.
    stop_waiters_.push_back(id);
    // Reached again by a second stop, since this branch comes before the stopping_ test. The id is
    // queued first, so it is already among the waiters whatever begin_stop does.
    begin_stop();
    return std::nullopt;
  }
  if (stopping_) throw bad_request("the fabric is stopping");

  // Returns the index used throughout the fabric and sw_, or throws, so the branches below need no
  // check of their own.
  const auto switch_arg = [&](const char* key) {
    const std::string name = get_text(req, key);
    const auto sw = fab_.switch_by_name(name);
    if (!sw) throw bad_request("no switch named " + name);
    return *sw;
  };
  const auto port_arg = [&]() {
    const wwn_t w = get_wwn(req, "port");
    const auto p = fab_.port_by_wwn(w);
    if (!p) throw bad_request("no port " + wwn_text(w) + " in the fabric");
    return *p;
  };
  const json ok{{"ok", true}};

  if (cmd == "send-fdmi") return cmd_send_fdmi(id, req);
  if (cmd == "link-down" || cmd == "link-up") {
    const size_t a = switch_arg("a");
    const size_t b = switch_arg("b");
    // A link has no direction, so the two switches may be named in either order. This test is
    // separate from set_link because that result only says whether a state changed: taking down a
    // link that is already down is a success with changed false, while a pair without a link is an
    // error.
    const bool any = std::any_of(fab_.links().begin(), fab_.links().end(), [&](const fabric::link_state& l) {
      return (l.a == a && l.b == b) || (l.a == b && l.b == a);
    });
    if (!any) throw bad_request("no link between " + fab_.switch_name(a) + " and " + fab_.switch_name(b));
    const bool changed = fab_.set_link(a, b, cmd == "link-up");
    if (changed) log("link " + fab_.switch_name(a) + " - " + fab_.switch_name(b) + (cmd == "link-up" ? " up" : " down"));
    // The event goes out under the switch the request calls a, with b as its peer, whichever way
    // round the link itself is stored.
    if (changed) events_.emit(a, json{{"event", "link"}, {"peer", fab_.switch_name(b)}, {"up", cmd == "link-up"}});
    update_routes();
    return json{{"ok", true}, {"changed", changed}};
  }
  if (cmd == "logout") {
    const size_t p = port_arg();
    if (!fab_.ports()[p].logged_in) throw bad_request("port " + wwn_text(fab_.ports()[p].wwn) + " is not logged in");
    // Anything but a JSON true counts as no DHBA; a value of another type is not refused.
    const bool dhba = req.contains("dhba") && req["dhba"].is_boolean() && req["dhba"].get<bool>();
    if (!dhba) {
      hbas_.logout(p, true);
      return ok;
    }
    const port_state& ps = fab_.ports()[p];
    // The port stays logged in while its DHBA is on the way, and is logged out when the answer or
    // the timeout arrives. The callback keeps the index p and not the reference ps: a vsan-create
    // in between replaces fab_ as a whole, which could leave a reference dangling.
    const bool sent = router_.send_from_port(p, id_request(FDMI_CMD_DHBA, ps.wwn), k_default_timeout_ms,
                              [this, id, p](const std::optional<bytes>& ans) {
                                json r{{"ok", true}};
                                // An answer that does not decode is reported as "timeout" too,
                                // just like none at all.
                                if (const auto a = ans ? ct_answer_decode(*ans) : std::nullopt)
                                  r["dhba"] = {{"code", a->code}, {"reason", a->reason}, {"explanation", a->explanation}};
                                else
                                  r["dhba"] = "timeout";
                                // Another command, for example vsan-delete, may have logged the
                                // port out during the wait, so the state is tested again before
                                // logging out.
                                if (fab_.ports()[p].logged_in) hbas_.logout(p, true);
                                respond(id, r);
                              });
    // Nothing was sent, so there is no answer to wait for: the port is logged out now and the
    // client answered directly, without a dhba key.
    if (!sent) {
      hbas_.logout(p, true);
      return ok;
    }
    return std::nullopt;
  }
  if (cmd == "login") {
    const size_t p = port_arg();
    port_state& ps = fab_.ports()[p];
    // bounce: the port's link went down and up again so quickly that the
    // fabric never logged it out; it registers again as after a login.
    const bool bounce = req.contains("bounce") && req["bounce"].is_boolean() && req["bounce"].get<bool>();
    // A plain login needs a port that is out and a bounce one that is in. The opposite state is
    // refused, so a client notices when its idea of the port is wrong.
    if (ps.logged_in && !bounce) throw bad_request("port " + wwn_text(ps.wwn) + " is already logged in");
    if (!ps.logged_in && bounce) throw bad_request("port " + wwn_text(ps.wwn) + " is not logged in");
    if (!fab_.member(ps.sw, ps.vsan))
      throw bad_request("switch " + fab_.switch_name(ps.sw) + " is not in VSAN " + std::to_string(ps.vsan));
    // The profile is set before start_registration, so it already governs the registration begun
    // below. A bad name throws before the port's state is touched.
    if (req.contains("profile")) {
      const auto prof = profile_by_name(get_text(req, "profile"));
      if (!prof) throw bad_request("'profile' is one of " + profile_names());
      hbas_.set_profile(p, *prof);
    }
    // The refusals are all above this line, so a refused login leaves the port as it was. For a
    // bounce the flag is already true.
    ps.logged_in = true;
    // vsan-delete parks the ports it logs out, for vsan-create to bring back through login_parked.
    // A port logged in by hand no longer waits for that.
    hbas_.unpark(p);
    log("port " + wwn_text(ps.wwn) + (bounce ? " bounced at " : " logged in at ") + fab_.switch_name(ps.sw));
    // No deadline is set here: the client is answered when start_registration calls back. The
    // outcome's keys are merged into the top level of the answer, where a key of the same name
    // would replace one set before.
    hbas_.start_registration(p, [this, id, p] {
      json r{{"ok", true}, {"registration", hbas_.registration_json(p)}};
      r.update(hbas_.outcome_json(p));
      respond(id, r);
    });
    return std::nullopt;
  }
  if (cmd == "vsan-create") return cmd_vsan_create(req);
  if (cmd == "vsan-delete") return cmd_vsan_delete(req);
  if (cmd == "kill") return cmd_kill(req);
  if (cmd == "switchover") return cmd_switchover(id, req);
  // Both commands are a one-way request whose status comes back later, so they share one function;
  // the flag picks the save or the shrink.
  if (cmd == "cfg-save") return cmd_corvin(id, req, true);
  if (cmd == "shrink") return cmd_corvin(id, req, false);
  if (cmd == "cli") return cmd_cli(id, req);
  if (cmd == "config-text") return cmd_config_text(id, req);
  if (cmd == "debug-cmd") return cmd_debug(req);
  if (cmd == "snmp") return cmd_snmp(id, req);
  if (cmd == "watch") {
    // The acknowledgement goes out before the subscription, so the client reads it ahead of the
    // first event. The empty result then keeps a second answer from being sent.
    respond(id, json{{"ok", true}});
    events_.watch(id);
    return std::nullopt;
  }
  if (cmd == "capture-start")
    return capture_.start(req, [&] { return control_.take_passed_fd(id); });
  if (cmd == "capture-stop") return capture_.stop();
  // While the fabric stops, an unknown command does not get this far and is told about the
  // stopping instead.
  throw bad_request("unknown command '" + cmd + "'");
}

json daemon::cmd_status() const {
  // Indexed by switch_rt's state value, so the names must stay in the order of those enumerators,
  // and a new state needs its name here.
  static constexpr const char* k_states[] = {"starting", "running", "restarting", "failed", "stopped"};
  json sws = json::array();
  // One pass over the ports (a storm has hundreds of thousands), not one per switch.
  std::vector<size_t> ports_in(sw_.size(), 0), ports_done(sw_.size(), 0);
  for (size_t p = 0; p < fab_.ports().size(); ++p)
    if (fab_.ports()[p].logged_in) {
      // A port counts as registered only inside the logged-in test, so ports_done cannot exceed
      // ports_in and comparing the two is enough below.
      ++ports_in[fab_.ports()[p].sw];
      if (hbas_.registered(p)) ++ports_done[fab_.ports()[p].sw];
    }
  for (size_t i = 0; i < sw_.size(); ++i) {
    const switch_rt& s = sw_[i];
    const size_t logged_in = ports_in[i], done = ports_done[i];
    // A switch with no port logged in counts as registered, since 0 equals 0. A client waiting on
    // this flag may want to look at ports_logged_in as well.
    const bool registered = done == logged_in;
    // A server that stopped beating (hung, or its link taken from it) is
    // not reported running, though the supervisor has not killed it yet.
    const int64_t lost_after = std::max<int64_t>(3 * int64_t{cfg_.timing.heartbeat_ms}, cfg_.timing.heartbeat_timeout_ms / 2);
    // With the default timing the limit is the larger of 3 x 1000 and 15000 / 2, so 7500 ms; with
    // a 4000 ms heartbeat it would be 12000 ms. A running server that has not said hello is lost
    // whatever its last beat. This changes the report only, s.state stays as it is.
    const bool lost = s.state == switch_rt::running && (!s.hello || serving_since(s.last_beat_ms) > lost_after);
    json e{{"name", fab_.switch_name(i)},
           {"state", lost ? "lost" : k_states[s.state]},
           {"pid", s.pid > 0 ? json(s.pid) : json(nullptr)},
           {"starts", s.starts},
           {"stateful", s.stateful},
           {"up", s.up},
           {"registered", registered},
           {"ports_logged_in", logged_in},
           {"ports_registered", done},
           {"queued", queued(i)}};
    char last_error[16];
    // The prefix, at most eight hex digits and the closing zero take 11 bytes, so the text fits
    // the buffer.
    std::snprintf(last_error, sizeof last_error, "0x%x", s.store.last_error);
    e["store"] = {{"failed_writes", s.store.failed_writes},
                  {"last_error", s.store.last_error != 0 ? json(last_error) : json(nullptr)},
                  {"failing", s.store.failing}};
    // An exit status is reported in preference to a signal, and null stands for neither being
    // recorded.
    if (s.exit_status) e["last_exit"] = {{"status", *s.exit_status}};
    else if (s.exit_signal) e["last_exit"] = {{"signal", *s.exit_signal}};
    else e["last_exit"] = nullptr;
    e["supervisors"] = supervisors_json(i);
    sws.push_back(e);
  }
  return json{{"ok", true},
              {"pid", ::getpid()},
              {"dir", opt_.dir},
              {"uptime_ms", mono_ms() - started_ms_},
              {"capture", capture_.running() ? json(capture_.path()) : json(nullptr)},
              {"frames", {{"received", router_.frames_received()}, {"bytes", router_.bytes_received()}}},
              {"switches", sws}};
}

// A VSAN that does not exist gives an empty array and not an error, so a caller that must tell the
// two apart has to look the VSAN up itself.
json daemon::members_json(uint16_t vsan) const {
  json a = json::array();
  if (const vsan_state* v = fab_.vsan(vsan))
    for (const auto& [sw, m] : v->members)
      a.push_back({{"switch", fab_.switch_name(sw)}, {"domain", m.domain}, {"wwn", wwn_text(m.wwn)}});
  return a;
}

// A read-only picture that joins the configured names and WWNs with the running state of VSANs,
// links and ports. A link's vsans is null when it carries every VSAN, and a port's fcid is null
// while it has none.
json daemon::cmd_list() const {
  json sws = json::array();
  for (size_t i = 0; i < sw_.size(); ++i)
    sws.push_back({{"name", fab_.switch_name(i)}, {"mgmt_wwn", wwn_text(cfg_.switches[i].mgmt_wwn)}, {"run_dir", sw_[i].run_dir}});
  json vsans = json::array();
  for (const auto& [id, v] : fab_.vsans()) vsans.push_back({{"vsan", id}, {"interop", v.interop}, {"members", members_json(id)}});
  json links = json::array();
  for (const fabric::link_state& l : fab_.links())
    links.push_back({{"a", fab_.switch_name(l.a)},
                     {"b", fab_.switch_name(l.b)},
                     {"up", l.up},
                     {"vsans", l.vsans ? json(*l.vsans) : json(nullptr)}});
  // One pass over the ports, each to its HBA: thousands of HBAs stay cheap.
  std::vector<json> ports(cfg_.hbas.size(), json::array());
  // ps.hba is the index of the port's HBA in cfg_.hbas, which is what lets one pass sort the ports
  // into their arrays. Those arrays are moved into the answer afterwards, so they must not be read
  // again.
  for (size_t p = 0; p < fab_.ports().size(); ++p) {
    const port_state& ps = fab_.ports()[p];
    const auto fcid = fab_.port_fcid(ps);
    ports[ps.hba].push_back({{"wwn", wwn_text(ps.wwn)},
                             {"switch", fab_.switch_name(ps.sw)},
                             {"vsan", ps.vsan},
                             {"fcid", fcid ? json(fcid_text(*fcid)) : json(nullptr)},
                             {"logged_in", ps.logged_in},
                             {"registration", hbas_.registration_json(p)}});
    ports[ps.hba].back().update(hbas_.outcome_json(p));
  }
  json hbas = json::array();
  for (size_t h = 0; h < cfg_.hbas.size(); ++h)
    hbas.push_back(
        {{"name", cfg_.hbas[h].name}, {"node_wwn", wwn_text(cfg_.hbas[h].node_wwn)}, {"ports", std::move(ports[h])}});
  return json{{"ok", true}, {"switches", sws}, {"vsans", vsans}, {"links", links}, {"hbas", hbas}};
}

// Sends the client's bytes as they are: only the hex and the length are checked, so a malformed CT
// request can be sent on purpose. The sender is either a switch's management port, which needs a
// switch name, or an HBA port, whose switch and VSAN are already known.
std::optional<json> daemon::cmd_send_fdmi(uint64_t id, const json& req) {
  const auto ct = parse_hex(get_text(req, "ct"));
  if (!ct) throw bad_request("'ct' is not hex");
  if (ct->empty() || ct->size() > FRAME_MAX_PAYLOAD) throw bad_request("'ct' must hold 1 to 65536 bytes");
  const int timeout = static_cast<int>(get_int(req, "timeout_ms", k_default_timeout_ms, 1, k_max_timeout_ms));
  const std::string from_text = req.contains("from") ? get_text(req, "from") : std::string("mgmt");
  endpoint from;
  uint16_t vsan = 0;
  if (from_text == "mgmt") {
    const std::string name = get_text(req, "switch");
    const auto sw = fab_.switch_by_name(name);
    if (!sw) throw bad_request("no switch named " + name);
    // Without a vsan key the management port sends in VSAN 1, and the switch must be a member of
    // it.
    vsan = static_cast<uint16_t>(get_int(req, "vsan", 1, 1, 4094));
    if (!fab_.member(*sw, vsan)) throw bad_request("switch " + name + " is not in VSAN " + std::to_string(vsan));
    from.kind = endpoint::mgmt;
    from.sw = *sw;
  } else {
    const auto w = parse_wwn(from_text);
    if (!w) throw bad_request("'from' must be \"mgmt\" or a port WWN");
    const auto p = fab_.port_by_wwn(*w);
    if (!p) throw bad_request("no port " + wwn_text(*w) + " in the fabric");
    const port_state& ps = fab_.ports()[*p];
    if (!ps.logged_in) throw bad_request("port " + wwn_text(ps.wwn) + " is not logged in");
    // The key defaults to the port's own VSAN. Giving vsan or switch for a port does not choose
    // anything; it is a cross-check that fails when it disagrees with the fabric.
    vsan = static_cast<uint16_t>(get_int(req, "vsan", ps.vsan, 1, 4094));
    if (vsan != ps.vsan) throw bad_request("port " + wwn_text(ps.wwn) + " is in VSAN " + std::to_string(ps.vsan));
    if (req.contains("switch") && get_text(req, "switch") != fab_.switch_name(ps.sw))
      throw bad_request("port " + wwn_text(ps.wwn) + " is attached to " + fab_.switch_name(ps.sw));
    from.kind = endpoint::port;
    from.sw = ps.sw;
    from.port_ix = *p;
  }
  // ok means that an answer came, even when that answer is a reject. Its code, reason and
  // explanation are added only if it decodes, while the raw hex is there in both cases.
  const bool sent = router_.send_ct(from, vsan, *ct, timeout, [this, id](const std::optional<bytes>& ans) {
    if (!ans) return respond(id, error("timeout"));
    json r{{"ok", true}, {"ct", hex_text(*ans)}};
    if (const auto a = ct_answer_decode(*ans)) {
      r["code"] = a->code;
      r["reason"] = a->reason;
      r["explanation"] = a->explanation;
    }
    respond(id, r);
  });
  // Throwing still works at this point, because the call is inside serve_request's try block; the
  // client gets the error at once.
  if (!sent) throw bad_request("cannot send from " + from_text);
  return std::nullopt;
}

// Creates a VSAN, adds switches to it, or changes its interop mode, in two phases: check and build
// on a copy, then swap the copy in and tell the switches. Members not named in the request stay
// members.
std::optional<json> daemon::cmd_vsan_create(const json& req) {
  const auto vsan = static_cast<uint16_t>(get_int(req, "vsan", std::nullopt, 1, 4094));
  const vsan_state* existing = fab_.vsan(vsan);
  // The old mode is copied out because the pointer existing refers into fab_, which is replaced
  // below, and the comparison with the new mode comes after that.
  const std::optional<uint8_t> old_interop = existing ? std::optional<uint8_t>(existing->interop) : std::nullopt;
  // Leaving interop out keeps the present mode: a VSAN in mode 3 stays in 3, and a new one starts
  // in 0.
  const auto interop = static_cast<uint8_t>(get_int(req, "interop", old_interop.value_or(0), 0, 4));
  // An empty list is refused, so at least one switch is joined before the member loop below
  // dereferences the VSAN without a null check.
  if (!req.contains("switches") || !req["switches"].is_array() || req["switches"].empty())
    throw bad_request("'switches' must be a list of switch names or {switch, domain, wwn} objects");

  // Applied to a copy first, so a refused member changes nothing.
  fabric next = fab_;
  std::vector<size_t> joined;
  for (const json& e : req["switches"]) {
    // A bare name becomes an object with only a switch key, so both forms run through the same
    // checks.
    const json entry = e.is_string() ? json{{"switch", e}} : e;
    if (!entry.is_object()) throw bad_request("a switch entry is a name or an object");
    const std::string name = get_text(entry, "switch");
    const auto sw = next.switch_by_name(name);
    if (!sw) throw bad_request("no switch named " + name);
    std::optional<uint8_t> domain;
    // 1 to 239 are the domain IDs Fibre Channel gives to switches. The key may be left out, but a
    // null is refused as missing because no fallback is passed.
    if (entry.contains("domain")) domain = static_cast<uint8_t>(get_int(entry, "domain", std::nullopt, 1, 239));
    std::optional<wwn_t> wwn;
    if (entry.contains("wwn")) wwn = get_wwn(entry, "wwn");
    // Asked of the copy and not of fab_, so a switch listed twice is new the first time and a
    // member the second, and enters joined once.
    const bool was = next.member(*sw, vsan).has_value();
    if (const auto why = next.join_vsan(vsan, interop, *sw, domain, wwn)) throw bad_request(*why);
    if (!was) joined.push_back(*sw);
  }
  next.set_interop(vsan, interop);
  // The commit point: no request check follows, and pointers or references into the former fab_
  // must not be used from here on.
  fab_ = std::move(next);
  log("VSAN " + std::to_string(vsan) + " created or changed, interop mode " + std::to_string(interop));

  // Walks the whole membership and not just the request, since a new mode concerns the old members
  // too. Say A is in VSAN 10 in mode 0 and the request adds B with mode 1: B is announced the
  // VSAN, A gets a change notification. With the mode unchanged, A would hear nothing.
  for (const auto& [sw, m] : fab_.vsan(vsan)->members) {
    const bool is_new = std::find(joined.begin(), joined.end(), sw) != joined.end();
    if (is_new) events_.emit(sw, json{{"event", "vsan"}, {"vsan", vsan}, {"member", true}, {"interop", interop}});
    else if (old_interop && *old_interop != interop)
      events_.emit(sw, json{{"event", "vsan"}, {"vsan", vsan}, {"member", true}, {"interop", interop}});
    // A switch that is down has its event emitted for the watchers but is sent no message.
    if (!sw_[sw].up) continue;
    if (is_new) announce_vsan(sw, vsan);
    else if (old_interop && *old_interop != interop)
      notify(sw, SVC_VSAN_MGR, OPC_VSAN_CHANGE, vsan_change_notif(vsan, false, interop));
  }
  update_routes();
  // Comes after the routes are updated, so the ports that vsan-delete parked register over the new
  // membership. Only switches that joined just now are gone through.
  for (size_t sw : joined) hbas_.login_parked(vsan, sw);
  return json{{"ok", true}, {"members", members_json(vsan)}};
}

// Without a switches key the whole membership leaves; an empty list removes nobody and still
// succeeds. The names are checked before the first change, so one bad name leaves the VSAN
// untouched.
std::optional<json> daemon::cmd_vsan_delete(const json& req) {
  const auto vsan = static_cast<uint16_t>(get_int(req, "vsan", std::nullopt, 1, 4094));
  const vsan_state* v = fab_.vsan(vsan);
  if (v == nullptr) throw bad_request("no VSAN " + std::to_string(vsan));
  std::vector<size_t> leaving;
  if (req.contains("switches")) {
    if (!req["switches"].is_array()) throw bad_request("'switches' must be a list of switch names");
    for (const json& e : req["switches"]) {
      if (!e.is_string()) throw bad_request("'switches' must be a list of switch names");
      const auto sw = fab_.switch_by_name(e.get<std::string>());
      if (!sw) throw bad_request("no switch named " + e.get<std::string>());
      if (v->members.count(*sw) == 0)
        throw bad_request("switch " + e.get<std::string>() + " is not in VSAN " + std::to_string(vsan));
      leaving.push_back(*sw);
    }
  } else {
    // The members are copied to a list first, because leave_vsan below changes the very map this
    // loop walks.
    for (const auto& [sw, m] : v->members) leaving.push_back(sw);
  }
  for (size_t sw : leaving) {
    for (size_t p = 0; p < fab_.ports().size(); ++p) {
      const port_state& ps = fab_.ports()[p];
      // Ports already logged out are skipped and so not parked: they stay out when the switch
      // joins the VSAN again.
      if (ps.sw != sw || ps.vsan != vsan || !ps.logged_in) continue;
      // Logged out while the switch is still a member, and only then parked and the membership
      // removed.
      hbas_.logout(p, false);
      hbas_.park(p);
    }
    fab_.leave_vsan(vsan, sw);
    events_.emit(sw, json{{"event", "vsan"}, {"vsan", vsan}, {"member", false}});
    // Forgets what was recorded as sent for this VSAN, so a switch that joins it again starts
    // afresh.
    sw_[sw].sent_reach.erase(vsan);
    if (!sw_[sw].up) {
      // A server that is down cannot be notified, so the VSAN number is kept here in place of the
      // two messages below.
      sw_[sw].deleted_while_down.insert(vsan);
      continue;
    }
    notify(sw, SVC_VSAN_MGR, OPC_VSAN_CHANGE, vsan_change_notif(vsan, true, 0));
    notify(sw, SVC_DOMAIN_MGR, OPC_DOMAIN_INVALID, domain_invalid_notif(vsan));
  }
  log("VSAN " + std::to_string(vsan) + " deleted on " + std::to_string(leaving.size()) + " switches");
  update_routes();
  return json{{"ok", true}};
}

// Sends a save or a shrink to the switch's server and files a callback under the switch and a
// fresh context number, by which the returning status finds its client.
std::optional<json> daemon::cmd_corvin(uint64_t id, const json& req, bool save) {
  const std::string name = get_text(req, "switch");
  const auto sw = fab_.switch_by_name(name);
  if (!sw) throw bad_request("no switch named " + name);
  if (sw_[*sw].pid <= 0 || !sw_[*sw].hello) throw bad_request("the server of " + name + " is not running");
  const int timeout = static_cast<int>(get_int(req, "timeout_ms", k_default_timeout_ms, 1, k_max_timeout_ms));
  const uint32_t context = next_context_++;
  bytes payload;
  uint32_t opcode = 0;
  if (save) {
    // cmd_config_text names the same two places when it asks for the startup text, so a change
    // here has to be made there too.
    payload = cfg_write_cmd_encode(context, "nonvolatile:/", "nonvolatile:/");
    opcode = OPC_CMD_CFG_WRITE;
  } else {
    // The threshold may be negative: the whole 32-bit signed range is passed on, and 0 is used
    // when it is left out.
    payload = shrink_cmd_encode(context, static_cast<int32_t>(get_int(req, "threshold", 0, INT32_MIN, INT32_MAX)));
    opcode = OPC_CMD_VARN_SHRINK;
  }
  const size_t at = *sw;
  // Filed before the datagram is sent, so the entry exists by the time a status can arrive. ok
  // only says that a status came; a failed command shows as a nonzero status.
  pending_cmds_[{*sw, context}] = {mono_ms() + timeout, [this, id, at, save](std::optional<int32_t> status) {
                                     if (!status) return respond(id, error("timeout"));
                                     json r{{"ok", true}, {"status", *status}};
                                     std::string why;
                                     // Only a successful save on a switch with two supervisors is
                                     // copied to the standby card. A failed copy does not turn the
                                     // answer into an error, since the save itself worked; the
                                     // reason is added under "standby".
                                     if (save && *status == 0 && sw_[at].ha && !ha_share_startup(at, &why)) {
                                       log(fab_.switch_name(at) + ": the saved configuration did not reach the "
                                                                  "standby card: " + why);
                                       r["standby"] = why;
                                     }
                                     respond(id, r);
                                   }};
  send_dgram(sw_[*sw].ep_path, zuno_oneway(SVC_CORVIN, opcode, payload));
  return std::nullopt;
}

// ---- management messages: the switch's CLI front end and the debug service

void daemon::mgmt_request(size_t sw, uint32_t opcode, const bytes& payload, int timeout_ms, mgmt_done done) {
  // Goes to the switch's own endpoint. cmd_cli bypasses this when it wants the standby, which has
  // a different one.
  mgmt_request_to(sw, sw_[sw].ep_path, opcode, payload, timeout_ms, std::move(done));
}

void daemon::mgmt_request_to(size_t sw, const std::string& ep, uint32_t opcode, const bytes& payload, int timeout_ms,
                             mgmt_done done) {
  zuno_hdr h;
  h.flags = ZUNO_F_REQUEST;
  h.opcode = opcode;
  // One counter serves all switches, so requests to the active and the standby server of a switch,
  // filed under the same switch index, still get different tokens.
  h.token = next_token_;
  next_token_ = next_token_ == UINT32_MAX ? 1 : next_token_ + 1;  // 0 is never a token
  // From the platform's transport: the server answers its management
  // requests to {local node, 0}.
  h.src = {ZUNO_NODE_LOCAL, SVC_TRANSPORT};
  h.dst = {ZUNO_NODE_LOCAL, ZUNO_SERVICE_FDMI};
  // Filed before sending, like the commands above. The entry is taken out again by mgmt_answered
  // or by mgmt_expire, whichever comes first, and done runs as it is removed, so a client gets one
  // answer.
  pending_mgmt_[{sw, h.token}] = {mono_ms() + timeout_ms, std::move(done)};
  send_dgram(ep, zuno_encode(h, payload));
}

// False means that no request waits under this token, as when the answer comes after the timeout
// has already been reported.
bool daemon::mgmt_answered(size_t sw, const zuno_datagram& m) {
  auto it = pending_mgmt_.find({sw, m.hdr.token});
  if (it == pending_mgmt_.end()) return false;
  // The callback is moved out and its entry erased before it runs, so a callback that files
  // another request cannot disturb the iterator in use here.
  mgmt_done done = std::move(it->second.done);
  pending_mgmt_.erase(it);
  mgmt_answer a;
  // A reject leaves the payload unset, while an empty answer sets it to zero bytes. Callers
  // therefore test whether the payload is there, not its length.
  if ((m.hdr.flags & ZUNO_F_REJECT) != 0) a.why = "rejected by the transport";
  else a.payload = bytes(m.payload.begin(), m.payload.end());
  done(a);
  return true;
}

// Works in two ways. Given a switch, it fails that switch's requests whatever their deadline and
// leaves the others alone, even overdue ones. Given none, it fails those whose deadline has been
// reached, so one due at 6000 ends when now_ms is 6000.
void daemon::mgmt_expire(std::optional<size_t> ended_switch, int64_t now_ms) {
  // Callbacks answer the control client only; collect first all the same.
  std::vector<std::pair<mgmt_done, std::string>> lost;
  for (auto it = pending_mgmt_.begin(); it != pending_mgmt_.end();) {
    const bool ended = ended_switch && it->first.first == *ended_switch;
    if (ended || (!ended_switch && it->second.deadline_ms <= now_ms)) {
      lost.emplace_back(std::move(it->second.done), ended ? "the server ended" : "timeout");
      it = pending_mgmt_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [f, why] : lost) f(mgmt_answer{std::nullopt, why});
}

namespace {

// The caller decides what running means by passing up, which lets cmd_cli ask about standby
// servers. The vector needs one entry per switch, in index order, as it is read without a bounds
// check.
size_t running_switch(const fabric& fab, const std::vector<bool>& up, const json& req) {
  const std::string name = get_text(req, "switch");
  const auto sw = fab.switch_by_name(name);
  if (!sw) throw bad_request("no switch named " + name);
  if (!up[*sw]) throw bad_request("the server of " + name + " is not running");
  return *sw;
}

// The management request's own bytes when the client gave them as hex,
// carried as they are: a malformed request is the server's to answer.
std::optional<bytes> raw_request(const json& req) {
  // Nothing returned tells the caller to build the request from its single fields. When the key is
  // there, those fields are not looked at, so mandatory ones may be missing.
  if (!req.contains("request")) return std::nullopt;
  auto raw = parse_hex(get_text(req, "request"));
  if (!raw) throw bad_request("'request' is not hex");
  if (raw->size() > ZUNO_MAX_PAYLOAD) throw bad_request("'request' holds more than 131072 bytes");
  return raw;
}

// CLI and SNMP replies share one layout: the reply's bytes, and its parts
// when they decode (the kind or operation under `kind_key`).
json mgmt_reply(const bytes& payload, const char* kind_key) {
  // ok is true for any reply that arrived; the server's own verdict is in code. A reply that does
  // not decode still gives its bytes, but lacks the other keys.
  json r{{"ok", true}, {"reply", hex_text(payload)}};
  if (const auto d = codec::cli_reply_decode(payload)) {
    r[kind_key] = d->kind;
    r["code"] = d->error;
    r["data"] = hex_text(d->data);
  }
  return r;
}

}  // namespace

// Both conditions are needed: a process may exist that has not said hello yet. cmd_corvin makes
// the same test for its one switch.
std::vector<bool> daemon::servers_up() const {
  std::vector<bool> up;
  for (const auto& s : sw_) up.push_back(s.pid > 0 && s.hello);
  return up;
}

std::optional<json> daemon::cmd_cli(uint64_t id, const json& req) {
  // The CLI request is served on a standby too.
  const bool standby = req.contains("standby") && req["standby"].is_boolean() && req["standby"].get<bool>();
  std::vector<bool> up;
  for (size_t i = 0; i < sw_.size(); ++i)
    up.push_back(standby ? !standby_endpoint(i).empty() : sw_[i].pid > 0 && sw_[i].hello);
  // Only sharpens the error text for a known switch without a running standby. A missing or
  // unknown name passes through here and is refused by running_switch below.
  if (standby && req.contains("switch") && req["switch"].is_string())
    if (const auto sw = fab_.switch_by_name(req["switch"].get<std::string>()); sw && !up[*sw])
      throw bad_request(sw_[*sw].ha ? "the standby of " + fab_.switch_name(*sw) + " is not running"
                                    : fab_.switch_name(*sw) + " has one supervisor, no standby");
  const size_t sw = running_switch(fab_, up, req);
  const int timeout = static_cast<int>(get_int(req, "timeout_ms", k_default_timeout_ms, 1, k_max_timeout_ms));
  bytes payload;
  if (auto raw = raw_request(req)) {
    payload = std::move(*raw);
  } else {
    codec::cli_request r;
    r.kind = static_cast<uint32_t>(get_int(req, "kind", codec::CLI_KIND_SHOW, 0, UINT32_MAX));
    // sub has no default and must be given, while kind falls back to show and vsan and name to 0.
    r.sub = static_cast<uint32_t>(get_int(req, "sub", std::nullopt, 0, UINT32_MAX));
    r.vsan = static_cast<uint32_t>(get_int(req, "vsan", 0, 0, UINT32_MAX));
    r.name = req.contains("name") ? get_wwn(req, "name") : 0;
    payload = codec::cli_request_encode(r);
  }
  mgmt_request_to(sw, standby ? standby_endpoint(sw) : sw_[sw].ep_path, codec::OPC_CLI, payload, timeout,
                  [this, id](const mgmt_answer& a) {
    if (!a.payload) return respond(id, error(a.why));
    respond(id, mgmt_reply(*a.payload, "kind"));
  });
  return std::nullopt;
}

std::optional<json> daemon::cmd_snmp(uint64_t id, const json& req) {
  const size_t sw = running_switch(fab_, servers_up(), req);
  const int timeout = static_cast<int>(get_int(req, "timeout_ms", k_default_timeout_ms, 1, k_max_timeout_ms));
  bytes payload;
  if (auto raw = raw_request(req)) {
    payload = std::move(*raw);
  } else {
    codec::snmp_request r;
    // op and object are mandatory; the remaining parts of the index become 0 when left out.
    r.op = static_cast<uint32_t>(get_int(req, "op", std::nullopt, 0, UINT32_MAX));
    r.index.object = static_cast<uint32_t>(get_int(req, "object", std::nullopt, 0, UINT32_MAX));
    r.index.vsan = static_cast<uint32_t>(get_int(req, "vsan", 0, 0, UINT32_MAX));
    r.index.hba = req.contains("hba") ? get_wwn(req, "hba") : 0;
    r.index.port = req.contains("port") ? get_wwn(req, "port") : 0;
    r.index.value = static_cast<uint32_t>(get_int(req, "value", 0, 0, UINT32_MAX));
    payload = codec::snmp_request_encode(r);
  }
  mgmt_request(sw, codec::OPC_SNMP, payload, timeout, [this, id](const mgmt_answer& a) {
    if (!a.payload) return respond(id, error(a.why));
    respond(id, mgmt_reply(*a.payload, "op"));
  });
  return std::nullopt;
}

// kind may be a name or a number. The names cover the running and startup texts, while a number
// goes to the server unchecked beyond its 32-bit range, so kinds without a name can be asked for
// too.
std::optional<json> daemon::cmd_config_text(uint64_t id, const json& req) {
  const size_t sw = running_switch(fab_, servers_up(), req);
  const int timeout = static_cast<int>(get_int(req, "timeout_ms", k_default_timeout_ms, 1, k_max_timeout_ms));
  uint32_t kind = codec::CFG_RUNNING;
  if (req.contains("kind") && req["kind"].is_string()) {
    const std::string k = req["kind"].get<std::string>();
    if (k == "running") kind = codec::CFG_RUNNING;
    else if (k == "startup") kind = codec::CFG_STARTUP;
    else throw bad_request("'kind' is \"running\", \"startup\" or a number");
  } else {
    kind = static_cast<uint32_t>(get_int(req, "kind", codec::CFG_RUNNING, 0, UINT32_MAX));
  }
  // The startup stores are where cfg-save writes them.
  const bytes payload = codec::cfg_text_request_encode(kind, "nonvolatile:/", "nonvolatile:/");
  mgmt_request(sw, codec::OPC_CFG_TEXT, payload, timeout, [this, id](const mgmt_answer& a) {
    if (!a.payload) return respond(id, error(a.why));
    json r{{"ok", true}, {"reply", hex_text(*a.payload)}};
    const auto t = codec::cfg_text_decode(*a.payload);
    // A response that does not decode is still a success for the client, which gets the raw bytes
    // and a note in place of the elements.
    if (!t) {
      r["note"] = "the response does not decode";
      return respond(id, r);
    }
    json elements = json::array();
    json lines = json::array();
    for (const auto& e : t->elements) {
      json deps = json::array();
      for (const auto& d : e.deps) deps.push_back({{"kind", d.kind}, {"component", d.component}, {"version", d.version}});
      json ls = json::array();
      for (const auto& l : e.lines) {
        ls.push_back({{"group", l.group}, {"instance", l.instance}, {"mode", l.mode}, {"text", l.text}});
        // Each line's text is added to a flat list as well, in element order, so a client that
        // only wants the text need not walk the elements.
        lines.push_back(l.text);
      }
      elements.push_back({{"component", e.component},
                          {"version", e.version},
                          {"rank", e.rank},
                          {"dependencies", std::move(deps)},
                          {"lines", std::move(ls)}});
    }
    r["kind"] = t->kind;
    r["elements"] = std::move(elements);
    r["lines"] = std::move(lines);
    respond(id, r);
  });
  return std::nullopt;
}

// The ok tells the client that the command was handed to the server's endpoint, not that it took
// effect.
std::optional<json> daemon::cmd_debug(const json& req) {
  const size_t sw = running_switch(fab_, servers_up(), req);
  const auto command = static_cast<uint32_t>(get_int(req, "command", std::nullopt, 0, UINT32_MAX));
  const auto argument = static_cast<uint32_t>(get_int(req, "argument", 0, 0, UINT32_MAX));
  // One-way: the server's debug service consumes it without an answer.
  // It shares the queue to the endpoint with later requests, so a request
  // sent after it is served after it.
  send_dgram(sw_[sw].ep_path, zuno_oneway(SVC_TRANSPORT, codec::OPC_DEBUG_CMD, codec::debug_cmd_encode(command, argument)));
  log(fab_.switch_name(sw) + ": debug command " + std::to_string(command) + " " + std::to_string(argument));
  return json{{"ok", true}};
}

}  // namespace sim
