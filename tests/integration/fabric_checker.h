// What the fabric acknowledged, held against what every switch holds once
// the fabric has healed. The ledger follows the answers the tool printed:
// an ACCEPT is a promise, a REJECT changed nothing, and a request that timed
// out or lost its answer is unknown (it may or may not have happened, but
// it must have happened alike everywhere). The check reads every switch's
// memory through its FDMI queries and every card's runtime_db store through
// `store dump`, and names each difference by VSAN, HBA, switch and what.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {

using port_set = std::set<std::string>;

// What one HBA must be after healing.
struct hba_promise {
  enum class fate { present, absent, unknown };
  fate f = fate::unknown;
  std::optional<port_set> ports;  // the exact port list, when known
  // Port attributes acknowledged last, by port and stable key.
  std::map<std::string, std::map<std::string, json>> port_attrs;
  std::vector<std::string> history;  // the answers that led here
};

// The acknowledgements of one run, per VSAN and HBA identifier.
class ledger {
 public:
  // An HBA the fabric file registers at start, or that the run may touch.
  void track(int vsan, const std::string& id) { (void)at(vsan, id); }

  // The answer of an FDMI request sent by the tool: "accept", "reject" (with
  // its explanation code) or anything else (unknown).
  struct answer {
    enum class kind { accept, reject, unknown } k = kind::unknown;
    int explanation = -1;
    std::string text;
  };
  // Reads the tool's --json answer of an FDMI request: exit 0 accept, 3
  // reject; the rest is unknown.
  static answer read_answer(const run_result& r) {
    answer a;
    a.text = r.out.empty() ? r.err : r.out;
    while (!a.text.empty() && (a.text.back() == '\n' || a.text.back() == '\r')) a.text.pop_back();
    if (r.status == 0) {
      a.k = answer::kind::accept;
    } else if (r.status == 3) {
      a.k = answer::kind::reject;
      try {
        a.explanation = json::parse(r.out).value("explanation", -1);
      } catch (const json::exception&) {
      }
      // A forwarded update that the managing switch carried out.
      if (a.explanation == 0xe0 || a.explanation == 0xe1) a.k = answer::kind::accept;
    }
    return a;
  }

  void rhba(int vsan, const std::string& id, const port_set& ports, const answer& a) {
    hba_promise& h = note(vsan, id, "RHBA " + join(ports), a);
    if (a.k == answer::kind::accept) {
      h.f = hba_promise::fate::present;
      h.ports = ports;
      h.port_attrs.clear();
    } else if (a.k == answer::kind::reject && a.explanation == 0x10) {
      if (h.f != hba_promise::fate::present) h.ports.reset();
      h.f = hba_promise::fate::present;  // already registered: it is there
    } else if (a.k == answer::kind::unknown) {
      forget(h);
    }
  }
  void dhba(int vsan, const std::string& id, const answer& a) {
    hba_promise& h = note(vsan, id, "DHBA", a);
    if (a.k == answer::kind::accept) {
      h.f = hba_promise::fate::absent;
      h.ports.reset();
      h.port_attrs.clear();
    } else if (a.k == answer::kind::unknown) {
      forget(h);
    }
  }
  // DPRT of port, a port of HBA id.
  void dprt(int vsan, const std::string& id, const std::string& port, const answer& a) {
    hba_promise& h = note(vsan, id, "DPRT " + port, a);
    if (a.k == answer::kind::accept) {
      h.port_attrs.erase(port);
      if (h.ports) {
        h.ports->erase(port);
        if (h.ports->empty()) {
          h.f = hba_promise::fate::absent;
          h.ports.reset();
        }
      } else {
        h.f = hba_promise::fate::unknown;  // the last port may have gone with its HBA
      }
    } else if (a.k == answer::kind::unknown) {
      forget(h);
    }
  }
  void rpa(int vsan, const std::string& id, const std::string& port, const std::map<std::string, json>& attrs,
           const answer& a) {
    hba_promise& h = note(vsan, id, "RPA " + port, a);
    if (a.k == answer::kind::accept) {
      if (h.f == hba_promise::fate::unknown) h.f = hba_promise::fate::present;
      for (const auto& [k, v] : attrs) h.port_attrs[port][k] = v;
    } else if (a.k == answer::kind::unknown) {
      h.port_attrs.erase(port);
    }
  }
  // A login's registration steps as `login --json` or `list --json` give
  // them: the driver's DHBA, DPRT, RHBA and RPA of a single-port HBA.
  void login(int vsan, const std::string& port, const json& steps) {
    hba_promise& h = at(vsan, port);
    std::string seen = "login:";
    bool rhba_ok = false, already = false;
    for (const auto& s : steps) {
      const std::string cmd = s.value("cmd", "?"), res = s.value("result", "?");
      seen += " " + cmd + " " + res;
      if (cmd != "RHBA") continue;
      rhba_ok = res == "accept";
      // A repeated RHBA whose first answer was lost finds its HBA there.
      already = res == "reject" && s.value("explanation", -1) == 0x10;
    }
    h.history.push_back(seen);
    if (rhba_ok) {
      h.f = hba_promise::fate::present;
      h.ports = port_set{port};
      h.port_attrs.clear();
    } else if (already) {
      forget(h);
      h.f = hba_promise::fate::present;
    } else {
      forget(h);
    }
  }
  // Anything else that may have changed the HBA without an answer to go by
  // (a logout, a login that did not finish).
  void unknown(int vsan, const std::string& id, const std::string& what) {
    hba_promise& h = at(vsan, id);
    h.history.push_back(what);
    forget(h);
  }

