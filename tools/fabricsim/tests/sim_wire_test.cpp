// The simulator's own messages to fdmi against hand-laid expectations from
// docs/platform-messages.md and docs/fabric-services.md (the platform codec
// under them is tested in tests/runtime/wire_test.cpp).
#include <gtest/gtest.h>

#include "tools/fabricsim/sim_wire.h"

namespace sim {
namespace {

TEST(Wire, ResponseAndRejectDatagrams) {
  zuno_hdr req;
  req.flags = ZUNO_F_REQUEST;
  req.opcode = 2101;
  req.token = 7;
  req.src = {ZUNO_NODE_LOCAL, 105};
  req.dst = {ZUNO_NODE_LOCAL, 21};
  const bytes payload{0xAA, 0xBB};
  const bytes d = zuno_response(req, 21, payload);
  const bytes want{'Z', 'U', 'N', 'O', 0, 1, 0, 1,  // version 1, flags: response
                   0, 0, 0x08, 0x35,                // opcode 2101
                   0, 0, 0, 7,                      // token
                   0xFE, 0, 0, 0, 0, 0, 0, 21,      // from the domain manager
                   0xFE, 0, 0, 0, 0, 0, 0, 105,     // to fdmi
                   0, 0, 0, 2, 0xAA, 0xBB};
  EXPECT_EQ(d, want);
  const auto m = zuno_decode(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hdr.opcode, 2101u);
  EXPECT_EQ(m->hdr.token, 7u);
  EXPECT_EQ(m->hdr.src.service, 21u);
  EXPECT_EQ(bytes(m->payload.begin(), m->payload.end()), payload);

  const bytes rej = zuno_reject(req);
  EXPECT_EQ(rej, (bytes{'Z', 'U', 'N', 'O', 0, 1, 0, 2, 0, 0, 0x08, 0x35, 0, 0, 0, 7, 0xFE, 0, 0, 0, 0, 0, 0, 21,
                        0xFE, 0, 0, 0, 0, 0, 0, 105, 0, 0, 0, 0}));
}

TEST(Wire, Notifications) {
  EXPECT_EQ(domain_valid_notif(10, 0x61), (bytes{0, 0, 0, 10, 1, 0x61}));
  EXPECT_EQ(domain_invalid_notif(4094), (bytes{0, 0, 0x0F, 0xFE}));
  // The address 0x010203 fills the low three bytes of the last 32-bit word, and the byte above it
  // stays zero.
  EXPECT_EQ(port_dereg_notif(1, 0x010203), (bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x01, 0x02, 0x03}));

  domain_set up, down;
  up.set(1);
  up.set(9);
  up.set(255);
  down.set(2);
  // The 68 bytes are a 4-byte VSAN and two 32-byte maps, up at offset 4 and down at 36. Domain d
  // sits in byte d / 8 at bit d % 8, counted from the least significant: 9 gives byte 1, value
  // 0x02, and 255 gives byte 31, value 0x80.
  bytes want(68, 0);
  want[3] = 5;
  want[4] = 0x02;         // domain 1
  want[4 + 1] = 0x02;     // domain 9
  want[4 + 31] = 0x80;    // domain 255
  want[36] = 0x04;        // domain 2
  EXPECT_EQ(route_update_notif(5, up, down), want);
}

TEST(Wire, VsanChangeForCreationAndDeletion) {
  const bytes c = vsan_change_notif(10, false, 4);
  // The fixed part is 1568 bytes: 16 of leading words, three VSAN sets of 516 and a 4-byte count
  // at 1564. The one entry counted there adds 12 more.
  ASSERT_EQ(c.size(), 1568u + 12u);
  EXPECT_EQ(bio::get_be32(c, 0), 0u);    // a single VSAN
  EXPECT_EQ(bio::get_be32(c, 4), 10u);
  EXPECT_EQ(bio::get_be32(c, 12), 0u);   // not deleted
  // Each set opens with its map's length, 512 bytes for 4096 VSANs, so the sets start 516 bytes
  // apart.
  for (size_t set : {16u, 532u, 1048u}) EXPECT_EQ(bio::get_be32(c, set), 512u);
  // VSAN 10 is byte 10 / 8 = 1, bit 10 % 8 = 2, hence 0x04. The extra 4 in the index skips the
  // set's length word.
  EXPECT_EQ(c[16 + 4 + 1], 0x04);        // VSAN 10 to configure
  EXPECT_EQ(c[1048 + 4 + 1], 0x00);
  EXPECT_EQ(bio::get_be32(c, 1564), 1u);
  EXPECT_EQ(bio::get_be32(c, 1568), 24u);  // interop mode
  EXPECT_EQ(bio::get_be32(c, 1572), 4u);

  const bytes d = vsan_change_notif(10, true, 4);
  // With a count of zero no entry follows, so a deletion ends right after the fixed part, and the
  // VSAN's bit moves from the first set to the third.
  ASSERT_EQ(d.size(), 1568u);
  EXPECT_EQ(bio::get_be32(d, 12), 1u);
  EXPECT_EQ(d[16 + 4 + 1], 0x00);
  EXPECT_EQ(d[1048 + 4 + 1], 0x04);      // VSAN 10 deleted
  EXPECT_EQ(bio::get_be32(d, 1564), 0u);  // nothing to configure in its place
}

TEST(Wire, ServiceRequestsDecoded) {
  bytes set(516, 0);
  // Makes the leading length word 00 00 02 00, which is 512, the size of the map behind it.
  set[2] = 0x02;
  // The highest number the map can hold: 511 * 8 + 7 = 4095, the top bit of the last byte.
  set[4 + 511] = 0x80;  // VSAN 4095
  EXPECT_EQ(switch_wwn_req_vsan(set), 4095);
  set[4 + 511] = 0;
  EXPECT_FALSE(switch_wwn_req_vsan(set));  // an empty set names no VSAN
  const bytes q{0, 0x01, 0x02, 0x03, 0, 0, 0, 7, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto nq = ns_query_decode(q);
  ASSERT_TRUE(nq.has_value());
  EXPECT_EQ(nq->fcid, 0x010203u);
  EXPECT_EQ(nq->vsan, 7u);
  EXPECT_FALSE(ns_query_decode(std::span<const uint8_t>(q).first(19)));
}

}  // namespace
}  // namespace sim
