// Test side of the configuration-text generator: request encoder and
// response decoder, written from the documented layouts (not from the
// generator's own code) so that a test can catch a drift between them.
#include "platform/fake/fake_rendo.h"

#include "platform/byte_io.h"

namespace fake {

namespace {
void put_text(std::vector<uint8_t>& out, std::string_view t) {
  out.push_back(static_cast<uint8_t>(t.size() >> 8));
  out.push_back(static_cast<uint8_t>(t.size()));
  out.insert(out.end(), t.begin(), t.end());
}
}  // namespace

std::vector<uint8_t> rendo_request(uint32_t kind, std::string_view cfg_base, std::string_view dbg_base) {
  std::vector<uint8_t> out(4);
  bio::put_be32(out, 0, kind);
  put_text(out, cfg_base);
  put_text(out, dbg_base);
  return out;
}

std::optional<rendo_cfg> rendo_decode(std::span<const uint8_t> response) {
  bio::reader r(response);
  rendo_cfg cfg;
  cfg.kind = r.be32();
  const uint32_t n = r.be32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    rendo_elem e{};
    e.component = r.be32();
    e.version = r.be32();
    e.rank = r.be32();
    const uint32_t nd = r.be32();
    for (uint32_t d = 0; d < nd && r.ok(); ++d) {
      rendo_dep dep{};
      dep.kind = r.be32();
      dep.component = r.be32();
      dep.version = r.be32();
      e.deps.push_back(dep);
    }
    const uint32_t nl = r.be32();
    for (uint32_t l = 0; l < nl && r.ok(); ++l) {
      rendo_line line{};
      line.group = r.be32();
      line.instance = r.be32();
      line.mode = r.be32();
      const uint16_t len = r.be16();
      const auto text = r.view(len);
      line.text.assign(text.begin(), text.end());
      e.lines.push_back(std::move(line));
    }
    cfg.elems.push_back(std::move(e));
  }
  if (r.failed() || r.left() != 0) return std::nullopt;
  return cfg;
}

}  // namespace fake
