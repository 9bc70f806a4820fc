// Persistence and high availability: record formats, write-through and
// mirroring, restore, the stores at start-up, save and shrink, and the
// high-availability callbacks. Grouped by the file that defines them.
#pragma once

#include <cstdint>

#include "platform/varn.h"

struct zuno_msg_t;

// ---- fdmi_persist.cpp ------------------------------------------------------

// Start-up: handshake, stores, rebuild. 0, or a code that fails the start.
int fdmi_read_cfg();
// Standby side of the mirror messages 7802 / 7803.
void fdmi_varn_add_sync(zuno_msg_t* msg);
void fdmi_varn_del_sync(zuno_msg_t* msg);

struct fdmi_vsan_info_t;
struct hba_ent_t;
struct fdmi_port_attr_ent_t;

constexpr uint32_t FDMI_VARN_OP_ADD = 0xADD;
constexpr uint32_t FDMI_VARN_OP_DEL = 0xDE1;

constexpr uint16_t FDMI_VARN_KEY_SNMP_NOTIF = 0x0001;
constexpr uint16_t FDMI_VARN_KEY_VSAN_INFO = 0x8000;
constexpr uint16_t FDMI_VARN_KEY_HBA_ENT = 0x8010;
constexpr uint16_t FDMI_VARN_KEY_PORT_ENT = 0x8020;
constexpr uint16_t FDMI_VARN_KEY_SUPPRESS_UPDATE = 0x8030;

// Record writers the database calls after each change; 0 or the store's
// error. The in-memory change stands when they fail.
int fdmi_cfg_snmp_notif_varn_update(uint32_t enable, uint32_t op);
int fdmi_vsan_info_varn_update(const fdmi_vsan_info_t* vsan, uint32_t op);
int fdmi_hba_ent_varn_update(const hba_ent_t* hba, uint32_t op);
int fdmi_port_ent_varn_update(const fdmi_port_attr_ent_t* port, uint32_t op);
int fdmi_suppress_update_varn_update(const uint8_t* bitmap, uint32_t op);
