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

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_reg.h"

// ---- fdmi_req.cpp: frame reception, validation and dispatch -----------------
// A request travels as one fdmi_request (fdmi_base.h), made here once the
// frame has passed its checks.

struct hba_ent_t;

// Called by the main loop when a frame socket is readable: reads one frame.
void proc_net_event_handler(int32_t fd, uint32_t context);

// Checks one received frame (frame = the payload from the CT header on) and
// routes it: answered, parked, forwarded or dropped.
void fdmi_msg_handler(std::span<const uint8_t, 128> desc, std::span<const uint8_t> frame);

// Outcome of the length and attribute checks of one request payload.
struct fdmi_validate_t {
  int result = 0;                   // 1: an attribute block failed its content check
  int status = 0;                   // 0, 1 or 2 (length walk), 2 (too short), 4 / 8 (bad HBA / port entry)
  uint8_t explanation = 0xFF;       // of result 1
  uint32_t expected_len = 0;        // 0 = none
};
// upto: the attribute level the sender is held to (a VSAN's HBAs: its
// FDMI-2 option; other switches: every level).
[[nodiscard]] fdmi_validate_t fdmi_validate_request(uint16_t command, std::span<const uint8_t> payload,
                                                    fdmi_attr_level upto = fdmi_attr_level::fdmi1);

// Forwarding decision and routing by command; the checks have been made.
void fdmi_msg_dispatch(const fdmi_request& req);

// Routes a frame released from the wait queue: finds the payload past the
// option blocks again, cuts it to expected_len (0 = no cut), as at its first
// arrival, and dispatches it without repeating the other checks. frame is the
// parked copy from the CT header on.
void fdmi_msg_parse_dispatch(std::span<const uint8_t, 128> desc, std::span<const uint8_t> frame,
                             uint32_t expected_len);

// A registration or deregistration from an HBA: runs the handler of the
// command, announces a change to the other switches and answers the request
// (accept, or reject reason 9).
void fdmi_handle_local_set_request(const fdmi_request& req);
