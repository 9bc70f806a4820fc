// Inter-switch distribution. For now the retransmission timer's expiry only
// records that it is not served; the inter-switch work replaces this body.
#include "feature/fdmi/server/fdmi_isw.h"

#include "feature/fdmi/server/fdmi_proc.h"

void fdmi_resend_switch_request(uint32_t context) {
  fdmi_trace(FDMI_TRC_TRACE, 0, "retransmission of request 0x%x not served yet", context);
}
