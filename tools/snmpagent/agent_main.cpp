// fdmi-snmp-agent: an AgentX subagent that serves FDMI-SERVER-MIB for one
// switch of a simulated fabric. SNMP requests from the master agent become
// the server's SNMP requests (7804), carried by the fabric daemon's "snmp"
// control command; the daemon's event feed brings the registration rejects,
// which become fdmiSrvRegRejectNotif when the server's setting enables it.
// One thread, one select loop over the AgentX session and the feed.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/byte_io.h"
#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"
#include "tools/common/snmp_payloads.h"
#include "tools/fdmictl/ctl_client.h"
#include "tools/snmpagent/agent_map.h"

namespace snmpagent {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// Besides prefixing every message, this name goes to init_agent, init_snmp and snmp_shutdown,
// which must all be given the same one.
constexpr const char* k_app = "fdmi-snmp-agent";

struct options {
  std::string control;  // the fabric daemon's control socket
  std::string sw;
  std::string agentx;   // the master agent's AgentX socket
  std::string context;  // the SNMP context it registers in; empty: the default one
  // Milliseconds one server request may take; main accepts 1 to 60000.
  int timeout_ms = 2000;
  bool verbose = false;
};

// The handler only sets this flag, which is all that is async-signal-safe here. The loop in run
// tests it before each pass, and a pass waits in select for at most a second.
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// The agent's state: one switch, one control connection for requests and
// one for the event feed.
struct agent {
  // Must stay declared before ctl: members are initialized in declaration order, and ctl is built
  // from opt.control after the constructor's argument has been moved into opt.
  options opt;
  fdmictl::ctl_client ctl{""};
  int watch_fd = -1;
  // Bytes read from the feed that do not yet end in a newline; watch_read completes them with
  // later reads.
  std::string watch_in;
  // False until the connection's first parsable line, the reply to the watch command, has been
  // skipped.
  bool watch_answered = false;
  // Earliest time watch_open may try again. The zero value lets the first pass of the loop connect
  // at once.
  std::chrono::steady_clock::time_point watch_retry{};

  explicit agent(options o) : opt(std::move(o)), ctl(opt.control) {}
};
// The library's callback gets no agent argument, so the state is reached through this pointer. run
// sets it before anything is registered; apart from note, the functions that use it dereference it
// unchecked.
agent* g_agent = nullptr;

void note(const std::string& line) {
  if (g_agent != nullptr && g_agent->opt.verbose) std::cerr << k_app << ": " << line << std::endl;
}

// An error of 0 means the server accepted the request. Data may still be empty then, which row
// takes as "no such row".
struct reply {
  uint32_t error = 0;
  std::vector<uint8_t> data;
};

// One SNMP request to the switch's server; none when it could not be
// carried (no daemon, no server, a timeout).
std::optional<reply> ask(uint32_t op, const codec::snmp_index& i) {
  agent& a = *g_agent;
  const json req{{"cmd", "snmp"},      {"switch", a.opt.sw}, {"op", op},         {"object", i.object},
                 {"vsan", i.vsan},     {"hba", i.hba},       {"port", i.port},   {"value", i.value},
                 {"timeout_ms", a.opt.timeout_ms}};
  // The daemon is told the plain timeout and this call waits a second longer, so with the default
  // 2000 it waits up to 3000 ms and leaves time for the daemon's answer to come back. The program
  // has one thread: meanwhile neither the AgentX session nor the feed is served.
  fdmictl::ctl_result res = a.ctl.call(req, milliseconds(a.opt.timeout_ms + 1000));
  if (!res.ok()) {
    note("snmp request: " + res.why());
    return std::nullopt;
  }
  const auto raw = codec::parse_hex(res.answer->value("reply", ""));
  const auto d = raw ? codec::cli_reply_decode(*raw) : std::nullopt;
  if (!d) {
    note("the server's reply does not decode");
    return std::nullopt;
  }
  return reply{d->error, std::move(d->data)};
}

// ---- SNMP values -----------------------------------------------------------------

void set_value(netsnmp_variable_list* vb, const value& v) {
  // The library copies the value, so pointers to locals are enough. Numbers are widened to long
  // first because that is how net-snmp holds integer types.
  switch (v.kind) {
    case value::octets:
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, v.bytes.data(), v.bytes.size());
      break;
    case value::unsigned32: {
      const u_long n = v.number;
      snmp_set_var_typed_value(vb, ASN_UNSIGNED, &n, sizeof n);
      break;
    }
    case value::counter32: {
      const u_long n = v.number;
      snmp_set_var_typed_value(vb, ASN_COUNTER, &n, sizeof n);
      break;
    }
    case value::integer: {
      const long n = v.number;
      snmp_set_var_typed_value(vb, ASN_INTEGER, &n, sizeof n);
      break;
    }
  }
}

