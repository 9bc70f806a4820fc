// The web view's model: topology and switch answers from the daemon's own,
// the tables' filters, sort and pages, and the lock the readers and the
// server share.
#include "tools/fdmictl/web/web_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <numeric>
#include <set>

namespace fdmictl::web {

namespace {

// Turns the daemon's status and list documents into the JSON the pages draw, and filters, sorts
// and pages the inventory tables. The free functions depend only on their arguments. web_model
// holds the latest documents and table behind one mutex: setters build the new value, then swap
// the pointer in, and readers copy the pointers out and work without the lock. Its version and
// generation numbers tell a page whether what it holds is still current.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Builds the text a search looks in, from values only, not keys; booleans and nulls add nothing.
// {"switch":"SW1","vsan":10} gives "sw1\n10\n", and the newline keeps a search from matching
// across two cells.
void collect_text(const json& v, std::string& out) {
  if (v.is_string()) {
    out += lower(v.get<std::string>());
    out += '\n';
  } else if (v.is_number()) {
    out += v.dump();
    out += '\n';
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) collect_text(e, out);
  }
}

// Absent, non-string and non-object all read as empty, so callers can compare and sort without
// checks. The contains test must come first: operator[] on a const object requires the key to
// exist.
std::string str(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return {};
  return o[key].get<std::string>();
}

// Whether a link carries the VSAN: null is every VSAN.
bool carries(const json& link, uint32_t vsan) {
  if (!link.contains("vsans") || link["vsans"].is_null()) return true;
  // An empty list carries no VSAN, unlike a missing or null one. Entries that are not numbers are
  // passed over, since get would throw on text.
  for (const auto& v : link["vsans"])
    if (v.is_number() && v.get<uint32_t>() == vsan) return true;
  return false;
}

// Accepts text only if all of it is digits and the value lies in lo ... hi. Empty text, "12x",
// "-1" and a value too large for size_t all give none.
std::optional<size_t> number(const std::string& text, size_t lo, size_t hi) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

// Orders two cells: numbers by value, text by text, absent last.
int compare_cells(const json& a, const json& b) {
  const bool an = a.is_null(), bn = b.is_null();
  if (an || bn) return an == bn ? 0 : an ? 1 : -1;
  // By value 9 comes before 10; as text "10" would come first.
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string x = a.is_string() ? a.get<std::string>() : a.dump();
  const std::string y = b.is_string() ? b.get<std::string>() : b.dump();
  return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
}

}  // namespace

// rows and text grow together: table_page searches text[i] for row i, so a row added any other way
// would shift the match. The text is collected before row is moved away.
void table_add(table_rows& t, json row) {
  std::string text;
  collect_text(row, text);
  t.rows.push_back(std::move(row));
  t.text.push_back(std::move(text));
}

