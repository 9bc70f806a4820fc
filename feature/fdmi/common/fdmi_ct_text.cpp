// The reason and explanation texts are fixed: traces, log lines and the
// tools' output are matched against them, so they are kept word for word.
#include "feature/fdmi/common/fdmi_ct_text.h"

#include <array>

namespace {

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

const char* fdmi_reason_text(uint32_t reason) { return reason < k_reasons.size() ? k_reasons[reason] : "unknown"; }

const char* fdmi_explanation_text(uint32_t explanation) {
  for (const code_text& e : k_explanations)
    if (e.code == explanation) return e.text;
  return "unknown";
}
