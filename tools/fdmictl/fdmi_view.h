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
  uint32_t hba_count = 0;     // as the first answer (GRHL, or the first page) announced it
  std::vector<hba_view> hbas;
  std::string note;           // why the view is not complete, or that the VSAN changed while read
  bool complete = true;       // false: not every HBA could be read; note says why
};

struct switch_view {
  std::string name;
  std::vector<vsan_view> vsans;
};

// Sends one CLI request (7801) and returns the decoded reply, or none with
// error set.
using cli_sender = std::function<std::optional<cli_reply>(const cli_request& request, std::string& error)>;
// Told as a long read goes on: HBAs read so far, HBAs the VSAN announced.
using read_progress = std::function<void(size_t read, uint32_t announced)>;

// A view's readers return none (error set) only when the first request
// could not be carried: nothing was read. A request that fails later gives
// the view as far as it was read, complete false, the reason in its note
// (and in error). A VSAN whose count changes while it is read is read to
// its end, and its note says when the count announced and the HBAs read
// differ.
//
// Notes of an HBA say the same whichever way it was read: "HBA attributes
// not registered", "no ports registered", or a block that does not decode.

// Reads one VSAN through the FDMI queries. detail: GHAT, GRPL and GPAT for
// every HBA and port too. A GRHL answer cut to its frame is continued with
// HBA list pages (CLI sub-command 12) through pager, after the last
// identifier GRHL gave; without a pager the view is not complete.
[[nodiscard]] std::optional<vsan_view> read_vsan(const ct_sender& send, uint32_t vsan, bool detail,
                                                 std::string& error, const cli_sender& pager = {},
                                                 const read_progress& progress = {});

// The same view read through the switch's CLI requests: HBA list pages
// (12), or with detail HBA record pages (13), as read_vsan_records.
[[nodiscard]] std::optional<vsan_view> read_vsan_cli(const cli_sender& send, uint32_t vsan, bool detail,
                                                     std::string& error, const read_progress& progress = {});
// Every HBA of the VSAN with its attributes, its ports in list order and
// their attributes, through HBA record pages (CLI sub-command 13): about a
// request per 800 HBAs rather than three or more per HBA. An HBA whose
// record is cut to its page has its other ports read with sub-commands 3
// and 4. The reader of inventory and verify.
[[nodiscard]] std::optional<vsan_view> read_vsan_records(const cli_sender& send, uint32_t vsan, std::string& error,
                                                         const read_progress& progress = {});
// One HBA (attributes, port list, each port's attributes) or one port.
// found (when given) is set false for an HBA the server does not hold.
[[nodiscard]] std::optional<hba_view> read_hba_cli(const cli_sender& send, uint32_t vsan, uint64_t id,
                                                   std::string& error, bool* found = nullptr);
[[nodiscard]] std::optional<port_view> read_port_cli(const cli_sender& send, uint32_t vsan, uint64_t name,
                                                     std::string& error);

// A switch CLI's layout: a heading, then "Label : value" lines.
std::string render_cli_hba_list(const vsan_view& v);
std::string render_cli_hba(uint32_t vsan, const hba_view& h);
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
