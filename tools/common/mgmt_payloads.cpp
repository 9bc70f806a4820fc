// Management messages: encoders sized exactly, decoders that never read past
// what they were given.
#include "tools/common/mgmt_payloads.h"

#include "platform/byte_io.h"
#include "tools/common/build.h"

namespace codec {

namespace {

// Turns management structs into big-endian messages and received payloads back into structs. An
// encoder works out its length first, hands it to build and writes the fields in wire order, so a
// change of layout must touch the length and the writes together. A decoder walks a bio::reader
// over the payload and gives back nothing at all, never a half-filled struct, once a read has
// failed or a count does not fit. Nothing is kept between calls.
std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

bytes cli_request_encode(const cli_request& r) {
  // The writes must add up to CLI_REQ_LEN: 4 + 108 + 4 + 4 + 8 = 128, which puts the sub-command
  // at byte 112.
  return build(CLI_REQ_LEN, [&](bio::writer& w) {
    w.be32(r.kind);
    w.zeros(108);
    w.be32(r.sub);
    w.be32(r.vsan);
    w.be64(r.name);
  });
}

std::optional<cli_reply> cli_reply_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  cli_reply out;
  out.kind = r.be32();
  const uint32_t len = r.be32();
  out.error = r.be32();
  // Three words are read by now, so 100 of the 112 header bytes remain to pass before the data.
  // Bytes beyond the announced length are not an error here.
  r.skip(CLI_REPLY_HDR_LEN - 12);
  const auto data = r.view(len);
  if (r.failed()) return std::nullopt;
  out.data.assign(data.begin(), data.end());
  return out;
}

namespace {

// Must mirror hba_record_page_encode field for field. An HBA with a 4-byte block and two ports,
// one with a 12-byte block and one with none, adds 16 + 4 + 24 + 12 = 56.
size_t record_page_len(const hba_record_page& p) {
  size_t n = 12;
  for (const auto& h : p.hbas) {
    n += 8 + 4 + h.attrs.size() + 4;
    for (const auto& port : h.ports) n += 8 + 4 + port.attrs.size();
  }
  return n;
}

// u32 length, then that many bytes; none when they run past the reader.
std::optional<bytes> block_of(bio::reader& r) {
  const uint32_t len = r.be32();
  const auto b = r.view(len);
  if (r.failed()) return std::nullopt;
  return bytes(b.begin(), b.end());
}

}  // namespace

bytes hba_page_encode(const hba_page& p) {
  return build(12 + 8 * p.ids.size(), [&](bio::writer& w) {
    w.be32(p.total);
    w.be32(p.flags);
    w.be32(static_cast<uint32_t>(p.ids.size()));
    for (uint64_t id : p.ids) w.be64(id);
  });
}

std::optional<hba_page> hba_page_decode(std::span<const uint8_t> data) {
  bio::reader r(data);
  hba_page out;
  out.total = r.be32();
  out.flags = r.be32();
  const uint32_t n = r.be32();
  // Widened before multiplying: in 32 bits a count of 0x20000000 times 8 would wrap to 0 and match
  // an empty tail. Equality also bounds the reserve below.
  if (r.failed() || r.left() != 8 * static_cast<size_t>(n)) return std::nullopt;
  out.ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.ids.push_back(r.be64());
  if (r.failed()) return std::nullopt;
  return out;
}

bytes hba_record_page_encode(const hba_record_page& p) {
  return build(record_page_len(p), [&](bio::writer& w) {
    w.be32(p.total);
    w.be32(p.flags);
    w.be32(static_cast<uint32_t>(p.hbas.size()));
    for (const auto& h : p.hbas) {
      w.be64(h.id);
      w.be32(static_cast<uint32_t>(h.attrs.size()));
      w.bytes(h.attrs);
      w.be32(static_cast<uint32_t>(h.ports.size()));
      for (const auto& port : h.ports) {
        w.be64(port.name);
        w.be32(static_cast<uint32_t>(port.attrs.size()));
        w.bytes(port.attrs);
      }
    }
  });
}

std::optional<hba_record_page> hba_record_page_decode(std::span<const uint8_t> data) {
  bio::reader r(data);
  hba_record_page out;
  out.total = r.be32();
  out.flags = r.be32();
  const uint32_t n = r.be32();
  if (r.failed()) return std::nullopt;
  // Each record takes at least 16 bytes and each port 12, so a lying count
  // ends at the bytes, never in a huge allocation.
  for (uint32_t i = 0; i < n; ++i) {
    // The outer vector is not reserved from n; it grows only as records are really found.
    if (!r.has(16)) return std::nullopt;
    page_hba h;
    h.id = r.be64();
    auto attrs = block_of(r);
    if (!attrs) return std::nullopt;
    h.attrs = std::move(*attrs);
    const uint32_t m = r.be32();
    // Dividing the bytes left avoids overflow in 12 * m. With 36 bytes left, at most 3 ports pass,
    // so the reserve stays in proportion to the input.
    if (r.failed() || r.left() / 12 < m) return std::nullopt;
    h.ports.reserve(m);
    for (uint32_t k = 0; k < m; ++k) {
      page_port port;
      port.name = r.be64();
      auto pa = block_of(r);
      if (!pa) return std::nullopt;
      port.attrs = std::move(*pa);
      h.ports.push_back(std::move(port));
    }
    out.hbas.push_back(std::move(h));
  }
  if (r.failed() || r.left() != 0) return std::nullopt;
  // A cut page with no record is refused as well as one with several.
  if (out.cut() && out.hbas.size() != 1) return std::nullopt;
  return out;
}

std::vector<uint32_t> suppressed_vsans(std::span<const uint8_t> bitmap) {
  std::vector<uint32_t> out;
  // Walking bytes upward and bits from the lowest gives the VSANs in ascending order: byte 1, bit
  // 0 is 1 * 8 + 0 + 1 = 9.
  for (size_t i = 0; i < bitmap.size(); ++i)
    for (uint32_t b = 0; b < 8; ++b)
      if (((static_cast<uint32_t>(bitmap[i]) >> b) & 1u) != 0) out.push_back(static_cast<uint32_t>(i * 8 + b + 1));
  return out;
}

bytes cfg_text_request_encode(uint32_t kind, std::string_view cfg_base, std::string_view dbg_base) {
  return build(4 + 2 + cfg_base.size() + 2 + dbg_base.size(), [&](bio::writer& w) {
    w.be32(kind);
    w.be16(static_cast<uint32_t>(cfg_base.size()));
    w.bytes(text_bytes(cfg_base));
    w.be16(static_cast<uint32_t>(dbg_base.size()));
    w.bytes(text_bytes(dbg_base));
  });
}

std::optional<cfg_text> cfg_text_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  cfg_text out;
  out.kind = r.be32();
  const uint32_t n_elem = r.be32();
  // Every count is checked against the bytes left before anything is
  // reserved, so a lying count cannot make a huge allocation.
  for (uint32_t e = 0; e < n_elem && r.ok(); ++e) {
    cfg_element el;
    el.component = r.be32();
    el.version = r.be32();
    el.rank = r.be32();
    const uint32_t n_dep = r.be32();
    // Braces evaluate left to right, so the three reads fill kind, component and version in wire
    // order. Ordinary call arguments would not promise that.
    for (uint32_t d = 0; d < n_dep && r.has(12); ++d) el.deps.push_back({r.be32(), r.be32(), r.be32()});
    // The loop above stops quietly when fewer than 12 bytes are left; comparing the sizes turns
    // that early stop into a refusal.
    if (el.deps.size() != n_dep) return std::nullopt;
    const uint32_t n_line = r.be32();
    for (uint32_t l = 0; l < n_line && r.ok(); ++l) {
      cfg_line line;
      line.group = r.be32();
      line.instance = r.be32();
      line.mode = r.be32();
      const uint16_t len = r.be16();
      const auto t = r.view(len);
      if (r.failed()) return std::nullopt;
      line.text.assign(t.begin(), t.end());
      el.lines.push_back(std::move(line));
    }
    if (r.failed()) return std::nullopt;
    out.elements.push_back(std::move(el));
  }
  if (r.failed()) return std::nullopt;
  return out;
}

bytes debug_cmd_encode(uint32_t command, uint32_t argument) {
  return build(8, [&](bio::writer& w) {
    w.be32(command);
    w.be32(argument);
  });
}

}  // namespace codec