// Copied element by element because the library's oid type may be wider than the 32-bit components
// used here; the reverse in oid_of loses nothing, since a sub-identifier never exceeds 32 bits.
void set_oid(netsnmp_variable_list* vb, const oid_t& o) {
  std::vector<oid> raw(o.begin(), o.end());
  snmp_set_var_objid(vb, raw.data(), raw.size());
}

oid_t oid_of(const netsnmp_variable_list* vb) { return oid_t(vb->name, vb->name + vb->name_length); }

// The setting is a scalar, so its only instance ends in 0. It sorts before all three tables, and
// get_next relies on that.
const oid_t& notif_enable_oid() {
  static const oid_t o = mib_oid({1, 1, 1, 0});
  return o;
}

// Callers must keep the last two apart: none means the server answered that nothing is there, and
// a walk may move on; failed means the answer is unknown or unusable, and the request ends in an
// error.
enum class outcome { found, none, failed };

// The setting's value as TruthValue.
outcome notif_enable(value& v) {
  codec::snmp_index i;
  i.object = codec::SNMP_OBJ_NOTIF_ENABLE;
  const auto r = ask(codec::SNMP_GET, i);
  if (!r) return outcome::failed;
  // A value shorter than four octets is refused before get_be32 reads it. truth_of then turns 0
  // into 2 (false) and any other setting into 1 (true).
  if (r->error != 0 || r->data.size() < 4) return outcome::failed;
  v.kind = value::integer;
  v.number = truth_of(bio::get_be32(r->data, 0));
  return outcome::found;
}

// The row the server's get (exact) or get-next (after) answers.
outcome row(const table_def& t, uint32_t op, codec::snmp_index i, codec::snmp_index& got, std::vector<uint8_t>& data) {
  i.object = t.object;
  const auto r = ask(op, i);
  if (!r) return outcome::failed;
  if (r->error != 0) return outcome::failed;
  // Only an empty reply without an error counts as a missing row. Were errors treated the same
  // way, a walk would silently skip rows when the server has trouble.
  if (r->data.empty()) return outcome::none;
  const auto decoded = codec::snmp_row_decode(r->data);
  if (!decoded) return outcome::failed;
  // got and data are written only when the outcome is found.
  got = decoded->index;
  data.assign(decoded->rest.begin(), decoded->rest.end());
  return outcome::found;
}

