// Reads the TOML fabric description and checks it whole: every key known,
// every value in range, names and addresses unique, every port attached to
// a switch that is in its VSAN. Each problem is reported with the file, line
// and column of the value (or table) at fault.
#include "tools/fabricsim/sim_config.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "feature/fdmi/common/fdmi_attr_table.h"

namespace sim {

namespace {

// How the fabric file gives a value of each kind of the attribute table.
enum class attr_form { text, u32, types, wwn };

// Decides how read_attrs reads a value. A kind without a case of its own falls to the default and
// is taken as an unsigned 32-bit integer, so a kind added to the attribute table needs a case here
// if its value is anything else.
attr_form form_of(fdmi_attr_kind k) {
  switch (k) {
    case fdmi_attr_kind::wwn: return attr_form::wwn;
    case fdmi_attr_kind::text:
    case fdmi_attr_kind::ascii8: return attr_form::text;
    case fdmi_attr_kind::fc4: return attr_form::types;
    default: return attr_form::u32;  // numbers, speed and other bits, codes, the port identifier
  }
}

// Upper bounds the readers below enforce. k_max_area limits both the areas a file may give and the
// ones convert picks itself.
constexpr uint16_t k_max_vsan = 4094;
constexpr uint8_t k_max_domain = 239;
constexpr uint8_t k_max_area = 0xFD;

// Typed access to the parsed document. A getter either returns a value of the right kind or leaves
// through fail with a config_error, so callers use the results without checking them again.
class reader {
 public:
  explicit reader(std::string_view file) : file_(file) {}

  [[noreturn]] void fail(const toml::source_region& at, const std::string& what) const {
    std::ostringstream s;
    s << file_;
    if (at.begin.line != 0) s << ':' << at.begin.line << ':' << at.begin.column;
    s << ": " << what;
    throw config_error(s.str());
  }

  // Every key of t must be one of allowed.
  void only_keys(const toml::table& t, std::initializer_list<std::string_view> allowed, const char* where) const {
    // The first unknown key ends the read, with the position of the key itself. Without this check
    // a misspelt optional key would silently leave its default in force.
    for (auto&& [k, v] : t) {
      bool known = false;
      for (std::string_view a : allowed) known = known || k.str() == a;
      if (!known) fail(k.source(), "unknown key '" + std::string(k.str()) + "' in " + where);
    }
  }

  // Never returns null. A missing key has no position of its own, so the error points at the table
  // that should hold it.
  const toml::node* need(const toml::table& t, std::string_view key, const char* where) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) fail(t.source(), std::string(where) + " needs '" + std::string(key) + "'");
    return n;
  }

  // TOML can write a zero byte as an escape, so being a string is not enough. An empty string
  // passes; callers that need a name test for that themselves.
  std::string text(const toml::node& n, std::string_view key) const {
    const auto* s = n.as_string();
    if (s == nullptr) fail(n.source(), "'" + std::string(key) + "' must be a string");
    const std::string& v = s->get();
    if (v.find('\0') != std::string::npos) fail(n.source(), "'" + std::string(key) + "' holds a zero byte");
    return v;
  }

  // Both bounds are inclusive. Callers cast the result to narrower types, so the bounds they pass
  // must fit the target: 1 ... 239 for a domain kept in a uint8_t, for example.
  int64_t integer(const toml::node& n, std::string_view key, int64_t lo, int64_t hi) const {
    const auto* i = n.as_integer();
    if (i == nullptr) fail(n.source(), "'" + std::string(key) + "' must be an integer");
    const int64_t v = i->get();
    if (v < lo || v > hi)
      fail(n.source(), "'" + std::string(key) + "' is " + std::to_string(v) + ", outside " + std::to_string(lo) +
                           " ... " + std::to_string(hi));
    return v;
  }

  bool boolean(const toml::node& n, std::string_view key) const {
    const auto* b = n.as_boolean();
    if (b == nullptr) fail(n.source(), "'" + std::string(key) + "' must be true or false");
    return b->get();
  }

  wwn_t wwn(const toml::node& n, std::string_view key) const {
    const auto w = parse_wwn(text(n, key));
    if (!w) fail(n.source(), "'" + std::string(key) + "' is not a WWN (colon-separated, 0x or bare hex)");
    return *w;
  }

