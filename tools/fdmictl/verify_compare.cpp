// The comparison behind verify. Each copy's HBAs are sorted by identifier
// once; one merge then visits every identifier with the copies that hold it.
// Blocks are equal when their entries' types and bytes are, which is what
// almost every HBA of a healthy fabric shows, so the per-type tables are
// built only for a block that differs somewhere.
#include "tools/fdmictl/verify_compare.h"

#include <algorithm>
#include <optional>
#include <set>

namespace fdmictl {

namespace {

using json = nlohmann::json;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

bool same_block(const std::vector<attr_decoded>& a, const std::vector<attr_decoded>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || a[i].raw != b[i].raw) return false;
  return true;
}

// A block's entries by type; a type registered twice keeps both, in order.
using by_type = std::map<uint16_t, std::vector<const attr_decoded*>>;
by_type index(const std::vector<attr_decoded>& attrs) {
  by_type out;
  for (const auto& a : attrs) out[a.type].push_back(&a);
  return out;
}

bool same_entries(const std::vector<const attr_decoded*>& a, const std::vector<const attr_decoded*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i]->raw != b[i]->raw) return false;
  return true;
}

std::string entries_text(const std::vector<const attr_decoded*>& e) {
  std::string out;
  for (const auto* a : e) out += (out.empty() ? "" : "; ") + a->text;
  return out;
}

// The same block held by several switches (blocks[i] at names[i]): one
// difference per attribute type whose values are not the same everywhere.
void compare_blocks(std::vector<copy_difference>& out, const std::vector<std::string>& names,
                    const std::vector<const std::vector<attr_decoded>*>& blocks, const json& where,
                    const std::string& label) {
  bool all_same = true;
  for (size_t i = 1; i < blocks.size() && all_same; ++i) all_same = same_block(*blocks[0], *blocks[i]);
  if (all_same) return;
  std::vector<by_type> idx;
  std::set<uint16_t> types;
  for (const auto* b : blocks) {
    idx.push_back(index(*b));
    for (const auto& [t, e] : idx.back()) types.insert(t);
  }
  static const std::vector<const attr_decoded*> none;
  for (uint16_t t : types) {
    std::vector<const std::vector<const attr_decoded*>*> at;
    std::string name;
    for (const auto& m : idx) {
      const auto it = m.find(t);
      at.push_back(it == m.end() ? &none : &it->second);
      if (name.empty() && it != m.end()) name = it->second.front()->name;
    }
    bool same = true;
    for (size_t i = 1; i < at.size() && same; ++i) same = same_entries(*at[0], *at[i]);
    if (same) continue;
    copy_difference d;
    d.j = where;
    d.j["attribute"] = name;
    json values = json::object();
    d.text = label + " " + name + ":";
    for (size_t i = 0; i < names.size(); ++i) {
      const bool has = !at[i]->empty();
      const std::string text = entries_text(*at[i]);
      values[names[i]] = has ? json(text) : json(nullptr);
      d.text += (i ? ", " : " ") + names[i] + " " + (has ? "\"" + text + "\"" : std::string("(none)"));
    }
    d.j["values"] = std::move(values);
    out.push_back(std::move(d));
  }
}

std::vector<std::string> sorted_ports(const hba_view& h) {
  std::vector<std::string> out;
  std::vector<uint64_t> names;
  for (const auto& p : h.ports) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (uint64_t n : names) out.push_back(wwn_text(n));
  return out;
}

const port_view* port_named(const hba_view& h, uint64_t name) {
  for (const auto& p : h.ports)
    if (p.name == name) return &p;
  return nullptr;
}

