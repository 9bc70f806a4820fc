// Value bounds are the sizes HBAs are held to on reception; strings of the
// newer level may be empty (an entry of 4 bytes), as senders send them.
#include "feature/fdmi/common/fdmi_attr_table.h"

#include <array>
#include <cctype>

namespace {

using L = fdmi_attr_level;
using K = fdmi_attr_kind;

// Rows are type, min, max, level, kind, name, key. Fixed-size values have min equal to max, so a
// wwn must be exactly 8 bytes. FDMI-1 text needs at least 4 bytes here, while FDMI-2 text may have
// length 0. The FDMI-1 rows must stay together at the front, because the level filter below
// returns a prefix of this table.
constexpr std::array<fdmi_attr_info, 18> k_hba{{
    {0x0001, 8, 8, L::fdmi1, K::wwn, "Node Name", "node_name"},
    {0x0002, 4, 64, L::fdmi1, K::text, "Manufacturer", "manufacturer"},
    {0x0003, 4, 64, L::fdmi1, K::text, "Serial Number", "serial_number"},
    {0x0004, 4, 256, L::fdmi1, K::text, "Model", "model"},
    {0x0005, 4, 256, L::fdmi1, K::text, "Model Description", "model_description"},
    {0x0006, 4, 256, L::fdmi1, K::text, "Hardware Version", "hardware_version"},
    {0x0007, 4, 256, L::fdmi1, K::text, "Driver Version", "driver_version"},
    {0x0008, 4, 256, L::fdmi1, K::text, "Option ROM Version", "option_rom_version"},
    {0x0009, 4, 256, L::fdmi1, K::text, "Firmware Version", "firmware_version"},
    {0x000A, 4, 256, L::fdmi1, K::text, "OS Name and Version", "os_name_version"},
    {0x000B, 4, 4, L::fdmi1, K::number, "Maximum CT Payload Length", "max_ct_payload"},
    {0x000C, 0, 256, L::fdmi2, K::text, "Node Symbolic Name", "node_symbolic_name"},
    {0x000D, 4, 4, L::fdmi2, K::bits, "Vendor Specific Information", "vendor_specific_info"},
    {0x000E, 4, 4, L::fdmi2, K::number, "Number of Ports", "number_of_ports"},
    {0x000F, 8, 8, L::fdmi2, K::wwn, "Fabric Name", "fabric_name"},
    {0x0010, 0, 256, L::fdmi2, K::text, "BIOS Version", "bios_version"},
    {0x0011, 4, 4, L::fdmi2, K::bits, "BIOS State", "bios_state"},
    {0x00E0, 8, 8, L::fdmi2, K::ascii8, "Vendor Identifier", "vendor_identifier"},
}};

// Same layout and ordering rule as k_hba, but numbered separately: type 0x0001 is the node name
// there and the FC-4 types here. Types jump from 0x000D to 0x0101, so a type can't serve as an
// index.
constexpr std::array<fdmi_attr_info, 16> k_port{{
    {0x0001, 32, 32, L::fdmi1, K::fc4, "FC-4 Types", "fc4_types"},
    {0x0002, 4, 4, L::fdmi1, K::speeds, "Supported Speed", "supported_speed"},
    {0x0003, 4, 4, L::fdmi1, K::speeds, "Current Port Speed", "current_speed"},
    {0x0004, 4, 4, L::fdmi1, K::number, "Maximum Frame Size", "max_frame_size"},
    {0x0005, 1, 256, L::fdmi1, K::text, "OS Device Name", "os_device_name"},
    {0x0006, 1, 256, L::fdmi1, K::text, "Host Name", "host_name"},
    {0x0007, 8, 8, L::fdmi2, K::wwn, "Node Name", "node_name"},
    {0x0008, 8, 8, L::fdmi2, K::wwn, "Port Name", "port_name"},
    {0x0009, 0, 256, L::fdmi2, K::text, "Port Symbolic Name", "port_symbolic_name"},
    {0x000A, 4, 4, L::fdmi2, K::port_type, "Port Type", "port_type"},
    {0x000B, 4, 4, L::fdmi2, K::bits, "Supported Classes of Service", "supported_cos"},
    {0x000C, 8, 8, L::fdmi2, K::wwn, "Port Fabric Name", "port_fabric_name"},
    {0x000D, 32, 32, L::fdmi2, K::fc4, "Port Active FC-4 Types", "active_fc4_types"},
    {0x0101, 4, 4, L::fdmi2, K::port_state, "Port State", "port_state"},
    {0x0102, 4, 4, L::fdmi2, K::number, "Number of Discovered Ports", "discovered_ports"},
    {0x0103, 4, 4, L::fdmi2, K::port_id, "Port Identifier", "port_id"},
}};

// Callers may size per-row arrays by FDMI_ATTR_ROWS_MAX, so a table that outgrows it must stop the
// build.
static_assert(k_hba.size() <= FDMI_ATTR_ROWS_MAX && k_port.size() <= FDMI_ATTR_ROWS_MAX);

// Lengths of the FDMI-1 prefixes: HBA types 0x0001 to 0x000B, port types 0x0001 to 0x0006. Change
// them together with the tables.
constexpr size_t k_hba_fdmi1 = 11;
constexpr size_t k_port_fdmi1 = 6;
// Checks the rows on both sides of each boundary. An FDMI-1 row added after 0x000B without raising
// the count would leave k_hba[11] at FDMI-1 and fail here.
static_assert(k_hba[k_hba_fdmi1 - 1].level == L::fdmi1 && k_hba[k_hba_fdmi1].level == L::fdmi2);
static_assert(k_port[k_port_fdmi1 - 1].level == L::fdmi1 && k_port[k_port_fdmi1].level == L::fdmi2);

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a char above 0x7F has to go
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::span<const fdmi_attr_info> fdmi_attr_table(bool is_port) {
  return is_port ? std::span<const fdmi_attr_info>(k_port) : std::span<const fdmi_attr_info>(k_hba);
}

std::span<const fdmi_attr_info> fdmi_attr_table(bool is_port, fdmi_attr_level upto) {
  const std::span<const fdmi_attr_info> all = fdmi_attr_table(is_port);
  // Relies on the enum values rising with the level.
  if (upto >= L::fdmi2) return all;
  return all.first(is_port ? k_port_fdmi1 : k_hba_fdmi1);
}

// Searches both levels, so a caller that admits only FDMI-1 types must check the entry's level
// itself. The pointer refers to a static table and stays valid for the whole run.
const fdmi_attr_info* fdmi_attr_info_get(bool is_port, uint16_t type) {
  for (const fdmi_attr_info& a : fdmi_attr_table(is_port))
    if (a.type == type) return &a;
  return nullptr;
}

// The block kind matters: "node_name" gives type 0x0001 for an HBA but 0x0007 for a port. Only
// case is ignored, so "node name" matches the display name and "node-name" matches nothing.
const fdmi_attr_info* fdmi_attr_info_find(bool is_port, std::string_view key_or_name) {
  for (const fdmi_attr_info& a : fdmi_attr_table(is_port))
    if (same_text(a.key, key_or_name) || same_text(a.name, key_or_name)) return &a;
  return nullptr;
}
