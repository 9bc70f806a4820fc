// fdmictl's fabric-wide views: the inventory of every registered port, and
// verify, which compares what the switches of each VSAN hold. The inventory
// reads each VSAN's HBA records a page at a time through the CLI requests,
// and the switches' stores for which switch manages each HBA, something the
// switch does not answer; verify reads every switch of a VSAN the same way
// and compares the copies (verify_compare.h).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "feature/fdmi/common/fdmi_attr_table.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"
#include "tools/fdmictl/cmd_common.h"
#include "tools/fdmictl/fabric_read.h"
#include "tools/fdmictl/store_dump.h"
#include "tools/fdmictl/verify_compare.h"

namespace fdmictl {

namespace {

namespace fs = std::filesystem;

struct member {
  std::string sw;
  uint32_t domain = 0;
  // managers() compares this as text with what wwn_text() produces, so the daemon has to write
  // WWNs in the same form.
  std::string wwn;
};

struct vsan_desc {
  uint32_t vsan = 0;
  std::vector<member> members;
};

// Missing members turn into 0 or an empty string instead of an error. The daemon's order is kept,
// and it matters: cmd_inventory() asks the members of a VSAN in this order and stops at the first
// complete answer.
std::vector<vsan_desc> vsans_of(const json& fabric) {
  std::vector<vsan_desc> out;
  for (const auto& v : fabric["vsans"]) {
    vsan_desc d;
    d.vsan = v.value("vsan", 0u);
    for (const auto& m : v["members"])
      d.members.push_back({m.value("switch", ""), m.value("domain", 0u), m.value("wwn", "")});
    out.push_back(std::move(d));
  }
  return out;
}

// Returns the first attribute of the type, or null. The pointer leads into the caller's vector and
// is good only while that vector is unchanged.
const attr_decoded* find_attr_named(const std::vector<attr_decoded>& attrs, uint16_t type) {
  for (const auto& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// An absent attribute and one with empty text look alike here; find_attr_named() is the one to use
// where that matters.
std::string attr_text(const std::vector<attr_decoded>& attrs, uint16_t type) {
  const attr_decoded* a = find_attr_named(attrs, type);
  return a ? a->text : std::string();
}

// ---- inventory -------------------------------------------------------------------

// Where a port is, as the daemon knows its simulated HBAs.
struct port_place {
  // The switch the port is attached to, which need not be the one that manages its HBA.
  std::string sw;
  std::string fcid;
};

// What a switch's store says of an HBA: its manager and the FCID it
// registered from.
struct hba_place {
  std::string sw;
  // The port the HBA registered from. fcid belongs to this port alone, so the inventory must not
  // give it to the HBA's other ports.
  std::string reg_port;
  std::string fcid;
};

// (VSAN, HBA identifier) -> its manager, from the stores of the switches.
// A switch's own registrations name it; a copy learned from another switch
// names that switch's WWN. A store that does not read is passed over.
std::map<std::pair<uint32_t, std::string>, hba_place> managers(const common& c, const std::vector<vsan_desc>& vsans,
                                                               const std::set<std::string>& switches) {
  // Reads the store files directly, without asking the daemon. The result covers every VSAN found
  // in the stores that were read, so one call serves all the VSANs a switch speaks for.
  std::map<std::pair<uint32_t, std::string>, hba_place> out;
  std::map<std::pair<uint32_t, std::string>, std::string> by_wwn;  // (VSAN, switch WWN) -> name
  // The VSAN is part of the key because the daemon lists a member's WWN separately for each VSAN.
  for (const auto& v : vsans)
    for (const auto& m : v.members) by_wwn[{v.vsan, m.wwn}] = m.sw;
  for (const auto& sw : switches) {
    const fs::path file = fs::path(c.dir) / sw / "volatile" / "fdmi_runtime_db.varn";
    // The overload with an error code keeps exists() from throwing; a path that cannot be examined
    // counts as absent, and that switch adds nothing.
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    const store_contents sc = read_store_file(file.string());
    for (const auto& r : sc.records) {
      // Only HBA entries name a manager. They are decoded as stored, not
      // rendered field by field as the dump does: tens of thousands a store.
      if (fdmi_rec_key_type(r.key) != FDMI_VARN_KEY_HBA_ENT) continue;
      fdmi_rec_key_t key{};
      fdmi_rec_hba_t h{};
      // A record whose key or value does not decode is skipped on its own, and the rest of the
      // store still counts.
      if (!fdmi_rec_key_decode(r.key, &key) || !fdmi_rec_hba_decode(r.value, &h).ok()) continue;
      const std::pair<uint32_t, std::string> id{key.vsan, wwn_text(bio::get_be64(key.name, 0))};
      hba_place p;
      p.reg_port = wwn_text(bio::get_be64(h.reg_port_wwn, 0));
      p.fcid = fcid_text(h.fcid);
      // Example: sw1 manages HBA H and sw2 holds a learned copy. The store of sw1 flags H as
      // local, which gives sw1; the store of sw2 carries the WWN of sw1, which by_wwn turns into
      // the same name.
      if (h.locally_registered != 0) {
        p.sw = sw;
        out[id] = p;  // the manager's own word wins
      } else if (out.count(id) == 0) {
        // Reached only when no entry exists yet, so the first learned copy stands until a local
        // one replaces it. A WWN that matches no member leaves the HBA out of the map.
        auto it = by_wwn.find({id.first, wwn_text(bio::get_be64(h.principal_sw_wwn, 0))});
        if (it != by_wwn.end()) p.sw = it->second;
        if (!p.sw.empty()) out[id] = p;
      }
    }
  }
  return out;
}

// One port with the facts of its HBA repeated beside it. An empty string means not known, which
// becomes "-" in the table, null in JSON and an empty cell in CSV.
struct inv_row {
  uint32_t vsan = 0;
  std::string hba_id, node, port, fcid, sw, model, firmware, driver, speed, host;
  std::optional<uint32_t> speed_bits;
  // Cells are matched to headings by position alone, so they must be added in the order of the
  // extended columns.
  std::vector<std::string> extended;  // a cell per extended_columns() entry
  json hba_ext, port_ext;             // the extended attributes present, as show --json gives them
};

// The types a VSAN with FDMI-2 on adds, HBA ones first: the columns of
// --extended.
struct ext_column {
  bool is_port;
  uint16_t type;
  std::string head;
};
// Goes through the HBA table and then the port table, keeping only the FDMI-2 types. The same
// vector later yields both the headings and the cells, which keeps the two in step.
std::vector<ext_column> extended_columns() {
  std::vector<ext_column> out;
  for (const bool is_port : {false, true})
    for (const fdmi_attr_info& a : fdmi_attr_table(is_port)) {
      if (a.level != fdmi_attr_level::fdmi2) continue;
      std::string head = a.key;
      // Makes a heading of the key: underscores become dashes and letters go to upper case, so
      // node_symbolic_name is headed NODE-SYMBOLIC-NAME.
      for (char& ch : head) ch = ch == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // The port's own Node Name beside the HBA's NODE column.
      if (is_port && a.type == 0x07) head = "PORT-NODE-NAME";
      out.push_back({is_port, a.type, head});
    }
  return out;
}

// A type the attribute table does not know is dropped along with the basic ones, since its level
// cannot be told.
std::vector<attr_decoded> only_extended(bool is_port, const std::vector<attr_decoded>& attrs) {
  std::vector<attr_decoded> out;
  for (const auto& a : attrs)
    if (const fdmi_attr_info* i = fdmi_attr_info_get(is_port, a.type); i != nullptr && i->level == fdmi_attr_level::fdmi2)
      out.push_back(a);
  return out;
}

// Zero or empty means no restriction, and filters given together must all match. The WWNs are
// compared as numbers, whereas host has to equal the registered text exactly, case included.
struct inv_filter {
  int vsan = 0;
  std::string hba, port, node, host;
};

// Quotes a field only when it needs it and doubles the quotes inside: a"b,c is written as
// "a""b,c", while plain text goes out unchanged.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// For each VSAN one switch's copy gives the HBAs and ports, that switch's store gives the manager,
// and the daemon's list gives the place of simulated ports. The rows are gathered first and then
// printed as JSON, CSV or a table.
int cmd_inventory(const common& c, const inv_filter& f, bool csv, bool extended, int timeout_ms) {
  const std::vector<ext_column> ext_cols = extended ? extended_columns() : std::vector<ext_column>{};
  std::optional<uint64_t> want_hba, want_port, want_node;
  // The assignment inside the condition is intended: wwn_arg() runs only for a filter that was
  // given, and an empty result ends the command before the daemon is asked anything.
  if (!f.hba.empty() && !(want_hba = wwn_arg(f.hba, "--hba"))) return EXIT_FAIL;
  if (!f.port.empty() && !(want_port = wwn_arg(f.port, "--port"))) return EXIT_FAIL;
  if (!f.node.empty() && !(want_node = wwn_arg(f.node, "--node"))) return EXIT_FAIL;
  auto fabric = request(c, {{"cmd", "list"}});
  if (!fabric) return EXIT_FAIL;
  const auto vsans = vsans_of(*fabric);
  // A VSAN the fabric does not have is an error; without this check the answer would be an empty
  // table, which looks like a VSAN with no ports.
  if (f.vsan != 0 && std::none_of(vsans.begin(), vsans.end(), [&](const vsan_desc& v) {
        return v.vsan == static_cast<uint32_t>(f.vsan);
      }))
    return fail("no VSAN " + std::to_string(f.vsan) + " in the fabric");

  std::map<std::pair<uint32_t, std::string>, port_place> places;  // (VSAN, port) -> where
  for (const auto& h : (*fabric)["hbas"])
    for (const auto& p : h["ports"]) {
      port_place pl;
      pl.sw = p.value("switch", "");
      // The FCID is taken only while the port is logged in, so one left over from an earlier login
      // is not shown as current.
      if (p.contains("fcid") && p["fcid"].is_string() && p.value("logged_in", false)) pl.fcid = p["fcid"].get<std::string>();
      places[{p.value("vsan", 0u), p.value("wwn", "")}] = pl;
    }
  // Who manages each HBA, from the store of the switch whose copy is listed:
  // it holds a record of every HBA of that copy, its own and the others'
  // (naming their manager), so one store per switch read is enough.
  std::map<std::string, std::map<std::pair<uint32_t, std::string>, hba_place>> stores;

  ctl_client ctl(control_path(c));
  std::vector<inv_row> rows;
  std::vector<std::string> notes;  // VSANs that could not be read whole
  progress_line progress;
  for (const auto& v : vsans) {
    if (f.vsan != 0 && v.vsan != static_cast<uint32_t>(f.vsan)) continue;
    // Every switch of a VSAN holds the same HBAs (verify says when not):
    // the first that answers whole speaks for the VSAN, else the one that
    // read furthest.
    std::optional<vsan_view> view;
    // error keeps the latest failure and read_at names the switch whose copy was chosen; the note
    // and the store lookup below both depend on it.
    std::string error, read_at;
    for (const auto& m : v.members) {
      std::string e;
      auto got = read_vsan_records(mgmt_cli_sender(ctl, m.sw, timeout_ms), v.vsan, e,
                                   read_progress_on(progress, m.sw, v.vsan));
      progress.clear();
      if (!got) {
        error = e;
        continue;
      }
      // Example: sw1 stops after 40 HBAs and sw2 after 70, and sw3 does not answer. The 70 of sw2
      // are used and noted as incomplete. On a tie between incomplete copies the earlier switch
      // stays.
      if (!view || got->complete || got->hbas.size() > view->hbas.size()) {
        view = std::move(got);
        read_at = m.sw;
      }
      if (view->complete) break;
    }
    // Only a VSAN from which no copy at all was obtained ends the command; a partial copy is
    // listed and adds a note instead.
    if (!view) return fail("VSAN " + std::to_string(v.vsan) + ": " + error);
    if (!view->complete) notes.push_back("VSAN " + std::to_string(v.vsan) + " (" + read_at + "): " + view->note);
    // Each store is read at most once. A switch is often the first to answer in several VSANs, and
    // the map made from its store is keyed by VSAN, so it serves them all.
    auto store = stores.find(read_at);
    if (store == stores.end()) store = stores.emplace(read_at, managers(c, vsans, {read_at})).first;
    const auto& mgr = store->second;
    for (const auto& h : view->hbas) {
      const std::string hba_id = wwn_text(h.id);
      // Attribute types are numbered separately for HBAs and ports, so a type only makes sense
      // with the right list: here type 1 of h.attrs is the node name, and further down type 3 of
      // p.attrs is the speed.
      const std::string node = attr_text(h.attrs, 1);
      if (want_hba && h.id != *want_hba) continue;
      // An HBA without a readable node name parses to none, which differs from the wanted value,
      // so it is filtered out.
      if (want_node && parse_wwn(node) != want_node) continue;
      const auto m = mgr.find({v.vsan, hba_id});
      // Rows are made per port, so an HBA with no ports does not appear in the inventory.
      for (const auto& p : h.ports) {
        if (want_port && p.name != *want_port) continue;
        inv_row r;
        r.vsan = v.vsan;
        r.hba_id = hba_id;
        r.node = node;
        r.port = wwn_text(p.name);
        r.model = attr_text(h.attrs, 4);
        r.driver = attr_text(h.attrs, 7);
        r.firmware = attr_text(h.attrs, 9);
        r.host = attr_text(p.attrs, 6);
        if (!f.host.empty() && r.host != f.host) continue;
        const attr_decoded* speed = find_attr_named(p.attrs, 3);
        if (speed != nullptr) {
          r.speed = speed->text;
          // The numeric form needs exactly the four bytes that get_be32() reads. With another
          // length the text is still shown and current_speed_bits is null.
          if (speed->raw.size() == 4) r.speed_bits = bio::get_be32(speed->raw, 0);
        }
        // An attribute the port lacks adds an empty cell rather than none, so every row stays as
        // long as the heading. Without --extended there are no columns and nothing is added.
        for (const ext_column& e : ext_cols) r.extended.push_back(attr_text(e.is_port ? p.attrs : h.attrs, e.type));
        // Filled whether or not --extended was given, because the JSON form carries these in
        // either case.
        r.hba_ext = attrs_json(false, only_extended(false, h.attrs));
        r.port_ext = attrs_json(true, only_extended(true, p.attrs));
        if (m != mgr.end()) {
          r.sw = m->second.sw;
          // Other ports of the same HBA keep an empty FCID here, unless the daemon's list supplies
          // one below.
          if (m->second.reg_port == r.port) r.fcid = m->second.fcid;
        }
        // A simulated port's own login is the better word on where it is.
        if (const auto pl = places.find({v.vsan, r.port}); pl != places.end()) {
          if (!pl->second.fcid.empty()) r.fcid = pl->second.fcid;
          // Only a fallback: the column means the managing switch, and the switch a port is
          // attached to stands in when the store named none.
          if (r.sw.empty()) r.sw = pl->second.sw;
        }
        rows.push_back(std::move(r));
      }
    }
  }

  if (c.json_out) {
    json out = json::array();
    json jnotes = json::array();
    for (const auto& n : notes) jnotes.push_back(n);
    for (const auto& r : rows) {
      // Turns an unknown value into null, so that a JSON reader need not treat an empty string as
      // a special case.
      auto opt = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
      out.push_back({{"vsan", r.vsan}, {"hba_id", r.hba_id}, {"node_name", opt(r.node)}, {"port_name", r.port},
                     {"fcid", opt(r.fcid)}, {"switch", opt(r.sw)}, {"model", opt(r.model)},
                     {"firmware_version", opt(r.firmware)}, {"driver_version", opt(r.driver)},
                     {"current_speed", opt(r.speed)},
                     {"current_speed_bits", r.speed_bits ? json(*r.speed_bits) : json(nullptr)},
                     {"host_name", opt(r.host)},
                     {"hba_extended", r.hba_ext},
                     {"port_extended", r.port_ext}});
    }
    std::cout << json{{"complete", notes.empty()}, {"notes", std::move(jnotes)}, {"ports", std::move(out)}}.dump()
              << "\n";
    // All three output forms end in incomplete(), so the exit status does not depend on the format
    // chosen.
    return incomplete(notes);
  }
  std::vector<std::string> head = {"VSAN",  "HBA",      "NODE",   "PORT",  "FCID", "SWITCH",
                                   "MODEL", "FIRMWARE", "DRIVER", "SPEED", "HOST"};
  for (const ext_column& e : ext_cols) head.push_back(e.head);
  std::vector<std::vector<std::string>> table;
  for (const auto& r : rows) {
    // The order of these cells must match head above, since nothing but position ties a value to
    // its column.
    table.push_back({std::to_string(r.vsan), r.hba_id, r.node, r.port, r.fcid, r.sw, r.model, r.firmware, r.driver,
                     r.speed, r.host});
    table.back().insert(table.back().end(), r.extended.begin(), r.extended.end());
  }
  // This branch comes before the "-" substitution on purpose, so unknown values stay empty in CSV.
  if (csv) {
    std::string line;
    for (size_t i = 0; i < head.size(); ++i) line += (i ? "," : "") + head[i];
    std::cout << line << "\n";
    for (const auto& t : table) {
      line.clear();
      for (size_t i = 0; i < t.size(); ++i) line += (i ? "," : "") + csv_field(t[i]);
      std::cout << line << "\n";
    }
    return incomplete(notes);
  }
  std::vector<size_t> width(head.size());
  for (size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (auto& t : table)
    for (size_t i = 0; i < t.size(); ++i) {
      // Substituted before the width is measured; the table is not used for anything else after
      // this.
      if (t[i].empty()) t[i] = "-";
      width[i] = std::max(width[i], t[i].size());
    }
  auto print = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // Pads to the column width plus two: "sw1" in a column of width 6 is followed by 5 spaces.
      // The last cell gets none, so lines have no trailing blanks.
      if (i + 1 < cells.size()) line.append(width[i] - cells[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(head);
  for (const auto& t : table) print(t);
  return incomplete(notes);
}

// ---- verify ----------------------------------------------------------------------

std::string join(const std::vector<std::string>& v) {
  // An empty list reads as "none", which keeps the sentences of the verify report whole when no
  // switch could be read.
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

// One switch's whole VSAN, every HBA record; none, with why, when it could
// not be read completely: a copy cut short is not a copy to compare.
std::optional<vsan_view> read_copy(ctl_client& ctl, const std::string& sw, uint32_t vsan, int timeout_ms,
                                   progress_line& progress, std::string& why) {
  // Stricter than the inventory, which accepts a partial copy: HBAs missing from a copy cut short
  // would show up as differences between the switches. Whenever the result is none, why has been
  // set.
  std::string error;
  auto view = read_vsan_records(mgmt_cli_sender(ctl, sw, timeout_ms), vsan, error, read_progress_on(progress, sw, vsan));
  progress.clear();
  if (!view) {
    why = error;
    return std::nullopt;
  }
  if (!view->complete) {
    why = view->note;
    return std::nullopt;
  }
  return view;
}

// Reads the full copy of every member, compares those that could be read and builds the JSON
// report and the text together. An unreadable switch does not stop the run, but its VSAN can then
// no longer count as agreeing.
int cmd_verify(const common& c, int vsan_only, int timeout_ms, int max_lines) {
  auto fabric = request(c, {{"cmd", "list"}});
  if (!fabric) return EXIT_FAIL;
  ctl_client ctl(control_path(c));
  json report = json::array();
  std::string text;
  // agree implies complete, because a VSAN with an unread switch is not counted as the same. any
  // records that at least one VSAN was looked at.
  bool agree = true, complete = true, any = false;
  progress_line progress;
  for (const auto& v : vsans_of(*fabric)) {
    if (vsan_only != 0 && v.vsan != static_cast<uint32_t>(vsan_only)) continue;
    any = true;
    const std::string head = "VSAN " + std::to_string(v.vsan);
    std::vector<vsan_view> views;
    std::vector<std::string> names, readable;
    json unreadable = json::array();
    views.reserve(v.members.size());
    for (const auto& m : v.members) {
      names.push_back(m.sw);
      std::string why;
      auto view = read_copy(ctl, m.sw, v.vsan, timeout_ms, progress, why);
      if (!view) {
        // Said at once on standard error: the report cannot vouch for this VSAN.
        std::cerr << "fdmictl: " << head << ": " << m.sw << " could not be read completely: " << why << "\n";
        unreadable.push_back({{"switch", m.sw}, {"error", why}});
        continue;
      }
      // readable and views grow together, so the same index gives a switch's name and its copy;
      // names also holds the switches that failed.
      readable.push_back(m.sw);
      views.push_back(std::move(*view));
    }
    std::vector<switch_copy> copies;
    // The pointers are taken only now that views has stopped growing. Adding to it later could
    // move its elements and leave the copies pointing at freed memory.
    for (size_t i = 0; i < views.size(); ++i) copies.push_back({readable[i], &views[i]});
    const vsan_comparison cmp = compare_copies(v.vsan, copies);
    const bool read_all = unreadable.empty();
    // Finding no differences is not enough: with one of three switches unread the other two may
    // match, yet the VSAN is not reported as agreeing.
    const bool same = read_all && cmp.differences.empty();

    json jd = json::array();
    // Unread switches also go into "differences" under a kind of their own, so a script that looks
    // only at that array still sees them.
    for (const auto& u : unreadable) jd.push_back({{"kind", "unreadable"}, {"switch", u["switch"]}, {"error", u["error"]}});
    size_t shown = 0;
    for (const auto& d : cmp.differences) {
      jd.push_back(d.j);
      // The limit applies to the text alone. With 25 differences and a limit of 20, the text has
      // 20 lines and "5 more differences not shown", while the JSON has all 25. Zero or less means
      // no limit.
      if (max_lines <= 0 || shown < static_cast<size_t>(max_lines)) {
        text += d.text + "\n";
        ++shown;
      }
    }
    if (shown < cmp.differences.size())
      text += head + ": " + std::to_string(cmp.differences.size() - shown) +
              " more differences not shown (--json lists every one)\n";
    const std::string count = std::to_string(cmp.hba_count) + (cmp.hba_count == 1 ? " HBA" : " HBAs");
    if (same) {
      text += head + ": " + join(names) + " agree on " + count + "\n";
    } else {
      std::string line = head + ": ";
      // Without differences this branch is reached only because a switch was not read. Two or more
      // remaining copies can still be said to agree; with one or none there was nothing to
      // compare.
      if (!cmp.differences.empty()) {
        line += std::to_string(cmp.differences.size()) + (cmp.differences.size() == 1 ? " difference" : " differences") +
                " among " + count + " at " + join(readable);
        std::string lacks;
        // Builds a tail such as "; sw1 lacks 2, sw3 lacks 1", naming only switches that lack
        // something. at() throws on a missing key, so compare_copies() must give a count for every
        // copy handed to it.
        for (const auto& sw : readable)
          if (const size_t n = cmp.lacking.at(sw); n > 0) lacks += (lacks.empty() ? "; " : ", ") + sw + " lacks " + std::to_string(n);
        line += lacks;
      } else if (readable.size() > 1) {
        line += join(readable) + " agree on " + count;
      } else {
        line += "nothing compared";
      }
      if (!read_all) {
        std::vector<std::string> gone;
        for (const auto& u : unreadable) gone.push_back(u["switch"].get<std::string>());
        // Added after either kind of result, for example "sw1, sw2 agree on 12 HBAs; not verified:
        // sw3 was not read completely".
        line += "; not verified: " + join(gone) + (gone.size() == 1 ? " was" : " were") + " not read completely";
      }
      text += line + "\n";
    }
    agree = agree && same;
    complete = complete && read_all;
    json lacking = json::object();
    for (const auto& [sw, n] : cmp.lacking) lacking[sw] = n;
    report.push_back({{"vsan", v.vsan},
                      {"switches", names},
                      {"hba_count", cmp.hba_count},
                      {"agree", same},
                      {"complete", read_all},
                      {"lacking", std::move(lacking)},
                      {"differences", std::move(jd)}});
  }
  // agree starts out true, so without this check a mistyped VSAN would give an empty report and a
  // successful exit.
  if (!any) return fail("no VSAN " + std::to_string(vsan_only) + " in the fabric");
  if (c.json_out)
    std::cout << json{{"agree", agree}, {"complete", complete}, {"vsans", std::move(report)}}.dump() << "\n";
  else
    std::cout << text;
  // Differences and unread switches give the same status; the "complete" member of the JSON tells
  // the two apart.
  return agree ? EXIT_OK : EXIT_FAIL;
}

// The parsed options of this group.
inv_filter inv;
bool inv_csv = false;
bool inv_extended = false;
// The inventory and verify keep separate option variables, so neither sub-command's defaults or
// parsed values reach the other.
int inv_timeout = 5000;
int verify_vsan = 0;
int verify_timeout = 5000;
int verify_lines = 20;

}  // namespace

// As with the other command group, the callbacks only store the work in run. The options are bound
// to the file-scope variables above, which are still there when run is started.
void add_inventory_commands(CLI::App& app, const common& c, runner& run) {
  auto* i = app.add_subcommand("inventory", "every registered port of the fabric in one table, read from the switches");
  add_vsan_option(i, "--vsan", inv.vsan, "only this VSAN");
  i->add_option("--hba", inv.hba, "only this HBA identifier");
  i->add_option("--port", inv.port, "only this port name");
  i->add_option("--node", inv.node, "only HBAs with this node name");
  i->add_option("--host", inv.host, "only ports with this host name");
  i->add_flag("--csv", inv_csv, "comma-separated values with a heading line");
  // Affects the table and the CSV only, since the JSON carries the extended attributes in any
  // case.
  i->add_flag("--extended", inv_extended,
              "a column for each extended attribute (FDMI-2) too, the HBA's then the port's");
  i->add_option("--timeout-ms", inv_timeout, "wait per query")->capture_default_str();
  i->footer("Columns: VSAN, HBA identifier, node name, port name, FCID, managing switch, model, firmware and\n"
            "driver versions, current port speed, host name; with --extended then NODE-SYMBOLIC-NAME ...\n"
            "VENDOR-IDENTIFIER, PORT-NODE-NAME ... PORT-ID; \"-\" where none is known. --json always\n"
            "carries the extended attributes a port has, in hba_extended and port_extended.");
  i->callback([&] { run = [&] { return cmd_inventory(c, inv, inv_csv, inv_extended, inv_timeout); }; });

  auto* v = app.add_subcommand("verify", "check that every switch of each VSAN holds the same HBAs and attributes");
  add_vsan_option(v, "--vsan", verify_vsan, "only this VSAN");
  v->add_option("--timeout-ms", verify_timeout, "wait per query")->capture_default_str();
  // Passed on as max_lines, where a negative number acts like 0 and prints everything.
  v->add_option("--lines", verify_lines, "differences printed per VSAN before a count of the rest; 0: all")
      ->capture_default_str();
  v->footer("Prints each difference; exit status 1 when the switches differ or one cannot be read.");
  v->callback([&] { run = [&] { return cmd_verify(c, verify_vsan, verify_timeout, verify_lines); }; });
}

}  // namespace fdmictl
