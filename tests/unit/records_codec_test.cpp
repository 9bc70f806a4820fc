// The store-record codec on its own: each value layout read back as it was
// written, at its documented offsets, and each way a value or mirror payload
// is refused before a field is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"
#include "platform/wire/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores the number big-endian, so the bytes of a name read in the same order as the hex constant.
fdmi_rec_wwn_t name(uint64_t v) {
  fdmi_rec_wwn_t w{};
  bio::put_be64(w, 0, v);
  return w;
}

TEST(RecordsCodec, KeyCarriesTypeVsanAndName) {
  const auto k = fdmi_rec_key_encode(FDMI_VARN_KEY_PORT_ENT, 0x0102, name(0x2000000000000007ull));
  EXPECT_EQ(bytes(k.begin(), k.end()),
            (bytes{0x80, 0x20, 0, 0, 0, 0, 0x01, 0x02, 0x20, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0}));
  fdmi_rec_key_t d{};
  ASSERT_TRUE(fdmi_rec_key_decode(k, &d));
  EXPECT_EQ(d.type, FDMI_VARN_KEY_PORT_ENT);
  EXPECT_EQ(d.vsan, 0x0102u);
  EXPECT_EQ(d.name, name(0x2000000000000007ull));
  EXPECT_TRUE(fdmi_rec_is_db_type(d.type));
  EXPECT_FALSE(fdmi_rec_is_db_type(FDMI_VARN_KEY_SNMP_NOTIF));
  // Too short for its fields, or for its type.
  EXPECT_FALSE(fdmi_rec_key_decode(std::span(k).first(15), &d));
  EXPECT_EQ(fdmi_rec_key_type(std::span(k).first(2)), FDMI_VARN_KEY_PORT_ENT);
  EXPECT_EQ(fdmi_rec_key_type(std::span(k).first(1)), 0);
}

TEST(RecordsCodec, HbaValueRoundTripsAtItsOffsets) {
  const bytes attr{1, 2, 3, 4, 5};
  fdmi_rec_hba_t h{};
  h.principal_sw_wwn = name(0x2000000000000001ull);
  h.principal_dm_id = 3;
  h.fcid = 0x030100;
  h.locally_registered = 1;
  h.port_count = 2;
  h.ports[0] = name(0x2000000000000010ull);
  h.ports[1] = name(0x2000000000000011ull);
  h.attr = attr;
  // Encoding gets the largest buffer a value may need. The result is then cut to the returned
  // size, 292 + 5 = 297 bytes, so that decoding sees exactly what was written.
  bytes v(FDMI_VARN_VAL_MAX);
  const size_t n = fdmi_rec_hba_encode(h, v);
  ASSERT_EQ(n, FDMI_VARN_HBA_VAL_FIXED + attr.size());
  v.resize(n);
  // Reads the bytes directly, since an encoder and a decoder that shared a wrong offset would
  // still agree with each other. Port names are 8 bytes apart: the second is at +8, and the unused
  // third slot at +16 is 0.
  EXPECT_EQ(v[16], 3);
  EXPECT_EQ(bio::get_be32(v, 20), 0x030100u);
  EXPECT_EQ(bio::get_be16(v, 24), attr.size());
  EXPECT_EQ(bio::get_be32(v, 32), 2u);
  EXPECT_EQ(bio::get_be64(v, FDMI_VARN_HBA_PORTS_AT + 8), 0x2000000000000011ull);
  EXPECT_EQ(bio::get_be64(v, FDMI_VARN_HBA_PORTS_AT + 16), 0u);

  fdmi_rec_hba_t d{};
  ASSERT_TRUE(fdmi_rec_hba_decode(v, &d).ok());
  EXPECT_EQ(d.principal_sw_wwn, h.principal_sw_wwn);
  EXPECT_EQ(d.principal_dm_id, 3);
  EXPECT_EQ(d.fcid, h.fcid);
  EXPECT_EQ(d.locally_registered, 1u);
  EXPECT_EQ(d.port_count, 2u);
  EXPECT_EQ(d.ports[1], h.ports[1]);
  EXPECT_EQ(bytes(d.attr.begin(), d.attr.end()), attr);

  // More than the layout holds is not encoded.
  h.port_count = FDMI_VARN_HBA_PORTS_MAX + 1;
  // A return of 0 means refused. One port over the maximum must not be cut down quietly to what
  // fits.
  EXPECT_EQ(fdmi_rec_hba_encode(h, v), 0u);
}