  // Once this returns, each element is known to be a table, which is why convert dereferences
  // as_table() without a test. The reference points into the document and lives only as long as
  // that part of it.
  const toml::array& tables(const toml::node& n, std::string_view key) const {
    const auto* a = n.as_array();
    if (a == nullptr || !a->is_array_of_tables())
      fail(n.source(), "'" + std::string(key) + "' must be an array of tables ([[" + std::string(key) + "]])");
    return *a;
  }

  const toml::table& table(const toml::node& n, std::string_view key) const {
    const auto* t = n.as_table();
    if (t == nullptr) fail(n.source(), "'" + std::string(key) + "' must be a table");
    return *t;
  }

 private:
  std::string file_;
};

// Turns one "attributes" table into type and value pairs, ordered by type. is_port selects the
// attribute table to search, the widths and the wording of errors.
std::vector<attr> read_attrs(const reader& rd, const toml::table& t, bool is_port) {
  std::vector<attr> out;
  for (auto&& [k, v] : t) {
    // The attribute table's keys; the HBA's Node Name is its node_wwn. The
    // extended types are sent by the FDMI-2 sender profiles only.
    const fdmi_attr_info* def = nullptr;
    // For an HBA, type 1 is skipped because convert adds it from node_wwn; given here as well, it
    // is reported as unknown instead of appearing twice.
    for (const fdmi_attr_info& d : fdmi_attr_table(is_port))
      if (k.str() == d.key && (is_port || d.type != 1)) def = &d;
    if (def == nullptr)
      rd.fail(k.source(), "unknown " + std::string(is_port ? "port" : "HBA") + " attribute '" + std::string(k.str()) +
                              "'");
    attr a;
    a.type = def->type;
    switch (form_of(def->kind)) {
      case attr_form::text: {
        const std::string s = rd.text(v, def->key);
        const size_t width = string_attr_width(is_port, def->type);
        // A text attribute must stay one byte short of its width, while an ascii8 one may fill it:
        // with a width of 64, a text takes at most 63 characters, and with a width of 8, an ascii8
        // takes all 8.
        const size_t most = def->kind == fdmi_attr_kind::ascii8 ? width : width - 1;
        if (s.size() > most)
          rd.fail(v.source(), "'" + std::string(def->key) + "' is longer than " + std::to_string(most) +
                                  " characters");
        a.value = padded_string(s, width);
        break;
      }
      case attr_form::u32:
        // The range is checked as a 64-bit integer first, so 4294967295 is accepted, 4294967296
        // and -1 are refused, and the cast loses nothing.
        a.value = u32_value(static_cast<uint32_t>(rd.integer(v, def->key, 0, 0xFFFFFFFF)));
        break;
      case attr_form::types: {
        const auto* arr = v.as_array();
        if (arr == nullptr) rd.fail(v.source(), "'" + std::string(def->key) + "' must be an array of FC-4 TYPE codes");
        std::vector<uint8_t> types;
        // Each code is checked before it is narrowed to a byte; 256 would otherwise wrap to 0 and
        // name another TYPE.
        for (const toml::node& e : *arr) types.push_back(static_cast<uint8_t>(rd.integer(e, def->key, 0, 255)));
        a.value = fc4_types_value(types);
        break;
      }
      case attr_form::wwn:
        a.value = wwn_value(rd.wwn(v, def->key));
        break;
    }
    out.push_back(std::move(a));
  }
  // The loop follows the TOML table's own order, which is by key and says nothing about attribute
  // types, hence the sort.
  std::sort(out.begin(), out.end(), [](const attr& x, const attr& y) { return x.type < y.type; });
  return out;
}

}  // namespace

// The profiles a file can choose. profile_by_name and profile_names both walk this list, so a new
// enumerator needs an entry here as well as a case in profile_name.
constexpr sender_profile k_profiles[] = {sender_profile::fdmi1, sender_profile::fallback_any,
                                        sender_profile::fallback_restart, sender_profile::dereg_on_0x10,
                                        sender_profile::retry_plain};