// GETNEXT within one table from the request's OID: the first instance of
// a readable column after it.
outcome table_next(const table_def& t, const oid_t& req, oid_t& out_oid, value& out) {
  // Without a usable column in the request, the search starts at the first readable column and the
  // lowest index. That covers a request before the table, one for the entry itself, and one naming
  // a column below first_col.
  uint32_t col = t.first_col;
  std::optional<next_start> start = next_start{{}, true};
  if (oid_has_prefix(req, t.entry) && req.size() > t.entry.size()) {
    const uint32_t c = req[t.entry.size()];
    if (c > t.last_col) return outcome::none;
    if (c >= t.first_col) {
      // For the statistics table, a request ending in column 5 and VSAN 100 gives col 5 and a
      // start after index 100. If the server then answers VSAN 101, the result is column 5, VSAN
      // 101; if it has no more rows, column 6 is tried from the lowest index.
      col = c;
      start = next_start_of(t, std::span<const uint32_t>(req).subspan(t.entry.size() + 1));
    }
  } else if (oid_compare(req, t.entry) > 0) {
    // The request lies past this whole table, so get_next should try the following one.
    return outcome::none;
  }
  for (; col <= t.last_col; ++col, start = next_start{{}, true}) {
    // Happens when no valid index can follow: VSAN numbers end at 4095, so a request for VSAN 5000
    // has no successor in its column. The loop step resets start for the next column.
    if (!start) continue;  // nothing of this column follows
    codec::snmp_index got;
    std::vector<uint8_t> data;
    outcome o = outcome::none;
    // The all-zero index is asked for itself first: the server's get-next
    // answers only what follows an index.
    if (start->from_start) o = row(t, codec::SNMP_GET, start->after, got, data);
    if (o == outcome::failed) return o;
    if (o == outcome::none) o = row(t, codec::SNMP_GETNEXT, start->after, got, data);
    if (o == outcome::failed) return o;
    if (o == outcome::none) continue;
    // Entry, column, index: the same layout get_exact takes apart, so a manager can send the
    // returned OID back as it is.
    out_oid = t.entry;
    out_oid.push_back(col);
    const oid_t idx = index_oid(t, got);
    out_oid.insert(out_oid.end(), idx.begin(), idx.end());
    // The server answers rows in index order; a row that did not follow the
    // request would make a walk loop, so it is an error rather than an answer.
    if (oid_compare(out_oid, req) <= 0) return outcome::failed;
    // An attribute the row lacks still yields a value, for instance an empty string, so each row
    // shows up in every column of a walk. Only a column outside the table gives none.
    const auto v = column_value(t, col, data);
    if (!v) return outcome::failed;
    out = *v;
    return outcome::found;
  }
  return outcome::none;
}

// Must stay in ascending OID order, because get_next takes the first table that answers. The
// pointers stay valid since each function returns a static object.
const table_def* k_tables[] = {&hba_table(), &port_table(), &stats_table()};

outcome get_next(const oid_t& req, oid_t& out_oid, value& out) {
  if (oid_compare(req, notif_enable_oid()) < 0) {
    out_oid = notif_enable_oid();
    return notif_enable(out);
  }
  for (const table_def* t : k_tables) {
    const outcome o = table_next(*t, req, out_oid, out);
    // A failure ends the search too: going on to the next table would make a walk pass over the
    // rest of this one without a sign.
    if (o != outcome::none) return o;
  }
  return outcome::none;
}

outcome get_exact(const oid_t& req, value& out) {
  if (req == notif_enable_oid()) return notif_enable(out);
  for (const table_def* t : k_tables) {
    // The size test also protects the read of the column component just below; an OID that stops
    // at the entry names no instance.
    if (!oid_has_prefix(req, t->entry) || req.size() <= t->entry.size()) continue;
    const uint32_t col = req[t->entry.size()];
    // The index must be complete and well formed: one VSAN number up to 4095, then for each name
    // its text with one component per character, in lower-case hexadecimal with colons. Anything
    // else is answered as no such instance without asking the server.
    const auto idx = index_of(*t, std::span<const uint32_t>(req).subspan(t->entry.size() + 1));
    if (col < t->first_col || col > t->last_col || !idx) return outcome::none;
    codec::snmp_index got;
    std::vector<uint8_t> data;
    const outcome o = row(*t, codec::SNMP_GET, *idx, got, data);
    if (o != outcome::found) return o;
    const auto v = column_value(*t, col, data);
    if (!v) return outcome::failed;
    out = *v;
    return outcome::found;
  }
  return outcome::none;
}

