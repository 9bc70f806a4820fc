// The operator's view of one switch's FDMI database, read through the four
// queries (GRHL, then GHAT, GRPL and GPAT per HBA and port) so that what is
// shown is what the wire says, and rendered as text or as JSON with the same
// keys. Carrying the queries is the caller's: a send function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"

namespace fdmictl {

using namespace codec;  // the tools' shared FDMI codec

// Sends one CT request in a VSAN and returns the answer's CT bytes, or none
// with error set.
using ct_sender = std::function<std::optional<bytes>(uint32_t vsan, const bytes& request, std::string& error)>;

struct port_view {
  uint64_t name = 0;
  std::vector<attr_decoded> attrs;
  std::string note;  // a reject or decoding problem, shown beside the port
};

struct hba_view {
  uint64_t id = 0;
  std::vector<attr_decoded> attrs;
  std::vector<port_view> ports;
  std::string note;
};

struct vsan_view {
  uint32_t vsan = 0;
  uint32_t hba_count = 0;     // as GRHL announced it
  std::vector<hba_view> hbas;
  std::string note;           // GRHL rejected or cut
};

struct switch_view {
  std::string name;
  std::vector<vsan_view> vsans;
};

// Reads one VSAN. detail: GHAT, GRPL and GPAT for every HBA and port too.
// Returns none (error set) only when a query could not be carried at all.
[[nodiscard]] std::optional<vsan_view> read_vsan(const ct_sender& send, uint32_t vsan, bool detail,
                                                 std::string& error);

// The same view read through the switch's CLI requests (7801): the HBA list,
// then each HBA's attributes and port list and each port's attributes. The
// sender returns the decoded reply, or none with error set.
using cli_sender = std::function<std::optional<cli_reply>(const cli_request& request, std::string& error)>;
[[nodiscard]] std::optional<vsan_view> read_vsan_cli(const cli_sender& send, uint32_t vsan, bool detail,
                                                     std::string& error);
// One HBA (attributes, port list, each port's attributes) or one port.
[[nodiscard]] std::optional<hba_view> read_hba_cli(const cli_sender& send, uint32_t vsan, uint64_t id,
                                                   std::string& error);
[[nodiscard]] std::optional<port_view> read_port_cli(const cli_sender& send, uint32_t vsan, uint64_t name,
                                                     std::string& error);

// A switch CLI's layout: a heading, then "Label : value" lines, the values
// of a whole view (every HBA and port shown) in one column.
std::string render_cli_hba_list(const vsan_view& v);
std::string render_cli_hba(uint32_t vsan, const hba_view& h);
// The list and, with detail, each HBA as render_cli_hba shows it.
std::string render_cli_hbas(const vsan_view& v, bool detail);
std::string render_cli_port(uint32_t vsan, const port_view& p);
nlohmann::json hba_json(const hba_view& h);
nlohmann::json port_json(const port_view& p);

std::string render_text(const switch_view& view, bool detail);
nlohmann::json render_json(const switch_view& view, bool detail);

// The attribute value as JSON: a string, a list of strings (speeds, FC-4
// types) or a number (sizes).
nlohmann::json attr_json(const attr_decoded& a);
// A block's attributes: each under its display name and under its stable
// key (attr_key), the same value; speeds add <key>_bits (the speed bits) and
// FC-4 types <key>_codes (the type numbers).
nlohmann::json attrs_json(bool is_port, const std::vector<attr_decoded>& attrs);

}  // namespace fdmictl
