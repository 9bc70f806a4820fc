// Management interfaces: CLI requests, configuration text, SNMP requests
// and the registration-reject notification.
#pragma once

#include <cstdint>

struct zuno_msg_t;

// ---- fdmi_mgmt.cpp ---------------------------------------------------------

extern uint32_t snmp_notif_enable;

void fdmi_cfg_asciigen(zuno_msg_t* msg);                      // 7663
void fdmi_cmi_handler(int32_t endpoint, zuno_msg_t* msg);     // 7801
void fdmi_snmp_handler(int32_t endpoint, zuno_msg_t* msg);    // 7804
// Sets snmp_notif_enable (used by the restore).
void fdmi_set_enable_snmp_notif(uint32_t value);
