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
    q.ans.reset();
  }
  return q;
}

void note_add(std::string& note, const std::string& what) {
  if (!note.empty()) note += "; ";
  note += what;
}

}  // namespace

std::optional<vsan_view> read_vsan(const ct_sender& send, uint32_t vsan, bool detail, std::string& error) {
  vsan_view v;
  v.vsan = vsan;
  auto grhl = ask(send, vsan, req_grhl(), error);
  if (!grhl) return std::nullopt;
  if (!grhl->ans) {
    v.note = "GRHL: " + grhl->note;
    return v;
  }
  auto list = decode_name_list(grhl->ans->payload);
  if (!list) {
    v.note = "GRHL: answer without a list";
    return v;
  }
  v.hba_count = list->count;
  if (!list->complete)
    v.note = "GRHL answer lists " + std::to_string(list->names.size()) + " of " + std::to_string(list->count) + " HBAs";

  for (uint64_t id : list->names) {
    hba_view h;
    h.id = id;
    if (detail) {
      auto ghat = ask(send, vsan, req_by_name(CMD_GHAT, id), error);
      if (!ghat) return std::nullopt;
      if (ghat->ans) {
        auto ports = decode_name_list(ghat->ans->payload);
        if (ports && ports->complete) {
          auto block = decode_attr_block(false, ghat->ans->payload.subspan(ports->length));
          h.attrs = std::move(block.attrs);
          if (!block.error.empty()) note_add(h.note, "GHAT: " + block.error);
        } else {
          note_add(h.note, "GHAT: port list cut short");
        }
      } else {
        note_add(h.note, "GHAT: " + ghat->note);
      }

      auto grpl = ask(send, vsan, req_by_name(CMD_GRPL, id), error);
      if (!grpl) return std::nullopt;
      std::vector<uint64_t> port_names;
      if (grpl->ans) {
        auto ports = decode_name_list(grpl->ans->payload);
        if (ports) port_names = ports->names;
        if (!ports || !ports->complete) note_add(h.note, "GRPL: port list cut short");
      } else {
        note_add(h.note, "GRPL: " + grpl->note);
      }
      for (uint64_t pn : port_names) {
        port_view p;
        p.name = pn;
        auto gpat = ask(send, vsan, req_by_name(CMD_GPAT, pn), error);
        if (!gpat) return std::nullopt;
        if (gpat->ans) {
          if (!gpat->ans->payload.empty()) {
            auto block = decode_attr_block(true, gpat->ans->payload);
            p.attrs = std::move(block.attrs);
            if (!block.error.empty()) p.note = "GPAT: " + block.error;
          }
        } else {
          p.note = "GPAT: " + gpat->note;
        }
        h.ports.push_back(std::move(p));
      }
    }
    v.hbas.push_back(std::move(h));
  }
  return v;
}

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
    nlohmann::json jv = {{"vsan", v.vsan}, {"hba_count", v.hba_count}, {"hbas", std::move(hbas)}};
    if (!v.note.empty()) jv["note"] = v.note;
    vsans.push_back(std::move(jv));
  }
  return {{"switch", view.name}, {"vsans", std::move(vsans)}};
}

// ---- through the CLI requests ---------------------------------------------------

namespace {

// One CLI request that must be supported: the reply's data, or none with
// error set.
std::optional<bytes> cli_data(const cli_sender& send, uint32_t sub, uint32_t vsan, uint64_t name, std::string& error) {
  cli_request r;
  r.sub = sub;
  r.vsan = vsan;
  r.name = name;
  auto reply = send(r, error);
  if (!reply) return std::nullopt;
  if (reply->error != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", reply->error);
    error = "the server refused the request (error " + std::string(code) + ")";
    return std::nullopt;
  }
  return std::move(reply->data);
}

}  // namespace

std::optional<port_view> read_port_cli(const cli_sender& send, uint32_t vsan, uint64_t name, std::string& error) {
  auto data = cli_data(send, CLI_PORT_ATTRS, vsan, name, error);
  if (!data) return std::nullopt;
  port_view p;
  p.name = name;
  // No data: the port is unknown or has no attributes, as GPAT's empty accept.
  if (!data->empty()) {
    auto block = decode_attr_block(true, *data);
    p.attrs = std::move(block.attrs);
    if (!block.error.empty()) p.note = "port attributes: " + block.error;
  }
  return p;
}

std::optional<hba_view> read_hba_cli(const cli_sender& send, uint32_t vsan, uint64_t id, std::string& error) {
  hba_view h;
  h.id = id;
  auto attrs = cli_data(send, CLI_HBA_ATTRS, vsan, id, error);
  if (!attrs) return std::nullopt;
  if (!attrs->empty()) {
    auto block = decode_attr_block(false, *attrs);
    h.attrs = std::move(block.attrs);
    if (!block.error.empty()) note_add(h.note, "HBA attributes: " + block.error);
  }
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
  return h;
}

std::optional<vsan_view> read_vsan_cli(const cli_sender& send, uint32_t vsan, bool detail, std::string& error) {
  vsan_view v;
  v.vsan = vsan;
  auto data = cli_data(send, CLI_HBA_LIST, vsan, 0, error);
  if (!data) return std::nullopt;
  if (data->empty()) return v;  // the VSAN has no record
  auto list = decode_name_list(*data);
  if (!list) {
    v.note = "HBA list unreadable";
    return v;
  }
  v.hba_count = list->count;
  if (!list->complete)
    v.note = "HBA list holds " + std::to_string(list->names.size()) + " of " + std::to_string(list->count) + " HBAs";
  for (uint64_t id : list->names) {
    if (!detail) {
      hba_view h;
      h.id = id;
      v.hbas.push_back(std::move(h));
      continue;
    }
    auto h = read_hba_cli(send, vsan, id, error);
    if (!h) return std::nullopt;
    v.hbas.push_back(std::move(*h));
  }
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
