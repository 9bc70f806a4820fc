// The MIB's mapping: OIDs, indexes and column values.
#include "tools/snmpagent/agent_map.h"

#include <algorithm>

#include "platform/byte_io.h"

namespace snmpagent {

namespace {

constexpr uint32_t k_vsan_max = 4095;

// What one index component may be: the VSAN's numbers, or at each place of
// a name's text its hexadecimal digits (in the order of their values) or
// the colon.
struct span_of {
  uint32_t lo, hi;
};
struct alphabet {
  span_of spans[2];
  size_t count;
};
constexpr alphabet k_vsans{{{0, k_vsan_max}, {0, 0}}, 1};
constexpr alphabet k_digits{{{'0', '9'}, {'a', 'f'}}, 2};
constexpr alphabet k_colon{{{':', ':'}, {0, 0}}, 1};

const alphabet& alphabet_at(size_t at) {
  if (at == 0) return k_vsans;
  return (at - 1) % k_name_chars % 3 == 2 ? k_colon : k_digits;
}
bool allowed(size_t at, uint32_t x) {
  const alphabet& a = alphabet_at(at);
  for (size_t i = 0; i < a.count; ++i)
    if (x >= a.spans[i].lo && x <= a.spans[i].hi) return true;
  return false;
}
uint32_t lowest(size_t at) { return alphabet_at(at).spans[0].lo; }
uint32_t highest(size_t at) {
  const alphabet& a = alphabet_at(at);
  return a.spans[a.count - 1].hi;
}
// The least allowed value above x, or the greatest below it.
std::optional<uint32_t> above(size_t at, uint32_t x) {
  const alphabet& a = alphabet_at(at);
  for (size_t i = 0; i < a.count; ++i) {
    if (x < a.spans[i].lo) return a.spans[i].lo;
    if (x < a.spans[i].hi) return x + 1;
  }
  return std::nullopt;
}
std::optional<uint32_t> below(size_t at, uint32_t x) {
  const alphabet& a = alphabet_at(at);
  for (size_t i = a.count; i-- > 0;) {
    if (x > a.spans[i].hi) return a.spans[i].hi;
    if (x > a.spans[i].lo) return x - 1;
  }
  return std::nullopt;
}

uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
uint32_t hex_char(uint32_t v) { return v < 10 ? '0' + v : 'a' + (v - 10); }

// The raw value of the first attribute of a type in a block; none when the
// block does not hold it (or stops making sense before it).
std::optional<std::span<const uint8_t>> attr_raw(std::span<const uint8_t> block, uint16_t type) {
  bio::reader r(block);
  const uint32_t count = r.be32();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    const uint16_t t = r.be16();
    const uint16_t len = r.be16();
    if (r.failed() || len < 4) return std::nullopt;
    const auto v = r.view(len - 4u);
    if (r.failed()) return std::nullopt;
    if (t == type) return v;
  }
  return std::nullopt;
}

value text_value(std::optional<std::span<const uint8_t>> raw) {
  value v;
  if (!raw) return v;
  // Drivers pad text with zeros; DisplayString holds at most 255 octets.
  auto end = std::find(raw->begin(), raw->end(), uint8_t{0});
  v.bytes.assign(raw->begin(), end);
  if (v.bytes.size() > 255) v.bytes.resize(255);
  return v;
}

value number_value(std::optional<std::span<const uint8_t>> raw) {
  value v;
  v.kind = value::unsigned32;
  if (raw && raw->size() >= 4) v.number = bio::get_be32(*raw, 0);
  return v;
}

value fixed_value(std::optional<std::span<const uint8_t>> raw, size_t width) {
  value v;
  if (raw && raw->size() >= width) v.bytes.assign(raw->begin(), raw->begin() + static_cast<std::ptrdiff_t>(width));
  return v;
}

// The attribute each column reads, from the table's first readable column
// on: the FDMI-1 types, then the extended ones (FDMI-SERVER-MIB).
struct column_def {
  uint16_t type;
  enum form_t { text, number, code, fcid, fixed } form;
  size_t width = 0;  // fixed: the octets shown
};
constexpr column_def k_hba_cols[] = {
    {1, column_def::fixed, 8},     {2, column_def::text},      {3, column_def::text},   {4, column_def::text},
    {5, column_def::text},         {6, column_def::text},      {7, column_def::text},   {8, column_def::text},
    {9, column_def::text},         {10, column_def::text},     {11, column_def::number},
    {0x0C, column_def::text},      {0x0D, column_def::number}, {0x0E, column_def::number},
    {0x0F, column_def::fixed, 8},  {0x10, column_def::text},   {0x11, column_def::number},
    {0xE0, column_def::text},
};
constexpr column_def k_port_cols[] = {
    {1, column_def::fixed, 32},    {2, column_def::number},    {3, column_def::number},  {4, column_def::number},
    {5, column_def::text},         {6, column_def::text},
    {0x07, column_def::fixed, 8},  {0x08, column_def::fixed, 8}, {0x09, column_def::text}, {0x0A, column_def::code},
    {0x0B, column_def::number},    {0x0C, column_def::fixed, 8}, {0x0D, column_def::fixed, 32},
    {0x101, column_def::code},     {0x102, column_def::number}, {0x103, column_def::fcid},
};
static_assert(std::size(k_hba_cols) == 20 - 3 + 1 && std::size(k_port_cols) == 19 - 4 + 1);

}  // namespace

