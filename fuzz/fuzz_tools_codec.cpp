// libFuzzer target for the tools' shared codec (tools/common): the decoders
// of what the switch answers (CT answers, name lists, attribute blocks, CLI
// replies and their HBA pages, configuration texts, the suppress bitmap) and
// the parsers of what
// an operator types (WWNs, hex, attribute assignments, names of commands and
// attributes). A decoder never claims more than its bytes; what a parser
// takes, its printer gives back.
//
// Input: byte 0 picks the decoder (modulo 10), the rest is what it reads.
//   0 attribute block (HBA)   1 attribute block (port)   2 CT answer and the
//   name list in it   3 CLI reply   4 configuration text   5 WWN text
//   6 hex text   7 attribute assignment (next byte: port when odd)
//   8 HBA identifier page   9 HBA record page
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fuzz_chk::require;

void attr_block(bool is_port, std::span<const uint8_t> in) {
  const auto d = codec::decode_attr_block(is_port, in);
  require(d.length <= in.size(), "attribute block longer than its bytes");
  // A list item stands for at least one bit of the value.
  for (const auto& a : d.attrs) require(!a.is_list || a.items.size() <= 8 * in.size(), "list longer than its bits");
}

void answer(std::span<const uint8_t> in) {
  (void)codec::decode_ct_code(in);
  const auto a = codec::decode_answer(in);
  if (!a) return;
  require(a->payload.size() + codec::CT_HDR_LEN <= in.size(), "answer payload longer than the frame");
  (void)codec::answer_text(*a);
  if (const auto l = codec::decode_name_list(a->payload)) {
    require(l->length <= a->payload.size() && l->names.size() <= l->count, "name list longer than its bytes");
    require(l->complete == (l->names.size() == l->count), "name list complete but cut");
  }
}

void cli_reply(std::span<const uint8_t> in) {
  const auto r = codec::cli_reply_decode(in);
  if (!r) return;
  require(r->data.size() <= in.size(), "reply data longer than the payload");
  const auto vsans = codec::suppressed_vsans(r->data);
  require(vsans.size() <= 8 * r->data.size(), "more VSANs than bits");
}

// A page that decodes encodes back to the same bytes: nothing was skipped.
void hba_page(std::span<const uint8_t> in) {
  const auto p = codec::hba_page_decode(in);
  if (!p) return;
  require(codec::hba_page_encode(*p) == codec::bytes(in.begin(), in.end()), "identifier page does not encode back");
}

void hba_record_page(std::span<const uint8_t> in) {
  const auto p = codec::hba_record_page_decode(in);
  if (!p) return;
  require(!p->cut() || p->hbas.size() == 1, "a cut page of other than one record");
  require(codec::hba_record_page_encode(*p) == codec::bytes(in.begin(), in.end()), "record page does not encode back");
}

void wwn_text(std::string_view text) {
  const auto w = codec::parse_wwn(text);
  if (!w) return;
  require(codec::parse_wwn(codec::wwn_text(*w)) == w, "WWN does not print back");
}

void hex_text(std::string_view text) {
  const auto b = codec::parse_hex(text);
  if (!b) return;
  require(codec::parse_hex(codec::to_hex(*b)) == b, "hex does not print back");
}

void assignment(bool is_port, std::string_view text) {
  const auto r = codec::parse_attr(is_port, text);
  if (!r.attr) return;
  const codec::attr_value one[] = {*r.attr};
  const auto block = codec::encode_attr_block(one);
  const auto d = codec::decode_attr_block(is_port, block);
  require(d.error.empty() && d.attrs.size() == 1 && d.attrs[0].type == r.attr->type,
          "a parsed attribute does not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [sel, in] = fuzz_chk::split(data, size);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (sel % 10) {
    case 0: attr_block(false, in); break;
    case 1: attr_block(true, in); break;
    case 2: answer(in); break;
    case 3: cli_reply(in); break;
    case 4: (void)codec::cfg_text_decode(in); break;
    case 5:
      wwn_text(text);
      (void)codec::command_code(text);
      break;
    case 6: hex_text(text); break;
    case 8: hba_page(in); break;
    case 9: hba_record_page(in); break;
    default:
      if (text.empty()) break;
      (void)codec::attr_type((in[0] & 1) != 0, text.substr(1));
      assignment((in[0] & 1) != 0, text.substr(1));
      break;
  }
  return 0;
}
