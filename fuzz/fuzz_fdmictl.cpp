// libFuzzer target for the operator tool's wire decoders (fdmictl's view of
// a switch's database): the tool sends its queries (GRHL, then GHAT, GRPL
// and GPAT per HBA and port, or the CLI requests) and every answer comes
// from the input; the view is then rendered as text and JSON, as `show`
// prints it.
//
// Input: byte 0 bit 0 the CLI path instead of the FDMI queries, bit 1 the
// detailed view, bit 2 (CLI) one HBA instead of the VSAN; then the answers,
// each a u16 length and that many bytes (a CLI answer is the reply
// payload; on the FDMI path the pages that continue a cut GRHL take theirs
// from the same stream). When the answers run out, a request fails. The
// view never claims more than it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/fdmictl/fdmi_view.h"
#include "fuzz/fuzz_check.h"
#include "tools/common/mgmt_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct answers {
  std::span<const uint8_t> left;
  std::optional<codec::bytes> next(std::string& error) {
    if (left.size() < 2) {
      error = "no more answers";
      return std::nullopt;
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(left[0] << 8 | left[1]), left.size() - 2);
    codec::bytes b(left.begin() + 2, left.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    left = left.subspan(2 + n);
    return b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [sel, in] = fuzz_chk::split(data, size);
  const bool cli = (sel & 1) != 0;
  const bool detail = (sel & 2) != 0;
  answers a{in};
  std::string error;
  std::optional<fdmictl::vsan_view> v;
  const fdmictl::cli_sender send_cli = [&](const codec::cli_request&,
                                           std::string& err) -> std::optional<codec::cli_reply> {
    const auto b = a.next(err);
    if (!b) return std::nullopt;
    auto r = codec::cli_reply_decode(*b);
    if (!r) err = "the reply does not decode";
    return r;
  };
  if (cli && (sel & 4) != 0) {
    bool found = false;
    if (const auto h = fdmictl::read_hba_cli(send_cli, 1, 0x1000000000000001ull, error, &found)) {
      (void)fdmictl::render_cli_hba(1, *h);
      (void)fdmictl::hba_json(*h).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
  }
  if (cli) {
    v = fdmictl::read_vsan_cli(send_cli, 1, detail, error);
    if (v) {
      for (const auto& h : v->hbas) (void)fdmictl::render_cli_hba(1, h);
      (void)fdmictl::render_cli_hba_list(*v);
    }
  } else {
    const fdmictl::ct_sender send = [&](uint32_t, const codec::bytes&, std::string& err) { return a.next(err); };
    v = fdmictl::read_vsan(send, 1, detail, error, send_cli);
  }
  if (!v) return 0;
  fuzz_chk::require(v->complete || !v->note.empty(), "a view not complete without a note");
  fdmictl::switch_view sw{"sw1", {*v}};
  (void)fdmictl::render_text(sw, detail);
  (void)fdmictl::render_json(sw, detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
