// FDMI CT codec: the CT header, command/reason/explanation codes and their
// names, the attribute tables with the length walk and the content check,
// and the client unit inside inter-switch messages. Pure byte work: no
// database, no frames sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "feature/fdmi/common/fdmi_attr_table.h"
#include "feature/fdmi/common/fdmi_ct_codes.h"

// ---- fdmi_ct_codec.cpp: CT header -----------------------------------------

constexpr size_t FDMI_CT_HDR_LEN = 16;
// Fields of the CT header.
constexpr size_t FDMI_CT_REVISION_AT = 0;
constexpr size_t FDMI_CT_OPTIONS_AT = 6;
constexpr size_t FDMI_CT_CMD_AT = 8;
constexpr size_t FDMI_CT_MAX_SIZE_AT = 10;
constexpr size_t FDMI_CT_REASON_AT = 13;       // of a reject
constexpr size_t FDMI_CT_EXPLANATION_AT = 14;  // of a reject
constexpr size_t FDMI_CT_EXT_PREAMBLE_LEN = 88;  // options bit 0x20
constexpr size_t FDMI_CT_OPT_BLOCK_LEN = 136;    // options bit 0x04, skipped unread
constexpr uint8_t FDMI_CT_REVISION = 0x01;
constexpr uint8_t FDMI_CT_GS_TYPE = 0xFA;
constexpr uint8_t FDMI_CT_GS_SUBTYPE = 0x10;
constexpr uint8_t FDMI_FC4_TYPE_CT = 0x20;
constexpr uint8_t FDMI_CT_OPT_EXT_PREAMBLE = 0x20;
constexpr uint8_t FDMI_CT_OPT_BLOCK = 0x04;
constexpr uint32_t FDMI_MS_ADDR = 0xFFFFFA;   // management server, where HBAs send
constexpr uint32_t FDMI_DC_ADDR = 0xFFFC00;   // + domain ID: a switch's domain controller

// The 16 header bytes as fields; IN_ID is 24 bits.
struct fdmi_ct_hdr_t {
  uint8_t revision = 0;
  uint32_t in_id = 0;
  uint8_t gs_type = 0;
  uint8_t gs_subtype = 0;
  uint8_t options = 0;
  uint8_t reserved1 = 0;
  uint16_t cmd_code = 0;
  uint16_t max_residual_size = 0;
  uint8_t reserved2 = 0;
  uint8_t reason = 0;
  uint8_t explanation = 0;
  uint8_t vendor = 0;

  friend bool operator==(const fdmi_ct_hdr_t&, const fdmi_ct_hdr_t&) = default;
};

// Clears the header and writes revision 1, GS_TYPE 0xFA, GS_SUBTYPE 0x10
// and the five given fields.
void fill_ct_hdr(uint16_t code, uint16_t max_residual_size, uint8_t options, uint8_t reason,
                 uint8_t explanation, std::span<uint8_t, FDMI_CT_HDR_LEN> header);
void fdmi_ct_hdr_encode(const fdmi_ct_hdr_t& hdr, std::span<uint8_t, FDMI_CT_HDR_LEN> out);
// None when fewer than 16 bytes are given; bytes past the 16th are ignored.
[[nodiscard]] std::optional<fdmi_ct_hdr_t> fdmi_ct_hdr_decode(std::span<const uint8_t> bytes);

// ---- fdmi_ct_codec.cpp: command, reason and explanation codes --------------

// The command codes are feature/fdmi/common/fdmi_ct_codes.h, shared with the tools.

// CT reject reason codes.
constexpr uint8_t FDMI_RSN_INVALID_CMD = 1;
constexpr uint8_t FDMI_RSN_INVALID_VERSION = 2;
constexpr uint8_t FDMI_RSN_LOGICAL_ERROR = 3;
constexpr uint8_t FDMI_RSN_INVALID_SIZE = 4;
constexpr uint8_t FDMI_RSN_LOGICAL_BUSY = 5;
constexpr uint8_t FDMI_RSN_PROTOCOL_ERROR = 7;
constexpr uint8_t FDMI_RSN_UNABLE_TO_PERFORM = 9;
constexpr uint8_t FDMI_RSN_CMD_NOT_SUPPORTED = 11;
constexpr uint8_t FDMI_RSN_SESSION = 0x0E;  // answers session commands; named "unknown"