TEST(RecordsCodec, VsanAndPortValuesRoundTrip) {
  fdmi_rec_vsan_t s{};
  s.switch_wwn = name(0x2000000000000001ull);
  s.isw_timeout_sec = 5;
  s.local_dm_id = 1;
  s.interop_mode = 2;
  // Fills the last slot of the table. Its final field, 7, must land in the last four bytes of the
  // value, which shows that the slots reach exactly to the end.
  s.dm[239] = {1, 0, name(0x2000000000000002ull), 7};
  bytes v(FDMI_VARN_VSAN_VAL_LEN);
  ASSERT_EQ(fdmi_rec_vsan_encode(s, v), FDMI_VARN_VSAN_VAL_LEN);
  EXPECT_EQ(bio::get_be32(v, FDMI_VARN_VSAN_VAL_LEN - 4), 7u);
  fdmi_rec_vsan_t d{};
  ASSERT_TRUE(fdmi_rec_vsan_decode(v, &d).ok());
  EXPECT_EQ(d.isw_timeout_sec, 5u);
  EXPECT_EQ(d.interop_mode, 2);
  EXPECT_EQ(d.dm[239].switch_wwn, s.dm[239].switch_wwn);
  // One byte too few gives 0, not a partly written value.
  EXPECT_EQ(fdmi_rec_vsan_encode(s, std::span(v).first(FDMI_VARN_VSAN_VAL_LEN - 1)), 0u);

  const bytes attr{9, 8, 7};
  bytes p(16);
  // A 4-byte length and 3 bytes of data make 7. The buffer is larger, so decoding is given just
  // those 7.
  ASSERT_EQ(fdmi_rec_port_encode({attr}, p), 7u);
  fdmi_rec_port_t pd{};
  ASSERT_TRUE(fdmi_rec_port_decode(std::span(p).first(7), &pd).ok());
  EXPECT_EQ(bytes(pd.attr.begin(), pd.attr.end()), attr);
}

