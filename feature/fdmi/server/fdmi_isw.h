// Inter-switch distribution: the inter-switch message format, the
// transmission queue with retransmission, and the handling of requests and
// answers from the other switches of a VSAN.
#pragma once

#include <cstdint>

// ---- fdmi_isw.cpp ----------------------------------------------------------

// Retransmission timer expiry; context identifies the queued request.
void fdmi_resend_switch_request(uint32_t context);
