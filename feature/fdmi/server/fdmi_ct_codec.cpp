// FDMI CT codec: CT headers, code names, attribute tables with the length
// walk and the content check, the client unit of inter-switch messages.
#include "feature/fdmi/server/fdmi_ct.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "feature/fdmi/common/fdmi_ct_text.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "platform/byte_io.h"

static_assert(FDMI_ISW_CLIENT_IU_AT == 44 && FDMI_ISW_CLIENT_IU_EXT_AT == 132);

// ---- CT header ----------------------------------------------------------------

void fdmi_ct_hdr_encode(const fdmi_ct_hdr_t& hdr, std::span<uint8_t, FDMI_CT_HDR_LEN> out) {
  bio::writer w(out);
  w.u8(hdr.revision);
  w.be24(hdr.in_id);
  w.u8(hdr.gs_type);
  w.u8(hdr.gs_subtype);
  w.u8(hdr.options);
  w.u8(hdr.reserved1);
  w.be16(hdr.cmd_code);
  w.be16(hdr.max_residual_size);
  w.u8(hdr.reserved2);
  w.u8(hdr.reason);
  w.u8(hdr.explanation);
  w.u8(hdr.vendor);
}

void fill_ct_hdr(uint16_t code, uint16_t max_residual_size, uint8_t options, uint8_t reason,
                 uint8_t explanation, std::span<uint8_t, FDMI_CT_HDR_LEN> header) {
  fdmi_ct_hdr_t h;
  h.revision = FDMI_CT_REVISION;
  h.gs_type = FDMI_CT_GS_TYPE;
  h.gs_subtype = FDMI_CT_GS_SUBTYPE;
  h.options = options;
  h.cmd_code = code;
  h.max_residual_size = max_residual_size;
  h.reason = reason;
  h.explanation = explanation;
  fdmi_ct_hdr_encode(h, header);
}

std::optional<fdmi_ct_hdr_t> fdmi_ct_hdr_decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < FDMI_CT_HDR_LEN) return std::nullopt;
  bio::reader r(bytes.first(FDMI_CT_HDR_LEN));
  fdmi_ct_hdr_t h;
  h.revision = r.u8();
  h.in_id = r.be24();
  h.gs_type = r.u8();
  h.gs_subtype = r.u8();
  h.options = r.u8();
  h.reserved1 = r.u8();
  h.cmd_code = r.be16();
  h.max_residual_size = r.be16();
  h.reserved2 = r.u8();
  h.reason = r.u8();
  h.explanation = r.u8();
  h.vendor = r.u8();
  return h;
}

// ---- code names -------------------------------------------------------------------

namespace {

// Holds the name of the last unknown command code.
char unknown_cmd_buf[32];

}  // namespace

// The names are the table the tools print too.
const char* print_cmd_code(uint32_t code) {
  if (const char* name = fdmi_command_name(code)) return name;
  fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: Received unknown command code 0x%x", "print_cmd_code", code);
  fdmi_trace(FDMI_TRC_ISW, 0, "%s: Received unknown command code 0x%x", "print_cmd_code", code);
  std::snprintf(unknown_cmd_buf, sizeof unknown_cmd_buf, "%s", fdmi_command_text(code).c_str());
  return unknown_cmd_buf;
}

// The texts are the table the tools print too.
const char* print_reason_code(uint32_t code) { return fdmi_reason_text(code); }

const char* print_reason_code_expln(uint32_t code) { return fdmi_explanation_text(code); }

// ---- attribute blocks ----------------------------------------------------------------

namespace {

bool known_speed(uint32_t v) {
  return v == FDMI_SPEED_CODE_1 || v == FDMI_SPEED_CODE_2 || v == FDMI_SPEED_CODE_4 || v == FDMI_SPEED_CODE_8 ||
         v == FDMI_SPEED_CODE_8000;
}

}  // namespace

const fdmi_attr_desc_t* fdmi_attr_desc_get(bool is_port, uint32_t type, fdmi_attr_level upto) {
  if (type == 0 || type > UINT16_MAX) return nullptr;
  const fdmi_attr_info* d = fdmi_attr_info_get(is_port, static_cast<uint16_t>(type));
  return d != nullptr && d->level <= upto ? d : nullptr;
}

// Both walks below read a header only when its 4 bytes are there, and carve
// each entry's value with sub() so that no read leaves it. Each entry
// consumes at least 4 bytes, so a count that lies ends the walk when the
// bytes run out rather than looping over it.

