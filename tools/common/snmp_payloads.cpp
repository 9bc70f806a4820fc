// SNMP management messages: encoders sized exactly, decoders that never read
// past what they were given.
#include "tools/common/snmp_payloads.h"

#include <array>

#include "platform/byte_io.h"
#include "tools/common/build.h"

namespace codec {

namespace {

// Encodes SNMP requests and registration-reject notifications, and decodes rows, counters and
// notifications. The index layout of 4 + 4 + 8 + 8 + 4 = 28 bytes is written here and read in the
// same order by snmp_row_decode, so the two must change together. A statistics row takes two
// steps: snmp_row_decode splits off the index, and snmp_stats_decode reads the rest.
void put_index(bio::writer& w, const snmp_index& i) {
  w.be32(i.object);
  w.be32(i.vsan);
  w.be64(i.hba);
  w.be64(i.port);
  w.be32(i.value);
}

// The position is the notification value minus 1, so the order matters.
constexpr std::array<uint8_t, 13> k_explanations{0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                                 0x16, 0x20, 0x21, 0x22, 0x23, 0x31};

}  // namespace

bytes snmp_request_encode(const snmp_request& r) {
  return build(SNMP_REQ_LEN, [&](bio::writer& w) {
    w.be32(r.op);
    w.zeros(108);
    put_index(w, r.index);
  });
}

std::optional<snmp_row> snmp_row_decode(std::span<const uint8_t> data) {
  bio::reader r(data);
  snmp_row row;
  row.index.object = r.be32();
  row.index.vsan = r.be32();
  row.index.hba = r.be64();
  row.index.port = r.be64();
  row.index.value = r.be32();
  if (r.failed()) return std::nullopt;
  // The check above ensures the 28 bytes subspan needs. The rest is a view into the caller's
  // buffer, which must outlive the row.
  row.rest = data.subspan(SNMP_INDEX_LEN);
  return row;
}

std::optional<std::vector<uint32_t>> snmp_stats_decode(std::span<const uint8_t> rest) {
  bio::reader r(rest);
  r.skip(4);
  std::vector<uint32_t> out;
  // With the skipped word this takes 4 + 7 * 4 = 32 bytes, which after the 28-byte index makes
  // SNMP_STATS_ROW_LEN. Short input is noticed only after the loop.
  for (size_t i = 0; i < SNMP_STATS_COUNTERS; ++i) out.push_back(r.be32());
  if (r.failed()) return std::nullopt;
  return out;
}

std::optional<reg_reject> reg_reject_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  reg_reject n;
  n.vsan = r.be32();
  n.request = r.be32();
  n.name = r.be64();
  r.skip(4);
  n.reason = r.be32();
  n.explanation = r.be32();
  if (r.failed()) return std::nullopt;
  return n;
}

bytes reg_reject_encode(const reg_reject& n) {
  return build(REG_REJECT_LEN, [&](bio::writer& w) {
    w.be32(n.vsan);
    w.be32(n.request);
    w.be64(n.name);
    // The decoder skips this word; it keeps the reason at offset 20.
    w.be32(0);
    w.be32(n.reason);
    w.be32(n.explanation);
  });
}

std::string_view reg_reject_request_name(uint32_t request) {
  switch (request) {
    case 1: return "RHBA";
    case 2: return "RHAT";
    case 3: return "RPRT";
    case 4: return "RPA";
    default: return "unknown";
  }
}

std::optional<uint8_t> reg_reject_fdmi_explanation(uint32_t value) {
  // Zero must be refused before the subtraction, which would wrap. Value 9 reads entry 8, 0x20,
  // while 14 is past the 13 entries.
  if (value < 1 || value > k_explanations.size()) return std::nullopt;
  return k_explanations[value - 1];
}

}  // namespace codec
