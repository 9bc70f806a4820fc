// Fabric events: local domain identity and switch WWN discovery, the wait
// queue, domain reachability, VSAN configuration changes, name-server
// deregistration and FCID-to-port-WWN resolution.
#pragma once

#include <cstdint>

struct zuno_msg_t;

// ---- fdmi_fabric.cpp -------------------------------------------------------

void fdmi_vsan_cfg_change_handler(zuno_msg_t* msg);   // 145
void fdmi_local_dm_valid_handler(zuno_msg_t* msg);    // 252
void fdmi_local_dm_invalid_handler(zuno_msg_t* msg);  // 253
// 525; 0 when the message now belongs to the wait queue (not to be dropped).
int fdmi_rib_update(zuno_msg_t* msg);
void fdmi_ns_deregister_notif_handler(zuno_msg_t* msg);  // 1207
