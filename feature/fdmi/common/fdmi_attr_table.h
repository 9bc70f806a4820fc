// The HBA and port attribute types the fabric knows: one table per block
// kind, read by the server (value-length bounds, which level admits a type)
// and by the tools (names, keys, how to show and parse a value), so a type
// is named, bounded and decoded alike everywhere. No state, no
// dependencies: the server and the tools both link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The level that introduced a type. FDMI-1 types are admitted everywhere;
// FDMI-2 types only in a VSAN with the FDMI-2 option on (and from peers,
// whatever the local setting).
enum class fdmi_attr_level : uint8_t { fdmi1 = 1, fdmi2 = 2 };

// How a value reads. Multi-byte numbers are big-endian.
enum class fdmi_attr_kind : uint8_t {
  wwn,         // 8 bytes, a world-wide name
  text,        // a string, NUL-padded to a 4-byte multiple; may be empty
  number,      // a u32 count or size
  speeds,      // a u32 of speed bits
  fc4,         // a 32-byte FC-4 types bitmap (bit n of word n / 32 = type n)
  bits,        // a u32 shown as hex (classes of service, vendor word, BIOS state)
  port_type,   // a u32 port type code (N_Port, NL_Port...)
  port_state,  // a u32 port state code (online, offline...)
  port_id,     // a u32, the N_Port ID in the low 24 bits
  ascii8,      // 8 bytes of ASCII, not NUL-terminated
};

// One type: the value length bounds (entry length less its 4 header bytes),
// the level, the value kind, the display name and the stable snake_case key
// (the JSON key and the fabric file's attribute name).
struct fdmi_attr_info {
  uint16_t type;
  uint16_t min;
  uint16_t max;
  fdmi_attr_level level;
  fdmi_attr_kind kind;
  const char* name;
  const char* key;
};

// Every type of that block kind, ascending by type, FDMI-1 types first.
std::span<const fdmi_attr_info> fdmi_attr_table(bool is_port);
// The types of that level or below (the FDMI-1 types alone, or all).
std::span<const fdmi_attr_info> fdmi_attr_table(bool is_port, fdmi_attr_level upto);
// The entry of that type, or nullptr for a type the table does not hold.
const fdmi_attr_info* fdmi_attr_info_get(bool is_port, uint16_t type);
// The entry of that key or display name, whatever its case, or nullptr.
const fdmi_attr_info* fdmi_attr_info_find(bool is_port, std::string_view key_or_name);

// No table holds more rows: a per-row array of this size covers any block.
constexpr size_t FDMI_ATTR_ROWS_MAX = 32;

// Types from here up are vendor-specific: no table holds them.
constexpr uint16_t FDMI_ATTR_VENDOR_TYPE_FIRST = 0xF000;