// FDMI reason code explanations. Handlers return one of these, or
// FDMI_EXPL_DONE when the change was made.
constexpr uint8_t FDMI_EXPL_NONE = 0x00;
constexpr uint8_t FDMI_EXPL_HBA_ALREADY_REG = 0x10;
constexpr uint8_t FDMI_EXPL_HBA_ATTR_NOT_REG = 0x11;
constexpr uint8_t FDMI_EXPL_HBA_ATTR_MULTIPLE = 0x12;
constexpr uint8_t FDMI_EXPL_HBA_ATTR_LEN = 0x13;
constexpr uint8_t FDMI_EXPL_HBA_ATTR_MISSING = 0x14;
constexpr uint8_t FDMI_EXPL_PORT_NOT_IN_LIST = 0x15;    // originating port
constexpr uint8_t FDMI_EXPL_HBA_ID_NOT_IN_LIST = 0x16;
constexpr uint8_t FDMI_EXPL_PORT_ATTR_NOT_REG = 0x20;
constexpr uint8_t FDMI_EXPL_PORT_NOT_REG = 0x21;
constexpr uint8_t FDMI_EXPL_PORT_ATTR_MULTIPLE = 0x22;
constexpr uint8_t FDMI_EXPL_PORT_ATTR_LEN = 0x23;
constexpr uint8_t FDMI_EXPL_NOT_HBA_PORT = 0x31;
constexpr uint8_t FDMI_EXPL_UPDATE_ON_PRINCIPAL = 0xE0;
constexpr uint8_t FDMI_EXPL_DEREG_ON_PRINCIPAL = 0xE1;
constexpr uint8_t FDMI_EXPL_DONE = 0xFF;

// Name of a command code. An unlisted code is traced (errors, inter-switch)
// and named "Unknown Cmd: 0x%x" in a static buffer that the next unknown
// code overwrites.
const char* print_cmd_code(uint32_t code);
const char* print_reason_code(uint32_t code);
const char* print_reason_code_expln(uint32_t code);

// ---- fdmi_ct_codec.cpp: identifiers, port lists, attribute blocks ----------

constexpr size_t FDMI_WWN_LEN = 8;  // HBA identifier, port name, switch WWN

// A port list: u32 count, the port names. An HBA with its ports, as RHBA
// carries them and a FETCH answer lists each HBA: the identifier, then its
// port list.
constexpr size_t FDMI_PLIST_HDR_LEN = 4;
constexpr size_t FDMI_HBA_PLIST_COUNT_AT = FDMI_WWN_LEN;
constexpr size_t FDMI_HBA_PLIST_NAMES_AT = FDMI_HBA_PLIST_COUNT_AT + FDMI_PLIST_HDR_LEN;
// 64-bit: a count from the wire must not wrap the sum.
constexpr uint64_t fdmi_ct_plist_len(uint64_t n) { return FDMI_PLIST_HDR_LEN + FDMI_WWN_LEN * n; }
constexpr uint64_t fdmi_ct_hba_plist_len(uint64_t n) { return FDMI_WWN_LEN + fdmi_ct_plist_len(n); }
static_assert(FDMI_HBA_PLIST_NAMES_AT == 12);

// Attribute types of an HBA block.
constexpr uint16_t FDMI_HBA_ATTR_NODE_NAME = 1;
constexpr uint16_t FDMI_HBA_ATTR_MANUFACTURER = 2;
constexpr uint16_t FDMI_HBA_ATTR_SERIAL_NUMBER = 3;
constexpr uint16_t FDMI_HBA_ATTR_MODEL = 4;
constexpr uint16_t FDMI_HBA_ATTR_MODEL_DESC = 5;
constexpr uint16_t FDMI_HBA_ATTR_HW_VERSION = 6;
constexpr uint16_t FDMI_HBA_ATTR_DRIVER_VERSION = 7;
constexpr uint16_t FDMI_HBA_ATTR_OPTION_ROM_VERSION = 8;
constexpr uint16_t FDMI_HBA_ATTR_FW_VERSION = 9;
constexpr uint16_t FDMI_HBA_ATTR_OS_NAME_VERSION = 10;
constexpr uint16_t FDMI_HBA_ATTR_MAX_CT_PAYLOAD = 11;
constexpr uint16_t FDMI_HBA_ATTR_MAX_TYPE = 11;

// Attribute types of a port block.
constexpr uint16_t FDMI_PORT_ATTR_FC4_TYPES = 1;
constexpr uint16_t FDMI_PORT_ATTR_SUPPORTED_SPEED = 2;
constexpr uint16_t FDMI_PORT_ATTR_CURRENT_SPEED = 3;
constexpr uint16_t FDMI_PORT_ATTR_MAX_FRAME_SIZE = 4;
constexpr uint16_t FDMI_PORT_ATTR_OS_DEVICE_NAME = 5;
constexpr uint16_t FDMI_PORT_ATTR_HOST_NAME = 6;
constexpr uint16_t FDMI_PORT_ATTR_MAX_TYPE = 6;

