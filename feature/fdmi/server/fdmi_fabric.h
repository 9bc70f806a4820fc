// Fabric events: local domain identity and switch WWN discovery with the wait
// queue that holds traffic back until a VSAN knows both, domain reachability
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

// Record, local domain and switch WWN all known: inter-switch traffic and
// FDMI requests of the VSAN may go ahead.
bool fdmi_vsan_is_ready(uint32_t vsan);
bool fdmi_vsan_is_ready(const fdmi_vsan_info_t* v);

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

// ---- fdmi_fabric.cpp: wait queue ------------------------------------------------

constexpr uint32_t FDMI_WAIT_Q_KIND_FRAME = 0;
constexpr uint32_t FDMI_WAIT_Q_KIND_MSG = 1;
// A new entry is refused once more than this many wait (so at most 257).
constexpr uint32_t FDMI_WAIT_Q_LIMIT = 256;
// Entries this old are discarded by fdmi_wait_q_ent_timeout.
constexpr uint64_t FDMI_WAIT_Q_AGE_OUT_US = 64'000'000;
// Timer type of the wait-queue age-out in the loop's timer group.
constexpr uint32_t FDMI_TIMER_WAIT_Q = 2;

// One waiting frame or route update, owned by switch_wwn_wait_q (fdmi_db.h).
struct fdmi_wait_q_ent_t {
  queue_link_t<fdmi_wait_q_ent_t> link{this};
  uint32_t vsan = 0;
  uint64_t arrival_us = 0;  // platform clock when queued
  uint32_t kind = FDMI_WAIT_Q_KIND_FRAME;
  std::array<uint8_t, 128> desc{};  // kind 0: the frame's descriptor
  zuno_msg_t* msg = nullptr;        // kind 1: the held message, released with the entry
  std::unique_ptr<uint8_t[]> frame; // kind 0: the frame from the CT header on
  uint32_t frame_len = 0;
  uint32_t expected_len = 0;  // kind 0: cut the frame to this on release; 0 = no cut
};

// Parks a received frame (bytes from the CT header on; at most the
// descriptor's length is kept). Null when refused (queue full, no memory):
// the caller then leaves the frame unanswered.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, std::span<const uint8_t, 128> desc,
                                       std::span<const uint8_t> frame, uint32_t expected_len);
// Parks a platform message; on success the entry holds it and releases it.
// Null when refused: the message stays the caller's.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, zuno_msg_t* msg);
// Processes, in arrival order, the entries of the VSAN that wait when the
// call begins, and frees them; does nothing while the VSAN is not ready.
void fdmi_wait_q_release(uint32_t vsan);
// Frees the VSAN's entries unprocessed: frames stay unanswered, messages are
// released.
void fdmi_wait_q_flush(uint32_t vsan);
// Unlinked entry: releases its held message and frees it.
void fdmi_wait_q_ent_free(fdmi_wait_q_ent_t* e);
// Frees, from the head, every entry FDMI_WAIT_Q_AGE_OUT_US old or older.
// Run on the FDMI_TIMER_WAIT_Q timer and before each new entry is queued.
void fdmi_wait_q_ent_timeout();
// Number of waiting entries (all VSANs).
uint32_t fdmi_wait_q_count();

// ---- fdmi_fabric.cpp: FCID to port WWN -----------------------------------------

// Blocking name-server query. 0 with the port WWN in out; -1 or a reply
// parse failure code otherwise (out untouched).
int fdmi_get_port_wwn_for_fcid(uint32_t vsan, uint32_t fcid, std::span<uint8_t, 8> out);

// ---- fdmi_fabric.cpp: VSAN configuration -----------------------------------------

// Announces the HBAs managed here as deregistered, deletes every HBA entry,
// the VSAN's queued inter-switch requests and its stored and in-memory record.
void fdmi_vsan_delete(uint32_t vsan);

// ---- fdmi_db_events.cpp: database operations that announce ------------------------

// Announces and deletes the first HBA entry (by identifier) whose fcid is
// fcid.
void fdmi_hba_ent_del_for_fcid(uint32_t vsan, uint32_t fcid);
// Suppress list operations driven by the CLI.
void fdmi_handle_suppress_update(uint32_t vsan);
void fdmi_handle_no_suppress_update(uint32_t vsan);