  const std::map<int, std::map<std::string, hba_promise>>& promises() const { return vsans_; }
  const hba_promise* find(int vsan, const std::string& id) const {
    auto v = vsans_.find(vsan);
    if (v == vsans_.end()) return nullptr;
    auto h = v->second.find(id);
    return h == v->second.end() ? nullptr : &h->second;
  }

  static std::string join(const port_set& s) {
    std::string out = "{";
    for (const auto& p : s) out += (out.size() > 1 ? " " : "") + p;
    return out + "}";
  }

 private:
  hba_promise& at(int vsan, const std::string& id) { return vsans_[vsan][id]; }
  hba_promise& note(int vsan, const std::string& id, const std::string& what, const answer& a) {
    hba_promise& h = at(vsan, id);
    const char* k = a.k == answer::kind::accept ? "accept" : a.k == answer::kind::reject ? "reject" : "unknown";
    std::string line = what + ": " + k;
    if (a.k == answer::kind::reject) line += " 0x" + hex(a.explanation);
    if (a.k == answer::kind::unknown) line += " (" + a.text.substr(0, 80) + ")";
    h.history.push_back(line);
    return h;
  }
  static std::string hex(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x", v < 0 ? 0 : v);
    return b;
  }
  static void forget(hba_promise& h) {
    h.f = hba_promise::fate::unknown;
    h.ports.reset();
    h.port_attrs.clear();
  }
  std::map<int, std::map<std::string, hba_promise>> vsans_;
};

// One switch of the fabric and the folders of its cards (card 1 first).
struct switch_cards {
  std::string name;
  int supervisors = 1;
};

// What one holder (a switch's memory, or one card's store) has of a VSAN.
struct held_hba {
  port_set ports;
  std::map<std::string, std::map<std::string, json>> port_attrs;  // memory only, with attributes read
  bool empty_list = false;
};
using holding = std::map<std::string, held_hba>;  // HBA identifier -> what is held

struct fabric_reading {
  // per VSAN: switch -> memory; "sw2 card 2 store" style names -> stores.
  std::map<int, std::map<std::string, holding>> memory;
  std::map<int, std::map<std::string, holding>> stores;  // holder name -> store
  std::map<std::string, std::string> store_of;          // store holder -> its switch
  std::vector<std::string> errors;                      // what could not be read
};

// Reads and checks a fabric through the tool; ctl runs `fdmictl --dir FOLDER ARGS`.
class fabric_checker {
 public:
  using runner = std::function<run_result(std::vector<std::string>, std::chrono::milliseconds)>;

  fabric_checker(runner ctl, fs::path dir, std::vector<switch_cards> switches, std::vector<int> vsans)
      : ctl_(std::move(ctl)), dir_(std::move(dir)), switches_(std::move(switches)), vsans_(std::move(vsans)) {}

