// Configuration-text generator, shared by both backends: reads the
// configuration request, collects elements with their dependencies and
// lines, and encodes them into one response on the message transport.
// Layouts: docs/management.md. What a line says is the program's business.
#include "platform/rendo.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/byte_io.h"
#include "platform/zuno.h"

namespace {

constexpr uint32_t k_resp_hdr_len = RENDO_RESP_HDR_LEN;
constexpr uint32_t k_elem_fixed_len = 20;  // component, version, rank, two counts
constexpr uint32_t k_dep_len = 12;
constexpr uint32_t k_line_fixed_len = 14;  // group, instance, mode, u16 length

std::span<const uint8_t> payload_of(const zuno_msg_t* m) {
  const uint8_t* p = zuno_payload_get(m);
  if (p == nullptr) return {};
  return {p, zuno_payload_size(m)};
}

// Reads text number `which` (0 or 1) after the kind into out; false when the
// request ends before it, it is empty, or it holds a NUL.
bool request_text(const zuno_msg_t* request, int which, std::string& out) {
  bio::reader r(payload_of(request));
  r.skip(4);
  std::span<const uint8_t> text;
  for (int i = 0; i <= which; ++i) {
    const uint16_t len = r.be16();
    text = r.view(len);
  }
  if (r.failed() || text.empty()) return false;
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  out.assign(reinterpret_cast<const char*>(text.data()), text.size());
  return true;
}

// Grows the encoded size by n; false (nothing changed) past RENDO_RESP_MAX.
bool reserve(rendo_hdl_t* h, uint32_t n) {
  if (h->encoded_len > RENDO_RESP_MAX || RENDO_RESP_MAX - h->encoded_len < n) return false;
  h->encoded_len += n;
  return true;
}

}  // namespace

int rendo_hdl_init(rendo_hdl_t* h) {
  if (h == nullptr) return RENDO_ERR_BAD_HANDLE;
  h->elems.clear();
  h->encoded_len = k_resp_hdr_len;
  return RENDO_OK;
}

int rendo_elem_add(rendo_hdl_t* h, uint32_t component, uint32_t version, uint32_t rank) {
  if (h == nullptr) return RENDO_ERR_BAD_HANDLE;
  if (!reserve(h, k_elem_fixed_len)) return RENDO_ERR_FULL;
  h->elems.push_back(rendo_elem_t{component, version, rank, {}, {}});
  return RENDO_OK;
}

int rendo_elem_dependency_add(rendo_hdl_t* h, uint32_t kind, uint32_t component, uint32_t version) {
  if (h == nullptr) return RENDO_ERR_BAD_HANDLE;
  if (h->elems.empty()) return RENDO_ERR_NO_ELEM;
  if (!reserve(h, k_dep_len)) return RENDO_ERR_FULL;
  h->elems.back().deps.push_back(rendo_dep_t{kind, component, version});
  return RENDO_OK;
}

int rendo_elem_group_config_str_add(rendo_hdl_t* h, uint32_t group, uint32_t instance, uint32_t mode,
                                    const char* line) {
  if (h == nullptr) return RENDO_ERR_BAD_HANDLE;
  if (h->elems.empty()) return RENDO_ERR_NO_ELEM;
  if (line == nullptr) return RENDO_ERR_BAD_ARG;
  const size_t len = std::strlen(line);
  if (len > RENDO_LINE_MAX) return RENDO_ERR_BAD_ARG;
  if (!reserve(h, k_line_fixed_len + static_cast<uint32_t>(len))) return RENDO_ERR_FULL;
  h->elems.back().lines.push_back(rendo_line_t{group, instance, mode, std::string(line, len)});
  return RENDO_OK;
}

int rendo_cfg_type_get(const zuno_msg_t* request) {
  bio::reader r(payload_of(request));
  const uint32_t kind = r.be32();
  if (r.failed() || kind > 0x7FFFFFFFu) return 0;
  return static_cast<int>(kind);
}

const char* rendo_startup_cfg_uri_prefix_get(const zuno_msg_t* request) {
  static std::string text;
  return request_text(request, 0, text) ? text.c_str() : nullptr;
}

const char* rendo_startup_debug_cfg_uri_prefix_get(const zuno_msg_t* request) {
  static std::string text;
  return request_text(request, 1, text) ? text.c_str() : nullptr;
}

int rendo_respond(const rendo_hdl_t* h, int32_t endpoint, const zuno_msg_t* request) {
  static const rendo_hdl_t empty{};
  const rendo_hdl_t& hdl = h != nullptr ? *h : empty;
  uint32_t kind = 0;
  {
    bio::reader r(payload_of(request));
    kind = r.be32();
  }
  // The add calls keep the total within RENDO_RESP_MAX, so this never cuts.
  std::vector<uint8_t> out(RENDO_RESP_MAX);
  bio::writer w(out);
  w.be32(kind);
  w.be32(static_cast<uint32_t>(hdl.elems.size()));
  for (const rendo_elem_t& e : hdl.elems) {
    w.be32(e.component);
    w.be32(e.version);
    w.be32(e.rank);
    w.be32(static_cast<uint32_t>(e.deps.size()));
    for (const rendo_dep_t& d : e.deps) {
      w.be32(d.kind);
      w.be32(d.component);
      w.be32(d.version);
    }
    w.be32(static_cast<uint32_t>(e.lines.size()));
    for (const rendo_line_t& l : e.lines) {
      w.be32(l.group);
      w.be32(l.instance);
      w.be32(l.mode);
      w.be16(static_cast<uint32_t>(l.text.size()));
      w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(l.text.data()), l.text.size()));
    }
  }
  size_t len = w.size();
  if (w.failed()) {
    // Only a handle filled around the add calls gets here: still answer,
    // with no elements, so the asking service is never left waiting.
    bio::writer e(out);
    e.be32(kind);
    e.be32(0);
    len = e.size();
  }
  const zuno_piece_t piece{out.data(), len};
  return zuno_reply(endpoint, request, std::span<const zuno_piece_t>(&piece, 1)) == 0 ? RENDO_OK : RENDO_ERR_SEND;
}

const char* rendo_strerror(int code) {
  switch (code) {
    case RENDO_OK: return "success";
    case RENDO_ERR_BAD_HANDLE: return "invalid handle";
    case RENDO_ERR_NO_ELEM: return "no element";
    case RENDO_ERR_FULL: return "response full";
    case RENDO_ERR_BAD_ARG: return "invalid argument";
    case RENDO_ERR_SEND: return "response not sent";
    default: return "unknown error";
  }
}
