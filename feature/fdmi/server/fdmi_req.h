// FDMI request service: CT information units, command/reason/explanation
// codes, attribute blocks; frame reception, validation and dispatch;
// registration handlers; queries and accept/reject answers.
#pragma once

#include <cstdint>

// ---- fdmi_req.cpp ----------------------------------------------------------

// Called by the main loop when a frame socket is readable.
void proc_net_event_handler(int32_t fd, uint32_t context);