// One call may carry several variables, each answered or refused on its own. A SET arrives as a
// series of calls with different modes: RESERVE1 only checks, and ACTION sends the change to the
// server.
int handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
            netsnmp_request_info* requests) {
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    // Already dealt with by the library, so its answer must not be overwritten.
    if (r->processed != 0) continue;
    netsnmp_variable_list* vb = r->requestvb;
    const oid_t req = oid_of(vb);
    switch (reqinfo->mode) {
      case MODE_GET: {
        value v;
        const outcome o = get_exact(req, v);
        if (o == outcome::found) set_value(vb, v);
        else if (o == outcome::none) netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
        else netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
        break;
      }
      case MODE_GETNEXT: {
        value v;
        oid_t next;
        const outcome o = get_next(req, next, v);
        if (o == outcome::found) {
          set_oid(vb, next);
          set_value(vb, v);
        } else if (o == outcome::failed) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
        }
        // none: left unanswered, the agent goes on past this subtree
        break;
      }
      // An error set here keeps the library from going on to ACTION, which is why ACTION can read
      // the integer without checking type or range again.
      case MODE_SET_RESERVE1:
        if (req != notif_enable_oid()) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
        } else if (vb->type != ASN_INTEGER) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGTYPE);
        } else if (*vb->val.integer != 1 && *vb->val.integer != 2) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGVALUE);
        }
        break;
      case MODE_SET_ACTION: {
        codec::snmp_index i;
        i.object = codec::SNMP_OBJ_NOTIF_ENABLE;
        // TruthValue back to the server's form, the inverse of truth_of: 1 becomes 1 and 2 becomes
        // 0.
        i.value = *vb->val.integer == 1 ? 1 : 0;
        const auto res = ask(codec::SNMP_SET, i);
        if (!res || res->error != 0) netsnmp_set_request_error(reqinfo, r, SNMP_ERR_COMMITFAILED);
        break;
      }
      default:  // RESERVE2, COMMIT, FREE, UNDO: the action did it all
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

// ---- the event feed --------------------------------------------------------------