// Speed words that pass without a trace. They are bit codes, not rates: the
// server knows them only by value.
constexpr uint32_t FDMI_SPEED_CODE_1 = 1;
constexpr uint32_t FDMI_SPEED_CODE_2 = 2;
constexpr uint32_t FDMI_SPEED_CODE_4 = 4;
constexpr uint32_t FDMI_SPEED_CODE_8 = 8;
constexpr uint32_t FDMI_SPEED_CODE_8000 = 0x8000;

constexpr size_t FDMI_ATTR_HDR_LEN = 4;   // u16 type, u16 length of the whole entry
constexpr size_t FDMI_ATTR_COUNT_LEN = 4; // u32 count in front of the entries

// Allowed value lengths (entry length less its 4 header bytes) of one type:
// the fabric's one attribute table (feature/fdmi/common).
using fdmi_attr_desc_t = fdmi_attr_info;

// None for type 0 and for types outside the table of that block kind at that
// level (the FDMI-1 types unless the caller admits FDMI-2).
[[nodiscard]] const fdmi_attr_desc_t* fdmi_attr_desc_get(bool is_port, uint32_t type,
                                                         fdmi_attr_level upto = fdmi_attr_level::fdmi1);

// Results of the length walk.
constexpr int FDMI_ATTR_LEN_OK = 0;
constexpr int FDMI_ATTR_LEN_UNKNOWN_TYPE = 1;  // walked to the end, an unknown type seen
constexpr int FDMI_ATTR_LEN_OVERRUN = 2;       // the entries run past the given bytes
constexpr int FDMI_ATTR_LEN_BAD_ENTRY = 12;    // an entry length below 4 or outside its type's range

// Walks the count entries of block and, on FDMI_ATTR_LEN_OK or
// FDMI_ATTR_LEN_UNKNOWN_TYPE, stores 4 + the sum of the entry lengths in
// out_length (0 otherwise). Reads nothing outside block, whatever the count
// and lengths claim; a block shorter than its count is an overrun.
// upto: the level whose types are known (the others count as unknown).
[[nodiscard]] int fdmi_get_attr_list_len(bool is_port, std::span<const uint8_t> block, uint32_t& out_length,
                                         fdmi_attr_level upto = fdmi_attr_level::fdmi1);

// Content check: FDMI_EXPL_DONE when valid, else the explanation to reject
// with (0 for an unknown type). An HBA block needs a Node Name. Unknown port
// speeds are traced and accepted. Value lengths are the length walk's job.
// Every duplicate of a known type is refused, whatever the type's number.
[[nodiscard]] uint8_t fdmi_chk_attr_list(bool is_port, std::span<const uint8_t> block,
                                         fdmi_attr_level upto = fdmi_attr_level::fdmi1);

// Value bytes of the first entry of that type, stepping entry by entry;
// none when absent or when the entries run past block before it is found.
[[nodiscard]] std::optional<std::span<const uint8_t>> fdmi_ct_attr_find(std::span<const uint8_t> block, uint16_t type);

// ---- fdmi_ct_codec.cpp: client unit inside an inter-switch message ---------
// message: the bytes after the CT header (and extended preamble) of an
// inter-switch request: the 28-byte inter-switch header, then the client CT
// header, then the client extended preamble when the client options announce
// it, then the client payload.

constexpr size_t FDMI_ISW_HDR_LEN = 28;
constexpr uint8_t FDMI_ISW_HDR_VERSION = 0x01;
constexpr size_t FDMI_ISW_HDR_SWWN_AT = 4;  // the sending switch's WWN
constexpr size_t FDMI_ISW_CLIENT_HDR_AT = FDMI_ISW_HDR_LEN;                 // 28
constexpr size_t FDMI_ISW_CLIENT_IU_AT = FDMI_ISW_HDR_LEN + FDMI_CT_HDR_LEN;  // 44
constexpr size_t FDMI_ISW_CLIENT_IU_EXT_AT = FDMI_ISW_CLIENT_IU_AT + FDMI_CT_EXT_PREAMBLE_LEN;  // 132

// The inter-switch header {version, 3 zeros, sender's switch WWN, 16 zeros}.
void fdmi_ct_isw_hdr_encode(std::span<const uint8_t, 8> switch_wwn, std::span<uint8_t, FDMI_ISW_HDR_LEN> out);

// Offset of the client payload in message: 44, or 132 when the client options
// byte (offset 34) has bit 0x20. 0 when message does not hold the whole client
// CT header, so the caller cannot mistake a short message for a client unit.
[[nodiscard]] uint32_t fdmi_get_offset_to_client_iu(std::span<const uint8_t> message);
// Client command code (offsets 36-37); 0 when message does not hold the
// whole client CT header.
[[nodiscard]] uint16_t fdmi_get_cmd_code_for_client(std::span<const uint8_t> message);