int fdmi_get_attr_list_len(bool is_port, std::span<const uint8_t> block, uint32_t& out_length,
                           fdmi_attr_level upto) {
  out_length = 0;
  bio::reader r(block);
  const uint32_t count = r.be32();
  if (r.failed()) return FDMI_ATTR_LEN_OVERRUN;

  uint32_t total = FDMI_ATTR_COUNT_LEN;
  bool unknown_seen = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(FDMI_ATTR_HDR_LEN)) return FDMI_ATTR_LEN_OVERRUN;
    const uint16_t type = r.be16();
    const uint16_t len = r.be16();
    if (len < FDMI_ATTR_HDR_LEN) return FDMI_ATTR_LEN_BAD_ENTRY;
    const size_t value_len = len - FDMI_ATTR_HDR_LEN;
    if (const fdmi_attr_desc_t* d = fdmi_attr_desc_get(is_port, type, upto)) {
      if (value_len < d->min || value_len > d->max) return FDMI_ATTR_LEN_BAD_ENTRY;
    } else {
      unknown_seen = true;
    }
    total += len;
    r.skip(value_len);
    if (r.failed()) return FDMI_ATTR_LEN_OVERRUN;
  }
  out_length = total;
  return unknown_seen ? FDMI_ATTR_LEN_UNKNOWN_TYPE : FDMI_ATTR_LEN_OK;
}

uint8_t fdmi_chk_attr_list(bool is_port, std::span<const uint8_t> block, fdmi_attr_level upto) {
  const uint8_t bad_len = is_port ? FDMI_EXPL_PORT_ATTR_LEN : FDMI_EXPL_HBA_ATTR_LEN;
  const uint8_t dup = is_port ? FDMI_EXPL_PORT_ATTR_MULTIPLE : FDMI_EXPL_HBA_ATTR_MULTIPLE;

  bio::reader r(block);
  const uint32_t count = r.be32();
  if (r.failed()) return bad_len;
  if (count == 0) return is_port ? FDMI_EXPL_DONE : FDMI_EXPL_HBA_ATTR_MISSING;

  // Keyed by the type's row: types run to 0x103 and beyond, rows do not.
  std::array<bool, FDMI_ATTR_ROWS_MAX> seen{};
  const fdmi_attr_info* rows = fdmi_attr_table(is_port).data();
  bool node_name = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(FDMI_ATTR_HDR_LEN)) return bad_len;
    const uint16_t type = r.be16();
    const uint16_t len = r.be16();
    if (len < FDMI_ATTR_HDR_LEN) return bad_len;
    // An entry that runs past the block yields an empty, failed value, so
    // its speed is never read; the overrun is reported below, after the
    // type checks, in their order.
    bio::reader value = r.sub(len - FDMI_ATTR_HDR_LEN);
    const bool overrun = r.failed();

    if (!is_port && type == FDMI_HBA_ATTR_NODE_NAME) node_name = true;
    if (is_port && (type == FDMI_PORT_ATTR_SUPPORTED_SPEED || type == FDMI_PORT_ATTR_CURRENT_SPEED) &&
        value.has(4) && !known_speed(value.be32())) {
      fdmi_trace(FDMI_TRC_ERRORS, 0, "Received Unknown Port Speed Attribute.");
    }
    const fdmi_attr_desc_t* d = fdmi_attr_desc_get(is_port, type, upto);
    if (d == nullptr) return FDMI_EXPL_NONE;
    const auto row = static_cast<size_t>(d - rows);
    if (seen[row]) return dup;
    seen[row] = true;
    if (overrun) return bad_len;
  }
  if (!is_port && !node_name) return FDMI_EXPL_HBA_ATTR_MISSING;
  return FDMI_EXPL_DONE;
}

std::optional<std::span<const uint8_t>> fdmi_ct_attr_find(std::span<const uint8_t> block, uint16_t type) {
  bio::reader r(block);
  const uint32_t count = r.be32();
  for (uint32_t i = 0; i < count && r.has(FDMI_ATTR_HDR_LEN); ++i) {
    const uint16_t t = r.be16();
    const uint16_t len = r.be16();
    if (len < FDMI_ATTR_HDR_LEN) return std::nullopt;  // no way to step past it
    std::span<const uint8_t> value = r.view(len - FDMI_ATTR_HDR_LEN);
    if (r.failed()) return std::nullopt;
    if (t == type) return value;
  }
  return std::nullopt;
}

// ---- client unit of an inter-switch message ------------------------------------------

void fdmi_ct_isw_hdr_encode(std::span<const uint8_t, 8> switch_wwn, std::span<uint8_t, FDMI_ISW_HDR_LEN> out) {
  bio::writer w(out);
  w.u8(FDMI_ISW_HDR_VERSION);
  w.zeros(FDMI_ISW_HDR_SWWN_AT - 1);
  w.bytes(switch_wwn);
  w.zeros(w.room());
}

uint32_t fdmi_get_offset_to_client_iu(std::span<const uint8_t> message) {
  if (message.size() < FDMI_ISW_CLIENT_IU_AT) return 0;
  const uint8_t options = message[FDMI_ISW_CLIENT_HDR_AT + FDMI_CT_OPTIONS_AT];
  return (options & FDMI_CT_OPT_EXT_PREAMBLE) != 0 ? uint32_t{FDMI_ISW_CLIENT_IU_EXT_AT}
                                                   : uint32_t{FDMI_ISW_CLIENT_IU_AT};
}

uint16_t fdmi_get_cmd_code_for_client(std::span<const uint8_t> message) {
  if (message.size() < FDMI_ISW_CLIENT_IU_AT) return 0;
  return bio::get_be16(message, FDMI_ISW_CLIENT_HDR_AT + FDMI_CT_CMD_AT);
}
