// FDMI request service, the registration handlers (fdmi_req_reg.cpp): what
// the request dispatch and the inter-switch code call to change the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"

struct hba_ent_t;

// ---- fdmi_req_reg.cpp: registration and deregistration -----------------------
// Each handler returns FDMI_EXPL_DONE when the change was made, otherwise the
// explanation to reject with. The VSAN is the descriptor's. Payloads are
// those of the requests; a payload too short for its fields fails with
// FDMI_EXPL_NONE and reads nothing past its end.

// src_swwn: the 8-byte WWN of the switch that announced the registration, or
// null for a request from an HBA.
[[nodiscard]] uint8_t fdmi_reg_hba(std::span<const uint8_t, 128> desc, const uint8_t* src_swwn,
                                   std::span<const uint8_t> payload);
// A fresh RHBA of an HBA that is registered already, from one of its own
// ports: its registration is replaced, as DHBA then RHBA would, in one
// change. Only for an HBA this switch manages.
[[nodiscard]] uint8_t fdmi_rereg_hba(std::span<const uint8_t, 128> desc, std::span<const uint8_t> payload);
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

// The HBA a request concerns (RHAT, RPRT, DHBA, DHAT by identifier; RPA,
// DPRT, DPA by port), or null.
// The command is the CT header's; an inter-switch update hands the record
// of its client unit.
[[nodiscard]] hba_ent_t* fdmi_hba_ent_get_from_pdu(const fdmi_request& req);
