// The reason and explanation texts are fixed: traces, log lines and the
// tools' output are matched against them, so they are kept word for word.
#include "feature/fdmi/common/fdmi_ct_text.h"

#include "feature/fdmi/common/fdmi_ct_codes.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace {

struct command_name {
  uint16_t code;
  const char* name;
};

// Searched in this order; every code has one name.
constexpr std::array<command_name, 20> k_commands{{
    {FDMI_CMD_ACCEPT, "ACCEPT"}, {FDMI_CMD_REJECT, "REJECT"}, {FDMI_CMD_GRHL, "GRHL"}, {FDMI_CMD_GHAT, "GHAT"},
    {FDMI_CMD_GRPL, "GRPL"}, {FDMI_CMD_GPAT, "GPAT"}, {FDMI_CMD_RHBA, "RHBA"}, {FDMI_CMD_RHAT, "RHAT"},
    {FDMI_CMD_RPRT, "RPRT"}, {FDMI_CMD_RPA, "RPA"}, {FDMI_CMD_DHBA, "DHBA"}, {FDMI_CMD_DHAT, "DHAT"},
    {FDMI_CMD_DPRT, "DPRT"}, {FDMI_CMD_DPA, "DPA"}, {FDMI_CMD_FDRN, "FDRN"}, {FDMI_CMD_FRN, "FRN"},
    {FDMI_CMD_FUN, "FUN"}, {FDMI_CMD_FDRF, "FDRF"}, {FDMI_CMD_FUF, "FUF"}, {FDMI_CMD_FETCH, "FETCH"},
}};

// Whole names only: "rhba" equals "RHBA", but "RHB" fails on the length check, which also keeps
// b[i] in range.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned, because tolower is undefined for negative char values other than EOF.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Indexed by reason code 0 to 11.
constexpr std::array<const char*, 12> k_reasons{{
    "unknown",
    "invalid command",
    "invalid version",
    "logical error",
    "invalid size",
    "logical busy",
    "unknown",
    "protocol error",
    "unknown",
    "unable to perform command",
    "unknown",
    "command not supported",
}};

struct code_text {
  uint32_t code;
  const char* text;
};

// Not in code order (0x31 comes last) and with gaps, so it is searched row by row and can't be
// indexed or bisected.
constexpr std::array<code_text, 15> k_explanations{{
    {0x00, "none"},
    {0x10, "HBA already registered"},
    {0x11, "attributes for specified HBA not registered"},
    {0x12, "HBA attribute block contains multiple attributes of the same type"},
    {0x13, "invalid HBA attribute block length"},
    {0x14, "required HBA attributes not present"},
    {0x15, "originating port not in registered port list"},
    {0x16, "HBA ID not in registered port list"},
    {0x20, "port attributes not registered"},
    {0x21, "port not registered"},
    // The misspelling is part of the fixed text.
    {0x22, "port attribute block contains multiple attributres of the same type"},
    {0x23, "invalid port attribute block length"},
    {0xE0, "Update on principal HBA server success"},
    {0xE1, "Deregistration on principal HBA server success"},
    {0x31, "Port is Not an HBA Port"},
}};

}  // namespace

// The bounds check covers codes from 12 up. Unassigned codes inside the table, such as 6, hold the
// same "unknown", so the text doesn't tell the two cases apart.
const char* fdmi_reason_text(uint32_t reason) { return reason < k_reasons.size() ? k_reasons[reason] : "unknown"; }

const char* fdmi_explanation_text(uint32_t explanation) {
  for (const code_text& e : k_explanations)
    if (e.code == explanation) return e.text;
  return "unknown";
}

// The 32-bit argument is compared unnarrowed: 0x0200 gives "RHBA", while 0x10200 matches nothing.
// Callers must handle nullptr, which also comes back for codes that have a constant but no row,
// such as FDMI_CMD_GMI.
const char* fdmi_command_name(uint32_t code) {
  for (const command_name& c : k_commands)
    if (c.code == code) return c.name;
  return nullptr;
}

std::string fdmi_command_text(uint32_t code) {
  if (const char* n = fdmi_command_name(code)) return n;
  char buf[32];
  // The longest result is 15 characters of prefix, 8 hex digits and the NUL, 24 bytes in all, so
  // buf never truncates it. Digits are lower case and unpadded: 0x7FF8 reads "Unknown Cmd:
  // 0x7ff8".
  std::snprintf(buf, sizeof buf, "Unknown Cmd: 0x%x", code);
  return buf;
}

// Reverses fdmi_command_name but not the "Unknown Cmd" form of fdmi_command_text, which yields
// nullopt, as does an empty name.
std::optional<uint16_t> fdmi_command_code(std::string_view name) {
  for (const command_name& c : k_commands)
    if (same_name(name, c.name)) return c.code;
  return std::nullopt;
}
