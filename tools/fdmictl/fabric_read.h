// Reading the fabric as a whole for inventory and verify: the daemon's
// description of it, each switch's database through the FDMI queries from
// its management port, and the switches' stores for what the queries do
// not tell (which switch manages an HBA).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/fdmictl/cmd_common.h"
#include "tools/fdmictl/ctl_client.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

// Sends CT requests from sw's management port through the daemon; ctl must
// outlive the sender.
ct_sender mgmt_sender(ctl_client& ctl, const std::string& sw, int timeout_ms);
// Sends CLI requests (7801) to sw's server (its standby supervisor with
// standby) through the daemon; a read that meets a switchover is asked once
// more, as a query is. ctl must outlive the sender.
cli_sender mgmt_cli_sender(ctl_client& ctl, const std::string& sw, int timeout_ms, bool standby = false);
// A progress reporter for a long read of sw's VSAN on line: "sw1 VSAN 1:
// 2400/8500 HBAs".
read_progress read_progress_on(progress_line& line, const std::string& sw, uint32_t vsan);

// ---- inventory and verify (cmd_inventory.cpp), also read by the web view ----

// One registered port as inventory lists it; empty texts are unknown.
struct inventory_row {
  uint32_t vsan = 0;
  std::string hba_id, node, port, fcid, sw, model, firmware, driver, speed, host;
  std::optional<uint32_t> speed_bits;
  std::vector<attr_decoded> hba_extended, port_extended;  // the extended (FDMI-2) attributes present
};

// One VSAN as inventory reads it: the copy of the first member that reads
// whole (else the one read furthest), the switch managing each of its HBAs
// (parallel to view.hbas; empty when unknown) and every port's row.
struct inventory_vsan {
  uint32_t vsan = 0;
  std::string read_at;
  vsan_view view;
  std::vector<std::string> managers;
  std::vector<inventory_row> rows;
};

struct inventory_read {
  std::vector<inventory_vsan> vsans;
  std::vector<std::string> notes;  // VSANs that could not be read whole
};

// Reads every VSAN of fabric (the daemon's list answer), or only vsan_only;
// none, with error set, when a VSAN could not be read at all. progress may
// be null.
std::optional<inventory_read> read_inventory(const common& c, ctl_client& ctl, const json& fabric, int vsan_only,
                                             int timeout_ms, progress_line* progress, std::string& error);
// A row as inventory --json prints it.
json inventory_row_json(const inventory_row& r);

// One VSAN compared across its members, as verify reports it: the JSON
// object of verify --json's "vsans" list and its lines of text.
struct verify_vsan_report {
  json j;
  std::string text;
  bool agree = false;     // read whole everywhere, no difference
  bool complete = false;  // every member read whole
};
verify_vsan_report verify_vsan(ctl_client& ctl, uint32_t vsan, const std::vector<std::string>& members,
                               int timeout_ms, int max_lines, progress_line* progress);

}  // namespace fdmictl
