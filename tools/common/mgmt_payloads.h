// The management messages an operator's front end exchanges with fdmi: the
// CLI request (7801) and its reply, the configuration-text request (7663)
// and the generator's response, and the debug service's command (7690), laid
// out as docs/management.md and docs/platform-messages.md show. Pure
// functions over bytes, shared by the simulator and the operator's tool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace codec {

using bytes = std::vector<uint8_t>;

constexpr uint32_t OPC_CFG_TEXT = 7663;
constexpr uint32_t OPC_CLI = 7801;
constexpr uint32_t OPC_DEBUG_CMD = 7690;

// ---- CLI ----------------------------------------------------------------------

constexpr uint32_t CLI_KIND_SHOW = 1;
constexpr uint32_t CLI_HBA_LIST = 1;
constexpr uint32_t CLI_HBA_ATTRS = 2;
constexpr uint32_t CLI_PORT_LIST = 3;
constexpr uint32_t CLI_PORT_ATTRS = 4;
constexpr uint32_t CLI_SUPPRESS = 8;
constexpr uint32_t CLI_RESUME = 9;
constexpr uint32_t CLI_SUPPRESS_LIST = 10;
constexpr uint32_t CLI_FDMI2_ENABLE = 14;      // a VSAN's FDMI-2 option on
constexpr uint32_t CLI_FDMI2_DISABLE = 15;     // and off
constexpr uint32_t CLI_FDMI2_LIST = 16;        // the VSANs that have it, a 512-byte map as the suppress list's
constexpr uint32_t CLI_HBA_PAGE = 12;         // identifiers after the key, as many as fit
constexpr uint32_t CLI_HBA_RECORD_PAGE = 13;  // whole HBA records after the key
constexpr uint32_t CLI_PAGE_MORE = 1;         // page flag: HBAs follow this page
constexpr uint32_t CLI_PAGE_CUT = 2;          // page flag: its one record holds only its first ports
constexpr uint32_t CLI_ERR_UNSUPPORTED = 0x408e0002;
constexpr size_t CLI_REQ_LEN = 128;
constexpr size_t CLI_REPLY_HDR_LEN = 112;
constexpr size_t SUPPRESS_MAP_LEN = 512;

struct cli_request {
  uint32_t kind = CLI_KIND_SHOW;
  uint32_t sub = 0;
  uint32_t vsan = 0;
  uint64_t name = 0;  // HBA identifier or port name
};
bytes cli_request_encode(const cli_request& r);  // 128 bytes

struct cli_reply {
  uint32_t kind = 0;
  uint32_t error = 0;
  std::vector<uint8_t> data;
};
// None when shorter than the header or when the length word announces more
// data than follows.
[[nodiscard]] std::optional<cli_reply> cli_reply_decode(std::span<const uint8_t> payload);

// A page of the VSAN's HBA identifiers (sub-command 12): u32 HBAs in the
// VSAN, u32 flags, u32 n, n identifiers ascending.
struct hba_page {
  uint32_t total = 0;  // HBAs in the VSAN when the page was made
  uint32_t flags = 0;
  std::vector<uint64_t> ids;
  [[nodiscard]] bool more() const { return (flags & CLI_PAGE_MORE) != 0; }
};
bytes hba_page_encode(const hba_page& p);
// None when the data is shorter than the header, or n disagrees with the
// bytes that follow (fewer, or more).
[[nodiscard]] std::optional<hba_page> hba_page_decode(std::span<const uint8_t> data);

// A page of whole HBA records (sub-command 13): the same header, then per
// HBA its identifier, u32 length + attribute block, u32 port count m, and m
// ports (name, u32 length + port attribute block). With CLI_PAGE_CUT the
// page holds one record whose ports are only the first of its list.
struct page_port {
  uint64_t name = 0;
  bytes attrs;  // empty: none registered
};
struct page_hba {
  uint64_t id = 0;
  bytes attrs;  // empty: none registered
  std::vector<page_port> ports;
};
struct hba_record_page {
  uint32_t total = 0;
  uint32_t flags = 0;
  std::vector<page_hba> hbas;
  [[nodiscard]] bool more() const { return (flags & CLI_PAGE_MORE) != 0; }
  [[nodiscard]] bool cut() const { return (flags & CLI_PAGE_CUT) != 0; }
};
bytes hba_record_page_encode(const hba_record_page& p);
// None when a count or a length runs past the data, bytes are left after
// the last record, or a cut page holds other than one record.
[[nodiscard]] std::optional<hba_record_page> hba_record_page_decode(std::span<const uint8_t> data);

// VSANs whose bit is set in the suppress-update bitmap: VSAN v is bit
// (v - 1) % 8, least significant first, of byte (v - 1) / 8.
std::vector<uint32_t> suppressed_vsans(std::span<const uint8_t> bitmap);

// ---- configuration text -------------------------------------------------------

constexpr uint32_t CFG_RUNNING = 1;
constexpr uint32_t CFG_STARTUP = 2;

// u32 kind, then the startup configuration base and the startup debug base
// as texts (u16 length, bytes); empty bases are sent as length 0.
bytes cfg_text_request_encode(uint32_t kind, std::string_view cfg_base, std::string_view dbg_base);

struct cfg_line {
  uint32_t group = 0, instance = 0, mode = 0;
  std::string text;
};
struct cfg_dependency {
  uint32_t kind = 0, component = 0, version = 0;
};
struct cfg_element {
  uint32_t component = 0, version = 0, rank = 0;
  std::vector<cfg_dependency> deps;
  std::vector<cfg_line> lines;
};
struct cfg_text {
  uint32_t kind = 0;
  std::vector<cfg_element> elements;
};
// None when a count or length runs past the bytes.
[[nodiscard]] std::optional<cfg_text> cfg_text_decode(std::span<const uint8_t> payload);

// ---- debug service ------------------------------------------------------------

constexpr uint32_t DEBUG_CMD_ON = 1;
constexpr uint32_t DEBUG_CMD_OFF = 2;
constexpr uint32_t DEBUG_CMD_SYSLOG_LEVEL = 3;
constexpr uint32_t SYSLOG_LEVEL_MAX = 7;
bytes debug_cmd_encode(uint32_t command, uint32_t argument);

}  // namespace codec
