// Database view: the queries in the order an operator reads the result, and
// the two renderings. A reject or a cut answer is shown beside what it
// concerns rather than ending the view, so one odd HBA does not hide the rest.
#include "tools/fdmictl/fdmi_view.h"

#include <algorithm>
#include <cstdio>

#include "platform/byte_io.h"

namespace fdmictl {

namespace {

// One query: the decoded answer, or a note saying why there is none.
struct query_result {
  std::optional<ct_answer> ans;
  bytes raw;  // owns the bytes ans points into
  std::string note;
  uint8_t ans_explanation = 0;  // of a reject
};

std::optional<query_result> ask(const ct_sender& send, uint32_t vsan, const bytes& req, std::string& error) {
  query_result q;
  auto raw = send(vsan, req, error);
  if (!raw) return std::nullopt;
  q.raw = std::move(*raw);
  q.ans = decode_answer(q.raw);
  if (!q.ans) {
    q.note = "unreadable answer";
  } else if (q.ans->rejected) {
    q.note = answer_text(*q.ans);
    q.ans_explanation = q.ans->hdr.explanation;
    q.ans.reset();
  }
  return q;
}

// Collects several problems in one note, as in "GHAT: ...; GRPL: ...", so a later one does not
// overwrite an earlier one.
void note_add(std::string& note, const std::string& what) {
  if (!note.empty()) note += "; ";
  note += what;
}

// The notes an HBA or port gets whichever way it was read.
constexpr const char* k_no_hba_attrs = "HBA attributes not registered";
constexpr const char* k_no_ports = "no ports registered";
constexpr uint8_t k_expl_hba_attrs = 0x11;  // GHAT: attributes for the HBA not registered
constexpr uint8_t k_expl_port = 0x21;       // GRPL: port not registered

void hba_attrs_from(hba_view& h, std::span<const uint8_t> block) {
  if (block.empty()) {
    note_add(h.note, k_no_hba_attrs);
    return;
  }
  auto d = decode_attr_block(false, block);
  h.attrs = std::move(d.attrs);
  if (!d.error.empty()) note_add(h.note, "HBA attributes: " + d.error);
}

port_view port_from(uint64_t name, std::span<const uint8_t> block) {
  port_view p;
  p.name = name;
  // No block: the port has none, as GPAT's empty accept says.
  if (!block.empty()) {
    auto d = decode_attr_block(true, block);
    p.attrs = std::move(d.attrs);
    if (!d.error.empty()) p.note = "port attributes: " + d.error;
  }
  return p;
}

std::string count_text(size_t n) { return std::to_string(n) + (n == 1 ? " HBA" : " HBAs"); }

// The view stops short: what was read stays, the reason goes in the note.
void stop_short(vsan_view& v, const std::string& why) {
  v.complete = false;
  note_add(v.note, "read stopped after " + std::to_string(v.hbas.size()) + " of " + count_text(v.hba_count) + ": " +
                       why);
}

// A VSAN read to its end whose HBAs changed meanwhile.
void count_check(vsan_view& v) {
  if (v.complete && v.hbas.size() != v.hba_count)
    note_add(v.note, count_text(v.hba_count) + " announced, " + std::to_string(v.hbas.size()) +
                         " read: the VSAN changed during the read");
}

// One CLI request that must be supported: the reply's data, or none with
// error set.
std::optional<bytes> cli_data(const cli_sender& send, uint32_t sub, uint32_t vsan, uint64_t name, std::string& error) {
  cli_request r;
  r.sub = sub;
  r.vsan = vsan;
  r.name = name;
  auto reply = send(r, error);
  if (!reply) return std::nullopt;
  // A refusal becomes a failure here, unlike a CT reject in ask(), which turns into a note. The
  // readers built on this therefore stop at the first refused request.
  if (reply->error != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", reply->error);
    error = "the server refused the request (error " + std::string(code) + ")";
    return std::nullopt;
  }
  // The move is spelled out because data is a member of the reply, which a return statement would
  // otherwise copy.
  return std::move(reply->data);
}

// Walks pages of one kind from key on. Each page is handed to take (which
// returns the identifier it ended at); the walk ends at a page without the
// more flag. A page that does not decode, that does not move past its key,
// or a VSAN record gone between pages stop the view short; a request that
// cannot be carried too, with error set. first: no page was had before
// (the VSAN's count is taken from the first page).
template <typename Page, typename Decode, typename Take>
bool walk_pages(const cli_sender& send, uint32_t sub, vsan_view& v, uint64_t key, bool first, std::string& error,
                Decode decode, Take take) {
  for (;;) {
    auto data = cli_data(send, sub, v.vsan, key, error);
    if (!data) {
      if (first) return false;
      stop_short(v, error);
      return true;
    }
    if (data->empty()) {
      if (!first) stop_short(v, "the VSAN's record went during the read");
      return true;  // no record: no HBA
    }
    std::optional<Page> page = decode(*data);
    if (!page) {
      stop_short(v, "a page that does not decode");
      return true;
    }
    if (first) v.hba_count = page->total;
    first = false;
    const std::optional<uint64_t> last = take(*page, key);
    if (!last) return true;  // take stopped the view
    if (!page->more()) return true;
    if (*last <= key) {
      stop_short(v, "a page that does not move on");
      return true;
    }
    key = *last;
  }
}

// Appends a list page's identifiers; the last one, or none (view stopped)
// when they are not ascending past the key.
std::optional<uint64_t> take_ids(vsan_view& v, const hba_page& p, uint64_t key) {
  for (uint64_t id : p.ids) {
    if (id <= key && !(id == 0 && key == 0 && v.hbas.empty())) {
      stop_short(v, "a page out of identifier order");
      return std::nullopt;
    }
    hba_view h;
    h.id = id;
    v.hbas.push_back(std::move(h));
    key = id;
  }
  return key;
}

bool page_ids(const cli_sender& send, vsan_view& v, uint64_t key, bool first, std::string& error,
              const read_progress& progress) {
  return walk_pages<hba_page>(send, CLI_HBA_PAGE, v, key, first, error, hba_page_decode,
                              [&](const hba_page& p, uint64_t k) {
                                auto last = take_ids(v, p, k);
                                if (progress) progress(v.hbas.size(), v.hba_count);
                                return last;
                              });
}

// An HBA from its record; a cut record has its other ports read with
// sub-commands 3 and 4. False (error set) when those cannot be carried.
bool hba_from_record(const cli_sender& send, uint32_t vsan, const page_hba& r, bool cut, hba_view& h,
                     std::string& error) {
  h.id = r.id;
  hba_attrs_from(h, r.attrs);
  for (const auto& p : r.ports) h.ports.push_back(port_from(p.name, p.attrs));
  if (cut) {
    auto list = cli_data(send, CLI_PORT_LIST, vsan, r.id, error);
    if (!list) return false;
    auto names = decode_name_list(*list);
    if (!list->empty() && (!names || !names->complete)) note_add(h.note, "port list cut short");
    for (size_t i = h.ports.size(); names && i < names->names.size(); ++i) {
      auto p = cli_data(send, CLI_PORT_ATTRS, vsan, names->names[i], error);
      if (!p) return false;
      h.ports.push_back(port_from(names->names[i], *p));
    }
  }
  if (h.ports.empty()) note_add(h.note, k_no_ports);
  return true;
}

bool page_records(const cli_sender& send, vsan_view& v, std::string& error, const read_progress& progress) {
  return walk_pages<hba_record_page>(
      send, CLI_HBA_RECORD_PAGE, v, 0, true, error, hba_record_page_decode,
      [&](const hba_record_page& p, uint64_t key) -> std::optional<uint64_t> {
        for (const auto& r : p.hbas) {
          if (r.id <= key && !(r.id == 0 && key == 0 && v.hbas.empty())) {
            stop_short(v, "a page out of identifier order");
            return std::nullopt;
          }
          hba_view h;
          std::string why;
          if (!hba_from_record(send, v.vsan, r, p.cut(), h, why)) {
            error = why;
            stop_short(v, why);
            return std::nullopt;
          }
          v.hbas.push_back(std::move(h));
          key = r.id;
        }
        if (progress) progress(v.hbas.size(), v.hba_count);
        return key;
      });
}

// GHAT, GRPL and GPAT of one HBA; false (error set) when one of them could
// not be carried.
bool read_hba_queries(const ct_sender& send, uint32_t vsan, hba_view& h, std::string& error) {
  auto ghat = ask(send, vsan, req_by_name(FDMI_CMD_GHAT, h.id), error);
  if (!ghat) return false;
  if (ghat->ans) {
    auto ports = decode_name_list(ghat->ans->payload);
    if (ports && ports->complete)
      hba_attrs_from(h, ghat->ans->payload.subspan(ports->length));
    else
      note_add(h.note, "GHAT: port list cut short");
  } else if (ghat->ans_explanation == k_expl_hba_attrs) {
    note_add(h.note, k_no_hba_attrs);
  } else {
    note_add(h.note, "GHAT: " + ghat->note);
  }

  auto grpl = ask(send, vsan, req_by_name(FDMI_CMD_GRPL, h.id), error);
  if (!grpl) return false;
  std::vector<uint64_t> port_names;
  if (grpl->ans) {
    auto ports = decode_name_list(grpl->ans->payload);
    if (ports) port_names = ports->names;
    if (!ports || !ports->complete) note_add(h.note, "GRPL: port list cut short");
  } else if (grpl->ans_explanation != k_expl_port) {
    note_add(h.note, "GRPL: " + grpl->note);
  }
  for (uint64_t pn : port_names) {
    auto gpat = ask(send, vsan, req_by_name(FDMI_CMD_GPAT, pn), error);
    if (!gpat) return false;
    if (gpat->ans) {
      h.ports.push_back(port_from(pn, gpat->ans->payload));
    } else {
      port_view p;
      p.name = pn;
      p.note = "GPAT: " + gpat->note;
      h.ports.push_back(std::move(p));
    }
  }
  if (h.ports.empty()) note_add(h.note, k_no_ports);
  return true;
}

}  // namespace

std::optional<vsan_view> read_vsan(const ct_sender& send, uint32_t vsan, bool detail, std::string& error,
                                   const cli_sender& pager, const read_progress& progress) {
  vsan_view v;
  v.vsan = vsan;
  auto grhl = ask(send, vsan, req_grhl(), error);
  if (!grhl) return std::nullopt;
  if (!grhl->ans) {
    v.complete = false;
    v.note = "GRHL: " + grhl->note;
    return v;
  }
  auto list = decode_name_list(grhl->ans->payload);
  if (!list) {
    v.complete = false;
    v.note = "GRHL: answer without a list";
    return v;
  }
  v.hba_count = list->count;
  for (uint64_t id : list->names) {
    hba_view h;
    h.id = id;
    v.hbas.push_back(std::move(h));
  }
  if (!list->complete) {
    // The list is in identifier order on both: the pages go on after the
    // last identifier the frame held.
    const std::string cut =
        "GRHL answer lists " + std::to_string(list->names.size()) + " of " + count_text(list->count);
    if (!pager) {
      v.complete = false;
      v.note = cut;
    } else {
      const uint64_t key = list->names.empty() ? 0 : list->names.back();
      std::string why;
      if (!page_ids(pager, v, key, false, why, progress)) stop_short(v, why);
      if (!v.complete) v.note = cut + "; " + v.note;
    }
  }
  if (detail) {
    const size_t n = v.hbas.size();
    for (size_t i = 0; i < n; ++i) {
      if (!read_hba_queries(send, vsan, v.hbas[i], error)) {
        // What stops here stops the whole read: one note for it.
        v.hbas.resize(i);
        v.note.clear();
        stop_short(v, error);
        return v;
      }
      if (progress) progress(i + 1, v.hba_count);
    }
  }
  count_check(v);
  return v;
}

// The order decides the JSON type: a list wins over a number, and the text form is used only when
// neither is there. A frame size of 2048 comes out as a number, not as "2048".
nlohmann::json attr_json(const attr_decoded& a) {
  if (a.is_list) return a.items;
  if (a.number) return *a.number;
  return a.text;
}

namespace {

size_t label_width(const std::vector<attr_decoded>& attrs) {
  size_t w = 0;
  for (const auto& a : attrs) w = std::max(w, a.name.size());
  return w;
}

// The widest indented label of a block: a view aligns its values on the
// widest of all its blocks, HBA and port alike.
size_t label_end(const std::vector<attr_decoded>& attrs, size_t indent) {
  return attrs.empty() ? 0 : indent + label_width(attrs);
}

// "Label:" and the value at column + 2.
void attr_lines(std::string& out, const std::vector<attr_decoded>& attrs, const std::string& indent, size_t column) {
  for (const auto& a : attrs) {
    out += indent;
    out += a.name;
    out += ':';
    out.append(column - indent.size() - a.name.size() + 2, ' ');
    out += a.text;
    out += '\n';
  }
}

}  // namespace

// Each value is stored twice, copied under the display name and moved under the key. If a block
// repeats an attribute type, the later value replaces the earlier one.
nlohmann::json attrs_json(bool is_port, const std::vector<attr_decoded>& attrs) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& a : attrs) {
    nlohmann::json v = attr_json(a);
    o[a.name] = v;
    const std::string key = attr_key(is_port, a.type);
    o[key] = std::move(v);
    // The numbers behind a decoded list, for scripts that test bits.
    if (a.is_list && a.raw.size() == 4) {
      o[key + "_bits"] = bio::get_be32(a.raw, 0);
    } else if (a.is_list && a.raw.size() == 32) {
      nlohmann::json codes = nlohmann::json::array();
      // Type t is bit t % 32 of big-endian word t / 32. Type 8 is bit 8 of the word at offset 0,
      // and type 32 is bit 0 of the word at offset 4.
      for (unsigned t = 0; t < 256; ++t)
        if ((bio::get_be32(a.raw, (t / 32) * 4) >> (t % 32)) & 1u) codes.push_back(t);
      o[key + "_codes"] = std::move(codes);
    }
  }
  return o;
}