  // detail: read each HBA's ports (and port attributes) from memory too, not
  // only the list; with single-port HBAs named after their port the list
  // says enough for large fabrics.
  fabric_reading read(bool detail) const {
    fabric_reading r;
    for (const auto& sw : switches_) {
      for (int vsan : vsans_) {
        std::vector<std::string> args = {"--json", "show", sw.name, "--vsan", std::to_string(vsan), "--timeout-ms", "5000"};
        if (detail) args.push_back("--detail");
        const run_result out = ctl_(args, 600s);
        if (out.status != 0) {
          r.errors.push_back(sw.name + " VSAN " + std::to_string(vsan) + ": memory unreadable: " + out.out + out.err);
          continue;
        }
        holding& h = r.memory[vsan][sw.name];
        try {
          const json j = json::parse(out.out);
          for (const auto& v : j["vsans"]) {
            if (v["vsan"] != vsan) continue;
            if (v.contains("note"))
              r.errors.push_back(sw.name + " VSAN " + std::to_string(vsan) + ": " + v["note"].get<std::string>());
            for (const auto& hba : v["hbas"]) {
              held_hba& one = h[hba["hba_id"].get<std::string>()];
              if (!detail) {
                one.ports = {hba["hba_id"].get<std::string>()};
                continue;
              }
              for (const auto& p : hba["ports"]) {
                const std::string name = p["port_name"];
                one.ports.insert(name);
                for (const auto& [k, val] : p["attributes"].items()) one.port_attrs[name][k] = val;
              }
              one.empty_list = one.ports.empty();
            }
          }
        } catch (const json::exception& e) {
          r.errors.push_back(sw.name + ": show answer not JSON: " + e.what());
        }
      }
      for (int card = 1; card <= sw.supervisors; ++card) {
        const std::string holder = sw.name + (sw.supervisors > 1 ? " card " + std::to_string(card) : "") + " store";
        r.store_of[holder] = sw.name;
        const fs::path file =
            (card == 1 ? dir_ / sw.name : dir_ / sw.name / ("card" + std::to_string(card))) / "volatile" /
            "fdmi_runtime_db.varn";
        const run_result out = ctl_({"--json", "store", "dump", file.string()}, 120s);
        if (out.status != 0) {
          r.errors.push_back(holder + ": unreadable: " + out.out + out.err);
          continue;
        }
        for (int vsan : vsans_) (void)r.stores[vsan][holder];
        try {
          const json j = json::parse(out.out);
          std::map<int, port_set> port_records;
          for (const auto& rec : j["records"]) {
            const std::string type = rec.value("type", "");
            if (rec.contains("problem"))
              r.errors.push_back(holder + ": " + rec.value("title", "?") + ": " + rec["problem"].get<std::string>());
            if (type == "port_ent") port_records[rec["vsan"].get<int>()].insert(rec["port_name"].get<std::string>());
            if (type != "hba_ent") continue;
            held_hba& one = r.stores[rec["vsan"].get<int>()][holder][rec["hba_id"].get<std::string>()];
            for (const auto& p : rec["fields"]["ports"]) one.ports.insert(p.get<std::string>());
            one.empty_list = one.ports.empty();
          }
          // A port record no HBA lists is a leftover a restore refuses.
          for (const auto& [vsan, names] : port_records) {
            port_set listed;
            for (const auto& [id, one] : r.stores[vsan][holder]) listed.insert(one.ports.begin(), one.ports.end());
            for (const auto& n : names)
              if (!listed.count(n))
                r.errors.push_back("VSAN " + std::to_string(vsan) + ": " + holder + ": port record " + n +
                                   " that no HBA lists");
          }
        } catch (const json::exception& e) {
          r.errors.push_back(holder + ": dump not JSON: " + e.what());
        }
      }
    }
    return r;
  }

