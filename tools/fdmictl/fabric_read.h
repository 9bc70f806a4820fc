// Reading the fabric as a whole for inventory and verify: the daemon's
// description of it, each switch's database through the FDMI queries from
// its management port, and the switches' stores for what the queries do
// not tell (which switch manages an HBA).
#pragma once

#include <string>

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

}  // namespace fdmictl
