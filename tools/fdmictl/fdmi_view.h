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

std::string render_text(const switch_view& view, bool detail);
nlohmann::json render_json(const switch_view& view, bool detail);

// The attribute value as JSON: a string, a list of strings (speeds, FC-4
// types) or a number (sizes).
nlohmann::json attr_json(const attr_decoded& a);

}  // namespace fdmictl