oid_t mib_oid(std::initializer_list<uint32_t> tail) {
  oid_t o = k_mib_root;
  o.insert(o.end(), tail);
  return o;
}

int oid_compare(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool oid_has_prefix(std::span<const uint32_t> a, std::span<const uint32_t> prefix) {
  return a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
}

const table_def& hba_table() {
  static const table_def t{mib_oid({1, 2, 1}), codec::SNMP_OBJ_HBA, 1, 3, 20};
  return t;
}
const table_def& port_table() {
  static const table_def t{mib_oid({1, 3, 1}), codec::SNMP_OBJ_PORT, 2, 4, 19};
  return t;
}
const table_def& stats_table() {
  static const table_def t{mib_oid({1, 4, 1}), codec::SNMP_OBJ_VSAN_STATS, 0, 2, 8};
  return t;
}

oid_t index_oid(const table_def& t, const codec::snmp_index& i) {
  oid_t o{i.vsan};
  const uint64_t names[2] = {i.hba, i.port};
  for (size_t n = 0; n < t.names; ++n)
    for (int b = 7; b >= 0; --b) {
      const auto octet = static_cast<uint32_t>((names[n] >> (8 * b)) & 0xFF);
      o.push_back(hex_char(octet >> 4));
      o.push_back(hex_char(octet & 0xF));
      if (b != 0) o.push_back(':');
    }
  return o;
}

namespace {

size_t index_len(const table_def& t) { return 1 + k_name_chars * t.names; }

// Components whose every place is allowed.
codec::snmp_index index_from(const table_def& t, std::span<const uint32_t> c) {
  codec::snmp_index i;
  i.object = t.object;
  i.vsan = c[0];
  uint64_t names[2] = {0, 0};
  for (size_t n = 0; n < t.names; ++n)
    for (size_t k = 0; k < k_name_chars; ++k)
      if (const uint32_t ch = c[1 + n * k_name_chars + k]; ch != ':') names[n] = (names[n] << 4) | hex_value(ch);
  i.hba = names[0];
  i.port = names[1];
  return i;
}

}  // namespace

std::optional<codec::snmp_index> index_of(const table_def& t, std::span<const uint32_t> sub) {
  const size_t len = index_len(t);
  if (sub.size() != len) return std::nullopt;
  for (size_t k = 0; k < len; ++k)
    if (!allowed(k, sub[k])) return std::nullopt;
  return index_from(t, sub);
}

std::optional<next_start> next_start_of(const table_def& t, std::span<const uint32_t> sub) {
  const size_t len = index_len(t);
  // The allowed components the OID starts with.
  size_t m = 0;
  while (m < len && m < sub.size() && allowed(m, sub[m])) ++m;
  std::vector<uint32_t> c(len);
  for (size_t k = 0; k < len; ++k) c[k] = k < m ? sub[k] : lowest(k);
  // A whole index (perhaps with more after it): the rows after that one.
  if (m == len) return next_start{index_from(t, c), false};
  // Else the least index whose OID follows: the allowed start padded with
  // the lowest values; or, at a component that is not allowed, its next
  // allowed value there, carried into the places before when there is none.
  if (m < sub.size()) {
    size_t j = m;
    std::optional<uint32_t> up = above(j, sub[j]);
    while (!up) {
      if (j == 0) return std::nullopt;
      c[j] = lowest(j);
      --j;
      up = above(j, c[j]);
    }
    c[j] = *up;
  }
  // That index qualifies itself: start after the one before it, or from the
  // start when it is the lowest of all.
  size_t j = len;
  while (j > 0 && c[j - 1] == lowest(j - 1)) --j;
  if (j == 0) return next_start{index_from(t, c), true};
  c[j - 1] = *below(j - 1, c[j - 1]);
  for (size_t k = j; k < len; ++k) c[k] = highest(k);
  return next_start{index_from(t, c), false};
}

std::optional<value> column_value(const table_def& t, uint32_t col, std::span<const uint8_t> rest) {
  if (col < t.first_col || col > t.last_col) return std::nullopt;
  if (t.object == codec::SNMP_OBJ_VSAN_STATS) {
    const auto counters = codec::snmp_stats_decode(rest);
    value v;
    v.kind = value::counter32;
    if (counters) v.number = (*counters)[col - t.first_col];
    return v;
  }
  const std::span<const column_def> cols = t.object == codec::SNMP_OBJ_HBA ? std::span<const column_def>(k_hba_cols)
                                                                           : std::span<const column_def>(k_port_cols);
  const column_def& c = cols[col - t.first_col];
  const auto raw = attr_raw(rest, c.type);
  switch (c.form) {
    case column_def::text: return text_value(raw);
    case column_def::number: return number_value(raw);
    case column_def::code: {
      value v = number_value(raw);
      v.kind = value::integer;
      return v;
    }
    case column_def::fcid: {
      value v;
      if (raw && raw->size() == 4) v.bytes.assign(raw->begin() + 1, raw->end());
      return v;
    }
    case column_def::fixed: return fixed_value(raw, c.width);
  }
  return std::nullopt;
}

uint32_t truth_of(uint32_t setting) { return setting != 0 ? 1 : 2; }

}  // namespace snmpagent