// A parameter left out keeps the table_query default. On a bad one, why is set and none returned;
// on success why is left as it was.
std::optional<table_query> table_query_from(const std::function<std::string(const char*)>& param, std::string& why) {
  table_query q;
  if (const std::string v = param("vsan"); !v.empty()) {
    auto n = number(v, 1, 4094);
    // The comma expression sets why first, then yields nullopt as the value returned.
    if (!n) return why = "vsan is a number 1 ... 4094", std::nullopt;
    q.vsan = static_cast<uint32_t>(*n);
  }
  q.sw = param("switch");
  // Lowered to match table_add's text, which is lower case; this is what makes the search ignore
  // case.
  q.text = lower(param("q"));
  q.sort = param("sort");
  if (const std::string v = param("page"); !v.empty()) {
    auto n = number(v, 1, 1'000'000'000);
    if (!n) return why = "page is a number from 1", std::nullopt;
    q.page = *n;
  }
  if (const std::string v = param("per_page"); !v.empty()) {
    // The lower bound matters: table_page divides by per_page.
    auto n = number(v, 1, 1000);
    if (!n) return why = "per_page is a number 1 ... 1000", std::nullopt;
    q.per_page = *n;
  }
  return q;
}

json table_page(const table_rows& t, const table_query& q) {
  // Filtering and sorting work on row indexes, so t is not changed and only the rows of the chosen
  // page are copied.
  std::vector<size_t> pick;
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const json& r = t.rows[i];
    // 0 means no VSAN filter. A row without a VSAN reads as 0, so any filter leaves it out.
    if (q.vsan != 0 && r.value("vsan", 0u) != q.vsan) continue;
    if (!q.sw.empty() && str(r, "switch") != q.sw) continue;
    if (!q.text.empty() && t.text[i].find(q.text) == std::string::npos) continue;
    pick.push_back(i);
  }
  if (!q.sort.empty()) {
    // A leading '-' asks for descending order: "-name" sorts on "name" from the highest down.
    const bool desc = q.sort[0] == '-';
    const std::string key = desc ? q.sort.substr(1) : q.sort;
    // Stable: rows equal on the key keep the switches' order.
    std::stable_sort(pick.begin(), pick.end(), [&](size_t a, size_t b) {
      // A missing key becomes null, so it is ordered like a cell that is null.
      const json& x = t.rows[a].contains(key) ? t.rows[a][key] : json();
      const json& y = t.rows[b].contains(key) ? t.rows[b][key] : json();
      if (x.is_null() != y.is_null()) return y.is_null();  // the absent last either way
      const int c = compare_cells(x, y);
      // Descending tests c > 0 rather than negating c < 0: the negation would place equal rows
      // before each other, which stable_sort does not allow.
      return desc ? c > 0 : c < 0;
    });
  }
  const size_t total = pick.size();
  // Rounds up: 45 rows at 20 a page give (45 + 19) / 20 = 3. No rows would give 0, so the least is
  // 1 and page - 1 below cannot wrap.
  const size_t pages = std::max<size_t>(1, (total + q.per_page - 1) / q.per_page);
  // A page past the end becomes the last one: asked for page 9 of 3, the rows are 40 ... 44 of the
  // 45. This suits a page left open while the table shrinks.
  const size_t page = std::min(q.page, pages);
  json rows = json::array();
  for (size_t i = (page - 1) * q.per_page; i < total && i < page * q.per_page; ++i) rows.push_back(t.rows[pick[i]]);
  return {{"total", total}, {"page", page}, {"per_page", q.per_page}, {"pages", pages}, {"rows", std::move(rows)}};
}

