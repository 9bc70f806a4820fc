// Fabric events: local identity discovery and the wait queue, domain
// reachability, VSAN configuration changes and the name-server query.
// Bodies are being filled in; until then they do nothing visible.
#include "feature/fdmi/server/fdmi_fabric.h"

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"

void fdmi_vsan_cfg_change_handler(zuno_msg_t*) {}
void fdmi_local_dm_valid_handler(zuno_msg_t*) {}
void fdmi_local_dm_invalid_handler(zuno_msg_t*) {}
int fdmi_rib_update(zuno_msg_t*) { return 1; }
void fdmi_ns_deregister_notif_handler(zuno_msg_t*) {}

bool fdmi_vsan_is_ready(const fdmi_vsan_info_t* v) {
  if (v == nullptr || v->local_dm_id == 0) return false;
  for (uint8_t b : v->switch_wwn)
    if (b != 0) return true;
  return false;
}
bool fdmi_vsan_is_ready(uint32_t vsan) { return fdmi_vsan_is_ready(fdmi_vsan_info_get(vsan)); }

void fdmi_req_switch_wwn_local_dmid(uint32_t vsan) {
  fdmi_req_switch_wwn(vsan);
  fdmi_req_local_dm_id(vsan);
}
void fdmi_req_switch_wwn(uint32_t) {}
void fdmi_req_local_dm_id(uint32_t) {}
int fdmi_req_dmid_to_swwn(uint32_t, uint8_t) { return static_cast<int>(FDMI_ERR_NOT_SENT); }
void fdmi_vsan_switch_wwn_resp_handler(zuno_msg_t*, uint32_t) {}
void fdmi_local_dmid_resp_handler(zuno_msg_t*, uint32_t) {}
void fdmi_dmid_to_swwn_resp_handler(zuno_msg_t*, uint32_t) {}

fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t, std::span<const uint8_t, 128>, std::span<const uint8_t>, uint32_t) {
  return nullptr;
}
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t, zuno_msg_t*) { return nullptr; }
void fdmi_wait_q_release(uint32_t) {}
void fdmi_wait_q_flush(uint32_t) {}
void fdmi_wait_q_ent_free(fdmi_wait_q_ent_t*) {}
void fdmi_wait_q_ent_timeout() {}
uint32_t fdmi_wait_q_count() { return switch_wwn_wait_q.count; }

int fdmi_get_port_wwn_for_fcid(uint32_t, uint32_t, std::span<uint8_t, 8>) { return -1; }

void fdmi_vsan_delete(uint32_t) {}
