// Fabric events: local domain identity and switch WWN discovery (the wait
// queue that holds traffic back until a VSAN knows both is fdmi_wait_q's), domain reachability
// and local domain loss, VSAN configuration changes, name-server
// deregistration and the FCID-to-port-WWN query. The records themselves
// belong to fdmi_db, the inter-switch traffic to fdmi_isw.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/queue.h"

struct zuno_msg_t;
struct fdmi_vsan_info_t;

// ---- fdmi_fabric.cpp: platform notifications routed by the dispatcher -------

void fdmi_vsan_cfg_change_handler(zuno_msg_t* msg);   // 145
void fdmi_local_dm_valid_handler(zuno_msg_t* msg);    // 252
void fdmi_local_dm_invalid_handler(zuno_msg_t* msg);  // 253
// 525; 0 when the message now belongs to the wait queue (not to be dropped),
// 1 when the caller releases it as usual.
int fdmi_rib_update(zuno_msg_t* msg);
void fdmi_ns_deregister_notif_handler(zuno_msg_t* msg);  // 1207

// ---- fdmi_fabric.cpp: local identity ------------------------------------------


// Ask the WWN manager and the domain manager; responses arrive through the
// matching entries. Not de-duplicated: each call sends again.
void fdmi_req_switch_wwn_local_dmid(uint32_t vsan);
void fdmi_req_switch_wwn(uint32_t vsan);
void fdmi_req_local_dm_id(uint32_t vsan);

// 0 when the switch WWN of domain is known or a request for it was sent;
// FDMI_ERR_REGISTRY (no VSAN record) or FDMI_ERR_NOT_SENT.
int fdmi_req_dmid_to_swwn(uint32_t vsan, uint8_t domain);

// Response callbacks (proc_resp_cb_t) recorded with the requests above.
void fdmi_vsan_switch_wwn_resp_handler(zuno_msg_t* resp, uint32_t vsan);
void fdmi_local_dmid_resp_handler(zuno_msg_t* resp, uint32_t vsan);
void fdmi_dmid_to_swwn_resp_handler(zuno_msg_t* resp, uint32_t domain);

// ---- fdmi_fabric.cpp: FCID to port WWN -----------------------------------------

// Blocking name-server query. 0 with the port WWN in out; -1 or a reply
// parse failure code otherwise (out untouched).
int fdmi_get_port_wwn_for_fcid(uint32_t vsan, uint32_t fcid, std::span<uint8_t, 8> out);

// ---- fdmi_fabric.cpp: VSAN configuration -----------------------------------------

// Announces the HBAs managed here as deregistered, deletes every HBA entry,
// the VSAN's queued inter-switch requests and its stored and in-memory record.
void fdmi_vsan_delete(uint32_t vsan);