json topology_json(const json& status, const json& list) {
  std::map<std::string, json> state;  // switch -> its status entry
  if (status.is_object() && status.contains("switches"))
    for (const auto& s : status["switches"]) state[str(s, "name")] = s;
  // (VSAN, switch) -> HBAs (by name) and ports logged in there
  std::map<std::pair<uint32_t, std::string>, std::set<std::string>> hbas;
  std::map<std::pair<uint32_t, std::string>, size_t> ports, logged;
  if (list.contains("hbas"))
    for (const auto& h : list["hbas"])
      for (const auto& p : h.value("ports", json::array())) {
        const std::pair<uint32_t, std::string> at{p.value("vsan", 0u), str(p, "switch")};
        // Counts every port listed at this switch and VSAN; logged counts only those logged in,
        // which the answer gives as "ports" beside "ports_configured".
        ++ports[at];
        if (p.value("logged_in", false)) {
          ++logged[at];
          // A set, so an HBA with two ports logged in at the same switch and VSAN counts once,
          // while "ports" counts both.
          hbas[at].insert(str(h, "name"));
        }
      }
  json vsans = json::array();
  // Copied out to be sorted by VSAN. set_fabric compares whole answers, so without the sorting
  // here and below, a mere change of order in the daemon's list would count as a change of the
  // fabric.
  std::vector<json> vlist = list.contains("vsans") ? list["vsans"].get<std::vector<json>>() : std::vector<json>{};
  std::sort(vlist.begin(), vlist.end(), [](const json& a, const json& b) { return a.value("vsan", 0u) < b.value("vsan", 0u); });
  for (const auto& v : vlist) {
    const uint32_t id = v.value("vsan", 0u);
    std::vector<json> members = v.value("members", json::array()).get<std::vector<json>>();
    std::sort(members.begin(), members.end(), [](const json& a, const json& b) { return str(a, "switch") < str(b, "switch"); });
    std::set<std::string> in;
    json switches = json::array();
    for (const auto& m : members) {
      const std::string name = str(m, "switch");
      in.insert(name);
      // A member the status does not mention gets an empty object, and so shows as state
      // "unknown", not up and without supervisors.
      const json& s = state.count(name) ? state[name] : json::object();
      json sups = json::array();
      for (const auto& c : s.value("supervisors", json::array())) {
        json card = {{"card", c.value("card", 0)}, {"role", str(c, "role")}, {"state", str(c, "state")}};
        if (c.contains("in_sync")) card["in_sync"] = c["in_sync"];
        sups.push_back(std::move(card));
      }
      const std::pair<uint32_t, std::string> at{id, name};
      switches.push_back({{"name", name},
                          {"domain", m.value("domain", 0)},
                          {"wwn", str(m, "wwn")},
                          {"state", s.contains("state") ? s["state"] : json("unknown")},
                          {"up", s.value("up", false)},
                          {"supervisors", std::move(sups)},
                          {"hbas", hbas.count(at) ? hbas[at].size() : 0},
                          {"ports", logged.count(at) ? logged[at] : 0},
                          {"ports_configured", ports.count(at) ? ports[at] : 0}});
    }
    json links = json::array();
    std::vector<json> ls;
    for (const auto& l : list.value("links", json::array()))
      if (in.count(str(l, "a")) && in.count(str(l, "b")) && carries(l, id)) ls.push_back(l);
    // The smaller name goes first, so a link gets the same key whichever end the daemon names
    // first: a "s2", b "s1" gives "s1\ns2". Parallel links share a key and keep their order.
    const auto key = [](const json& l) {
      std::string a = str(l, "a"), b = str(l, "b");
      return a < b ? a + "\n" + b : b + "\n" + a;
    };
    std::stable_sort(ls.begin(), ls.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
    for (const auto& l : ls) {
      std::string a = str(l, "a"), b = str(l, "b");
      if (b < a) std::swap(a, b);
      links.push_back({{"a", a}, {"b", b}, {"up", l.value("up", false)}, {"vsans", l.contains("vsans") ? l["vsans"] : json()}});
    }
    vsans.push_back({{"vsan", id}, {"interop", v.value("interop", 0)}, {"switches", std::move(switches)}, {"links", std::move(links)}});
  }
  return {{"vsans", std::move(vsans)}};
}

json switch_hbas_json(const json& list, const std::string& sw, uint32_t vsan) {
  json out = json::array();
  for (const auto& h : list.value("hbas", json::array())) {
    json ports = json::array();
    for (const auto& p : h.value("ports", json::array()))
      if (str(p, "switch") == sw && p.value("vsan", 0u) == vsan && p.value("logged_in", false)) ports.push_back(str(p, "wwn"));
    if (!ports.empty()) out.push_back({{"name", str(h, "name")}, {"node_wwn", str(h, "node_wwn")}, {"ports", std::move(ports)}});
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return str(a, "name") < str(b, "name"); });
  return out;
}

