// FDMI request service, the answers and queries (fdmi_req_answer.cpp): what
// every part that answers a request calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "feature/fdmi/server/fdmi_ct.h"

// ---- fdmi_req_answer.cpp: answers and queries --------------------------------

// Both answers rewrite desc into the reply descriptor and send on the
// request's exchange; a failed send is traced and the exchange aborted.
// ct is the request's CT header (its revision and maximum size are read).
// preamble: the request's extended preamble, returned after the CT header.
void fdmi_send_accept_resp(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                           std::span<const uint8_t> preamble, std::span<const uint8_t> payload);
// Sends nothing when the received descriptor carries flag 0x0200.
void fdmi_send_reject_resp(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                           std::span<const uint8_t> preamble, uint8_t reason, uint8_t explanation);

void fdmi_get_hba_list(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                       std::span<const uint8_t> preamble);                                     // GRHL
void fdmi_get_hba_attr(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                       std::span<const uint8_t> preamble, std::span<const uint8_t, 8> hba_id);  // GHAT
void fdmi_get_port_list(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                        std::span<const uint8_t> preamble, std::span<const uint8_t, 8> hba_id); // GRPL
void fdmi_get_port_attr(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                        std::span<const uint8_t> preamble, std::span<const uint8_t, 8> port);   // GPAT
