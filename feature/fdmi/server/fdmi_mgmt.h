// Management interfaces: CLI requests, configuration text and SNMP
// requests. The registration-reject notification is fdmi_mgmt_notif.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The SNMP notification setting is kept with its record (fdmi_persist.h).
#include "feature/fdmi/server/fdmi_persist.h"

struct zuno_msg_t;

// ---- fdmi_mgmt.cpp ---------------------------------------------------------
// Request and reply layouts: docs/management.md. Every reply is the 112-byte
// header followed by its data; the data is built in fdmi_get_tx_buf() and
// never exceeds it.

constexpr uint32_t FDMI_OPC_CFG_ASCIIGEN = 7663;
constexpr uint32_t FDMI_OPC_CMI = 7801;
constexpr uint32_t FDMI_OPC_SNMP = 7804;

constexpr size_t FDMI_MGMT_HDR_LEN = 112;     // reply header; also where request fields start
constexpr size_t FDMI_MGMT_REQ_SUBCMD_AT = 112;
constexpr size_t FDMI_MGMT_REQ_VSAN_AT = 116;
constexpr size_t FDMI_MGMT_REQ_NAME_AT = 120;  // CLI name; SNMP HBA identifier
constexpr size_t FDMI_SNMP_REQ_PORT_AT = 128;
constexpr size_t FDMI_SNMP_REQ_VALUE_AT = 136;
constexpr size_t FDMI_SNMP_INDEX_LEN = 28;     // object .. value
constexpr size_t FDMI_SNMP_STATS_ROW_LEN = 60;

// CLI sub-commands.
constexpr uint32_t FDMI_CMI_HBA_LIST = 1;
constexpr uint32_t FDMI_CMI_HBA_ATTR = 2;
constexpr uint32_t FDMI_CMI_PORT_LIST = 3;
constexpr uint32_t FDMI_CMI_PORT_ATTR = 4;
constexpr uint32_t FDMI_CMI_SUPPRESS = 8;
constexpr uint32_t FDMI_CMI_NO_SUPPRESS = 9;
constexpr uint32_t FDMI_CMI_SUPPRESS_LIST = 10;
// Pages of the VSAN's HBAs after the key in the name field, in identifier
// order: identifiers only (12), or whole records with their ports (13).
constexpr uint32_t FDMI_CMI_HBA_PAGE = 12;
constexpr uint32_t FDMI_CMI_HBA_RECORD_PAGE = 13;
// The FDMI-2 option of a VSAN: on (14), off (15), and the VSANs that have it
// (16: a 512-byte bitmap laid out as the suppress list's).
constexpr uint32_t FDMI_CMI_FDMI2_ENABLE = 14;
constexpr uint32_t FDMI_CMI_FDMI2_DISABLE = 15;
constexpr uint32_t FDMI_CMI_FDMI2_LIST = 16;
constexpr uint32_t FDMI_CMI_KIND_SHOW = 1;  // request kind the show sub-commands (1..4, 12, 13) need
// A page's data: u32 HBAs in the VSAN, u32 flags, u32 entries, the entries.
constexpr size_t FDMI_CMI_PAGE_HDR_LEN = 12;
constexpr uint32_t FDMI_CMI_PAGE_MORE = 1;  // HBAs follow this page
constexpr uint32_t FDMI_CMI_PAGE_CUT = 2;   // the page's one record holds only the first of its ports

// SNMP operations and objects.
constexpr uint32_t FDMI_SNMP_GET = 1;
constexpr uint32_t FDMI_SNMP_GET_NEXT = 2;
constexpr uint32_t FDMI_SNMP_SET = 3;
constexpr uint32_t FDMI_SNMP_OBJ_HBA = 2;
constexpr uint32_t FDMI_SNMP_OBJ_PORT = 4;
constexpr uint32_t FDMI_SNMP_OBJ_VSAN_STATS = 6;
constexpr uint32_t FDMI_SNMP_OBJ_NOTIF = 7;


struct hba_ent_t;
struct fdmi_port_attr_ent_t;

// Handlers of the routed opcodes; each answers its request once and returns
// the send result (0 = sent).
int fdmi_cfg_asciigen(zuno_msg_t* msg);                      // 7663
int fdmi_cmi_handler(int32_t endpoint, zuno_msg_t* msg);     // 7801
int fdmi_snmp_handler(int32_t endpoint, zuno_msg_t* msg);    // 7804

// Zeroes the header and sets request kind, data length and error.
void fdmi_mgmt_reply_hdr_fill(std::span<uint8_t, FDMI_MGMT_HDR_LEN> header, uint32_t data_len, uint32_t kind,
                              uint32_t error);
// Sends header then data_len bytes of data (null with 0 for none) as the
// response to request. Returns the transport's result.
int fdmi_mgmt_reply_send(int32_t endpoint, const uint8_t* data, std::span<const uint8_t, FDMI_MGMT_HDR_LEN> header,
                         uint32_t data_len, const zuno_msg_t* request);

// The 28-byte SNMP index: the request's, or a row's.
struct fdmi_snmp_index_t {
  uint32_t object = 0;
  uint32_t vsan = 0;
  std::array<uint8_t, 8> hba_id{};
  std::array<uint8_t, 8> port_name{};
  uint32_t value = 0;
};

// Row builders. Each writes its row (index, then block or counters) into the
// transmit buffer and returns it; empty when there is no row. A get-next
// moves index to the row it returns.
std::span<const uint8_t> fdmi_snmp_hba_get(const fdmi_snmp_index_t& index);
std::span<const uint8_t> fdmi_snmp_hba_getnext(fdmi_snmp_index_t& index);
std::span<const uint8_t> fdmi_snmp_port_get(const fdmi_snmp_index_t& index);
// Sends a heartbeat first: a walk over a large port table is long.
std::span<const uint8_t> fdmi_snmp_port_getnext(fdmi_snmp_index_t& index);
std::span<const uint8_t> fdmi_snmp_vsan_stats_get(const fdmi_snmp_index_t& index);
std::span<const uint8_t> fdmi_snmp_vsan_stats_getnext(fdmi_snmp_index_t& index);
// The port of hba's list with the least name greater than port_name (as
// unsigned 64-bit numbers, whatever the list's order) among those whose
// entry in vsan is hba's own; null when none.
fdmi_port_attr_ent_t* fdmi_port_get_next(uint32_t vsan, const hba_ent_t* hba, std::span<const uint8_t, 8> port_name);