void watch_close() {
  agent& a = *g_agent;
  if (a.watch_fd >= 0) ::close(a.watch_fd);
  a.watch_fd = -1;
  a.watch_in.clear();
  a.watch_answered = false;
  a.watch_retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

// Called on every pass of the loop; it returns at once while the feed is open or the retry time
// has not come.
void watch_open() {
  agent& a = *g_agent;
  if (a.watch_fd >= 0 || std::chrono::steady_clock::now() < a.watch_retry) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, because the copy below takes size() + 1 bytes to include the
  // terminating zero.
  if (a.opt.control.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, a.opt.control.c_str(), a.opt.control.size() + 1);
  a.watch_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (a.watch_fd < 0) return watch_close();
  // The newline ends the request; it stands in a literal of its own because a raw string takes no
  // escapes.
  const std::string req = R"({"cmd":"watch"})" "\n";
  if (::connect(a.watch_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(a.watch_fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    note(std::string("no event feed at ") + a.opt.control);
    return watch_close();
  }
  note("watching the fabric's events");
}

void send_reject_notification(const json& e) {
  // The setting is read from the server for each reject, not cached, so a change takes effect with
  // the next one, whoever made it.
  value enabled;
  if (notif_enable(enabled) != outcome::found) {
    note("a registration reject, but the setting cannot be read; no notification");
    return;
  }
  if (enabled.number != 1) {
    note("a registration reject for " + e.value("name", std::string("?")) + "; notifications disabled");
    return;
  }
  const auto name = codec::parse_wwn(e.value("name", std::string("0")));
  // snmpTrapOID.0, the variable by which an SNMPv2 notification says which one it is; it goes in
  // ahead of the notification's own objects.
  static const oid snmp_trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  netsnmp_variable_list* vars = nullptr;
  const oid_t trap = mib_oid({0, 1});
  const std::vector<oid> trap_raw(trap.begin(), trap.end());
  // The name's length counts components, while the value's length counts bytes, hence the sizeof
  // factor on the second OID only.
  snmp_varlist_add_variable(&vars, snmp_trap_oid, OID_LENGTH(snmp_trap_oid), ASN_OBJECT_ID, trap_raw.data(),
                            trap_raw.size() * sizeof(oid));
  // Appends one numeric object under 1.5 of the MIB. The list is captured by reference because the
  // first addition sets its head; the library copies both name and value.
  const auto add_u = [&](uint32_t leaf, u_char type, long n) {
    const oid_t o = mib_oid({1, 5, leaf, 0});
    const std::vector<oid> raw(o.begin(), o.end());
    snmp_varlist_add_variable(&vars, raw.data(), raw.size(), type, &n, sizeof n);
  };
  add_u(1, ASN_UNSIGNED, e.value("vsan", 0L));
  // Stays 0 when the event's request text matches none of the four known names.
  long request = 0;
  const std::string rq = e.value("request", std::string());
  for (uint32_t k = 1; k <= 4; ++k)
    if (rq == codec::reg_reject_request_name(k)) request = k;
  add_u(2, ASN_INTEGER, request);
  uint8_t id[8] = {};
  // The name goes out as eight octets, most significant first; one that cannot be parsed becomes
  // eight zeros, and the notification is still sent.
  bio::put_be64(id, 0, name.value_or(0));
  const oid_t id_oid = mib_oid({1, 5, 3, 0});
  const std::vector<oid> id_raw(id_oid.begin(), id_oid.end());
  snmp_varlist_add_variable(&vars, id_raw.data(), id_raw.size(), ASN_OCTET_STR, id, sizeof id);
  add_u(4, ASN_UNSIGNED, e.value("reason", 0L));
  add_u(5, ASN_INTEGER, e.value("explanation", 14L));
  send_v2trap(vars);
  // send_v2trap does not take over the list, so it is released here.
  snmp_free_varbind(vars);
  note("sent fdmiSrvRegRejectNotif for " + e.value("name", std::string("?")));
}

void watch_read() {
  agent& a = *g_agent;
  char buf[65536];
  const ssize_t n = ::read(a.watch_fd, buf, sizeof buf);
  // Nothing is wrong with the connection in these cases; the next pass of the loop reads again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    note("the event feed ended");
    return watch_close();
  }
  a.watch_in.append(buf, static_cast<size_t>(n));
  // Only whole lines are consumed. If a read ends with one full line and half of another, the half
  // stays in watch_in until its newline arrives.
  for (size_t cut; (cut = a.watch_in.find('\n')) != std::string::npos;) {
    const std::string line = a.watch_in.substr(0, cut);
    a.watch_in.erase(0, cut + 1);
    // The false argument turns off exceptions, so a malformed line comes back as discarded and is
    // skipped.
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded()) continue;
    if (!a.watch_answered) {
      a.watch_answered = true;
      continue;
    }
    if (e.value("event", "") == "lost") note("the event feed lost " + e["count"].dump() + " events");
    // The feed covers the fabric, so rejects from other switches are dropped here along with all
    // other kinds of event.
    if (e.value("event", "") != "reject" || !e.contains("switch") || e["switch"] != a.opt.sw) continue;
    send_reject_notification(e);
  }
}

// ---- the loop --------------------------------------------------------------------

int run(const options& o) {
  agent a(o);
  g_agent = &a;
  std::signal(SIGTERM, on_term);
  std::signal(SIGINT, on_term);
  // Writing to a daemon that has gone away must return an error, which leads to a reconnect,
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // No configuration or state files of the system: everything is given.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // Keeps the library from using SIGALRM for its timers; run_alarms in the loop drives them
  // instead.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  // Makes this process a subagent instead of a master. The role and the socket must be set before
  // init_agent, which acts on them.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, o.agentx.c_str());
  // Reconnects to a master that was not there yet or restarted.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
  snmp_disable_log();
  snmp_enable_stderrlog();
  if (init_agent(k_app) != 0) {
    std::cerr << k_app << ": cannot start the agent library\n";
    return 1;
  }
  // Again: the agent library's start sets its own default.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
  const oid_t root = mib_oid({1});
  const std::vector<oid> root_raw(root.begin(), root.end());
  // The handler takes the whole objects subtree and sorts out scalar, tables and columns itself.
  // Without HANDLER_CAN_RWRITE the SET modes would not reach it.
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
      "fdmiSrvObjects", handler, root_raw.data(), root_raw.size(), HANDLER_CAN_RWRITE);
  // One master can serve every switch: each switch's agent in its own
  // context (the registration owns the copy).
  if (reg != nullptr && !o.context.empty()) reg->contextName = strdup(o.context.c_str());
  if (reg == nullptr || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
    std::cerr << k_app << ": cannot register fdmiSrvObjects\n";
    return 1;
  }
  // Comes after init_agent and the registration, the order net-snmp expects of an agent.
  init_snmp(k_app);
  note("serving " + o.sw + " through " + o.control + ", AgentX at " + o.agentx +
       (o.context.empty() ? std::string() : ", context " + o.context));

  while (g_stop == 0) {
    watch_open();
    int numfds = 0;
    fd_set fds;
    FD_ZERO(&fds);
    timeval tv{1, 0};
    int block = 0;
    snmp_select_info(&numfds, &fds, &tv, &block);
    // At most a second between passes: the feed is retried, signals seen.
    if (block != 0 || tv.tv_sec >= 1) tv = {1, 0};
    if (a.watch_fd >= 0) {
      FD_SET(a.watch_fd, &fds);
      // select wants the highest descriptor plus one, and the feed's may lie above all of the
      // library's.
      numfds = std::max(numfds, a.watch_fd + 1);
    }
    const int n = ::select(numfds, &fds, nullptr, nullptr, &tv);
    if (n < 0) {
      // A signal interrupted the wait; going back to the top tests g_stop straight away.
      if (errno == EINTR) continue;
      std::cerr << k_app << ": select: " << std::strerror(errno) << "\n";
      break;
    }
    if (n > 0) {
      if (a.watch_fd >= 0 && FD_ISSET(a.watch_fd, &fds)) {
        // The library did not open this descriptor, so its bit is removed before the set goes to
        // snmp_read.
        FD_CLR(a.watch_fd, &fds);
        watch_read();
      }
      snmp_read(&fds);
    } else {
      // Nothing became readable, so the library gets its chance to resend or expire requests of
      // its own.
      snmp_timeout();
    }
    // Runs on every pass, busy or idle, since the AgentX ping that reconnects to the master is one
    // of these timers.
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
  }
  watch_close();
  snmp_shutdown(k_app);
  shutdown_agent();
  // Cleared only after the library has shut down, and before the agent it points to, a local of
  // this function, goes away.
  g_agent = nullptr;
  return 0;
}

}  // namespace
}  // namespace snmpagent