// The one place where the spellings are kept; the lookup by name compares against these results.
std::string_view profile_name(sender_profile p) {
  switch (p) {
    case sender_profile::fdmi1: return "fdmi1";
    case sender_profile::fallback_any: return "fallback-any";
    case sender_profile::fallback_restart: return "fallback-restart";
    case sender_profile::dereg_on_0x10: return "dereg-on-0x10";
    case sender_profile::retry_plain: return "retry-plain";
  }
  // Reached only by a value that is none of the enumerators; the function still has to return
  // something.
  return "fdmi1";
}

// The match is exact, including case and hyphens. An unknown name gives an empty optional, and the
// caller words the error.
std::optional<sender_profile> profile_by_name(std::string_view name) {
  for (sender_profile p : k_profiles)
    if (profile_name(p) == name) return p;
  return std::nullopt;
}

// Joins the names in list order for the error text: "fdmi1, fallback-any, ...". The separator is
// left out while the result is still empty.
std::string profile_names() {
  std::string out;
  for (sender_profile p : k_profiles) out += (out.empty() ? "" : ", ") + std::string(profile_name(p));
  return out;
}

// Width in bytes of a string attribute. The type counts only for an HBA: type 2 is 64 wide there
// but 256 for a port, because port types are numbered separately.
size_t string_attr_width(bool is_port, uint16_t type) {
  if (is_port) return 256;
  if (type == 0xE0) return 8;
  return type == 2 || type == 3 ? 64 : 256;
}

