// Persistence and high availability: record formats, write-through and
// mirroring, restore, the stores at start-up, save and shrink, and the
// high-availability callbacks. Grouped by the file that defines them.
#pragma once

#include <cstdint>

#include "platform/varn.h"

struct zuno_msg_t;

// ---- fdmi_persist.cpp ------------------------------------------------------

// Start-up: handshake, stores, rebuild. 0, or a code that fails the start.
int fdmi_read_cfg();
// Standby side of the mirror messages 7802 / 7803.
void fdmi_varn_add_sync(zuno_msg_t* msg);
void fdmi_varn_del_sync(zuno_msg_t* msg);
