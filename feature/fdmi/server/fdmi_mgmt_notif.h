// Registration-reject notification towards the SNMP agent: its opcode,
// payload and request kinds. Apart from the rest of management
// (fdmi_mgmt.h), which sits above the request service that sends it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FDMI_OPC_REG_REJECT_NOTIF = 7805;
constexpr size_t FDMI_REG_REJECT_NOTIF_LEN = 28;
// Rejected request kinds of the notification.
constexpr uint32_t FDMI_REG_KIND_RHBA = 1;
constexpr uint32_t FDMI_REG_KIND_RHAT = 2;
constexpr uint32_t FDMI_REG_KIND_RPRT = 3;
constexpr uint32_t FDMI_REG_KIND_RPA = 4;

// Notification value of an FDMI reason code explanation (1..13, 14 for any
// other).
uint32_t fdmi_mgmt_notif_expln_map(uint32_t explanation);
// Sends the 28-byte registration-reject notification (opcode 7805) to the
// SNMP agent; name: the 8-byte HBA identifier or port name, or null. Returns
// the send result (0 = queued).
int fdmi_send_reject_reg_snmp_notif(uint32_t vsan, uint32_t kind, const uint8_t* name, uint32_t reason,
                                    uint32_t explanation);