// One HBA that every copy holds (hbas[i] at names[i]).
void compare_hba(std::vector<copy_difference>& out, const std::string& head, const std::vector<std::string>& names,
                 const std::vector<const hba_view*>& hbas) {
  const std::string id = wwn_text(hbas[0]->id);
  const std::string label = head + ": HBA " + id;
  std::vector<const std::vector<attr_decoded>*> blocks;
  for (const auto* h : hbas) blocks.push_back(&h->attrs);
  compare_blocks(out, names, blocks, {{"kind", "hba_attribute"}, {"hba_id", id}}, label);

  std::vector<std::vector<std::string>> lists;
  for (const auto* h : hbas) lists.push_back(sorted_ports(*h));
  bool same_list = true;
  for (size_t i = 1; i < lists.size() && same_list; ++i) same_list = lists[i] == lists[0];
  if (!same_list) {
    copy_difference d;
    d.j = {{"kind", "port_list"}, {"hba_id", id}};
    json values = json::object();
    d.text = label + " ports:";
    for (size_t i = 0; i < names.size(); ++i) {
      values[names[i]] = lists[i];
      d.text += (i ? ", " : " ") + names[i] + " \"" + join(lists[i]) + "\"";
    }
    d.j["values"] = std::move(values);
    out.push_back(std::move(d));
  }

  // The attributes of the ports every copy lists; a port some copy lacks is
  // the port list's difference already.
  for (const auto& p : hbas[0]->ports) {
    std::vector<const std::vector<attr_decoded>*> pblocks;
    for (const auto* h : hbas) {
      const port_view* q = port_named(*h, p.name);
      if (q == nullptr) break;
      pblocks.push_back(&q->attrs);
    }
    if (pblocks.size() != hbas.size() || port_named(*hbas[0], p.name) != &p) continue;
    const std::string port = wwn_text(p.name);
    compare_blocks(out, names, pblocks, {{"kind", "port_attribute"}, {"hba_id", id}, {"port_name", port}},
                   label + " port " + port);
  }
}

}  // namespace

vsan_comparison compare_copies(uint32_t vsan, std::span<const switch_copy> copies) {
  vsan_comparison out;
  const std::string head = "VSAN " + std::to_string(vsan);
  const size_t k = copies.size();
  std::vector<std::vector<const hba_view*>> sorted(k);
  for (size_t i = 0; i < k; ++i) {
    auto& s = sorted[i];
    for (const auto& h : copies[i].view->hbas) s.push_back(&h);
    std::stable_sort(s.begin(), s.end(), [](const hba_view* a, const hba_view* b) { return a->id < b->id; });
    // An identifier read twice (a page boundary moving under a change) counts once.
    s.erase(std::unique(s.begin(), s.end(), [](const hba_view* a, const hba_view* b) { return a->id == b->id; }),
            s.end());
  }
  std::vector<size_t> at(k, 0);
  std::vector<std::string> all_names;
  for (const auto& c : copies) {
    all_names.push_back(c.sw);
    out.lacking[c.sw] = 0;
  }
  for (;;) {
    std::optional<uint64_t> next;
    for (size_t i = 0; i < k; ++i)
      if (at[i] < sorted[i].size() && (!next || sorted[i][at[i]]->id < *next)) next = sorted[i][at[i]]->id;
    if (!next) break;
    ++out.hba_count;
    std::vector<std::string> with, without;
    std::vector<const hba_view*> held;
    for (size_t i = 0; i < k; ++i) {
      if (at[i] < sorted[i].size() && sorted[i][at[i]]->id == *next) {
        with.push_back(copies[i].sw);
        held.push_back(sorted[i][at[i]++]);
      } else {
        without.push_back(copies[i].sw);
        ++out.lacking[copies[i].sw];
      }
    }
    if (!without.empty()) {
      const std::string id = wwn_text(*next);
      out.differences.push_back(
          {{{"kind", "hba_missing"}, {"hba_id", id}, {"held_by", with}, {"missing_at", without}},
           head + ": HBA " + id + " held by " + join(with) + ", missing at " + join(without)});
      continue;
    }
    compare_hba(out.differences, head, all_names, held);
  }
  return out;
}

}  // namespace fdmictl
