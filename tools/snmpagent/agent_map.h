// How FDMI-SERVER-MIB (mibs/FDMI-SERVER-MIB.txt) maps onto the server's SNMP
// requests (7804): object identifiers and their table indexes, the next
// index a GETNEXT starts from, and the column values of a row's attribute
// block. Pure functions, independent of the SNMP library, so they can be
// tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/common/snmp_payloads.h"

namespace snmpagent {

using oid_t = std::vector<uint32_t>;

// fdmiServerMIB, under the experimental arc.
inline const oid_t k_mib_root = {1, 3, 6, 1, 3, 9876};
oid_t mib_oid(std::initializer_list<uint32_t> tail);

// -1, 0, 1 as a is before, equal to or after b in the object tree.
int oid_compare(std::span<const uint32_t> a, std::span<const uint32_t> b);
bool oid_has_prefix(std::span<const uint32_t> a, std::span<const uint32_t> prefix);

// One table: its entry OID, the server's object code, the index's fields
// (the VSAN, then names), the first and last readable columns.
struct table_def {
  oid_t entry;
  uint32_t object = 0;
  size_t names = 0;  // names after the VSAN: 1 HBA, 2 ports, 0 statistics
  uint32_t first_col = 0, last_col = 0;
};
const table_def& hba_table();
const table_def& port_table();
const table_def& stats_table();

// A name in an index is its text, one sub-identifier per character: two
// lowercase hexadecimal digits an octet, colons between
// ("10:00:00:00:00:0a:00:01"), so that tools print which HBA and port a row
// is. Fixed in size (no length), and ordered as the names are as numbers.
constexpr size_t k_name_chars = 23;

// The index's OID components: VSAN, then each name's text.
oid_t index_oid(const table_def& t, const codec::snmp_index& i);
// The index of exactly these components; none when there are too few or
// too many, or one is out of range.
[[nodiscard]] std::optional<codec::snmp_index> index_of(const table_def& t, std::span<const uint32_t> sub);

// Where a GETNEXT whose OID has the column's prefix and these index
// components continues: the server's get-next (which answers the first row
// strictly after an index) from the index returned. from_start says that
// the row of the all-zero index qualifies too (the components were short
// of an index, or rounded up to one). None when no index of the column
// follows.
struct next_start {
  codec::snmp_index after;
  bool from_start = false;
};
[[nodiscard]] std::optional<next_start> next_start_of(const table_def& t, std::span<const uint32_t> sub);

// A column's value.
struct value {
  enum kind_t { octets, unsigned32, counter32, integer } kind = octets;
  std::vector<uint8_t> bytes;
  uint32_t number = 0;
};
// The column of a row: the HBA and port columns from the attribute block
// after the index (an attribute not registered is a zero-length string or
// 0), the statistics counters; none for a column the table does not have.
[[nodiscard]] std::optional<value> column_value(const table_def& t, uint32_t col, std::span<const uint8_t> rest);

// The notification setting as TruthValue (true 1, false 2) and back.
uint32_t truth_of(uint32_t setting);

}  // namespace snmpagent
