// Fabric events: reactions to the switch's other services. For now each
// handler only records that its opcode is not served; the fabric-event work
// replaces these bodies.
#include "feature/fdmi/server/fdmi_fabric.h"

#include "feature/fdmi/server/fdmi_proc.h"

namespace {
void not_served(int opcode) { fdmi_trace(FDMI_TRC_TRACE, 0, "opcode %d not served yet", opcode); }
}  // namespace

void fdmi_vsan_cfg_change_handler(zuno_msg_t*) { not_served(145); }
void fdmi_local_dm_valid_handler(zuno_msg_t*) { not_served(252); }
void fdmi_local_dm_invalid_handler(zuno_msg_t*) { not_served(253); }
// Nonzero: the caller keeps ownership and drops the message.
int fdmi_rib_update(zuno_msg_t*) {
  not_served(525);
  return 1;
}
void fdmi_ns_deregister_notif_handler(zuno_msg_t*) { not_served(1207); }
