// Encode and decode of the store records and their mirror message; the
// layouts are drawn in fdmi_records.h.
#include "feature/fdmi/server/fdmi_records.h"

#include "platform/byte_io.h"

namespace {

// Only need is filled in; ports stays 0, since a length fault makes no claim about ports.
fdmi_rec_check_t short_of(size_t need) { return {fdmi_rec_fault::short_value, need, 0}; }

// Encoders write all their fields unchecked and ask once here, so a value that did not fit comes
// back as length 0, not as a partial length.
size_t finish(const bio::writer& w) { return w.ok() ? w.size() : 0; }

}  // namespace

// ---- keys ------------------------------------------------------------------

fdmi_varn_key_t fdmi_rec_key_encode(uint16_t type, uint32_t vsan, std::span<const uint8_t, 8> name) {
  // The fields add up to 2 + 2 + 4 + 8 + 4 = 20 bytes, the whole array, so the writer is not
  // checked. Big-endian fields make a bytewise comparison order keys by type, then VSAN, then
  // name.
  fdmi_varn_key_t k{};
  bio::writer w(k);
  w.be16(type);
  w.zeros(2);
  w.be32(vsan);
  w.bytes(name);
  w.zeros(4);
  return k;
}

// For records that are not tied to a VSAN or a name: both fields are written as zeros.
fdmi_varn_key_t fdmi_rec_key_encode(uint16_t type) {
  static constexpr fdmi_rec_wwn_t none{};
  return fdmi_rec_key_encode(type, 0, none);
}

// None of the key types declared in the header is 0, so the result for a short key cannot be
// mistaken for one of them.
uint16_t fdmi_rec_key_type(std::span<const uint8_t> key) { return key.size() >= 2 ? bio::get_be16(key, 0) : 0; }

bool fdmi_rec_key_decode(std::span<const uint8_t> key, fdmi_rec_key_t* out) {
  // The four trailing zero bytes are neither required nor checked: a 16-byte key decodes. When
  // this returns false, out is untouched.
  if (key.size() < FDMI_VARN_KEY_FIELDS_LEN) return false;
  bio::reader r(key);
  out->type = r.be16();
  r.skip(2);
  out->vsan = r.be32();
  r.bytes(out->name);
  return true;
}

// ---- values ----------------------------------------------------------------

size_t fdmi_rec_snmp_encode(uint32_t enable, std::span<uint8_t> out) {
  bio::writer w(out);
  w.be32(enable);
  return finish(w);
}

// The length is fixed: 20 bytes of VSAN fields and 240 entries of 20 bytes give 4820, whatever the
// domains hold.
size_t fdmi_rec_vsan_encode(const fdmi_rec_vsan_t& v, std::span<uint8_t> out) {
  bio::writer w(out);
  w.bytes(v.switch_wwn);
  w.be32(v.isw_timeout_sec);
  w.be32(v.isw_timeout_usec);
  w.u8(v.local_dm_id);
  w.u8(v.interop_mode);
  w.zeros(2);
  for (const auto& d : v.dm) {
    w.be32(d.reachable);
    w.be32(d.reserved);
    w.bytes(d.switch_wwn);
    w.be32(d.virtual_dm);
  }
  return finish(w);
}

size_t fdmi_rec_hba_encode(const fdmi_rec_hba_t& h, std::span<uint8_t> out) {
  // Must come before any write. A count of 33 would index past ports and wrap the padding
  // subtraction below, and an attribute block of 65536 bytes would be stored with length 0.
  if (h.port_count > FDMI_VARN_HBA_PORTS_MAX || h.attr.size() > 0xFFFF) return 0;
  bio::writer w(out);
  w.bytes(h.principal_sw_wwn);
  w.bytes(h.reg_port_wwn);
  w.u8(h.principal_dm_id);
  w.zeros(3);
  w.be32(h.fcid);
  w.be16(static_cast<uint32_t>(h.attr.size()));
  w.zeros(2);
  w.be32(h.locally_registered);
  w.be32(h.port_count);
  for (uint32_t i = 0; i < h.port_count; ++i) w.bytes(h.ports[i]);
  // Unused slots are padded so that the attribute block starts at offset 292 for any port count: 2
  // ports take 16 bytes, followed by 240 zeros.
  w.zeros(8 * (FDMI_VARN_HBA_PORTS_MAX - h.port_count));
  w.bytes(h.attr);
  return finish(w);
}