std::string render_text(const switch_view& view, bool detail) {
  size_t column = 0;
  for (const auto& v : view.vsans)
    for (const auto& h : v.hbas) {
      column = std::max(column, label_end(h.attrs, 4));
      for (const auto& p : h.ports) column = std::max(column, label_end(p.attrs, 6));
    }
  std::string out;
  for (const auto& v : view.vsans) {
    out += view.name + " VSAN " + std::to_string(v.vsan) + ": " + std::to_string(v.hba_count) +
           (v.hba_count == 1 ? " HBA" : " HBAs") + "\n";
    if (!v.note.empty()) out += "  (" + v.note + ")\n";
    for (const auto& h : v.hbas) {
      if (!detail) {
        out += "  " + wwn_text(h.id) + "\n";
        continue;
      }
      out += "  HBA " + wwn_text(h.id) + "\n";
      if (!h.note.empty()) out += "    (" + h.note + ")\n";
      attr_lines(out, h.attrs, "    ", column);
      for (const auto& p : h.ports) {
        out += "    Port " + wwn_text(p.name) + "\n";
        if (!p.note.empty()) out += "      (" + p.note + ")\n";
        attr_lines(out, p.attrs, "      ", column);
      }
    }
  }
  return out;
}

nlohmann::json port_json(const port_view& p) {
  nlohmann::json jp = {{"port_name", wwn_text(p.name)}, {"attributes", attrs_json(true, p.attrs)}};
  if (!p.note.empty()) jp["note"] = p.note;
  return jp;
}