json switches_json(const json& status) {
  json out = json::array();
  std::vector<json> ss;
  if (status.is_object() && status.contains("switches")) ss = status["switches"].get<std::vector<json>>();
  std::sort(ss.begin(), ss.end(), [](const json& a, const json& b) { return str(a, "name") < str(b, "name"); });
  for (const auto& s : ss) {
    json store = s.contains("store") && s["store"].is_object() ? s["store"] : json(nullptr);
    // Either the failing flag or a count of failed writes above 0 makes store_ok false. It has to
    // be worked out before store is moved into the answer. Without a store object, store_ok is
    // true.
    const bool failing = store.is_object() && (store.value("failing", false) || store.value("failed_writes", 0u) > 0);
    json cards = json::array();
    for (const auto& c : s.value("supervisors", json::array())) {
      json card = {{"card", c.value("card", 0)}, {"role", str(c, "role")}, {"state", str(c, "state")},
                   {"pid", c.contains("pid") ? c["pid"] : json()}, {"starts", c.value("starts", 0)}};
      // These are copied only when the daemon gives them, so a missing one stays missing, whereas
      // a missing pid is sent as null.
      for (const char* k : {"in_sync", "mirrored_records", "switchovers", "syncs", "last_failure", "last_switchover", "last_failover"})
        if (c.contains(k)) card[k] = c[k];
      cards.push_back(std::move(card));
    }
    out.push_back({{"name", str(s, "name")},
                   {"state", s.contains("state") ? s["state"] : json()},
                   {"pid", s.contains("pid") ? s["pid"] : json()},
                   {"starts", s.value("starts", 0)},
                   {"up", s.value("up", false)},
                   {"registered", s.value("registered", false)},
                   {"queued", s.value("queued", 0)},
                   {"store", std::move(store)},
                   {"store_ok", !failing},
                   {"last_exit", s.contains("last_exit") ? s["last_exit"] : json()},
                   {"cards", std::move(cards)}});
  }
  return out;
}

// Null means no port has this WWN; an empty array means the port is listed but has no registration
// steps.
json login_steps(const json& list, const std::string& port_wwn) {
  for (const auto& h : list.value("hbas", json::array()))
    for (const auto& p : h.value("ports", json::array()))
      if (str(p, "wwn") == port_wwn) return p.value("registration", json::array());
  return nullptr;
}

bool web_model::set_fabric(json status, json list) {
  // What the pages show is built before the lock is taken, which keeps the lock short, and before
  // status and list are moved from.
  json shown = {{"t", topology_json(status, list)}, {"s", switches_json(status)}};
  auto st = std::make_shared<const json>(std::move(status));
  auto li = std::make_shared<const json>(std::move(list));
  std::lock_guard lock(mu_);
  status_ = std::move(st);
  list_ = std::move(li);
  fabric_error_.clear();
  // The version rises only when the shown answers differ. The raw documents were replaced above in
  // either case, because switch_hbas_json and login_steps read the list directly.
  if (shown == shown_) return false;
  shown_ = std::move(shown);
  ++version_;
  return true;
}

// The last good documents and the version stay, so pages go on showing them beside the error until
// set_fabric clears it.
void web_model::set_fabric_error(const std::string& why) {
  std::lock_guard lock(mu_);
  fabric_error_ = why;
}

void web_model::set_inventory(std::shared_ptr<const inventory_table> t) {
  std::lock_guard lock(mu_);
  table_ = std::move(t);
  // Rises with every table set, even one with the same rows. A request still using the old table
  // keeps it alive through its own pointer.
  ++generation_;
  reading_ = false;
  inventory_error_.clear();
}

// Leaves the table and generation alone, so the previous rows can still be served during a new
// reading or after one has failed.
void web_model::set_inventory_reading(bool on, const std::string& error) {
  std::lock_guard lock(mu_);
  reading_ = on;
  inventory_error_ = error;
}

web_model::fabric_copy web_model::fabric() const {
  // One lock covers all four copies, so the version belongs to the documents returned with it.
  std::lock_guard lock(mu_);
  return {status_, list_, version_, fabric_error_};
}

web_model::inventory_copy web_model::inventory() const {
  std::lock_guard lock(mu_);
  return {table_, generation_, reading_, inventory_error_};
}

}  // namespace fdmictl::web
