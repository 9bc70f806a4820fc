// Database operations that announce what they change to the other switches:
// removal of the HBA a departed port registered, and the suppress-update
// list's operations. The containers are fdmi_db's; the announcements fdmi_isw's.
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"

void fdmi_hba_ent_del_for_fcid(uint32_t, uint32_t) {}
void fdmi_handle_suppress_update(uint32_t) {}
void fdmi_handle_no_suppress_update(uint32_t) {}