nlohmann::json hba_json(const hba_view& h) {
  nlohmann::json jh = {{"hba_id", wwn_text(h.id)}, {"attributes", attrs_json(false, h.attrs)}};
  // Created as an array so that an HBA without ports gives an empty list rather than null. The
  // note key, by contrast, appears only when there is something to say.
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& p : h.ports) ports.push_back(port_json(p));
  jh["ports"] = std::move(ports);
  if (!h.note.empty()) jh["note"] = h.note;
  return jh;
}

nlohmann::json render_json(const switch_view& view, bool detail) {
  nlohmann::json vsans = nlohmann::json::array();
  for (const auto& v : view.vsans) {
    nlohmann::json hbas = nlohmann::json::array();
    for (const auto& h : v.hbas) hbas.push_back(detail ? hba_json(h) : nlohmann::json{{"hba_id", wwn_text(h.id)}});
    nlohmann::json jv = {
        {"vsan", v.vsan}, {"hba_count", v.hba_count}, {"complete", v.complete}, {"hbas", std::move(hbas)}};
    if (!v.note.empty()) jv["note"] = v.note;
    vsans.push_back(std::move(jv));
  }
  return {{"switch", view.name}, {"vsans", std::move(vsans)}};
}

// ---- through the CLI requests ---------------------------------------------------