namespace {

// The parsed file to the configuration, checked. Each HBA's part of the
// document is emptied once read: a boot storm's document is most of the
// daemon's memory at its start, and would otherwise sit beside the
// configuration made from it.
config convert(toml::table& root, std::string_view file) {
  // Sections are read in order of dependency, whatever their order in the file: switches, VSANs,
  // links, HBAs, then the areas left open. Later sections store indexes into c.switches, so that
  // list must be complete first. The first problem throws, and no partial configuration gets out.
  const reader rd(file);
  rd.only_keys(root, {"sim", "switch", "vsan", "link", "hba"}, "the file");
  config c;

  if (const toml::node* n = root.get("sim")) {
    const toml::table& t = rd.table(*n, "sim");
    rd.only_keys(t, {"heartbeat_ms", "heartbeat_timeout_ms", "restart_delay_ms", "control_idle_ms"}, "[sim]");
    if (const toml::node* v = t.get("heartbeat_ms"))
      c.timing.heartbeat_ms = static_cast<int>(rd.integer(*v, "heartbeat_ms", 100, 60000));
    if (const toml::node* v = t.get("heartbeat_timeout_ms"))
      c.timing.heartbeat_timeout_ms = static_cast<int>(rd.integer(*v, "heartbeat_timeout_ms", 200, 600000));
    if (const toml::node* v = t.get("restart_delay_ms"))
      c.timing.restart_delay_ms = static_cast<int>(rd.integer(*v, "restart_delay_ms", 0, 60000));
    if (const toml::node* v = t.get("control_idle_ms"))
      c.timing.control_idle_ms = static_cast<int>(rd.integer(*v, "control_idle_ms", 1000, 86400000));
    // Compared only after both keys were looked at, so a default takes part too: raising
    // heartbeat_ms alone can fail here. With heartbeat_ms at 500, the timeout must be at least
    // 1000.
    if (c.timing.heartbeat_timeout_ms < 2 * c.timing.heartbeat_ms)
      rd.fail(t.source(), "heartbeat_timeout_ms must be at least twice heartbeat_ms");
  }

  // ---- switches
  std::map<std::string, size_t, std::less<>> by_name;
  // One set for both kinds, so a port cannot take a switch's management WWN either. A switch's
  // base WWN is not entered.
  std::set<wwn_t> names_in_use;  // management and port WWNs
  {
    const toml::node* n = root.get("switch");
    if (n == nullptr) rd.fail(root.source(), "the fabric needs at least one [[switch]]");
    for (const toml::node& e : rd.tables(*n, "switch")) {
      const toml::table& t = *e.as_table();
      rd.only_keys(t, {"name", "wwn", "mgmt_wwn", "supervisors"}, "[[switch]]");
      switch_cfg s;
      const toml::node* nn = rd.need(t, "name", "[[switch]]");
      s.name = rd.text(*nn, "name");
      if (s.name.empty() || s.name.size() > 32 ||
          s.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
              std::string::npos)
        rd.fail(nn->source(), "switch name '" + s.name + "' must be 1 to 32 letters, digits, '-' or '_'");
      if (by_name.count(s.name) != 0) rd.fail(nn->source(), "switch '" + s.name + "' is defined twice");
      // Numbered from 1 by position in the file, so the first switch defaults to
      // 20:00:00:00:00:00:00:01 and 2F:FF:00:00:00:00:00:01. Switches with explicit WWNs count as
      // well, and inserting one ahead of others shifts the defaults of those after it.
      const wwn_t index = c.switches.size() + 1;
      s.base_wwn = 0x2000000000000000ull | index;
      s.mgmt_wwn = 0x2FFF000000000000ull | index;
      if (const toml::node* v = t.get("wwn")) s.base_wwn = rd.wwn(*v, "wwn");
      if (const toml::node* v = t.get("mgmt_wwn")) s.mgmt_wwn = rd.wwn(*v, "mgmt_wwn");
      if (const toml::node* v = t.get("supervisors")) s.supervisors = static_cast<int>(rd.integer(*v, "supervisors", 1, 2));
      // Checked after any explicit value has replaced the default, so a default that meets another
      // switch's explicit WWN is caught. In that case there is no key to point at, and the error
      // names the table.
      if (!names_in_use.insert(s.mgmt_wwn).second)
        rd.fail(t.get("mgmt_wwn") != nullptr ? t.get("mgmt_wwn")->source() : t.source(),
                "management WWN " + wwn_text(s.mgmt_wwn) + " is used twice");
      // The size before push_back is the index this switch is about to get; swapping the two lines
      // would make every name point one too far.
      by_name.emplace(s.name, c.switches.size());
      c.switches.push_back(std::move(s));
    }
  }
  // Resolves a name to its index in c.switches. All switches are read by now, so a reference may
  // stand above the [[switch]] table it names.
  const auto switch_ref = [&](const toml::node& n, std::string_view key) {
    const std::string name = rd.text(n, key);
    auto it = by_name.find(name);
    if (it == by_name.end()) rd.fail(n.source(), "no switch named '" + name + "'");
    return it->second;
  };

  // ---- VSANs
  if (const toml::node* n = root.get("vsan")) {
    std::set<uint16_t> ids;
    for (const toml::node& e : rd.tables(*n, "vsan")) {
      const toml::table& t = *e.as_table();
      rd.only_keys(t, {"id", "interop", "fdmi2", "members"}, "[[vsan]]");
      vsan_cfg v;
      const toml::node* idn = rd.need(t, "id", "[[vsan]]");
      v.id = static_cast<uint16_t>(rd.integer(*idn, "id", 1, k_max_vsan));
      if (!ids.insert(v.id).second) rd.fail(idn->source(), "VSAN " + std::to_string(v.id) + " is defined twice");
      if (const toml::node* i = t.get("interop")) v.interop = static_cast<uint8_t>(rd.integer(*i, "interop", 0, 4));
      if (const toml::node* f = t.get("fdmi2")) v.fdmi2 = rd.boolean(*f, "fdmi2");
      const toml::node* mn = rd.need(t, "members", "[[vsan]]");
      const auto* arr = mn->as_array();
      if (arr == nullptr) rd.fail(mn->source(), "'members' must be an array of { switch, domain, wwn } tables");
      // These sets start empty for each VSAN: a switch, a domain or a switch WWN must be unique
      // within one VSAN but may return in another.
      std::set<size_t> sws;
      std::set<uint8_t> domains;
      std::set<wwn_t> wwns;
      for (const toml::node& me : *arr) {
        const auto* mt = me.as_table();
        if (mt == nullptr) rd.fail(me.source(), "a VSAN member must be a table { switch = ..., domain = ... }");
        rd.only_keys(*mt, {"switch", "domain", "wwn", "fdmi2"}, "a VSAN member");
        member_cfg m;
        const toml::node* sn = rd.need(*mt, "switch", "a VSAN member");
        m.sw = switch_ref(*sn, "switch");
        if (!sws.insert(m.sw).second)
          rd.fail(sn->source(), "switch '" + c.switches[m.sw].name + "' is in VSAN " + std::to_string(v.id) + " twice");
        const toml::node* dn = rd.need(*mt, "domain", "a VSAN member");
        m.domain = static_cast<uint8_t>(rd.integer(*dn, "domain", 1, k_max_domain));
        if (!domains.insert(m.domain).second)
          rd.fail(dn->source(), "domain " + std::to_string(m.domain) + " is taken twice in VSAN " + std::to_string(v.id));
        // The default comes from the switch's base WWN and the VSAN number. The uniqueness test
        // below sees the final value, whether derived or explicit.
        m.wwn = member_wwn(c.switches[m.sw].base_wwn, v.id);
        if (const toml::node* wn = mt->get("wwn")) m.wwn = rd.wwn(*wn, "wwn");
        // The VSAN's setting is the default for its members and a member's own key overrides it,
        // so the VSAN's fdmi2 must be read before this loop.
        m.fdmi2 = v.fdmi2;
        if (const toml::node* f = mt->get("fdmi2")) m.fdmi2 = rd.boolean(*f, "fdmi2");
        if (!wwns.insert(m.wwn).second)
          rd.fail(mt->source(), "switch WWN " + wwn_text(m.wwn) + " is used twice in VSAN " + std::to_string(v.id));
        v.members.push_back(m);
      }
      c.vsans.push_back(std::move(v));
    }
  }
  // The pointer goes into c.vsans and holds only while no VSAN is added, which is so from here on.
  // Null means no such VSAN.
  const auto find_vsan = [&](uint16_t id) -> const vsan_cfg* {
    for (const vsan_cfg& v : c.vsans)
      if (v.id == id) return &v;
    return nullptr;
  };

  // ---- links
  if (const toml::node* n = root.get("link")) {
    for (const toml::node& e : rd.tables(*n, "link")) {
      const toml::table& t = *e.as_table();
      rd.only_keys(t, {"a", "b", "vsans", "up"}, "[[link]]");
      link_cfg l;
      l.a = switch_ref(*rd.need(t, "a", "[[link]]"), "a");
      const toml::node* bn = rd.need(t, "b", "[[link]]");
      l.b = switch_ref(*bn, "b");
      if (l.a == l.b) rd.fail(bn->source(), "a link joins two different switches");
      // Without the key, l.vsans keeps its default, while an empty array assigns an empty list.
      // The numbers are checked for range only, not against the VSANs defined above.
      if (const toml::node* vn = t.get("vsans")) {
        const auto* arr = vn->as_array();
        if (arr == nullptr) rd.fail(vn->source(), "'vsans' must be an array of VSAN numbers");
        std::vector<uint16_t> list;
        for (const toml::node& x : *arr) list.push_back(static_cast<uint16_t>(rd.integer(x, "vsans", 1, k_max_vsan)));
        l.vsans = std::move(list);
      }
      if (const toml::node* un = t.get("up")) l.up = rd.boolean(*un, "up");
      c.links.push_back(std::move(l));
    }
  }

  // ---- HBAs; areas left open are given out once every explicit one is known
  struct open_area {
    // Positions in c.hbas and in that HBA's ports, not the port byte. Indexes are kept because
    // both vectors still grow, which would invalidate pointers.
    size_t hba, port;
  };
  std::vector<open_area> open;
  // Area 2 with port 5 is kept as 0x0205, so an area can be used again with another port byte. The
  // key is the switch alone: ports in different VSANs of one switch share the same space.
  std::map<size_t, std::set<uint16_t>> taken;  // switch -> area << 8 | port
  if (toml::node* n = root.get("hba")) {
    std::set<std::string> hba_names;
    (void)rd.tables(*n, "hba");  // checked to be one; emptied below as it is read
    for (toml::node& e : *n->as_array()) {
      toml::table& t = *e.as_table();
      rd.only_keys(t, {"name", "node_wwn", "profile", "rescan_ms", "attributes", "port"}, "[[hba]]");
      hba_cfg h;
      const toml::node* nn = rd.need(t, "name", "[[hba]]");
      h.name = rd.text(*nn, "name");
      if (h.name.empty()) rd.fail(nn->source(), "an HBA name cannot be empty");
      if (!hba_names.insert(h.name).second) rd.fail(nn->source(), "HBA '" + h.name + "' is defined twice");
      h.node_wwn = rd.wwn(*rd.need(t, "node_wwn", "[[hba]]"), "node_wwn");
      // The Node Name goes in ahead of the optional attributes, which are appended behind it and
      // can hold no second type 1.
      h.attrs.push_back(attr{1, wwn_value(h.node_wwn)});
      if (const toml::node* pr = t.get("profile")) {
        const auto prof = profile_by_name(rd.text(*pr, "profile"));
        if (!prof) rd.fail(pr->source(), "'profile' is one of " + profile_names());
        h.profile = *prof;
      }
      if (const toml::node* rs = t.get("rescan_ms"))
        h.rescan_ms = static_cast<int>(rd.integer(*rs, "rescan_ms", 100, 3600000));
      if (const toml::node* an = t.get("attributes")) {
        std::vector<attr> more = read_attrs(rd, rd.table(*an, "attributes"), false);
        h.attrs.insert(h.attrs.end(), more.begin(), more.end());
      }
      const toml::node* pn = rd.need(t, "port", "[[hba]]");
      // Needed by virtual ports: an area left open is not known until all HBAs are read, so it
      // cannot be copied yet.
      std::set<wwn_t> placed;  // ports of this HBA with an explicit area
      for (const toml::node& pe : rd.tables(*pn, "port")) {
        const toml::table& pt = *pe.as_table();
        rd.only_keys(pt, {"wwn", "switch", "vsan", "area", "port", "logged_in", "vport_of", "attributes"},
                     "[[hba.port]]");
        port_cfg p;
        const toml::node* wn = rd.need(pt, "wwn", "[[hba.port]]");
        p.wwn = rd.wwn(*wn, "wwn");
        // A zero port name is no port: the server refuses it in every request.
        if (p.wwn == 0) rd.fail(wn->source(), "port WWN 00:00:00:00:00:00:00:00 is not a port name");
        if (!names_in_use.insert(p.wwn).second)
          rd.fail(wn->source(), "port WWN " + wwn_text(p.wwn) + " is used twice in the fabric");
        p.sw = switch_ref(*rd.need(pt, "switch", "[[hba.port]]"), "switch");
        const toml::node* vn = rd.need(pt, "vsan", "[[hba.port]]");
        p.vsan = static_cast<uint16_t>(rd.integer(*vn, "vsan", 1, k_max_vsan));
        const vsan_cfg* v = find_vsan(p.vsan);
        bool member = false;
        // An undefined VSAN leaves member false and ends in the same error as a switch missing
        // from a defined one.
        if (v != nullptr)
          for (const member_cfg& m : v->members) member = member || m.sw == p.sw;
        if (!member)
          rd.fail(vn->source(), "switch '" + c.switches[p.sw].name + "' is not in VSAN " + std::to_string(p.vsan));
        if (const toml::node* ln = pt.get("logged_in")) p.logged_in = rd.boolean(*ln, "logged_in");
        if (const toml::node* an = pt.get("attributes")) p.attrs = read_attrs(rd, rd.table(*an, "attributes"), true);
        const toml::node* arn = pt.get("area");
        const toml::node* pon = pt.get("port");
        if (const toml::node* von = pt.get("vport_of")) {
          // A virtual port shares its physical port's switch, VSAN and area:
          // the server knows it by that FCID prefix.
          const wwn_t phys = rd.wwn(*von, "vport_of");
          const port_cfg* pp = nullptr;
          // h.ports holds only the ports read so far, hence the rule that the physical port comes
          // first. Testing vport_of keeps a virtual port from standing on another virtual port.
          for (const port_cfg& q : h.ports)
            if (q.wwn == phys && !q.vport_of) pp = &q;
          if (pp == nullptr)
            rd.fail(von->source(), "'vport_of' names no physical port listed before it in HBA '" + h.name + "'");
          if (pp->sw != p.sw || pp->vsan != p.vsan)
            rd.fail(von->source(), "a virtual port is at its physical port's switch and VSAN");
          if (arn != nullptr) rd.fail(arn->source(), "a virtual port takes its physical port's area");
          if (pon == nullptr) rd.fail(pt.source(), "a virtual port needs its own 'port' byte");
          if (placed.count(phys) == 0)
            rd.fail(von->source(), "the physical port of a virtual port needs an explicit 'area'");
          p.vport_of = phys;
          p.area = pp->area;
          p.port = static_cast<uint8_t>(rd.integer(*pon, "port", 0, 255));
          // Area and port byte must be unique as a pair. If the physical port has area 3 and port
          // 0, 0x0300 is taken: a virtual port with port 1 becomes 0x0301, while one with port 0
          // is refused.
          if (!taken[p.sw].insert(static_cast<uint16_t>(p.area << 8 | p.port)).second)
            rd.fail(pon->source(), "area " + std::to_string(p.area) + " port " + std::to_string(p.port) +
                                       " is taken twice on switch '" + c.switches[p.sw].name + "'");
          // pp points into h.ports and may dangle after this push, so everything needed from it is
          // copied above.
          h.ports.push_back(std::move(p));
          continue;
        }
        // Read before the area, because the pair entered in taken below includes the port byte.
        if (pon != nullptr) p.port = static_cast<uint8_t>(rd.integer(*pon, "port", 0, 255));
        if (arn != nullptr) {
          p.area = static_cast<uint8_t>(rd.integer(*arn, "area", 0, k_max_area));
          placed.insert(p.wwn);
          if (!taken[p.sw].insert(static_cast<uint16_t>(p.area << 8 | p.port)).second)
            rd.fail(arn->source(), "area " + std::to_string(p.area) + " port " + std::to_string(p.port) +
                                       " is taken twice on switch '" + c.switches[p.sw].name + "'");
        } else {
          // Neither the HBA nor the port is stored yet, so the current sizes are the indexes they
          // will get.
          open.push_back({c.hbas.size(), h.ports.size()});
        }
        h.ports.push_back(std::move(p));
      }
      if (h.ports.empty()) rd.fail(t.source(), "HBA '" + h.name + "' needs at least one [[hba.port]]");
      c.hbas.push_back(std::move(h));
      // Nodes and positions inside t are gone after this, so each check that reports one of them
      // has to come before it.
      t.clear();
    }
  }
  // Goes through the open ports in file order and gives each the lowest area whose pair with its
  // port byte is free on the switch. With port 0 and areas 1 and 3 taken, the first open port gets
  // 2 and the next gets 4.
  for (const open_area& o : open) {
    port_cfg& p = c.hbas[o.hba].ports[o.port];
    std::set<uint16_t>& used = taken[p.sw];
    // The search starts at 1, so area 0 is used only when a file asks for it.
    uint32_t area = 1;
    while (area <= k_max_area && used.count(static_cast<uint16_t>(area << 8 | p.port)) != 0) ++area;
    // The HBA tables have been emptied by now, so this error names the file and the switch but no
    // line.
    if (area > k_max_area)
      throw config_error(std::string(file) + ": switch '" + c.switches[p.sw].name + "' has no free area left");
    p.area = static_cast<uint8_t>(area);
    used.insert(static_cast<uint16_t>(area << 8 | p.port));
  }
  return c;
}

}  // namespace

// The file name serves only for messages; nothing is opened. Syntax errors are turned into the
// same config_error as wrong values, so callers have one type to catch.
config parse_config(std::string_view text, std::string_view file) {
  const reader rd(file);
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    rd.fail(e.source(), std::string(e.description()));
  }
  return convert(root, file);
}

config load_config(const std::string& path) {
  // The stream is opened just to test that the file can be read and is closed at once. This gives
  // a plain message without a position, ahead of whatever the parser would report.
  if (!std::ifstream(path, std::ios::binary)) throw config_error(path + ": cannot be read");
  // Parsed from the file as it is read: the text is never held whole.
  const reader rd(path);
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    rd.fail(e.source(), std::string(e.description()));
  }
  // Outside the try block, as convert already throws config_error with its position. It empties
  // the HBA tables in root, so root is of no further use afterwards.
  return convert(root, path);
}

}  // namespace sim
