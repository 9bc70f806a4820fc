// FDMI request service: frame reception, validation and dispatch
// (fdmi_req.cpp); registration handlers (fdmi_req_reg.cpp); queries and
// accept/reject answers (fdmi_req_answer.cpp). The CT codec it works with is
// fdmi_ct's.
// Blocks and port lists stay in wire form (big-endian) wherever they are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "feature/fdmi/server/fdmi_ct.h"

// ---- fdmi_req.cpp: frame reception, validation and dispatch -----------------
// A request context is: the received frame descriptor (rewritten in place
// into the reply descriptor by the answer), the request's CT header, its
// extended preamble (empty = none, else 88 bytes) and the FDMI payload after
// the option blocks.

struct hba_ent_t;

// Called by the main loop when a frame socket is readable: reads one frame.
void proc_net_event_handler(int32_t fd, uint32_t context);

// Checks one received frame (frame = the payload from the CT header on) and
// routes it: answered, parked, forwarded or dropped.
void fdmi_msg_handler(std::span<uint8_t, 128> desc, std::span<const uint8_t> frame);

// Outcome of the length and attribute checks of one request payload.
struct fdmi_validate_t {
  int result = 0;                   // 1: an attribute block failed its content check
  int status = 0;                   // 0, 1 or 2 (length walk), 2 (too short), 4 / 8 (bad HBA / port entry)
  uint8_t explanation = 0xFF;       // of result 1
  uint32_t expected_len = 0;        // 0 = none
};
[[nodiscard]] fdmi_validate_t fdmi_validate_request(uint16_t command, std::span<const uint8_t> payload);

// Forwarding decision and routing by command; the checks have been made.
void fdmi_msg_dispatch(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                       std::span<const uint8_t> preamble, std::span<const uint8_t> payload);

// Routes a frame released from the wait queue: finds the payload past the
// option blocks again, cuts it to expected_len (0 = no cut), as at its first
// arrival, and dispatches it without repeating the other checks. frame is the
// parked copy from the CT header on.
void fdmi_msg_parse_dispatch(std::span<uint8_t, 128> desc, std::span<const uint8_t> frame,
                             uint32_t expected_len);

// The HBA a request concerns (RHAT, RPRT, DHBA, DHAT by identifier; RPA,
// DPRT, DPA by port), or null.
[[nodiscard]] hba_ent_t* fdmi_hba_ent_get_from_pdu(std::span<const uint8_t, 128> desc,
                                                   std::span<const uint8_t, 16> ct,
                                                   std::span<const uint8_t> payload);

// A registration or deregistration from an HBA: runs the handler of the
// command, announces a change to the other switches and answers the request
// (accept, or reject reason 9).
void fdmi_handle_local_set_request(std::span<uint8_t, 128> desc, std::span<const uint8_t, 16> ct,
                                   std::span<const uint8_t> preamble, std::span<const uint8_t> payload);

// ---- fdmi_req_reg.cpp: registration and deregistration -----------------------
// Each handler returns FDMI_EXPL_DONE when the change was made, otherwise the
// explanation to reject with. The VSAN is the descriptor's. Payloads are
// those of the requests; a payload too short for its fields fails with
// FDMI_EXPL_NONE and reads nothing past its end.

// src_swwn: the 8-byte WWN of the switch that announced the registration, or
// null for a request from an HBA.
[[nodiscard]] uint8_t fdmi_reg_hba(std::span<const uint8_t, 128> desc, const uint8_t* src_swwn,
                                   std::span<const uint8_t> payload);
// payload starts with the HBA identifier; block is the HBA attribute block.
[[nodiscard]] uint8_t fdmi_reg_hba_attr(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload,
                                        std::span<const uint8_t> block);
[[nodiscard]] uint8_t fdmi_reg_port(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);
// payload starts with the port name; block is the port attribute block.
[[nodiscard]] uint8_t fdmi_reg_port_attr(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload,
                                         std::span<const uint8_t> block);
[[nodiscard]] uint8_t fdmi_dereg_hba(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);
[[nodiscard]] uint8_t fdmi_dereg_hba_attr(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);
[[nodiscard]] uint8_t fdmi_dereg_port(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);
[[nodiscard]] uint8_t fdmi_dereg_port_attr(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);

// Registration-reject notification for RHBA, RHAT, RPRT and RPA; other
// commands send nothing.
void chk_to_send_reg_rej_snmp_notif(uint16_t command, uint32_t vsan, std::span<const uint8_t> payload,
                                    uint8_t reason, uint8_t explanation);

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