size_t fdmi_rec_port_encode(const fdmi_rec_port_t& p, std::span<uint8_t> out) {
  if (p.attr.size() > 0xFFFFFFFFu) return 0;
  bio::writer w(out);
  w.be32(static_cast<uint32_t>(p.attr.size()));
  w.bytes(p.attr);
  return finish(w);
}

size_t fdmi_rec_pending_encode(const fdmi_rec_pending_t& p, std::span<uint8_t> out) {
  if (p.dests.size() > FDMI_VARN_PENDING_DESTS_MAX || p.payload.size() > 0xFFFFFFFFu) return 0;
  bio::writer w(out);
  w.be16(p.command);
  w.zeros(2);
  w.bytes(p.origin);
  w.bytes(p.client_hdr);
  w.bytes(p.client_ext);
  w.be32(static_cast<uint32_t>(p.payload.size()));
  w.bytes(p.payload);
  // The count has no fixed offset, because it follows the payload: with a 100-byte payload it is
  // at 340, and 3 destinations end the value at length 344.
  w.u8(static_cast<uint8_t>(p.dests.size()));
  w.bytes(p.dests);
  return finish(w);
}

fdmi_rec_check_t fdmi_rec_snmp_decode(std::span<const uint8_t> v, uint32_t* enable) {
  if (v.size() < FDMI_VARN_SNMP_VAL_LEN) return short_of(FDMI_VARN_SNMP_VAL_LEN);
  *enable = bio::get_be32(v, 0);
  return {};
}

fdmi_rec_check_t fdmi_rec_vsan_decode(std::span<const uint8_t> v, fdmi_rec_vsan_t* out) {
  // A short value returns before anything is stored, so out keeps what the caller had in it.
  if (v.size() < FDMI_VARN_VSAN_VAL_LEN) return short_of(FDMI_VARN_VSAN_VAL_LEN);
  bio::reader r(v);
  r.bytes(out->switch_wwn);
  out->isw_timeout_sec = r.be32();
  out->isw_timeout_usec = r.be32();
  out->local_dm_id = r.u8();
  out->interop_mode = r.u8();
  r.skip(2);
  for (auto& d : out->dm) {
    d.reachable = r.be32();
    d.reserved = r.be32();
    r.bytes(d.switch_wwn);
    d.virtual_dm = r.be32();
  }
  return {};
}

fdmi_rec_check_t fdmi_rec_hba_decode(std::span<const uint8_t> v, fdmi_rec_hba_t* out) {
  if (v.size() < FDMI_VARN_HBA_VAL_FIXED) return short_of(FDMI_VARN_HBA_VAL_FIXED);
  bio::reader r(v);
  r.bytes(out->principal_sw_wwn);
  r.bytes(out->reg_port_wwn);
  out->principal_dm_id = r.u8();
  r.skip(3);
  out->fcid = r.be32();
  const uint16_t n = r.be16();
  out->attr_len = n;
  r.skip(2);
  out->locally_registered = r.be32();
  const uint32_t m = r.be32();
  out->port_count = m;
  // All 32 slots are read whatever m claims. This also leaves the reader at offset 292, where the
  // view of the attribute block has to begin.
  for (auto& p : out->ports) r.bytes(p);
  if (m > FDMI_VARN_HBA_PORTS_MAX) return {fdmi_rec_fault::too_many_ports, 0, m};
  // With n = 100, a 300-byte value fails here and reports a need of 392.
  if (v.size() < size_t{FDMI_VARN_HBA_VAL_FIXED} + n) return short_of(size_t{FDMI_VARN_HBA_VAL_FIXED} + n);
  out->attr = r.view(n);
  return {};
}