  // Every difference between the promises and the reading, one line each.
  // Nothing comes back when the fabric kept its word.
  static std::vector<std::string> differences(const ledger& l, const fabric_reading& r, bool detail) {
    std::vector<std::string> out = r.errors;
    std::set<int> vsans;
    for (const auto& [v, _] : r.memory) vsans.insert(v);
    for (const auto& [v, _] : l.promises()) vsans.insert(v);
    for (int vsan : vsans) {
      const std::string vt = "VSAN " + std::to_string(vsan) + ": ";
      const auto mem_it = r.memory.find(vsan);
      const auto sto_it = r.stores.find(vsan);
      static const std::map<std::string, holding> none;
      const auto& mem = mem_it == r.memory.end() ? none : mem_it->second;
      const auto& sto = sto_it == r.stores.end() ? none : sto_it->second;
      std::set<std::string> ids;
      for (const auto& [_, h] : mem)
        for (const auto& [id, __] : h) ids.insert(id);
      for (const auto& [_, h] : sto)
        for (const auto& [id, __] : h) ids.insert(id);
      if (auto p = l.promises().find(vsan); p != l.promises().end())
        for (const auto& [id, _] : p->second) ids.insert(id);

      for (const std::string& id : ids) {
        const std::string ht = vt + "HBA " + id + " ";
        const hba_promise* pr = l.find(vsan, id);
        const std::string why = pr == nullptr || pr->history.empty() ? "" : " [" + story(*pr) + "]";
        // Memory against the promise, and every switch against the first.
        std::optional<held_hba> first;
        std::string first_sw;
        for (const auto& [sw, h] : mem) {
          auto it = h.find(id);
          const bool held = it != h.end();
          if (held && it->second.empty_list) out.push_back(ht + "at " + sw + ": an empty port list");
          if (pr == nullptr && held) out.push_back(ht + "at " + sw + ": held, but no request ever named it");
          if (pr != nullptr && pr->f == hba_promise::fate::present) {
            if (!held) {
              out.push_back(ht + "missing at " + sw + ", acknowledged present" + why);
            } else if (detail && pr->ports && it->second.ports != *pr->ports) {
              out.push_back(ht + "at " + sw + ": ports " + ledger::join(it->second.ports) + ", acknowledged " +
                            ledger::join(*pr->ports) + why);
            }
            if (held && detail)
              for (const auto& [port, attrs] : pr->port_attrs)
                for (const auto& [k, v] : attrs) {
                  auto pa = it->second.port_attrs.find(port);
                  const json got = pa == it->second.port_attrs.end() || !pa->second.count(k) ? json() : pa->second.at(k);
                  if (got != v)
                    out.push_back(ht + "at " + sw + ": port " + port + " " + k + " " + got.dump() + ", acknowledged " +
                                  v.dump() + why);
                }
          }
          if (pr != nullptr && pr->f == hba_promise::fate::absent && held)
            out.push_back(ht + "held at " + sw + ", acknowledged deregistered" + why);
          // Alike everywhere, whatever was promised.
          std::optional<held_hba> mine;
          if (held) mine = it->second;
          if (first_sw.empty()) {
            first = mine;
            first_sw = sw;
          } else if (first.has_value() != mine.has_value()) {
            out.push_back(ht + (mine ? "held at " + sw + ", missing at " + first_sw
                                     : "held at " + first_sw + ", missing at " + sw) + why);
          } else if (mine && detail && mine->ports != first->ports) {
            out.push_back(ht + "ports " + ledger::join(first->ports) + " at " + first_sw + ", " +
                          ledger::join(mine->ports) + " at " + sw + why);
          }
        }
        // Each card's store against its switch's memory.
        for (const auto& [holder, h] : sto) {
          const std::string sw = r.store_of.at(holder);
          auto m = mem.find(sw);
          if (m == mem.end()) continue;  // memory unreadable, said already
          auto in_store = h.find(id);
          auto in_mem = m->second.find(id);
          if (in_store != h.end() && in_store->second.empty_list)
            out.push_back(ht + "in " + holder + ": an empty port list");
          if ((in_store != h.end()) != (in_mem != m->second.end())) {
            out.push_back(ht + (in_store != h.end() ? "in " + holder + " but not in " + sw + "'s memory"
                                                    : "in " + sw + "'s memory but not in " + holder) + why);
          } else if (in_store != h.end() && detail && in_store->second.ports != in_mem->second.ports) {
            out.push_back(ht + "ports " + ledger::join(in_store->second.ports) + " in " + holder + ", " +
                          ledger::join(in_mem->second.ports) + " in " + sw + "'s memory" + why);
          } else if (in_store != h.end() && pr != nullptr && pr->f == hba_promise::fate::present && pr->ports &&
                     in_store->second.ports != *pr->ports) {
            out.push_back(ht + "ports " + ledger::join(in_store->second.ports) + " in " + holder + ", acknowledged " +
                          ledger::join(*pr->ports) + why);
          }
        }
      }
    }
    return out;
  }

  static std::string story(const hba_promise& p) {
    std::string s;
    for (const auto& h : p.history) s += (s.empty() ? "" : "; ") + h;
    return s;
  }

 private:
  runner ctl_;
  fs::path dir_;
  std::vector<switch_cards> switches_;
  std::vector<int> vsans_;
};

// Reads the fabric until it holds what was promised twice in a row, a
// retransmission interval (5 s) apart, so a change still travelling is
// waited for and one undone again is seen; the last differences otherwise.
inline std::vector<std::string> settle(const fabric_checker& c, const ledger& l, bool detail,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool clean_once = false;
  for (;;) {
    std::vector<std::string> last = fabric_checker::differences(l, c.read(detail), detail);
    if (last.empty() && clean_once) return last;
    clean_once = last.empty();
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(clean_once ? 6s : 2s);
  }
}

// The differences as one text, the first max_lines of them.
inline std::string difference_text(const std::vector<std::string>& d, size_t max_lines = 60) {
  std::string s = std::to_string(d.size()) + " differences:\n";
  for (size_t i = 0; i < d.size() && i < max_lines; ++i) s += "  " + d[i] + "\n";
  if (d.size() > max_lines) s += "  ... and " + std::to_string(d.size() - max_lines) + " more\n";
  return s;
}

}  // namespace fdmi_it
