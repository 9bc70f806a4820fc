// FDMI request service, the answers and queries (fdmi_req_answer.cpp): what
// every part that answers a request calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"

// ---- fdmi_req_answer.cpp: answers and queries --------------------------------

// Both answers build the reply descriptor from the request's and send on
// its exchange; a failed send is traced and the exchange aborted. The CT
// header's revision and maximum size are read; the extended preamble is
// returned after the CT header.
void fdmi_send_accept_resp(const fdmi_request& req, std::span<const uint8_t> payload);
// Sends nothing when the received descriptor carries flag 0x0200.
void fdmi_send_reject_resp(const fdmi_request& req, uint8_t reason, uint8_t explanation);

void fdmi_get_hba_list(const fdmi_request& req);                                     // GRHL
void fdmi_get_hba_attr(const fdmi_request& req, std::span<const uint8_t, 8> hba_id);  // GHAT
void fdmi_get_port_list(const fdmi_request& req, std::span<const uint8_t, 8> hba_id); // GRPL
void fdmi_get_port_attr(const fdmi_request& req, std::span<const uint8_t, 8> port);   // GPAT