fdmi_rec_check_t fdmi_rec_port_decode(std::span<const uint8_t> v, fdmi_rec_port_t* out) {
  if (v.size() < FDMI_VARN_PORT_VAL_FIXED) return short_of(FDMI_VARN_PORT_VAL_FIXED);
  const uint32_t n = bio::get_be32(v, 0);
  out->attr_len = n;
  // The size is known to be at least 4, so the subtraction cannot wrap, whereas a 32-bit sum of 4
  // and a stored length near the maximum could.
  if (v.size() - FDMI_VARN_PORT_VAL_FIXED < n) return short_of(size_t{FDMI_VARN_PORT_VAL_FIXED} + n);
  out->attr = v.subspan(FDMI_VARN_PORT_VAL_FIXED, n);
  return {};
}

fdmi_rec_check_t fdmi_rec_pending_decode(std::span<const uint8_t> v, fdmi_rec_pending_t* out) {
  if (v.size() < FDMI_VARN_PENDING_VAL_FIXED) return short_of(FDMI_VARN_PENDING_VAL_FIXED);
  bio::reader r(v);
  out->command = r.be16();
  r.skip(2);
  r.bytes(out->origin);
  r.bytes(out->client_hdr);
  r.bytes(out->client_ext);
  const uint32_t p = r.be32();
  out->payload_len = p;
  // The count follows the payload: both must be there before either is read.
  if (v.size() - FDMI_VARN_PENDING_VAL_FIXED <= p) return short_of(fdmi_rec_pending_len(p, 0));
  out->payload = r.view(p);
  const uint8_t n = r.u8();
  if (v.size() < fdmi_rec_pending_len(p, n)) {
    // The payload view was already set, so it is cleared to keep a faulty record from exposing
    // half its variable part; payload_len stays for display.
    out->payload = {};
    return short_of(fdmi_rec_pending_len(p, n));
  }
  out->dests = r.view(n);
  return {};
}

// The bitmap is a view into v, so it is usable only as long as the caller's bytes are.
fdmi_rec_check_t fdmi_rec_suppress_decode(std::span<const uint8_t> v, std::span<const uint8_t>* bitmap) {
  if (v.size() < FDMI_VARN_SUPPRESS_VAL_LEN) return short_of(FDMI_VARN_SUPPRESS_VAL_LEN);
  *bitmap = v.first(FDMI_VARN_SUPPRESS_VAL_LEN);
  return {};
}

fdmi_rec_check_t fdmi_rec_fdmi2_decode(std::span<const uint8_t> v, std::span<const uint8_t>* bitmap) {
  // Both bitmaps share one decoder, so a change to the suppress layout changes this one as well.
  return fdmi_rec_suppress_decode(v, bitmap);
}

// ---- mirror messages -------------------------------------------------------

bool fdmi_rec_mirror_head(uint32_t key_len, uint32_t value_len, std::span<uint8_t, FDMI_VARN_MIRROR_HEAD_LEN> out) {
  // 16 bits per length: a longer piece would be announced wrong.
  if (key_len > 0xFFFF || value_len > 0xFFFF) return false;
  // A 20-byte key with a 4820-byte value gives the bytes 00 14 12 D4.
  bio::put_be16(out, 0, key_len);
  bio::put_be16(out, 2, value_len);
  return true;
}

fdmi_rec_mirror_t fdmi_rec_mirror_decode(std::span<const uint8_t> payload, bool with_value) {
  fdmi_rec_mirror_t m{};
  bio::reader r(payload);
  m.key_len = r.be16();
  m.value_len = r.be16();
  if (r.failed()) {
    m.fault = fdmi_rec_mirror_fault::no_header;
    return m;
  }
  m.key = r.view(m.key_len);
  // For a deletion, value_len is still reported as announced but is not checked against the
  // payload.
  if (with_value) m.value = r.view(m.value_len);
  if (r.failed()) {
    // The key may have fitted while the value did not; both are dropped, so an overrun never
    // yields a usable key.
    m.key = {};
    m.value = {};
    m.fault = fdmi_rec_mirror_fault::overrun;
  } else if (m.key_len < 2) {
    // Unlike an overrun, this fault leaves the key and value views in place.
    m.fault = fdmi_rec_mirror_fault::no_type;
  }
  return m;
}
