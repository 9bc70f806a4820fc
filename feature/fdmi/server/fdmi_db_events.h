// Database operations that announce what they change to the other switches.
#pragma once

#include <cstdint>

// Announces and deletes the first HBA entry (by identifier) whose fcid is
// fcid.
void fdmi_hba_ent_del_for_fcid(uint32_t vsan, uint32_t fcid);
// Suppress list operations driven by the CLI.
void fdmi_handle_suppress_update(uint32_t vsan);
void fdmi_handle_no_suppress_update(uint32_t vsan);
