// fdmictl's FDMI sub-commands: the database view, single queries, and the
// registrations and deregistrations an HBA or a management port sends.
#include "tools/fdmictl/cmd_common.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/common/fdmi_ct.h"
#include "tools/fdmictl/fabric_read.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

using std::chrono::milliseconds;

namespace {

// Where a request is sent from: the management port of a switch, or a
// simulated HBA port (whose switch is known to the daemon).
struct origin {
  std::string sw;
  // With "mgmt" origin_ok() insists on sw; any other value must parse as a port WWN, and then sw
  // may stay empty.
  std::string from = "mgmt";
  int vsan = 0;  // 0: the daemon's default (the port's VSAN; 1 for a management port)
  // The daemon's wait for the answer, not the client's: send_ct() itself waits 5000 ms longer.
  int timeout_ms = 5000;
};

// One round trip through the daemon, with the CT request and its answer both carried as hex. None
// means that no usable answer came back, with the reason in error. A CT reject is not a failure at
// this level: its bytes are returned and decode_answer() tells it from an accept.
std::optional<bytes> send_ct(ctl_client& ctl, const origin& o, uint32_t vsan, const bytes& ct, std::string& error) {
  json req = {{"cmd", "send-fdmi"}, {"from", o.from}, {"ct", ""}, {"timeout_ms", o.timeout_ms}};
  // An empty switch and a zero VSAN are left out of the request rather than sent, so that the
  // daemon applies its own defaults.
  if (!o.sw.empty()) req["switch"] = o.sw;
  if (vsan != 0) req["vsan"] = vsan;
  req["ct"] = to_hex(ct);
  // The client outlasts the daemon by five seconds (5000 ms asked, 10000 ms waited), so the
  // daemon's own word on a timeout can arrive before the client gives up.
  ctl_result r = ctl.call(req, milliseconds(o.timeout_ms + 5000));
  if (!r.ok()) {
    error = r.why();
    return std::nullopt;
  }
  auto out = parse_hex(r.answer->value("ct", ""));
  if (!out) error = "the fabric daemon's answer is not hex";
  return out;
}

// A query changes nothing, so one that meets a switchover of its switch
// (the old active ended before answering) is asked once more, of the new
// active. Registrations are not repeated: the first may have been taken.
std::optional<bytes> query_ct(ctl_client& ctl, const origin& o, uint32_t vsan, const bytes& ct, std::string& error) {
  // Any failure leads to the second try, not only a switchover, so a dead server costs twice the
  // wait. After a successful second try error still holds the first one's text: callers must test
  // the result, not error.
  if (auto out = send_ct(ctl, o, vsan, ct, error)) return out;
  return send_ct(ctl, o, vsan, ct, error);
}

// On false the usage message has already been given, so callers just return EXIT_FAIL without
// adding one of their own.
bool origin_ok(const origin& o) {
  if (o.from == "mgmt" && o.sw.empty()) {
    usage_fail("--switch is needed to send from a management port");
    return false;
  }
  // The WWN is parsed only to check its form; send_ct() passes the text on as typed.
  if (o.from != "mgmt" && !parse_wwn(o.from)) {
    usage_fail("--from '" + o.from + "' is neither mgmt nor a port WWN");
    return false;
  }
  return true;
}

// Prints the answer to a registration or deregistration.
int print_answer(const common& c, uint16_t cmd, const bytes& raw) {
  // Three outcomes reach the shell: EXIT_OK for an accept, EXIT_REJECT for a reject and fail()'s
  // status for bytes that do not decode. cmd_query() comes here as well when its query is
  // rejected.
  auto ans = decode_answer(raw);
  if (!ans) return fail(command_name(cmd) + ": unreadable answer");
  if (c.json_out) {
    json j = {{"command", command_name(cmd)}, {"result", ans->accepted ? "accept" : "reject"}};
    // The reason and explanation members exist only on a reject, so a JSON reader should test
    // "result" first.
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

// All or nothing: the first item that does not parse is reported and the whole list is dropped, so
// no request goes out with part of the attributes. Items keep the order they were typed in, and
// repeated ones are passed on. is_port chooses which set of attribute names is used.
std::optional<std::vector<attr_value>> attrs_arg(bool is_port, const std::vector<std::string>& items) {
  std::vector<attr_value> out;
  for (const auto& s : items) {
    auto a = parse_attr(is_port, s);
    if (!a.attr) {
      usage_fail(a.error);
      return std::nullopt;
    }
    out.push_back(std::move(*a.attr));
  }
  return out;
}

// Filled by whichever registration sub-command was typed. Fields that command has no option for
// stay empty, and cmd_register() reads only those its case needs.
struct reg_args {
  origin o;
  std::string name;   // HBA identifier or port name
  std::string name2;  // RPRT: the port
  std::vector<std::string> ports;
  std::vector<std::string> attrs;
};

// The request is built completely before the control client is made, so a bad argument ends the
// command with nothing sent. It then goes out through send_ct() and not query_ct(), because a
// registration must not be repeated.
int cmd_register(const common& c, uint16_t cmd, const reg_args& a) {
  if (!origin_ok(a.o)) return EXIT_FAIL;
  // The label only words the complaint about a bad WWN. For RPRT this first name is the HBA; its
  // port comes from name2 in the case below.
  auto name = wwn_arg(a.name, cmd == FDMI_CMD_RPA || cmd == FDMI_CMD_DPRT || cmd == FDMI_CMD_DPA ? "port" : "HBA identifier");
  if (!name) return EXIT_FAIL;
  bytes ct;
  switch (cmd) {
    case FDMI_CMD_RHBA: {
      // The server wants the identifier among the ports, and the sender too:
      // without --port, list the identifier and a sending HBA port.
      std::vector<uint64_t> ports;
      for (const auto& p : a.ports) {
        auto w = wwn_arg(p, "port");
        if (!w) return EXIT_FAIL;
        ports.push_back(*w);
      }
      // Example: identifier A sent from port B gives the list A, B; sent from A itself, or from
      // mgmt, it gives A alone. A list given with --port is sent as typed, with nothing added.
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
    case FDMI_CMD_RHAT: {
      auto attrs = attrs_arg(false, a.attrs);
      if (!attrs) return EXIT_FAIL;
      ct = req_rhat(*name, *attrs);
      break;
    }
    case FDMI_CMD_RPRT: {
      auto port = wwn_arg(a.name2, "port");
      // A bad port skips the attributes, so only one error is printed. attrs can hold a value only
      // when port does, which is what allows *port to be read below.
      auto attrs = port ? attrs_arg(true, a.attrs) : std::nullopt;
      if (!attrs) return EXIT_FAIL;
      ct = req_rprt(*name, *port, *attrs);
      break;
    }
    case FDMI_CMD_RPA: {
      auto attrs = attrs_arg(true, a.attrs);
      if (!attrs) return EXIT_FAIL;
      ct = req_rpa(*name, *attrs);
      break;
    }
    default:
      // The deregistrations carry nothing but the name, so they share one request builder and
      // differ only in the command code.
      ct = req_by_name(cmd, *name);
      break;
  }
  ctl_client ctl(control_path(c));
  std::string error;
  // A VSAN of 0 survives the cast and makes send_ct() leave the member out.
  auto raw = send_ct(ctl, a.o, static_cast<uint32_t>(a.o.vsan), ct, error);
  if (!raw) return fail(command_name(cmd) + ": " + error);
  return print_answer(c, cmd, *raw);
}

// The four queries one at a time, printed decoded.
int cmd_query(const common& c, const std::string& which, const origin& o, const std::string& name_text) {
  // A name that maps to some other command is refused just like an unknown one, so this
  // sub-command cannot be used to send a change.
  auto code = command_code(which);
  if (!code || (*code != FDMI_CMD_GRHL && *code != FDMI_CMD_GHAT && *code != FDMI_CMD_GRPL && *code != FDMI_CMD_GPAT))
    return usage_fail("query is one of grhl, ghat, grpl, gpat");
  if (!origin_ok(o)) return EXIT_FAIL;
  bytes ct;
  if (*code == FDMI_CMD_GRHL) {
    // GRHL asks for the whole list and carries no name; a WWN typed with it is not looked at.
    ct = req_grhl();
  } else {
    if (name_text.empty()) return usage_fail(command_name(*code) + " needs a WWN");
    auto name = wwn_arg(name_text, *code == FDMI_CMD_GPAT ? "port" : "HBA identifier");
    if (!name) return EXIT_FAIL;
    ct = req_by_name(*code, *name);
  }
  ctl_client ctl(control_path(c));
  std::string error;
  auto raw = query_ct(ctl, o, static_cast<uint32_t>(o.vsan), ct, error);
  if (!raw) return fail(command_name(*code) + ": " + error);
  auto ans = decode_answer(*raw);
  if (!ans) return fail(command_name(*code) + ": unreadable answer");
  // A reject has no payload to decode here, so it is printed like a rejected registration and
  // gives the same EXIT_REJECT.
  if (ans->rejected) return print_answer(c, *code, *raw);

  // The JSON and the text are filled side by side by the two lambdas below, and only one of them
  // is printed at the end.
  json j = {{"command", command_name(*code)}, {"result", "accept"}};
  std::string text = command_name(*code) + ": ACCEPT\n";
  // Decodes the name list at the start of the payload. used receives the list's length in bytes,
  // which GHAT needs to find the attribute block that follows.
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
    // The announced count and the names present can differ. With 10 announced and 4 present, the
    // text says "answer cut: 4 present", while the JSON holds 4 names and a _count of 10.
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
    // An error in the block does not discard what was decoded with it: the attributes are printed
    // first and the error follows as a line in parentheses.
    auto b = decode_attr_block(is_port, bytes_);
    attrs = attrs_json(is_port, b.attrs);
    for (const auto& a : b.attrs) text += "  " + a.name + ": " + a.text + "\n";
    if (!b.error.empty()) text += "  (" + b.error + ")\n";
    j["attributes"] = attrs;
  };
  size_t used = 0;
  if (*code == FDMI_CMD_GRHL) list_out("hbas", "HBAs", used);
  if (*code == FDMI_CMD_GRPL) list_out("ports", "ports", used);
  if (*code == FDMI_CMD_GHAT) {
    list_out("ports", "ports", used);
    // GHAT answers with the port list and then the HBA's attributes. The offset is capped at the
    // payload size because subspan() with an offset past the end is undefined; at the cap the
    // block is empty and prints as no attributes.
    block_out(false, ans->payload.subspan(std::min(used, ans->payload.size())));
  }
  if (*code == FDMI_CMD_GPAT) block_out(true, ans->payload);
  if (c.json_out)
    std::cout << j.dump() << "\n";
  else
    std::cout << text;
  return EXIT_OK;
}

// An unknown VSAN and a VSAN the switch is not in both give false, so callers cannot tell them
// apart from this result.
bool vsan_member(const json& fabric, uint32_t vsan, const std::string& sw) {
  for (const auto& v : fabric["vsans"]) {
    if (v.value("vsan", 0u) != vsan) continue;
    for (const auto& m : v["members"])
      if (m.value("switch", "") == sw) return true;
  }
  return false;
}

// Output is held back until every switch has been read, so a failure at the third switch prints
// nothing of the first two. A view that was merely cut short is still printed, and incomplete()
// then sets the exit status.
int cmd_show(const common& c, std::vector<std::string> switches, int vsan_only, bool detail, int timeout_ms) {
  auto fabric = request(c, {{"cmd", "list"}});
  if (!fabric) return EXIT_FAIL;
  // A server that is not serving would only time out each query.
  auto status = request(c, {{"cmd", "status"}});
  if (!status) return EXIT_FAIL;
  // Switch name to the word used in the message. Serving takes both state "running" and up; a
  // running switch that is not up is called "starting", and one in another state goes by that
  // state's own name.
  std::map<std::string, std::string> not_serving;
  for (const auto& s : (*status)["switches"])
    if (s.value("state", "") != "running" || !s.value("up", false))
      not_serving[s.value("name", "")] = s.value("state", "") == "running" ? "starting" : s.value("state", "");
  // Without names on the command line the list is filled from the fabric, so the checks in the
  // loop below matter mainly for names the user typed.
  const bool named = !switches.empty();
  if (!named)
    for (const auto& s : (*fabric)["switches"]) {
      // With --vsan, every switch means every member of that VSAN.
      const std::string name = s.value("name", "");
      if (vsan_only == 0 || vsan_member(*fabric, static_cast<uint32_t>(vsan_only), name)) switches.push_back(name);
    }
  if (switches.empty()) return fail("no switch is in VSAN " + std::to_string(vsan_only));
  ctl_client ctl(control_path(c));
  json all = json::array();
  std::string text;
  std::vector<std::string> short_of;  // views that could not read everything
  progress_line progress;
  for (const auto& sw : switches) {
    bool known = false;
    // Checked against the daemon's list before anything is sent, so a mistyped name is reported as
    // such and not as a failed query.
    for (const auto& s : (*fabric)["switches"]) known = known || s.value("name", "") == sw;
    if (!known) return fail("no switch named " + sw);
    // The same sentence and status as a query sent there.
    if (vsan_only != 0 && !vsan_member(*fabric, static_cast<uint32_t>(vsan_only), sw))
      return fail("switch " + sw + " is not in VSAN " + std::to_string(vsan_only));
    if (auto n = not_serving.find(sw); n != not_serving.end())
      return fail("switch " + sw + " is " + n->second + ": its server is not serving; try again once it is up");
    switch_view view;
    view.name = sw;
    origin o;
    o.sw = sw;
    o.timeout_ms = timeout_ms;
    // Holds ctl and o by reference, and o lives for one pass of the loop, so this sender must not
    // be kept beyond it.
    ct_sender send = [&](uint32_t vsan, const bytes& req, std::string& error) {
      return query_ct(ctl, o, vsan, req, error);
    };
    for (const auto& v : (*fabric)["vsans"]) {
      uint32_t id = v.value("vsan", 0u);
      if (vsan_only != 0 && id != static_cast<uint32_t>(vsan_only)) continue;
      bool member = false;
      for (const auto& m : v["members"]) member = member || m.value("switch", "") == sw;
      if (!member) continue;
      std::string error;
      // The reader is given two ways to ask, CT queries through send and CLI requests through the
      // second sender, both aimed at this switch.
      auto vv = read_vsan(send, id, detail, error, mgmt_cli_sender(ctl, sw, timeout_ms),
                          read_progress_on(progress, sw, id));
      // Cleared before the result is looked at, so that an error message does not land on a
      // half-drawn progress line.
      progress.clear();
      if (!vv) return fail(sw + " VSAN " + std::to_string(id) + ": " + error);
      // The note has to be copied here, as the next line moves the view away.
      if (!vv->complete) short_of.push_back(sw + " VSAN " + std::to_string(id) + ": " + vv->note);
      view.vsans.push_back(std::move(*vv));
    }
    if (c.json_out)
      all.push_back(render_json(view, detail));
    else
      text += render_text(view, detail);
  }
  // One switch is printed as a bare object and several as an array, so a JSON reader has to expect
  // either form.
  if (c.json_out)
    std::cout << (all.size() == 1 ? all[0] : all).dump() << "\n";
  else
    std::cout << text;
  return incomplete(short_of);
}

// The options are bound to o by reference and written during parsing, so o must outlive this call.
// The positional form makes the switch required; with --switch it is optional here, and
// origin_ok() demands it later for mgmt.
void add_origin(CLI::App* sub, origin& o, bool switch_positional = false) {
  if (switch_positional)
    sub->add_option("switch", o.sw, "switch whose management port sends")->required();
  else
    sub->add_option("--switch,-s", o.sw, "switch whose management port sends (with --from mgmt)");
  sub->add_option("--from", o.from, "mgmt, or the WWN of a simulated HBA port")->capture_default_str();
  add_vsan_option(sub, "--vsan", o.vsan, "VSAN (default: the port's, 1 for a management port)");
  sub->add_option("--timeout-ms", o.timeout_ms, "how long to wait for the answer")->capture_default_str();
}

// The parsed options of this group.
std::vector<std::string> show_switches;
int show_vsan = 0;
bool detail = false;
int show_timeout = 5000;
// These objects have file scope because CLI11 writes to them while parsing and the commands read
// them afterwards, long after add_fdmi_commands() has returned.
origin qo;
std::string query_name, query_wwn;
// All the registration sub-commands bind their options to this one object.
reg_args ra;

}  // namespace

namespace {

// The attribute names --attr takes, for a sub-command's help.
std::string attr_names_help(bool is_port) {
  // Built from the attribute table itself, so a type added there shows up in the help without a
  // change here.
  std::string out = is_port ? "Port attributes" : "HBA attributes";
  out += " (--attr NAME=VALUE; NAME as listed, as shown by show, or as its key):\n";
  for (uint16_t t : attr_types(is_port)) {
    std::string dashed = attr_name(is_port, t);
    // Turns a display name such as Host Name into host-name, the form that needs no quoting in a
    // shell. The cast to unsigned char is required: tolower() on a negative char is undefined.
    for (auto& ch : dashed) ch = ch == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out += "  " + dashed + " (" + attr_key(is_port, t) + ", type " + std::to_string(t) + ")\n";
  }
  out += is_port ? "Values: FC-4 types as FCP,FC-CT or numbers; speeds as 1G,2G,4G or bits; sizes as numbers; text."
                 : "Values: a WWN for node-name; a number for the payload length; text otherwise.";
  return out;
}

}  // namespace

// sw and the timeout are copied into the sender but ctl is held by reference, so the client must
// outlive it. The origin keeps its default "mgmt", and a failed query is repeated once by
// query_ct().
ct_sender mgmt_sender(ctl_client& ctl, const std::string& sw, int timeout_ms) {
  return [&ctl, sw, timeout_ms](uint32_t vsan, const bytes& req, std::string& error) {
    origin o;
    o.sw = sw;
    o.timeout_ms = timeout_ms;
    return query_ct(ctl, o, vsan, req, error);
  };
}

namespace {

// The CLI counterpart of send_ct(): a structured request goes out as JSON members and the reply
// comes back as hex. standby is added only when set.
std::optional<cli_reply> send_cli(ctl_client& ctl, const std::string& sw, int timeout_ms, bool standby,
                                  const cli_request& r, std::string& error) {
  json req = {{"cmd", "cli"},   {"switch", sw},   {"kind", r.kind},           {"sub", r.sub},
              {"vsan", r.vsan}, {"name", wwn_text(r.name)}, {"timeout_ms", timeout_ms}};
  if (standby) req["standby"] = true;
  ctl_result res = ctl.call(req, milliseconds(timeout_ms + 5000));
  if (!res.ok()) {
    error = res.why();
    return std::nullopt;
  }
  auto raw = parse_hex(res.answer->value("reply", ""));
  // Bad hex and a reply that does not decode end in the same message, since neither leaves
  // anything to show.
  auto reply = raw ? cli_reply_decode(*raw) : std::nullopt;
  if (!reply) error = "the server's reply does not decode";
  return reply;
}

// Decides what mgmt_cli_sender() may send twice. A new read missing from this list merely loses
// its retry, but a request that changes something must not be added, or it could be carried out
// twice.
bool cli_read(uint32_t sub) {
  return sub == CLI_HBA_LIST || sub == CLI_HBA_ATTRS || sub == CLI_PORT_LIST || sub == CLI_PORT_ATTRS ||
         sub == CLI_SUPPRESS_LIST || sub == CLI_HBA_PAGE || sub == CLI_HBA_RECORD_PAGE;
}

}  // namespace

// Holds ctl by reference and the rest by value, so the sender may outlive its other arguments but
// not the client. For a request that is not a read, error keeps the reason of the single attempt.
cli_sender mgmt_cli_sender(ctl_client& ctl, const std::string& sw, int timeout_ms, bool standby) {
  return [&ctl, sw, timeout_ms, standby](const cli_request& r, std::string& error) -> std::optional<cli_reply> {
    if (auto out = send_cli(ctl, sw, timeout_ms, standby, r, error)) return out;
    // Reads change nothing; suppress and resume are not repeated.
    if (!cli_read(r.sub)) return std::nullopt;
    return send_cli(ctl, sw, timeout_ms, standby, r, error);
  };
}

// Gives a callback that redraws one line, for example "sw1 VSAN 10: 50/200 HBAs". The line is held
// by reference and has to exist as long as the callback is in use.
read_progress read_progress_on(progress_line& line, const std::string& sw, uint32_t vsan) {
  return [&line, sw, vsan](size_t read, uint32_t announced) {
    line.show(sw + " VSAN " + std::to_string(vsan) + ": " + std::to_string(read) + "/" + std::to_string(announced) +
              " HBAs");
  };
}

// Callbacks do not run the command during parsing; they only store it in run for the caller to
// start. Both c and run are held by reference, so they must still exist then, and c is read at
// that later moment.
void add_fdmi_commands(CLI::App& app, const common& c, runner& run) {
  auto* show = app.add_subcommand("show", "a switch's FDMI database, read with GRHL, GHAT, GRPL and GPAT from its management port");
  show->add_option("switch", show_switches, "switches (default: every switch)");
  add_vsan_option(show, "--vsan", show_vsan, "only this VSAN");
  show->add_flag("--detail", detail, "each HBA with its attributes and ports");
  show->add_option("--timeout-ms", show_timeout, "wait per query")->capture_default_str();
  show->callback([&] { run = [&] { return cmd_show(c, show_switches, show_vsan, detail, show_timeout); }; });

  auto* query = app.add_subcommand("query", "send one FDMI query (grhl, ghat, grpl, gpat) and print the answer decoded");
  query->add_option("query", query_name, "grhl, ghat, grpl or gpat")->required();
  // CLI11 fills positionals in the order they are added, so this call has to stay between the
  // other two: query name, switch, then WWN.
  add_origin(query, qo, true);
  query->add_option("wwn", query_wwn, "HBA identifier (ghat, grpl) or port name (gpat)");
  query->callback([&] { run = [&] { return cmd_query(c, query_name, qo, query_wwn); }; });


  // One row per registration sub-command; first is the help text for its leading positional, which
  // is an HBA identifier or a port name depending on the command.
  struct reg_cmd {
    const char* name;
    uint16_t code;
    const char* help;
    const char* first;
  };
  const reg_cmd regs[] = {
      {"rhba", FDMI_CMD_RHBA, "register an HBA with its port list and attributes", "HBA identifier"},
      {"rhat", FDMI_CMD_RHAT, "register HBA attributes", "HBA identifier"},
      {"rprt", FDMI_CMD_RPRT, "register a port of an HBA, with port attributes", "HBA identifier"},
      {"rpa", FDMI_CMD_RPA, "register port attributes", "port name"},
      {"dhba", FDMI_CMD_DHBA, "deregister an HBA", "HBA identifier"},
      {"dhat", FDMI_CMD_DHAT, "deregister HBA attributes", "HBA identifier"},
      {"dprt", FDMI_CMD_DPRT, "deregister a port", "port name"},
      {"dpa", FDMI_CMD_DPA, "deregister port attributes", "port name"},
  };
  for (const auto& r : regs) {
    auto* sub = app.add_subcommand(r.name, std::string(r.help) + "; prints the accept or the reject");
    sub->add_option("name", ra.name, r.first)->required();
    if (r.code == FDMI_CMD_RPRT) sub->add_option("port", ra.name2, "port name")->required();
    // A vector option in CLI11 would otherwise go on taking the words after it. With extra
    // arguments off, each --port takes one value and cannot swallow the positional name that
    // follows.
    if (r.code == FDMI_CMD_RHBA) sub->add_option("--port,-p", ra.ports, "a port of the registered port list (repeat; default: the identifier, and the sending port)")->allow_extra_args(false);
    if (r.code == FDMI_CMD_RHBA || r.code == FDMI_CMD_RHAT || r.code == FDMI_CMD_RPRT || r.code == FDMI_CMD_RPA) {
      // RPRT names an HBA first but its attributes are the port's, so it goes with RPA here, as it
      // does in cmd_register().
      const bool is_port = r.code == FDMI_CMD_RPRT || r.code == FDMI_CMD_RPA;
      sub->add_option("--attr,-a", ra.attrs,
                      is_port ? "port attribute as name=value (repeat), e.g. supported-speed=1G,2G,4G "
                                "fc-4-types=FCP,FC-CT maximum-frame-size=2048 host-name=host-a"
                              : "HBA attribute as name=value (repeat), e.g. node-name=20:00:00:00:00:0a:00:01 "
                                "manufacturer=Example maximum-ct-payload-length=2048")
          ->allow_extra_args(false);
      sub->footer(attr_names_help(is_port));
    }
    add_origin(sub, ra.o);
    // Copied because r refers to the local table, which is gone by the time the callback runs.
    uint16_t code = r.code;
    sub->callback([&, code] { run = [&, code] { return cmd_register(c, code, ra); }; });
  }
}

}  // namespace fdmictl
