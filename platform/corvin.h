// System manager: supervision (handshake, heartbeats), store locations and
// the high-availability life of the process. It calls the program's corvincb_
// callbacks by name from inside corvin_dispatch.
#pragma once

#include <cstdint>

struct zuno_msg_t;

constexpr int CORVIN_START_ACTIVE = 1;
constexpr int CORVIN_START_STANDBY = 2;
constexpr int CORVIN_SRV_CONDITIONAL = 3;

int corvin_heartbeat_timeout_get();  // milliseconds; <= 0 = no heartbeat wanted
int corvin_heartbeat(int blocking);  // 0 = alive; 1 = about to block in another service
// 0 handled (caller drops), > 0 kept (caller does nothing), < 0 not ours.
int corvin_dispatch(zuno_msg_t* m);
int corvin_handshake(int32_t endpoint, uint32_t queue_param);
int corvin_srv_type_get();
int corvin_conditional_srv_was_handshake_done();
int corvin_condition_verified(int a, int b);
int corvin_is_stateless_restart();
int corvin_seqno_table_alloc(int n);
int corvin_gsync_get(int flags);
const char* corvin_startup_cfg_uri_get();
const char* corvin_running_cfg_uri_get();
const char* corvin_debug_cfg_uri_get();
const char* corvin_file_prefix_get();
// The URI of store name under base; valid until the next call.
const char* corvin_uri_complete(const char* base, const char* prefix, const char* name);
int corvin_cfg_action_done(uint32_t context, int status);
int corvin_varn_shrink_done(uint32_t context, int status);
int corvin_gsync_snapshot_done(uint32_t context, int status, int flags);
int corvin_gsync_ready_done(uint32_t context, int status);
int corvin_switchover_done(uint32_t context, int status);

// Callbacks the program exports; the system manager calls them by name.
void corvincb_no_corvin();
int corvincb_cfg_write(uint32_t context, const char* startup_cfg_base, const char* startup_dbg_base);
int corvincb_varn_shrink(uint32_t context, int32_t threshold);
int corvincb_gsync_snapshot(uint32_t context, const char* base);
int corvincb_gsync_ready(uint32_t context, const char* base);
int corvincb_gsync_failed(uint32_t context);
int corvincb_switchover(uint32_t context, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t mismatch);
int corvincb_switchover_done();
int corvincb_switchover_active_marker();