int main(int argc, char** argv) {
  CLI::App app{"AgentX subagent serving FDMI-SERVER-MIB for one switch of a simulated fabric."};
  snmpagent::options o;
  std::string dir;
  app.add_option("--dir,-d", dir, "fabric folder (holds control.sock)")->envname("FDMI_FABRIC_DIR");
  app.add_option("--control", o.control, "the fabric daemon's control socket (default DIR/control.sock)");
  app.add_option("--switch", o.sw, "the switch whose server is served")->required();
  app.add_option("--agentx", o.agentx, "the master agent's AgentX socket (a path, or a transport such as tcp:localhost:705)")
      ->required();
  app.add_option("--context", o.context, "the SNMP context to serve in (default: the default context)");
  app.add_option("--timeout-ms", o.timeout_ms, "how long one request to the server may take")->check(CLI::Range(1, 60000));
  app.add_flag("--verbose,-v", o.verbose, "say what happens on standard error");
  CLI11_PARSE(app, argc, argv);
  // An explicit --control wins over --dir. With neither, the exit status is 2, distinct from the 1
  // that run returns when it cannot start.
  if (o.control.empty()) {
    if (dir.empty()) {
      std::cerr << "fdmi-snmp-agent: --dir or --control is needed\n";
      return 2;
    }
    o.control = dir + "/control.sock";
  }
  return snmpagent::run(o);
}
