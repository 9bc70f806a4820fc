// The tools' FDMI codec: every field is read and written through the
// bounds-checked cursors of platform/byte_io.h. Names and texts here are the
// ones the server prints, so the tools and the server's traces read alike.
#include "tools/common/fdmi_ct.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "feature/fdmi/common/fdmi_attr_table.h"
#include "feature/fdmi/common/fdmi_ct_text.h"
#include "platform/byte_io.h"

namespace codec {

namespace {

// Turns typed text into the bytes of FDMI requests and received bytes back into readable values,
// with no state kept between calls. Outgoing, parse_attr makes one attribute from "name=value",
// encode_attr_block packs several, and the req_ functions put the names in front and pass the
// payload to build_request, which adds the CT header. Incoming, decode_answer checks and strips
// the header; its payload then goes to decode_name_list or decode_attr_block, which report the
// bytes they took so a caller can continue behind them. Bad input comes back as an empty optional
// or an error text, and the constant tables serve both directions.
std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
  // plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a copy, not a view into s, so the result may be kept after the input is gone. A string
// of nothing but white space becomes empty, which for_each_item relies on to spot blank list
// items.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Takes bare digits without a prefix. The length limit also rules out overflow, since 16 hex
// digits just fill 64 bits.
std::optional<uint64_t> parse_hex_number(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops quietly at the first character it can't use, so the end pointer has to be
  // checked as well: "12g" would otherwise pass as 0x12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal or 0x-prefixed number.
std::optional<uint64_t> parse_number(std::string_view s) {
  // A lone "0x" is too short for this branch and fails in the decimal one, which stops at the 'x'.
  // Leading zeros alone don't change the base: "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return parse_hex_number(s.substr(2), 16);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Covers both trailing characters and a decimal too large for 64 bits, which from_chars reports
  // through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}


// Names, keys, bounds and value kinds come from the one attribute table
// the server reads too (feature/fdmi/common/fdmi_attr_table.h).
using kind = fdmi_attr_kind;
using attr_info = fdmi_attr_info;

// Null for a type the table does not list; callers must allow for that. HBA and port types are
// numbered separately, so is_port has to go along with the type: 11 is a size for an HBA but the
// classes of service for a port.
const attr_info* find_attr(bool is_port, uint16_t type) { return fdmi_attr_info_get(is_port, type); }

// The two sizes are in bytes; the other numbers are counts.
bool is_size(bool is_port, uint16_t type) { return is_port ? type == 4 : type == 11; }

// Speed bits in the order of their values, as HBA drivers report them.
struct speed_bit {
  uint32_t bit;
  const char* name;
};
// The bits don't rise with the speeds: 0x8 is 4 Gb/s while 0x4 is 10 Gb/s. Row order decides the
// order in which speed_names lists them, and parse_speed compares against these exact strings, so
// a new speed needs the same "<digits> Gb/s" form.
constexpr std::array<speed_bit, 13> k_speeds{{
    {0x1, "1 Gb/s"},    {0x2, "2 Gb/s"},     {0x8, "4 Gb/s"},     {0x10, "8 Gb/s"},
    {0x4, "10 Gb/s"},   {0x20, "16 Gb/s"},   {0x80, "20 Gb/s"},   {0x40, "32 Gb/s"},
    {0x100, "40 Gb/s"}, {0x400, "64 Gb/s"},  {0x200, "128 Gb/s"}, {0x800, "256 Gb/s"},
    {0x8000, "not negotiated"},
}};

struct fc4_name {
  uint8_t type;
  const char* name;
};
// Names are matched without regard to case when parsing and printed as written here. They must not
// contain a comma, because for_each_item splits lists at commas before parse_fc4 sees an item.
constexpr std::array<fc4_name, 7> k_fc4{{
    {0x01, "ELS"}, {0x05, "IP"}, {0x08, "FCP"}, {0x1B, "SB-2 channel"},
    {0x1C, "SB-2 control unit"}, {0x20, "FC-CT"}, {0x28, "NVMe"},
}};

struct code_name {
  uint32_t code;
  const char* name;
};
// Port Type: the name server's port type codes.
constexpr std::array<code_name, 8> k_port_types{{
    {0x01, "N_Port"}, {0x02, "NL_Port"}, {0x03, "F/NL_Port"}, {0x7F, "Nx_Port"},
    {0x81, "F_Port"}, {0x82, "FL_Port"}, {0x84, "E_Port"}, {0x85, "B_Port"},
}};
// Port State, as HBA management libraries number it.
constexpr std::array<code_name, 9> k_port_states{{
    {1, "unknown"}, {2, "online"}, {3, "offline"}, {4, "bypassed"}, {5, "diagnostics"},
    {6, "link down"}, {7, "error"}, {8, "loopback"}, {9, "degraded"},
}};

// Null when the code is not listed, which decode_attr_block prints as "unknown 0x...".
const char* code_text(std::span<const code_name> table, uint32_t code) {
  for (const auto& c : table)
    if (c.code == code) return c.name;
  return nullptr;
}

std::optional<uint32_t> parse_code(std::span<const code_name> table, std::string_view s);

std::optional<uint32_t> parse_speed(std::string_view item) {
  std::string s = lower(trim(item));
  // A number without a unit is taken as raw speed bits, before any unit is looked for. So "4"
  // means bit 0x4, which is 10 Gb/s, while "4G" means 4 Gb/s and gives 0x8. A raw number may also
  // set several bits at once or bits the table lacks.
  if (auto n = parse_number(s)) {
    if (*n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(*n);
  }
  // "4G", "4g", "4gb", "4 Gb/s"
  std::string digits;
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i++];
  // Trimming here lets "4 Gb/s" and "4gb" end up with the same unit.
  std::string unit = trim(std::string_view(s).substr(i));
  if (digits.empty() || (unit != "g" && unit != "gb" && unit != "gb/s" && unit != "gbps")) return std::nullopt;
  // Rebuilds the table's spelling from the digits, so "16g" looks for "16 Gb/s". A speed that is
  // well formed but not in the table, such as "5G", is refused.
  std::string want = digits + " Gb/s";
  for (const auto& sp : k_speeds)
    if (want == sp.name) return sp.bit;
  return std::nullopt;
}

std::optional<uint8_t> parse_fc4(std::string_view item) {
  std::string s = lower(trim(item));
  // Both sides are lowered, so "fcp" finds FCP. Names come before numbers, and a number need not
  // be in the table as long as it fits the one byte of an FC-4 type.
  for (const auto& f : k_fc4)
    if (s == lower(f.name)) return f.type;
  if (auto n = parse_number(s); n && *n <= 0xFF) return static_cast<uint8_t>(*n);
  return std::nullopt;
}

std::optional<uint32_t> parse_code(std::span<const code_name> table, std::string_view s) {
  const std::string want = lower(trim(s));
  for (const auto& c : table)
    if (want == lower(c.name)) return c.code;
  // Accepts codes the table doesn't name, so values it has no word for can still be sent.
  if (auto n = parse_number(want); n && *n <= 0xFFFFFFFFu) return static_cast<uint32_t>(*n);
  return std::nullopt;
}

// Calls f on each comma-separated item and stops at the first one that is blank or that f refuses.
// Items before that point have already been handed to f, so on false the caller must drop what it
// gathered.
template <typename F>
bool for_each_item(std::string_view list, F&& f) {
  size_t start = 0;
  // The comparison includes the end position on purpose: an empty list and a trailing comma then
  // each yield one empty item and fail. For "1G," start becomes 3, equal to the size, and the
  // empty item there returns false.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (trim(item).empty() || !f(item)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Text attributes: up to the first zero; bytes that are not printable are
// shown as \xNN so a hostile value cannot move the terminal.
std::string text_value(std::span<const uint8_t> v) {
  std::string out;
  for (uint8_t c : v) {
    if (c == 0) break;
    // The backslash is escaped along with the unprintable bytes, so a \xNN in the output can't be
    // confused with the same characters sent literally.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string hex_bytes(std::span<const uint8_t> v) {
  std::string out;
  char buf[4];
  for (uint8_t c : v) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Used for the names in request payloads: eight bytes, big-endian, the form decode_name_list reads
// back.
void put_name(bio::writer& w, uint64_t v) { w.be64(v); }

}  // namespace

// ---- names --------------------------------------------------------------------

std::string wwn_text(uint64_t wwn) {
  // Eight digit pairs, seven colons and the terminating zero fill the 24 bytes exactly; a longer
  // format would be cut.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                static_cast<unsigned>(wwn >> 56) & 0xFF, static_cast<unsigned>(wwn >> 48) & 0xFF,
                static_cast<unsigned>(wwn >> 40) & 0xFF, static_cast<unsigned>(wwn >> 32) & 0xFF,
                static_cast<unsigned>(wwn >> 24) & 0xFF, static_cast<unsigned>(wwn >> 16) & 0xFF,
                static_cast<unsigned>(wwn >> 8) & 0xFF, static_cast<unsigned>(wwn) & 0xFF);
  return buf;
}

std::optional<uint64_t> parse_wwn(std::string_view text) {
  const auto hex_only = [](std::string_view t) {
    // from_chars would take a sign; a WWN has none.
    return std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (text.find(':') != std::string_view::npos) {
    // Eight groups of two digits and seven colons make 23 characters. With the length fixed, the
    // index arithmetic below can't leave the text.
    if (text.size() != 23) return std::nullopt;
    uint64_t v = 0;
    for (size_t g = 0; g < 8; ++g) {
      if (g < 7 && text[g * 3 + 2] != ':') return std::nullopt;
      const std::string_view digits = text.substr(g * 3, 2);
      if (!hex_only(digits)) return std::nullopt;
      // The dereference relies on hex_only having just passed: two hex digits always parse.
      // Shifting first puts the leftmost group in the top byte.
      v = (v << 8) | *parse_hex_number(digits, 2);
    }
    return v;
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  } else if (text.size() != 16) {
    return std::nullopt;  // bare hex is the full 16 digits, so a short number is not taken for a WWN
  }
  // After the 0x prefix is removed the text may still be too long; parse_hex_number refuses more
  // than 16 digits.
  if (!hex_only(text)) return std::nullopt;
  return parse_hex_number(text, 16);
}

std::string to_hex(std::span<const uint8_t> data) { return hex_bytes(data); }

// Empty or all-separator text gives an empty byte string, not a failure, so callers that need data
// must test for that themselves.
std::optional<bytes> parse_hex(std::string_view text) {
  bytes out;
  // Holds the first digit of a pair until the second arrives; -1 means that no byte is half read.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ':') {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // An odd number of digits leaves half a byte pending, and the whole text is refused.
  if (high >= 0) return std::nullopt;
  return out;
}

std::string fcid_text(uint32_t fcid) {
  char buf[16];
  // Only the low 24 bits are shown, so anything in the top byte of the word disappears from the
  // text.
  std::snprintf(buf, sizeof buf, "0x%06x", fcid & 0xFFFFFFu);
  return buf;
}

// ---- codes --------------------------------------------------------------------

std::string command_name(uint16_t code) { return fdmi_command_text(code); }

std::optional<uint16_t> command_code(std::string_view name) { return fdmi_command_code(name); }

// The server's traces print the same table.
std::string_view reason_text(uint8_t reason) { return fdmi_reason_text(reason); }

std::string_view explanation_text(uint8_t explanation) { return fdmi_explanation_text(explanation); }

// ---- attribute blocks ---------------------------------------------------------

std::string attr_name(bool is_port, uint16_t type) {
  // Falls back to the number, so a block with types outside the table can still be listed in full.
  if (const attr_info* a = find_attr(is_port, type)) return a->name;
  return "Attribute " + std::to_string(type);
}

std::string attr_key(bool is_port, uint16_t type) {
  if (const attr_info* a = find_attr(is_port, type)) return a->key;
  return "attribute_" + std::to_string(type);
}

std::vector<uint16_t> attr_types(bool is_port) {
  std::vector<uint16_t> out;
  for (const auto& a : fdmi_attr_table(is_port)) out.push_back(a.type);
  return out;
}

// Tries the table before the number. The number may be one the table doesn't list, in which case
// parse_attr sends the value as padded text.
std::optional<uint16_t> attr_type(bool is_port, std::string_view name) {
  std::string n = lower(trim(name));
  for (const auto& a : fdmi_attr_table(is_port)) {
    std::string full = lower(a.name);
    std::string dashed = full;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    if (n == full || n == dashed || n == a.key) return a.type;
  }
  if (auto v = parse_number(n); v && *v <= 0xFFFF) return static_cast<uint16_t>(*v);
  return std::nullopt;
}

bytes pad_text(std::string_view text) {
  // Text whose length is already a multiple of four grows by a whole word to make room for the
  // zero: 3 characters take 4 bytes, 4 take 8, and empty text takes 4.
  size_t len = (text.size() / 4 + 1) * 4;  // at least one terminating zero
  bytes out(len, 0);
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

attr_parse_result parse_attr(bool is_port, std::string_view assignment) {
  // Splits at the first '=', so the value itself may contain more of them.
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return {std::nullopt, "expected name=value, got '" + std::string(assignment) + "'"};
  std::string_view name = assignment.substr(0, eq);
  std::string_view value = assignment.substr(eq + 1);
  auto type = attr_type(is_port, name);
  if (!type) return {std::nullopt, std::string(is_port ? "unknown port attribute '" : "unknown HBA attribute '") +
                                       std::string(name) + "'"};
  const attr_info* info = find_attr(is_port, *type);
  // A type without a table entry is sent as text, since nothing is known of its layout.
  kind k = info ? info->kind : kind::text;
  attr_value out{*type, {}};
  // Holds the fixed-width values; the largest is the 32-byte FC-4 bitmap. Text kinds bypass it and
  // return from inside the switch, so their length isn't bound by it.
  std::array<uint8_t, 32> buf{};
  bio::writer w(buf);
  switch (k) {
    case kind::wwn: {
      auto wwn = parse_wwn(trim(value));
      if (!wwn) return {std::nullopt, "'" + std::string(value) + "' is not a WWN"};
      w.be64(*wwn);
      break;
    }
    case kind::number:
    case kind::bits:
    case kind::port_id: {
      auto n = parse_number(trim(value));
      // The parser works in 64 bits, so the range is checked before the cast; otherwise
      // 0x100000001 would be sent as 1.
      if (!n || *n > 0xFFFFFFFFu) return {std::nullopt, "'" + std::string(value) + "' is not a 32-bit number"};
      w.be32(static_cast<uint32_t>(*n));
      break;
    }
    case kind::port_type:
    case kind::port_state: {
      const bool type_code = k == kind::port_type;
      auto n = type_code ? parse_code(k_port_types, value) : parse_code(k_port_states, value);
      if (!n)
        return {std::nullopt, "'" + std::string(value) + (type_code ? "' is not a port type (e.g. N_Port or a number)"
                                                                    : "' is not a port state (e.g. online or a number)")};
      w.be32(*n);
      break;
    }
    case kind::ascii8:
      // The value is not trimmed here or for plain text, so spaces after the '=' are sent as
      // typed.
      out.value = padded_string(value, 8);
      return {std::move(out), {}};
    case kind::speeds: {
      uint32_t bits = 0;
      if (!for_each_item(value, [&](std::string_view item) {
            auto s = parse_speed(item);
            // Bits are merged as the items pass, so order and repeats don't matter: "1G,2G,4G"
            // gives 0x1, 0x2 and 0x8, together 0xB.
            if (s) bits |= *s;
            return s.has_value();
          }))
        return {std::nullopt, "'" + std::string(value) + "' is not a list of speeds (e.g. 1G,2G,4G or numbers)"};
      w.be32(bits);
      break;
    }
    case kind::fc4: {
      std::vector<uint8_t> types;
      if (!for_each_item(value, [&](std::string_view item) {
            auto t = parse_fc4(item);
            if (t) types.push_back(*t);
            return t.has_value();
          }))
        return {std::nullopt, "'" + std::string(value) + "' is not a list of FC-4 types (e.g. FCP,FC-CT or numbers)"};
      w.bytes(fc4_types_value(types));
      break;
    }
    case kind::text:
      out.value = pad_text(value);
      return {std::move(out), {}};
  }
  // Keeps only what was written: 4 bytes for numbers, 8 for a WWN, 32 for the bitmap. A new kind
  // that fills the buffer through w gets its length from here.
  out.value.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.size()));
  return {std::move(out), {}};
}

// Adds up the sizes first and then writes into a buffer of just that length, so the sum and the
// writes must change together. One WWN attribute takes 4 bytes of count, 4 of header and 8 of
// value, 16 in all, with 12 in its length field.
bytes encode_attr_block(std::span<const attr_value> attrs) {
  size_t len = 4;
  for (const auto& a : attrs) len += 4 + a.value.size();
  bytes out(len);
  bio::writer w(out);
  w.be32(static_cast<uint32_t>(attrs.size()));
  for (const auto& a : attrs) {
    w.be16(a.type);
    w.be16(static_cast<uint32_t>(4 + a.value.size()));
    w.bytes(a.value);
  }
  return out;
}

bytes padded_string(std::string_view s, size_t width) {
  bytes v(width, 0);
  // Text as long as width or longer leaves no terminating zero, unlike pad_text; a reader has to
  // go by the width.
  std::copy_n(s.begin(), std::min(s.size(), width), v.begin());
  return v;
}

bytes u32_value(uint32_t v) {
  bytes out(4);
  bio::put_be32(out, 0, v);
  return out;
}

bytes wwn_value(uint64_t w) {
  bytes out(8);
  bio::put_be64(out, 0, w);
  return out;
}

// Repeated types set the same bit again, and an empty list gives 32 zero bytes.
bytes fc4_types_value(std::span<const uint8_t> types) {
  bytes v(32, 0);
  for (uint8_t t : types) {
    // Within each 4-byte word the lowest bits are in the last byte, so the byte index counts down
    // from 3. Type 0x08 lands in byte 2, bit 0; type 0x20 starts the second word and lands in byte
    // 7, bit 0. The highest type, 255, lands in byte 28, still inside the array.
    const size_t at = size_t{t} / 32 * 4 + 3 - size_t{t} % 32 / 8;
    v[at] = static_cast<uint8_t>(v[at] | 1u << (t % 8));
  }
  return v;
}

std::vector<std::string> speed_names(uint32_t bits) {
  std::vector<std::string> out;
  uint32_t known = 0;
  for (const auto& s : k_speeds) {
    known |= s.bit;
    if (bits & s.bit) out.emplace_back(s.name);
  }
  // Bits the table lacks are reported together rather than dropped: 0x1008 gives "4 Gb/s" and
  // "unknown bits 0x1000".
  if (bits & ~known) out.push_back("unknown bits " + hex(bits & ~known));
  // Zero gets a word of its own, so the returned list is never empty.
  if (bits == 0) out.emplace_back("none");
  return out;
}

std::vector<std::string> class_names(uint32_t bits) {
  std::vector<std::string> out;
  if (bits & 1u) out.emplace_back("Class F");
  for (unsigned c = 1; c < 32; ++c)
    if (bits & (1u << c)) out.push_back("Class " + std::to_string(c));
  if (bits == 0) out.emplace_back("none");
  return out;
}

// Reads the layout fc4_types_value writes, in rising type order. Unlike speed_names it returns an
// empty list when no bit is set, and decode_attr_block supplies the "none".
std::vector<std::string> fc4_type_names(std::span<const uint8_t> bitmap) {
  std::vector<std::string> out;
  for (size_t t = 0; t < 256 && (t / 8) < bitmap.size(); ++t) {
    size_t byte = (t / 32) * 4 + 3 - (t % 32) / 8;
    // The loop condition counts bytes from the front, but the byte used is mirrored within its
    // word. With a 2-byte bitmap, type 0 would need byte 3, so the index itself must be checked
    // too.
    if (byte >= bitmap.size() || !(bitmap[byte] & (1u << (t % 8)))) continue;
    const char* name = nullptr;
    for (const auto& f : k_fc4)
      if (f.type == t) name = f.name;
    out.push_back(name ? std::string(name) : "type " + hex(t));
  }
  return out;
}

// Walks the entries in order and keeps those decoded before a fault, so attrs may be filled even
// when error is set. An entry with a wrong size for its kind is not such a fault: it is kept with
// its bytes in hex, and the walk goes on. Bytes beyond the announced entries are left alone and
// not counted in length.
attr_block_decoded decode_attr_block(bool is_port, std::span<const uint8_t> block) {
  attr_block_decoded out;
  bio::reader r(block);
  uint32_t count = r.be32();
  if (r.failed()) {
    out.error = "attribute block shorter than its count";
    return out;
  }
  // The count comes from the wire and is not used to reserve memory. Even a huge one ends the loop
  // as soon as fewer than 4 bytes remain.
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(4)) {
      out.error = "count announces " + std::to_string(count) + " attributes, " + std::to_string(i) + " present";
      break;
    }
    uint16_t type = r.be16();
    uint16_t len = r.be16();
    // The length includes the 4-byte entry header, so a smaller one can't be true, and the
    // unsigned subtraction below would wrap to a huge size.
    if (len < 4) {
      out.error = "attribute " + std::to_string(type) + " has length " + std::to_string(len);
      break;
    }
    // The value gets a reader of its own, and r moves past it whatever the switch makes of it.
    // That is what keeps the next entry aligned after an unknown type or an odd length.
    bio::reader v = r.sub(len - 4u);
    if (r.failed()) {
      out.error = "attribute " + std::to_string(type) + " runs past the block";
      break;
    }
    std::span<const uint8_t> val = v.rest();
    attr_decoded d;
    d.type = type;
    d.name = attr_name(is_port, type);
    // Copied, because val only points into the caller's block.
    d.raw.assign(val.begin(), val.end());
    const attr_info* info = find_attr(is_port, type);
    kind k = info ? info->kind : kind::text;
    // Cleared by the fixed-width kinds when the size is wrong. Each checks it before touching the
    // bytes, so the get_be32 and get_be64 reads stay within the value.
    bool fixed_ok = true;
    switch (k) {
      case kind::wwn:
        fixed_ok = val.size() == 8;
        if (fixed_ok) d.text = wwn_text(bio::get_be64(val, 0));
        break;
      case kind::number:
        fixed_ok = val.size() == 4;
        if (fixed_ok) {
          d.number = bio::get_be32(val, 0);
          d.text = std::to_string(*d.number) + (is_size(is_port, type) ? " bytes" : "");
        }
        break;
      case kind::bits:
        fixed_ok = val.size() == 4;
        // The port's classes of service are the one bits attribute with names for its bits; the
        // others are shown as a hex number.
        if (fixed_ok && is_port && type == 0x0B) {
          d.is_list = true;
          d.items = class_names(bio::get_be32(val, 0));
          d.text = join(d.items);
        } else if (fixed_ok) {
          d.text = hex(bio::get_be32(val, 0));
        }
        break;
      case kind::port_type:
      case kind::port_state:
        fixed_ok = val.size() == 4;
        if (fixed_ok) {
          const uint32_t code = bio::get_be32(val, 0);
          const char* name = k == kind::port_type ? code_text(k_port_types, code) : code_text(k_port_states, code);
          d.text = name != nullptr ? std::string(name) : "unknown " + hex(code);
        }
        break;
      case kind::port_id:
        fixed_ok = val.size() == 4;
        if (fixed_ok) d.text = fcid_text(bio::get_be32(val, 0));
        break;
      case kind::ascii8:
        d.text = text_value(val);
        break;
      case kind::speeds:
        fixed_ok = val.size() == 4;
        if (fixed_ok) {
          d.is_list = true;
          d.items = speed_names(bio::get_be32(val, 0));
          d.text = join(d.items);
        }
        break;
      case kind::fc4:
        fixed_ok = val.size() == 32;
        if (fixed_ok) {
          d.is_list = true;
          d.items = fc4_type_names(val);
          d.text = d.items.empty() ? "none" : join(d.items);
        }
        break;
      case kind::text:
        // Known text is printed as characters. An unknown type shares this kind only by default,
        // so its bytes are shown in hex rather than guessed to be text.
        d.text = info ? text_value(val) : "0x" + hex_bytes(val);
        break;
    }
    if (!fixed_ok) d.text = "0x" + hex_bytes(val) + " (unexpected length " + std::to_string(val.size()) + ")";
    out.attrs.push_back(std::move(d));
  }
  // On a clean decode this is the offset just behind the last entry, where the caller finds
  // whatever follows the block.
  out.length = block.size() - r.left();
  return out;
}

// ---- requests -----------------------------------------------------------------

bytes build_request(uint16_t code, std::span<const uint8_t> payload, uint16_t max_size) {
  bytes out(CT_HDR_LEN + payload.size());
  bio::writer w(out);
  w.u8(1);
  w.be24(0);
  w.u8(0xFA);
  w.u8(0x10);
  w.u8(0);  // options
  w.u8(0);
  w.be16(code);
  w.be16(max_size);
  w.be32(0);  // reserved, reason, explanation, vendor
  w.bytes(payload);
  return out;
}

bytes req_grhl() { return build_request(FDMI_CMD_GRHL, {}); }

bytes req_by_name(uint16_t code, uint64_t name) { return build_request(code, wwn_value(name)); }

// The payload is the HBA's name, a port count, that many port names and the attribute block. Two
// ports and no attributes take 8 + 4 + 16 + 4 = 32 bytes, since an empty block still carries its
// count.
bytes req_rhba(uint64_t hba_id, std::span<const uint64_t> ports, std::span<const attr_value> attrs) {
  bytes block = encode_attr_block(attrs);
  bytes p(8 + 4 + 8 * ports.size() + block.size());
  bio::writer w(p);
  put_name(w, hba_id);
  w.be32(static_cast<uint32_t>(ports.size()));
  for (uint64_t port : ports) put_name(w, port);
  w.bytes(block);
  return build_request(FDMI_CMD_RHBA, p);
}

bytes req_rhat(uint64_t hba_id, std::span<const attr_value> attrs) {
  bytes block = encode_attr_block(attrs);
  bytes p(8 + block.size());
  bio::writer w(p);
  put_name(w, hba_id);
  w.bytes(block);
  return build_request(FDMI_CMD_RHAT, p);
}

// The HBA's name comes before the port's. Both are plain 64-bit values, so swapped arguments would
// compile and send a well-formed request for the wrong names.
bytes req_rprt(uint64_t hba_id, uint64_t port, std::span<const attr_value> attrs) {
  bytes block = encode_attr_block(attrs);
  bytes p(16 + block.size());
  bio::writer w(p);
  put_name(w, hba_id);
  put_name(w, port);
  w.bytes(block);
  return build_request(FDMI_CMD_RPRT, p);
}

bytes req_rpa(uint64_t port, std::span<const attr_value> attrs) {
  bytes block = encode_attr_block(attrs);
  bytes p(8 + block.size());
  bio::writer w(p);
  put_name(w, port);
  w.bytes(block);
  return build_request(FDMI_CMD_RPA, p);
}

// ---- answers ------------------------------------------------------------------

std::optional<ct_code> decode_ct_code(std::span<const uint8_t> ct) {
  bio::reader r(ct);
  r.skip(8);
  ct_code a;
  a.code = r.be16();
  r.skip(3);
  a.reason = r.u8();
  a.explanation = r.u8();
  r.skip(1);
  if (r.failed()) return std::nullopt;
  return a;
}

// The payload it returns is a view into frame, so the frame's bytes must outlive the answer.
std::optional<ct_answer> decode_answer(std::span<const uint8_t> frame) {
  bio::reader r(frame);
  ct_answer a;
  a.hdr.revision = r.u8();
  r.skip(3);
  uint8_t gs_type = r.u8();
  uint8_t gs_subtype = r.u8();
  a.hdr.options = r.u8();
  r.skip(1);
  a.hdr.code = r.be16();
  a.hdr.max_size = r.be16();
  r.skip(1);
  a.hdr.reason = r.u8();
  a.hdr.explanation = r.u8();
  r.skip(1);
  // One test covers all the reads above; until it has passed, the values read mean nothing.
  if (r.failed() || gs_type != 0xFA || gs_subtype != 0x10) return std::nullopt;
  // With this option bit set, 88 more bytes come before the payload, which then starts at byte 104
  // instead of 16. A frame too short for them fails the next check.
  if (a.hdr.options & 0x20) r.skip(CT_EXT_PREAMBLE_LEN);
  if (r.failed()) return std::nullopt;
  a.accepted = a.hdr.code == FDMI_CMD_ACCEPT;
  a.rejected = a.hdr.code == FDMI_CMD_REJECT;
  if (!a.accepted && !a.rejected) return std::nullopt;
  a.payload = r.rest();
  return a;
}

std::string answer_text(const ct_answer& ans) {
  // Anything not accepted is printed as a reject, which holds for answers from decode_answer since
  // it returns no other kind.
  if (ans.accepted) return "ACCEPT";
  char buf[64];
  std::snprintf(buf, sizeof buf, "REJECT reason %u (", ans.hdr.reason);
  std::string out = buf;
  // The table texts are appended to the string rather than formatted into buf, so their length
  // isn't limited by its 64 bytes.
  out += reason_text(ans.hdr.reason);
  std::snprintf(buf, sizeof buf, ") explanation 0x%02x (", ans.hdr.explanation);
  out += buf;
  out += explanation_text(ans.hdr.explanation);
  out += ")";
  return out;
}

std::optional<name_list> decode_name_list(std::span<const uint8_t> data) {
  bio::reader r(data);
  name_list l;
  l.count = r.be32();
  if (r.failed()) return std::nullopt;
  // Limits the loop to whole names actually present, whatever the count says. With a count of 3
  // and 20 bytes behind it, 2 names are read, complete is false and length is 4 + 16 = 20, the odd
  // 4 bytes being left over. A count of zero is a complete, empty list.
  size_t present = std::min<size_t>(l.count, r.left() / 8);
  for (size_t i = 0; i < present; ++i) l.names.push_back(r.be64());
  l.complete = present == l.count;
  l.length = data.size() - r.left();
  return l;
}

}  // namespace codec