std::optional<port_view> read_port_cli(const cli_sender& send, uint32_t vsan, uint64_t name, std::string& error) {
  auto data = cli_data(send, CLI_PORT_ATTRS, vsan, name, error);
  if (!data) return std::nullopt;
  return port_from(name, *data);
}

std::optional<hba_view> read_hba_cli(const cli_sender& send, uint32_t vsan, uint64_t id, std::string& error,
                                     bool* found) {
  if (found != nullptr) *found = true;
  hba_view h;
  h.id = id;
  if (id != 0) {
    // The record page after the identifier below it starts with this HBA
    // when it is registered: one request, and a word on whether it is.
    auto data = cli_data(send, CLI_HBA_RECORD_PAGE, vsan, id - 1, error);
    if (!data) return std::nullopt;
    const auto page = data->empty() ? std::optional<hba_record_page>{} : hba_record_page_decode(*data);
    if (data->empty() || (page && (page->hbas.empty() || page->hbas.front().id != id))) {
      if (found != nullptr) *found = false;
      return h;
    }
    if (page) {
      if (!hba_from_record(send, vsan, page->hbas.front(), page->cut(), h, error)) return std::nullopt;
      return h;
    }
    // A page that does not decode: the HBA is read request by request.
  }
  auto attrs = cli_data(send, CLI_HBA_ATTRS, vsan, id, error);
  if (!attrs) return std::nullopt;
  hba_attrs_from(h, *attrs);
  auto list = cli_data(send, CLI_PORT_LIST, vsan, id, error);
  if (!list) return std::nullopt;
  std::vector<uint64_t> names;
  if (!list->empty()) {
    auto ports = decode_name_list(*list);
    if (ports) names = ports->names;
    if (!ports || !ports->complete) note_add(h.note, "port list cut short");
  }
  for (uint64_t pn : names) {
    auto p = read_port_cli(send, vsan, pn, error);
    if (!p) return std::nullopt;
    h.ports.push_back(std::move(*p));
  }
  if (h.ports.empty()) note_add(h.note, k_no_ports);
  return h;
}

