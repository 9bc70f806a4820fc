// The HBA side of FDMI, shared by the tools (fabricsim's simulated HBAs and
// fdmictl): WWN text forms, CT headers, the requests an HBA or a management
// port sends, attribute values as drivers send them, and the decoding of
// accepts, rejects, port lists and attribute blocks into named, readable
// values. Pure functions over bytes; whoever calls carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature/fdmi/common/fdmi_ct_codes.h"

namespace codec {

using bytes = std::vector<uint8_t>;

// ---- names --------------------------------------------------------------------

// "20:00:00:00:00:0a:00:01".
std::string wwn_text(uint64_t wwn);
// The WWN text forms every tool accepts: colon-separated hex (eight groups
// of two digits), 0x-prefixed hex of 1 to 16 digits, or bare hex of exactly
// 16 digits; none for anything else.
[[nodiscard]] std::optional<uint64_t> parse_wwn(std::string_view text);
// Lower-case hex without separators, as the control protocol carries bytes.
std::string to_hex(std::span<const uint8_t> data);
// Pairs of hex digits; white space and ':' may stand between bytes, never
// inside one.
[[nodiscard]] std::optional<bytes> parse_hex(std::string_view text);
// "0x010203" style FCID text.
std::string fcid_text(uint32_t fcid);

// ---- codes --------------------------------------------------------------------

// The command codes are FDMI_CMD_* (feature/fdmi/common/fdmi_ct_codes.h).

// Names as the server prints them; an unlisted code is "Unknown Cmd: 0x<hex>".
std::string command_name(uint16_t code);
// Command code of a name (case-insensitive), none when unknown.
[[nodiscard]] std::optional<uint16_t> command_code(std::string_view name);
std::string_view reason_text(uint8_t reason);
std::string_view explanation_text(uint8_t explanation);

// ---- CT header ----------------------------------------------------------------

constexpr size_t CT_HDR_LEN = 16;
constexpr size_t CT_EXT_PREAMBLE_LEN = 88;

struct ct_header {
  uint8_t revision = 1;
  uint8_t options = 0;
  uint16_t code = 0;
  uint16_t max_size = 0;  // request: accept payload limit in 4-byte words, 0 = none
  uint8_t reason = 0;
  uint8_t explanation = 0;
};

// ---- attribute blocks ---------------------------------------------------------

// One attribute to send: type and raw value bytes.
struct attr_value {
  uint16_t type = 0;
  bytes value;
};

// Display name of an attribute type ("Node Name", "Supported Speed"); a type
// the tool does not know is "Attribute <n>".
std::string attr_name(bool is_port, uint16_t type);
// The stable snake_case key of a type ("max_ct_payload", the fabric file's
// attribute name); "attribute_<n>" for a type the tool does not know.
std::string attr_key(bool is_port, uint16_t type);
// The types the tool knows, in type order.
std::vector<uint16_t> attr_types(bool is_port);
// Type of a display name, of its dashed lower-case form ("node-name") or
// of its key ("max_ct_payload"), or of a plain number.
[[nodiscard]] std::optional<uint16_t> attr_type(bool is_port, std::string_view name);

// Parses "name=value" into the attribute's wire value: WWNs (Node Name,
// Port Name, the fabric names), decimal or 0x numbers for sizes, counts,
// bits and the port identifier, comma lists of speeds ("1G,2G,4G" or
// numbers) and FC-4 types ("FCP,FC-CT" or numbers), port types and states
// by name ("N_Port", "online") or number, 8 bytes for the Vendor
// Identifier, zero-padded text otherwise. The error names what was wrong.
struct attr_parse_result {
  std::optional<attr_value> attr;
  std::string error;
};
[[nodiscard]] attr_parse_result parse_attr(bool is_port, std::string_view assignment);

// Text of the value: zero-padded to a multiple of four with at least one
// terminating zero, as HBA drivers send them.
bytes pad_text(std::string_view text);

// Attribute block: u32 count, then per entry u16 type, u16 length (header
// included), value.
bytes encode_attr_block(std::span<const attr_value> attrs);

// Values of a fixed width: text cut or zero-padded to width, a big-endian
// u32, a WWN, the 32-byte FC-4 types bitmap of the types listed (type t is
// bit t % 32 of the t / 32th big-endian word).
bytes padded_string(std::string_view s, size_t width);
bytes u32_value(uint32_t v);
bytes wwn_value(uint64_t w);
bytes fc4_types_value(std::span<const uint8_t> types);

// A decoded attribute: its name and value in readable form. For lists (speeds,
// FC-4 types) items holds each element and text joins them.
struct attr_decoded {
  uint16_t type = 0;
  std::string name;
  std::string text;
  std::vector<std::string> items;  // speeds and FC-4 types
  std::optional<uint64_t> number;  // sizes
  bool is_list = false;
  bytes raw;                       // the value bytes as received
};

struct attr_block_decoded {
  std::vector<attr_decoded> attrs;
  size_t length = 0;    // bytes the block took, count word included
  std::string error;    // nonempty when the block did not decode whole
};
// Decodes as many entries as the bytes hold; a count or length that lies is
// reported in error, never read past.
[[nodiscard]] attr_block_decoded decode_attr_block(bool is_port, std::span<const uint8_t> block);

// Classes of service of the Supported Classes of Service bits (bit 0 is
// class F, bit n class n).
std::vector<std::string> class_names(uint32_t bits);
// Speed bits of the Supported and Current Port Speed attributes.
std::vector<std::string> speed_names(uint32_t bits);
// FC-4 types named in the 32-byte bitmap: type t is bit t % 32 of the t / 32th
// big-endian word.
std::vector<std::string> fc4_type_names(std::span<const uint8_t> bitmap);

// ---- requests -----------------------------------------------------------------

// CT header (revision 1, GS_TYPE 0xFA, GS_SUBTYPE 0x10) then the payload.
bytes build_request(uint16_t code, std::span<const uint8_t> payload, uint16_t max_size = 0);

bytes req_grhl();
bytes req_by_name(uint16_t code, uint64_t name);  // GHAT, GRPL, GPAT, DHBA, DHAT, DPRT, DPA
bytes req_rhba(uint64_t hba_id, std::span<const uint64_t> ports, std::span<const attr_value> attrs);
bytes req_rhat(uint64_t hba_id, std::span<const attr_value> attrs);
bytes req_rprt(uint64_t hba_id, uint64_t port, std::span<const attr_value> attrs);
bytes req_rpa(uint64_t port, std::span<const attr_value> attrs);

// ---- answers ------------------------------------------------------------------

// The code, reason and explanation of any CT unit of at least a header
// (bytes 8-9, 13 and 14), whatever its type and code.
struct ct_code {
  uint16_t code = 0;
  uint8_t reason = 0;
  uint8_t explanation = 0;
};
[[nodiscard]] std::optional<ct_code> decode_ct_code(std::span<const uint8_t> ct);

struct ct_answer {
  ct_header hdr;
  bool accepted = false;  // 0x8002
  bool rejected = false;  // 0x8001
  std::span<const uint8_t> payload;  // after the header and any extended preamble
};
// None when the bytes do not hold a CT header of GS_TYPE 0xFA / 0x10 that is
// an accept or a reject (and its announced preamble).
[[nodiscard]] std::optional<ct_answer> decode_answer(std::span<const uint8_t> frame);

// One line for an answer: "ACCEPT" or
// "REJECT reason 9 (unable to perform command) explanation 0x10 (HBA already registered)".
std::string answer_text(const ct_answer& ans);

// Port list or HBA list: u32 count, then 8-byte names. The count may
// announce more than the bytes hold (a cut answer): complete is then false
// and only the names present are returned.
struct name_list {
  uint32_t count = 0;
  std::vector<uint64_t> names;
  size_t length = 0;  // bytes taken
  bool complete = false;
};
[[nodiscard]] std::optional<name_list> decode_name_list(std::span<const uint8_t> bytes);

}  // namespace codec
