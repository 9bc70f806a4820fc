// Management interfaces: the SNMP notification setting is real; the CLI,
// configuration-text and SNMP request handlers only record, for now, that
// their opcode is not served. The management work replaces those bodies.
#include "feature/fdmi/server/fdmi_mgmt.h"

#include "feature/fdmi/server/fdmi_proc.h"

uint32_t snmp_notif_enable = 0;

void fdmi_set_enable_snmp_notif(uint32_t value) { snmp_notif_enable = value; }

namespace {
void not_served(int opcode) { fdmi_trace(FDMI_TRC_TRACE, 0, "opcode %d not served yet", opcode); }
}  // namespace

void fdmi_cfg_asciigen(zuno_msg_t*) { not_served(7663); }
void fdmi_cmi_handler(int32_t, zuno_msg_t*) { not_served(7801); }
void fdmi_snmp_handler(int32_t, zuno_msg_t*) { not_served(7804); }
