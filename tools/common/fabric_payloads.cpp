// Every field is written through bio::writer into a buffer sized beforehand.
#include "tools/common/fabric_payloads.h"

#include "platform/byte_io.h"
#include "tools/common/build.h"

namespace codec {

namespace {

constexpr uint32_t k_vsan_set_bytes = 512;
constexpr uint32_t k_vsan_set_bits = k_vsan_set_bytes * 8;

// Writes 32 bytes in ascending order; domain 10, for example, sets 0x04 in the second one.
void put_domain_set(bio::writer& w, const std::bitset<256>& s) {
  for (size_t byte = 0; byte < 32; ++byte) {
    uint32_t v = 0;
    for (size_t bit = 0; bit < 8; ++bit)
      if (s.test(byte * 8 + bit)) v |= 1u << bit;
    w.u8(v);
  }
}

// Writes a length word and then the bitmap, 516 bytes however many VSANs are listed, which is what
// lets vsan_change_payload compute its size beforehand. Order and duplicates make no difference
// because bits are ORed in: VSAN 10 sets 0x04 in bits[1].
void put_vsan_set(bio::writer& w, const std::vector<uint32_t>& vsans) {
  uint8_t bits[k_vsan_set_bytes] = {};
  for (uint32_t v : vsans)
    if (v < k_vsan_set_bits) bits[v / 8] = static_cast<uint8_t>(bits[v / 8] | (1u << (v % 8)));
  w.be32(k_vsan_set_bytes);
  w.bytes(bits);
}

}  // namespace

bytes status_payload(uint32_t status) {
  return build(4, [&](bio::writer& w) { w.be32(status); });
}

bytes switch_wwn_payload(uint16_t vsan, uint64_t wwn) {
  // Status 4, VSAN 2 and WWN 8 bytes; the VSAN is 16 bits wide here, where the other payloads use
  // 32.
  return build(14, [&](bio::writer& w) {
    w.be32(0);
    w.be16(vsan);
    w.be64(wwn);
  });
}

bytes domain_ids_payload(uint32_t vsan, std::span<const uint8_t> domains) {
  return build(9 + domains.size(), [&](bio::writer& w) {
    w.be32(0);
    w.be32(vsan);
    // The count is a single byte, so a list must stay within 255 domains for the count and the
    // bytes after it to agree.
    w.u8(static_cast<uint32_t>(domains.size()));
    w.bytes(domains);
  });
}

bytes principal_payload(uint32_t vsan, std::span<const assigned_domain> entries) {
  // Entries are packed without padding, one domain byte and eight WWN bytes each, so two entries
  // make 27 bytes.
  return build(9 + 9 * entries.size(), [&](bio::writer& w) {
    w.be32(0);
    w.be32(vsan);
    w.u8(static_cast<uint32_t>(entries.size()));
    for (const assigned_domain& e : entries) {
      w.u8(e.domain);
      w.be64(e.wwn);
    }
  });
}

bytes ns_reply_payload(std::span<const ns_entry> entries, uint32_t partial) {
  // Each entry takes 32 bytes and starts with flags, which is not the member order of ns_entry.
  return build(12 + 32 * entries.size(), [&](bio::writer& w) {
    w.be32(0);
    w.be32(partial);
    w.be32(static_cast<uint32_t>(entries.size()));
    for (const ns_entry& e : entries) {
      w.be32(e.flags);
      w.be32(e.vsan);
      w.be32(e.fcid);
      w.be64(e.port_wwn);
      w.be64(e.node_wwn);
      w.be32(e.port_type);
    }
  });
}

bytes domain_valid_payload(uint32_t vsan, std::span<const uint8_t> domains) {
  // A notification carries no status word, hence 5 fixed bytes where domain_ids_payload has 9.
  return build(5 + domains.size(), [&](bio::writer& w) {
    w.be32(vsan);
    w.u8(static_cast<uint32_t>(domains.size()));
    w.bytes(domains);
  });
}

bytes domain_invalid_payload(uint32_t vsan) {
  return build(4, [&](bio::writer& w) { w.be32(vsan); });
}

bytes route_update_payload(uint32_t vsan, const std::bitset<256>& reachable, const std::bitset<256>& unreachable) {
  return build(68, [&](bio::writer& w) {
    w.be32(vsan);
    put_domain_set(w, reachable);
    put_domain_set(w, unreachable);
  });
}

bytes port_dereg_payload(uint32_t kind, uint32_t vsan, uint32_t fcid) {
  return build(14, [&](bio::writer& w) {
    w.be32(kind);
    // These two bytes put the VSAN at offset 6 and bring the total to 14.
    w.be16(0);
    w.be32(vsan);
    w.be32(fcid);
  });
}

bytes vsan_change_payload(const vsan_change& c) {
  // Comes to 1568 bytes plus 12 for each attribute, so one attribute gives 1580.
  return build(16 + 3 * (4 + k_vsan_set_bytes) + 4 + 12 * c.attrs.size(), [&](bio::writer& w) {
    w.be32(static_cast<uint32_t>(c.range_flag));
    // The default of -1 goes out as 0xFFFFFFFF.
    w.be32(static_cast<uint32_t>(c.single));
    w.be32(c.word);
    w.be32(c.deleted);
    put_vsan_set(w, c.configure);
    put_vsan_set(w, c.second);
    put_vsan_set(w, c.del);
    w.be32(static_cast<uint32_t>(c.attrs.size()));
    for (const vsan_attr& a : c.attrs) {
      w.be32(a.number);
      w.be32(a.value);
      w.be32(a.word2);
    }
  });
}

}  // namespace codec