// A pending announcement, written out byte by byte: an FDRN of one HBA owed
// by domains 5 and 7, after the suppress list in key order.
TEST(RecordsCodec, PendingAnnouncementAtItsOffsets) {
  const bytes payload{0x20, 0, 0, 0, 0, 0, 0, 0x09};
  const bytes dests{5, 7};
  fdmi_rec_pending_t p{};
  p.command = 0xE100;
  frame_desc_t origin;
  origin.vsan = 3;  // the VSAN of the origin descriptor
  p.origin = wire::frame_desc_bytes(origin);
  p.client_hdr = {1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x03, 0x00};  // DHBA
  p.client_ext[87] = 0xEE;
  p.payload = payload;
  p.dests = dests;
  bytes v(FDMI_VARN_VAL_MAX);
  const size_t n = fdmi_rec_pending_encode(p, v);
  ASSERT_EQ(n, 240u + 8 + 1 + 2);
  ASSERT_EQ(n, fdmi_rec_pending_len(payload.size(), dests.size()));
  v.resize(n);
  bytes want(240, 0);
  want[0] = 0xE1;
  want[4 + 45] = 3;
  const bytes hdr{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x03, 0x00};
  std::copy(hdr.begin(), hdr.end(), want.begin() + 132);
  want[148 + 87] = 0xEE;
  want[239] = 8;
  want.insert(want.end(), payload.begin(), payload.end());
  want.insert(want.end(), {2, 5, 7});
  EXPECT_EQ(v, want);

  fdmi_rec_pending_t d{};
  ASSERT_TRUE(fdmi_rec_pending_decode(v, &d).ok());
  EXPECT_EQ(d.command, 0xE100);
  EXPECT_EQ(d.origin, p.origin);
  EXPECT_EQ(d.client_hdr, p.client_hdr);
  EXPECT_EQ(d.client_ext, p.client_ext);
  EXPECT_EQ(bytes(d.payload.begin(), d.payload.end()), payload);
  EXPECT_EQ(bytes(d.dests.begin(), d.dests.end()), dests);
  // No payload, no destination: the fixed part and a zero count.
  EXPECT_EQ(fdmi_rec_pending_encode(fdmi_rec_pending_t{}, v), 241u);

  // Its length rules: the fixed part, the payload with the count after it,
  // then the domains the count names.
  fdmi_rec_pending_t f{};
  EXPECT_EQ(fdmi_rec_pending_decode(std::span(want).first(239), &f).need, 240u);
  EXPECT_EQ(fdmi_rec_pending_decode(std::span(want).first(248), &f).need, 249u);
  EXPECT_EQ(fdmi_rec_pending_decode(std::span(want).first(250), &f).need, 251u);
  EXPECT_TRUE(f.payload.empty());
  EXPECT_EQ(fdmi_rec_pending_decode(std::span(want).first(250), &f).fault, fdmi_rec_fault::short_value);
  // A length that wraps past the value is short, not a read past it.
  bytes huge = want;
  bio::put_be32(huge, 236, 0xFFFFFFFFu);
  EXPECT_EQ(fdmi_rec_pending_decode(huge, &f).fault, fdmi_rec_fault::short_value);
  // More destinations than the count holds are not encoded.
  const bytes many(256, 1);
  p.dests = many;
  EXPECT_EQ(fdmi_rec_pending_encode(p, v), 0u);
  // The key sorts by sequence number, after every other database record.
  fdmi_rec_wwn_t seq{};
  bio::put_be64(seq, 0, 0x0102);
  const auto k = fdmi_rec_key_encode(FDMI_VARN_KEY_ISW_PENDING, 3, seq);
  EXPECT_EQ(bytes(k.begin(), k.end()), (bytes{0x80, 0x40, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_GT(FDMI_VARN_KEY_ISW_PENDING, FDMI_VARN_KEY_SUPPRESS_UPDATE);
}

TEST(RecordsCodec, DamagedValuesAreRefusedWithWhatTheyNeed) {
  bytes hba(FDMI_VARN_HBA_VAL_FIXED, 0);
  // The value ends at its fixed 292 bytes but announces 10 more, so the size it needs is 302.
  bio::put_be16(hba, 24, 10);  // claims a block it does not hold
  bytes many = bytes(FDMI_VARN_HBA_VAL_FIXED, 0);
  bio::put_be32(many, 32, 33);
  // The length says 9 and one byte follows, so the need is 4 + 9 = 13.
  const bytes port{0, 0, 0, 9, 1};
  struct row {
    const char* what;
    fdmi_rec_check_t got;
    fdmi_rec_fault fault;
    // The size the value would have needed, or 0 when the fault is not one of length.
    size_t need;
  };
  fdmi_rec_hba_t h{};
  fdmi_rec_port_t p{};
  fdmi_rec_vsan_t s{};
  uint32_t e = 0;
  std::span<const uint8_t> b;
  // The decoders run while this table is built, and each row keeps the result alone. The output
  // records are shared between rows, so the checks after the loop decode again before they look at
  // the fields.
  const row rows[] = {
      {"hba shorter than fixed", fdmi_rec_hba_decode(std::span(hba).first(291), &h), fdmi_rec_fault::short_value, 292},
      {"hba block past the end", fdmi_rec_hba_decode(hba, &h), fdmi_rec_fault::short_value, 302},
      {"hba with 33 ports", fdmi_rec_hba_decode(many, &h), fdmi_rec_fault::too_many_ports, 0},
      {"port without length", fdmi_rec_port_decode(std::span(port).first(3), &p), fdmi_rec_fault::short_value, 4},
      {"port block past the end", fdmi_rec_port_decode(port, &p), fdmi_rec_fault::short_value, 13},
      {"vsan short", fdmi_rec_vsan_decode(std::span(hba).first(100), &s), fdmi_rec_fault::short_value, 4820},
      {"snmp short", fdmi_rec_snmp_decode(std::span(port).first(3), &e), fdmi_rec_fault::short_value, 4},
      {"suppress short", fdmi_rec_suppress_decode(hba, &b), fdmi_rec_fault::short_value, 512},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.got.fault, r.fault);
    EXPECT_EQ(r.got.need, r.need);
  }
  EXPECT_EQ(fdmi_rec_hba_decode(many, &h).ports, 33u);
  // A damaged value still yields its fixed part, for a tool that shows it.
  EXPECT_EQ(h.port_count, 33u);
  fdmi_rec_hba_t past{};
  // The result is dropped on purpose, as the table has already checked it. What matters here is
  // that the announced length, 10, is still reported while the block stays empty and so cannot
  // point past the end of the value.
  static_cast<void>(fdmi_rec_hba_decode(hba, &past));
  EXPECT_EQ(past.attr_len, 10u);
  EXPECT_TRUE(past.attr.empty());
  static_cast<void>(fdmi_rec_port_decode(port, &p));
  EXPECT_EQ(p.attr_len, 9u);
  EXPECT_TRUE(p.attr.empty());
}

TEST(RecordsCodec, MirrorPayloadsAreCheckedAgainstTheirLengths) {
  // Two 2-byte lengths come first, key 2 and value 1, then the key 80 10 and the value aa. Cut to
  // 3 bytes the header is incomplete, and cut to 6 the value's byte is missing.
  const bytes ok{0, 2, 0, 1, 0x80, 0x10, 0xaa};
  const auto m = fdmi_rec_mirror_decode(ok, true);
  EXPECT_EQ(m.fault, fdmi_rec_mirror_fault::none);
  EXPECT_EQ(bytes(m.key.begin(), m.key.end()), (bytes{0x80, 0x10}));
  EXPECT_EQ(bytes(m.value.begin(), m.value.end()), bytes{0xaa});
  // With the flag false the value stays empty, even though the payload carries one.
  EXPECT_TRUE(fdmi_rec_mirror_decode(ok, false).value.empty());
  EXPECT_EQ(fdmi_rec_mirror_decode(std::span(ok).first(3), true).fault, fdmi_rec_mirror_fault::no_header);
  EXPECT_EQ(fdmi_rec_mirror_decode(std::span(ok).first(6), true).fault, fdmi_rec_mirror_fault::overrun);
  // The lengths match the payload here, but a one-byte key cannot hold the two-byte type.
  EXPECT_EQ(fdmi_rec_mirror_decode(bytes{0, 1, 0, 0, 0x80}, true).fault, fdmi_rec_mirror_fault::no_type);

  std::array<uint8_t, FDMI_VARN_MIRROR_HEAD_LEN> head{};
  ASSERT_TRUE(fdmi_rec_mirror_head(20, 0x1234, head));
  EXPECT_EQ(bytes(head.begin(), head.end()), (bytes{0, 20, 0x12, 0x34}));
  // 0x10000 does not fit the 2-byte length field. It must be refused, because its low 16 bits
  // would announce an empty key.
  EXPECT_FALSE(fdmi_rec_mirror_head(0x10000, 0, head));
}

}  // namespace
