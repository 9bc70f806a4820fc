// FDMI database, text forms for traces: a WWN and an FCID as the traces
// print them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "feature/fdmi/server/fdmi_db.h"

// Both texts are written by hand: they go into traces on every request,
// where snprintf costs more than the rest of the trace.
namespace {
constexpr char k_hex_digits[] = "0123456789abcdef";
}  // namespace

std::string fdmi_db_wwn_text(std::span<const uint8_t, 8> wwn) {
  // "%02x:" eight times, without the last colon.
  std::string text(23, ':');
  for (size_t i = 0; i < wwn.size(); ++i) {
    text[3 * i] = k_hex_digits[wwn[i] >> 4];
    text[3 * i + 1] = k_hex_digits[wwn[i] & 0xF];
  }
  return text;
}

std::string fdmi_db_fcid_text(uint32_t fcid) {
  // "0x%06x": at least six digits, more when the value needs them.
  int digits = 6;
  while (digits < 8 && (fcid >> (4 * digits)) != 0) ++digits;
  std::string text(2 + static_cast<size_t>(digits), '0');
  text[1] = 'x';
  for (int i = 0; i < digits; ++i) text[static_cast<size_t>(1 + digits - i)] = k_hex_digits[(fcid >> (4 * i)) & 0xF];
  return text;
}