std::optional<vsan_view> read_vsan_records(const cli_sender& send, uint32_t vsan, std::string& error,
                                           const read_progress& progress) {
  vsan_view v;
  v.vsan = vsan;
  if (!page_records(send, v, error, progress)) return std::nullopt;
  count_check(v);
  return v;
}

std::optional<vsan_view> read_vsan_cli(const cli_sender& send, uint32_t vsan, bool detail, std::string& error,
                                       const read_progress& progress) {
  if (detail) return read_vsan_records(send, vsan, error, progress);
  vsan_view v;
  v.vsan = vsan;
  if (!page_ids(send, v, 0, true, error, progress)) return std::nullopt;
  count_check(v);
  return v;
}

namespace {

// "Label : value", the colons of a whole view in one column.
void cli_attr_lines(std::string& out, const std::vector<attr_decoded>& attrs, const std::string& indent, size_t column) {
  for (const auto& a : attrs) {
    out += indent + a.name;
    out.append(column - indent.size() - a.name.size(), ' ');
    out += " : " + a.text + "\n";
  }
}

// The column of an HBA's block, its "Ports" line and its ports' blocks.
size_t cli_column(const hba_view& h) {
  size_t column = std::max(label_end(h.attrs, 2), std::string("  Ports").size());
  for (const auto& p : h.ports) column = std::max(column, label_end(p.attrs, 4));
  return column;
}

std::string cli_hba(uint32_t vsan, const hba_view& h, size_t column) {
  std::string out = "HBA " + wwn_text(h.id) + " in VSAN " + std::to_string(vsan) + "\n";
  cli_attr_lines(out, h.attrs, "  ", column);
  out += "  Ports";
  out.append(column - 7, ' ');
  out += " : " + std::to_string(h.ports.size()) + "\n";
  if (!h.note.empty()) out += "  (" + h.note + ")\n";
  for (const auto& p : h.ports) {
    out += "  Port " + wwn_text(p.name) + "\n";
    cli_attr_lines(out, p.attrs, "    ", column);
    if (!p.note.empty()) out += "    (" + p.note + ")\n";
  }
  return out;
}

}  // namespace

std::string render_cli_hba_list(const vsan_view& v) {
  std::string out = "Registered HBA List for VSAN " + std::to_string(v.vsan) + "\n";
  for (const auto& h : v.hbas) out += "  " + wwn_text(h.id) + "\n";
  if (!v.note.empty()) out += "  (" + v.note + ")\n";
  return out;
}

std::string render_cli_port(uint32_t vsan, const port_view& p) {
  std::string out = "Port " + wwn_text(p.name) + " in VSAN " + std::to_string(vsan) + "\n";
  if (p.attrs.empty() && p.note.empty()) out += "  (no attributes)\n";
  cli_attr_lines(out, p.attrs, "  ", label_end(p.attrs, 2));
  if (!p.note.empty()) out += "  (" + p.note + ")\n";
  return out;
}

std::string render_cli_hba(uint32_t vsan, const hba_view& h) { return cli_hba(vsan, h, cli_column(h)); }

std::string render_cli_hbas(const vsan_view& v, bool detail) {
  std::string out = render_cli_hba_list(v);
  if (!detail) return out;
  size_t column = 0;
  for (const auto& h : v.hbas) column = std::max(column, cli_column(h));
  for (const auto& h : v.hbas) out += cli_hba(v.vsan, h, column);
  return out;
}

}  // namespace fdmictl
