// Reading the fabric as a whole for inventory and verify: the daemon's
// description of it, each switch's database through the FDMI queries from
// its management port, and the switches' stores for what the queries do
// not tell (which switch manages an HBA).
#pragma once

#include <string>

#include "tools/fdmictl/ctl_client.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

// Sends CT requests from sw's management port through the daemon; ctl must
// outlive the sender.
ct_sender mgmt_sender(ctl_client& ctl, const std::string& sw, int timeout_ms);

}  // namespace fdmictl
