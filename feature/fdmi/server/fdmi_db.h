// FDMI database: VSAN records with their domain tables and HBA indexes, HBA
// entries with principal-switch selection, port entries, set queries and
// bulk removal, and the suppress-update VSAN list.
#pragma once

#include <cstdint>

// ---- fdmi_db.cpp -----------------------------------------------------------

// One bit per VSAN 1..4096; a set bit suppresses the VSAN's inter-switch
// updates. Cleared at start-up.
constexpr uint32_t FDMI_SUPPRESS_INFO_LEN = 512;
extern uint8_t suppress_update_info[FDMI_SUPPRESS_INFO_LEN];
