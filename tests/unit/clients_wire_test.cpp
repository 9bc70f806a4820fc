// Requests and responses of the fabric services' clients, byte for byte
// against the layouts of docs/fabric-services.md: request payloads and
// addresses, response readers over hand-written bytes, every strict prefix
// refused, counts and indexes held to what the payload carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/domain_mgr.h"
#include "platform/fake/fake_fabric.h"
#include "platform/fake/fake_platform.h"
#include "platform/name_server.h"
#include "platform/pelta.h"
#include "platform/zuno.h"

namespace {

using bytes = std::vector<uint8_t>;

// The tests run the clients against a fake platform. Request tests call a client function and then
// inspect the message the fake recorded as sent; response tests wrap hand-written bytes in a
// message, receive it through the endpoint and pass it to the readers. Most good payloads are also
// compared with the fake's own builders, which ties both sides to one layout. Received messages
// stay in the fixture until teardown, while a sent request is dropped by the test itself, because
// teardown requires that no message is left outstanding.
const fake::wwn8 k_wwn_a{0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
const fake::wwn8 k_wwn_b{0x20, 0x01, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56};

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the bind, so that the lists of sent messages and the counters checked
    // in TearDown start empty for each test.
    fake::reset();
    const uint32_t params[6] = {1, 0x00010000, 1024, 160, 0, 15};
    ep_ = zuno_bind(1, ZUNO_SERVICE_FDMI, params, "FDMI ZUNO-Q");
    ASSERT_GE(ep_, 0);
  }
  void TearDown() override {
    // Held messages go first, so the count below shows only what a test obtained and neither
    // dropped nor put in held_.
    for (zuno_msg_t* m : held_) EXPECT_EQ(zuno_drop(ep_, m), 0);
    EXPECT_EQ(fake::outstanding_msgs(), 0u);
    EXPECT_EQ(fake::bad_drops(), 0u);
  }
  // A received message with these bytes, released at the end of the test.
  zuno_msg_t* recv(const fake::msg_in& in) {
    // The receive below has no selector, so nothing else may be waiting in the queue when this
    // helper is called, or the test could get another message than the one injected.
    fake::inject_msg(in);
    zuno_msg_t* m = nullptr;
    EXPECT_EQ(zuno_recv(ep_, &m, nullptr), 0);
    held_.push_back(m);
    return m;
  }
  // Builds a successful delivery with any payload, well formed or not; the status inside the bytes
  // is the caller's choice. Token 7 is also the token the tests pass to the fake's response
  // builders.
  zuno_msg_t* resp(uint32_t opcode, bytes payload) {
    fake::msg_in in;
    in.opcode = opcode;
    in.payload = std::move(payload);
    in.response = true;
    in.token = 7;
    return recv(in);
  }
  int32_t ep_ = -1;
  // Owns the received messages until TearDown, so a test can go on reading one after it has
  // received others.
  std::vector<zuno_msg_t*> held_;
};

// ---- requests ---------------------------------------------------------------

TEST_F(Clients, WwnRequestCarriesTheSetToTheWwnManager) {
  auto set = pelta_vsan_bmp_new();
  ASSERT_NE(set, nullptr);
  vsan_set_clear(set.get());
  // These three land in the first byte, the second byte and the last bit of the set, which pins
  // the bit order within a byte and the order of the bytes.
  for (uint32_t v : {1u, 10u, 4095u}) ASSERT_EQ(vsan_set_add(set.get(), v), 0);

  // A fixed token lets the test find the same number on the returned message and in the decoded
  // request.
  fake::set_next_token(41);
  zuno_msg_t* sent = nullptr;
  ASSERT_EQ(pelta_nbs_get_vsan_wwn(ep_, set.get(), &sent), 0);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(zuno_rr_token_get(sent), 41u);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);  // the caller drops the sent request
  EXPECT_EQ(zuno_drop(ep_, sent), 0);

  ASSERT_EQ(fake::sent_msgs().size(), 1u);
  const fake::msg_out& out = fake::sent_msgs()[0];
  EXPECT_TRUE(out.is_request);
  EXPECT_EQ(out.dst.node, 0xFE000000u);
  EXPECT_EQ(out.dst.service, 20u);
  EXPECT_EQ(out.opcode, 2001u);
  // A four-byte big-endian size and 512 bytes of set make 516. The size is 0x00000200, so only
  // byte 2 of the first word is non-zero. VSAN v sits at byte 4 + v / 8, bit v % 8.
  bytes want(516, 0);
  want[2] = 0x02;         // size 512
  want[4 + 0] = 0x02;     // VSAN 1: byte 0, bit 1
  want[4 + 1] = 0x04;     // VSAN 10: byte 1, bit 2
  want[4 + 511] = 0x80;   // VSAN 4095: byte 511, bit 7
  EXPECT_EQ(out.payload, want);

  // The fake's decoder must read the same three VSANs back in ascending order from the bytes just
  // checked.
  auto dec = fake::decode_pelta_wwn_req(out);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->token, 41u);
  EXPECT_EQ(dec->vsans, (std::vector<uint32_t>{1, 10, 4095}));
}

TEST_F(Clients, DomainManagerAndNameServerRequestBytes) {
  struct row {
    std::string name;
    // Receives the address of the test's message pointer, so calls with different arguments fit in
    // one table.
    std::function<int(zuno_msg_t**)> send;
    uint32_t service, opcode;
    bytes payload;
  };
  // The third row captures this by reference, so it has to be filled before the loop runs and
  // outlive it.
  ns_query_desc_t desc;
  desc.vsan = 10;
  desc.kind = NS_QUERY_KIND_FCID;
  // Values with differing bytes, such as VSAN 0x0102 and 4094 (0x0FFE), would expose a swapped
  // byte order. The name-server payload takes 20 bytes: the FC ID in four, the VSAN in four, kind
  // 3 in two and ten zero bytes, although the test sets only vsan and kind.
  const std::vector<row> rows = {
      {"domain ids", [&](zuno_msg_t** s) { return domain_mgr_get_domain_ids(ep_, 0x0102, s); }, 21, 2101,
       {0x00, 0x00, 0x01, 0x02}},
      {"principal info", [&](zuno_msg_t** s) { return domain_mgr_get_principal_info(ep_, 4094, s); }, 21, 2102,
       {0x00, 0x00, 0x0F, 0xFE}},
      {"fcid query", [&](zuno_msg_t** s) { return name_server_query_fcid(ep_, 0x010203, &desc, s); }, 22, 2201,
       {0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x03, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The record of sent messages grows from row to row, so each row checks for one more than
    // before and then looks at the last one.
    const size_t before = fake::sent_msgs().size();
    zuno_msg_t* sent = nullptr;
    ASSERT_EQ(r.send(&sent), 0);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(fake::sent_msgs().size(), before + 1);
    const fake::msg_out& out = fake::sent_msgs().back();
    EXPECT_TRUE(out.is_request);
    EXPECT_EQ(out.dst.node, 0xFE000000u);
    EXPECT_EQ(out.dst.service, r.service);
    EXPECT_EQ(out.opcode, r.opcode);
    EXPECT_EQ(out.payload, r.payload);
    // No token is fixed here; whatever the platform assigned must be the same on the sent message
    // and on the pointer handed back.
    EXPECT_EQ(out.token, zuno_rr_token_get(sent));
    EXPECT_EQ(zuno_drop(ep_, sent), 0);
  }
  // The fake also sorts decoded requests by service. One row went to each kind, so each list holds
  // exactly one.
  ASSERT_EQ(fake::domain_ids_requests().size(), 1u);
  EXPECT_EQ(fake::domain_ids_requests()[0].vsan, 0x0102u);
  ASSERT_EQ(fake::principal_info_requests().size(), 1u);
  EXPECT_EQ(fake::principal_info_requests()[0].vsan, 4094u);
  ASSERT_EQ(fake::ns_queries().size(), 1u);
  EXPECT_EQ(fake::ns_queries()[0].fcid, 0x010203u);
  EXPECT_EQ(fake::ns_queries()[0].desc.vsan, 10u);
  EXPECT_EQ(fake::ns_queries()[0].desc.kind, 3u);
}

TEST_F(Clients, RequestsThatCannotBeSentFailWithNothingHeld) {
  auto set = pelta_vsan_bmp_new();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(vsan_set_add(set.get(), 5), 0);
  // Left unfilled, since this query is expected to fail when it is sent.
  ns_query_desc_t desc;
  struct row {
    std::string name;
    std::function<int(zuno_msg_t**)> send;
    int code;
  };
  const std::vector<row> rows = {
      {"wwn", [&](zuno_msg_t** s) { return pelta_nbs_get_vsan_wwn(ep_, set.get(), s); }, PELTA_ERR_SEND},
      {"domain ids", [&](zuno_msg_t** s) { return domain_mgr_get_domain_ids(ep_, 5, s); }, DOMAIN_MGR_ERR_SEND},
      {"principal", [&](zuno_msg_t** s) { return domain_mgr_get_principal_info(ep_, 5, s); }, DOMAIN_MGR_ERR_SEND},
      {"ns", [&](zuno_msg_t** s) { return name_server_query_fcid(ep_, 0x050100, &desc, s); }, NAME_SERVER_ERR_SEND},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Armed again in each row, so that each client function meets a failing send.
    fake::fail_request(1);
    // The helper keeps its own copy of the pointer in held_, so overwriting sent loses no message.
    zuno_msg_t* sent = recv(fake::msg_in{});  // any live pointer: must be overwritten with null
    EXPECT_EQ(r.send(&sent), r.code);
    EXPECT_EQ(sent, nullptr);
  }
  EXPECT_TRUE(fake::sent_msgs().empty());

  // Bad arguments have a code of their own, apart from the send failure: a null set, a null query
  // description and a null place for the sent message.
  zuno_msg_t* sent = nullptr;
  EXPECT_EQ(pelta_nbs_get_vsan_wwn(ep_, nullptr, &sent), PELTA_ERR_ARG);
  EXPECT_EQ(name_server_query_fcid(ep_, 1, nullptr, &sent), NAME_SERVER_ERR_ARG);
  EXPECT_EQ(domain_mgr_get_domain_ids(ep_, 1, nullptr), DOMAIN_MGR_ERR_ARG);
  // The storage is still intact; only the size field is off. A set that does not state 512 bytes
  // must be refused before anything is sent.
  set->size = 100;
  EXPECT_EQ(pelta_nbs_get_vsan_wwn(ep_, set.get(), &sent), PELTA_ERR_ARG);
  EXPECT_EQ(sent, nullptr);
  EXPECT_TRUE(fake::sent_msgs().empty());
}

TEST_F(Clients, VsanSetBoundsOrderAndAllocationFault) {
  auto set = pelta_vsan_bmp_new();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->size, 512u);
  // A new set is empty without a call to vsan_set_clear.
  EXPECT_EQ(vsan_set_next(set.get(), 0), -1);
  // Added out of order and including both ends of the range, so the walk below shows that order
  // comes from the bit positions.
  for (uint32_t v : {4095u, 0u, 300u}) EXPECT_EQ(vsan_set_add(set.get(), v), 0);
  const auto before = set->bits;
  // 512 bytes hold bits 0 to 4095, so 4096 is the first number past the end. A refused add must
  // leave the bits as they were.
  EXPECT_EQ(vsan_set_add(set.get(), 4096), PELTA_ERR_RANGE);
  EXPECT_EQ(vsan_set_add(set.get(), 0xFFFFFFFFu), PELTA_ERR_RANGE);
  EXPECT_EQ(set->bits, before);
  EXPECT_FALSE(vsan_set_has(set.get(), 4096));
  EXPECT_TRUE(vsan_set_has(set.get(), 300));

  std::vector<int32_t> walked;
  // vsan_set_next may return its starting number itself, so the walk continues from v + 1. After
  // 4095 it asks from 4096, gets -1 and ends; the result is signed to make room for that.
  for (int32_t v = vsan_set_next(set.get(), 0); v >= 0; v = vsan_set_next(set.get(), static_cast<uint32_t>(v) + 1))
    walked.push_back(v);
  EXPECT_EQ(walked, (std::vector<int32_t>{0, 300, 4095}));
  EXPECT_EQ(vsan_set_next(set.get(), 4096), -1);

  vsan_set_clear(set.get());
  EXPECT_EQ(vsan_set_next(set.get(), 0), -1);

  // The fault hits the second allocation only: the first and third calls succeed, so one failure
  // does not stick.
  fake::fail_vsan_bmp_new(2);
  EXPECT_NE(pelta_vsan_bmp_new(), nullptr);
  EXPECT_EQ(pelta_vsan_bmp_new(), nullptr);
  EXPECT_NE(pelta_vsan_bmp_new(), nullptr);
}

// ---- responses --------------------------------------------------------------

TEST_F(Clients, WwnResponseDecodesAndEveryPrefixIsRefused) {
  // Fourteen bytes: a four-byte status, a two-byte VSAN and the eight-byte WWN. The domain
  // manager's responses below use four bytes for the VSAN.
  const bytes good = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
  EXPECT_EQ(fake::pelta_wwn_resp(7, 10, k_wwn_a).payload, good);

  pelta_vsan_wwn_t out;
  ASSERT_EQ(pelta_nbp_get_vsan_wwn(resp(2001, good), &out), 0);
  EXPECT_EQ(out.vsan, 10u);
  EXPECT_EQ(out.switch_wwn, k_wwn_a);

  bytes longer = good;
  longer.push_back(0xEE);  // bytes after the last field are ignored
  EXPECT_EQ(pelta_nbp_get_vsan_wwn(resp(2001, longer), &out), 0);

  // Starts with an empty payload and ends at 13 bytes, where only the last byte of the WWN is
  // lacking.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    pelta_vsan_wwn_t untouched;
    // A marker that is not in the payload: if the reader stored a field before it had checked the
    // length, the marker would be gone.
    untouched.vsan = 0xBEEF;
    EXPECT_EQ(pelta_nbp_get_vsan_wwn(resp(2001, bytes(good.begin(), good.begin() + static_cast<long>(n))),
                                      &untouched),
              PELTA_ERR_SHORT);
    EXPECT_EQ(untouched.vsan, 0xBEEF);
  }
}

TEST_F(Clients, DomainIdsResponseCountIndexAndPrefixes) {
  // A four-byte status, a four-byte VSAN, a one-byte count and then one byte for each domain ID,
  // so 9 + 3 = 12 bytes.
  const bytes good = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x03, 0x05, 0x06, 0x07};
  EXPECT_EQ(fake::domain_ids_resp(7, 10, {5, 6, 7}).payload, good);

  zuno_msg_t* m = resp(2101, good);
  uint32_t vsan = 0;
  uint8_t count = 0, d = 0;
  ASSERT_EQ(domain_mgr_parse_vsan(m, &vsan), 0);
  EXPECT_EQ(vsan, 10u);
  ASSERT_EQ(domain_mgr_parse_num_domain_ids(m, &count), 0);
  EXPECT_EQ(count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(domain_mgr_parse_domain_id(m, i, &d), 0);
    EXPECT_EQ(d, 5 + i);
  }
  // The loop left 7 in d, so a fresh marker is needed to show that a refused index writes nothing.
  d = 0x99;
  EXPECT_EQ(domain_mgr_parse_domain_id(m, 3, &d), DOMAIN_MGR_ERR_INDEX);
  // Added to the nine bytes before the entries in 32 bits, this index would wrap to offset 8,
  // inside the payload. It has to be compared with the count first.
  EXPECT_EQ(domain_mgr_parse_domain_id(m, 0xFFFFFFFFu, &d), DOMAIN_MGR_ERR_INDEX);
  EXPECT_EQ(d, 0x99);

  // The VSAN is there from 8 bytes on; the count only with all its entries.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    zuno_msg_t* p = resp(2101, bytes(good.begin(), good.begin() + static_cast<long>(n)));
    uint32_t v = 0xABCD;
    uint8_t c = 0xAB, id = 0xAB;
    EXPECT_EQ(domain_mgr_parse_vsan(p, &v) == 0, n >= 8);
    EXPECT_NE(domain_mgr_parse_num_domain_ids(p, &c), 0);
    // At 10 and 11 bytes the first ID is present, yet it is refused because the count of 3 is not
    // covered by the payload.
    EXPECT_NE(domain_mgr_parse_domain_id(p, 0, &id), 0);
    EXPECT_EQ(c, 0xAB);
    EXPECT_EQ(id, 0xAB);
    if (n < 8) {
      EXPECT_EQ(v, 0xABCDu);
    }
  }

  // Zero entries is a valid answer. Asking for entry 0 is then an index error and not a short
  // payload.
  const bytes none = {0, 0, 0, 0, 0, 0, 0, 0x0A, 0x00};
  zuno_msg_t* z = resp(2101, none);
  ASSERT_EQ(domain_mgr_parse_num_domain_ids(z, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(domain_mgr_parse_domain_id(z, 0, &d), DOMAIN_MGR_ERR_INDEX);
}

TEST_F(Clients, PrincipalInfoResponseEntriesIndexAndPrefixes) {
  // Nine bytes of header as in the domain ID response, then nine for each entry: one for the
  // domain and eight for its WWN. Two entries give 9 + 2 * 9 = 27.
  bytes good = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x02};
  good.push_back(0x01);
  good.insert(good.end(), k_wwn_a.begin(), k_wwn_a.end());
  good.push_back(0x02);
  good.insert(good.end(), k_wwn_b.begin(), k_wwn_b.end());
  ASSERT_EQ(good.size(), 27u);
  EXPECT_EQ(fake::principal_info_resp(7, 10, {{1, k_wwn_a}, {2, k_wwn_b}}).payload, good);

  zuno_msg_t* m = resp(2102, good);
  uint32_t vsan = 0;
  uint8_t count = 0;
  ASSERT_EQ(domain_mgr_parse_principal_vsan(m, &vsan), 0);
  EXPECT_EQ(vsan, 10u);
  ASSERT_EQ(domain_mgr_parse_num_assigned(m, &count), 0);
  EXPECT_EQ(count, 2u);
  domain_mgr_assigned_t a;
  // Entry 1 is read before entry 0, so the reader cannot depend on being called in order.
  ASSERT_EQ(domain_mgr_parse_assigned_domain(m, 1, &a), 0);
  EXPECT_EQ(a.domain, 2u);
  EXPECT_EQ(a.switch_wwn, k_wwn_b);
  ASSERT_EQ(domain_mgr_parse_assigned_domain(m, 0, &a), 0);
  EXPECT_EQ(a.domain, 1u);
  EXPECT_EQ(a.switch_wwn, k_wwn_a);
  EXPECT_EQ(domain_mgr_parse_assigned_domain(m, 2, &a), DOMAIN_MGR_ERR_INDEX);
  // Still entry 0 from the last good read; the refused index left the output alone.
  EXPECT_EQ(a.domain, 1u);

  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    zuno_msg_t* p = resp(2102, bytes(good.begin(), good.begin() + static_cast<long>(n)));
    uint8_t c = 0xAB;
    domain_mgr_assigned_t e;
    e.domain = 0xAB;
    EXPECT_NE(domain_mgr_parse_num_assigned(p, &c), 0);
    // From 18 bytes on the first entry is complete, but it is still refused as long as the second
    // one is cut.
    EXPECT_NE(domain_mgr_parse_assigned_domain(p, 0, &e), 0);
    EXPECT_EQ(c, 0xAB);
    EXPECT_EQ(e.domain, 0xAB);
  }
}

TEST_F(Clients, NameServerReplyStatusEntriesCursorAndPrefixes) {
  bytes good = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};  // status 0, partial 1, two entries
  // An entry has 32 bytes: flags, VSAN and FC ID in four each, port WWN and node WWN in eight
  // each, and the port type in four.
  const bytes e0 = {0, 0, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x01, 0x02, 0x03, 0x21, 0, 0, 0, 0, 0, 0, 0x2A,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const bytes e1 = {0, 0, 0, 9, 0, 0, 0, 0x0B, 0x00, 0x0A, 0x0B, 0x0C, 0x20, 0x01, 0x00, 0x00, 0x00, 0x12, 0x34,
                    0x56, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0x7F};
  good.insert(good.end(), e0.begin(), e0.end());
  good.insert(good.end(), e1.begin(), e1.end());
  ASSERT_EQ(good.size(), 12u + 2 * 32);
  // No field of this entry is zero, so a skipped or swapped field shows up. The other entry leaves
  // flags, node WWN and port type unset and expects zeros for them.
  ns_entry_t want1;
  want1.flags = 9;
  want1.vsan = 11;
  want1.fcid = 0x0A0B0C;
  want1.port_wwn = k_wwn_b;
  want1.node_wwn = {1, 2, 3, 4, 5, 6, 7, 8};
  want1.port_type = 0x7F;
  ns_entry_t want0;
  want0.vsan = 10;
  want0.fcid = 0x010203;
  want0.port_wwn = k_wwn_a;
  EXPECT_EQ(fake::ns_reply(7, {want0, want1}, 1).payload, good);

  zuno_msg_t* m = resp(2201, good);
  // Preset to values the reply does not give for status and partial, so the checks below prove
  // they were written.
  uint32_t status = 9, partial = 9, cursor = 9;
  ASSERT_EQ(name_server_reply_status(m, &status, &partial, &cursor), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(partial, 1u);
  ns_entry_t e;
  // Entries are reached from the cursor the status call returned, one step for each entry. The
  // count of two makes cursor + 2 the first position refused.
  ASSERT_EQ(name_server_reply_entry(m, cursor, &e), 0);
  EXPECT_EQ(e.vsan, 10u);
  EXPECT_EQ(e.fcid, 0x010203u);
  EXPECT_EQ(e.port_wwn, k_wwn_a);
  ASSERT_EQ(name_server_reply_entry(m, cursor + 1, &e), 0);
  EXPECT_EQ(e.flags, 9u);
  EXPECT_EQ(e.vsan, 11u);
  EXPECT_EQ(e.fcid, 0x0A0B0Cu);
  EXPECT_EQ(e.port_wwn, k_wwn_b);
  EXPECT_EQ(e.node_wwn, want1.node_wwn);
  EXPECT_EQ(e.port_type, 0x7Fu);
  EXPECT_EQ(name_server_reply_entry(m, cursor + 2, &e), NAME_SERVER_ERR_CURSOR);
  EXPECT_EQ(e.vsan, 11u);

  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    zuno_msg_t* p = resp(2201, bytes(good.begin(), good.begin() + static_cast<long>(n)));
    uint32_t s = 0xAB, pa = 0xAB, cu = 0xAB;
    ns_entry_t x;
    x.vsan = 0xAB;
    // Only partial and cursor are checked for being untouched. This reader can store the status
    // and still fail, as the error reply in the next test shows.
    EXPECT_NE(name_server_reply_status(p, &s, &pa, &cu), 0);
    EXPECT_NE(name_server_reply_entry(p, 0, &x), 0);
    EXPECT_EQ(pa, 0xABu);
    EXPECT_EQ(cu, 0xABu);
    EXPECT_EQ(x.vsan, 0xABu);
  }

  // A reply without entries still passes the status call, and the cursor it gives is already past
  // the end.
  const bytes empty = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  zuno_msg_t* z = resp(2201, empty);
  ASSERT_EQ(name_server_reply_status(z, &status, &partial, &cursor), 0);
  EXPECT_EQ(name_server_reply_entry(z, cursor, &e), NAME_SERVER_ERR_CURSOR);
}

TEST_F(Clients, ServiceStatusRejectsAndOtherOpcodesAreRefusedByEveryReader) {
  struct reader_row {
    std::string name;
    uint32_t opcode;
    // Each reader brings its own output variable, so the table compares return values alone.
    std::function<int(zuno_msg_t*)> read;
    int reject_code, opcode_code;
  };
  const std::vector<reader_row> readers = {
      {"wwn", 2001, [](zuno_msg_t* m) { pelta_vsan_wwn_t o; return pelta_nbp_get_vsan_wwn(m, &o); },
       PELTA_ERR_REJECT, PELTA_ERR_OPCODE},
      {"dm vsan", 2101, [](zuno_msg_t* m) { uint32_t v; return domain_mgr_parse_vsan(m, &v); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"dm count", 2101, [](zuno_msg_t* m) { uint8_t c; return domain_mgr_parse_num_domain_ids(m, &c); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"dm id", 2101, [](zuno_msg_t* m) { uint8_t d; return domain_mgr_parse_domain_id(m, 0, &d); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"principal vsan", 2102, [](zuno_msg_t* m) { uint32_t v; return domain_mgr_parse_principal_vsan(m, &v); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"principal count", 2102, [](zuno_msg_t* m) { uint8_t c; return domain_mgr_parse_num_assigned(m, &c); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"principal entry", 2102,
       [](zuno_msg_t* m) { domain_mgr_assigned_t a; return domain_mgr_parse_assigned_domain(m, 0, &a); },
       DOMAIN_MGR_ERR_REJECT, DOMAIN_MGR_ERR_OPCODE},
      {"ns status", 2201,
       [](zuno_msg_t* m) { uint32_t s, p, c; return name_server_reply_status(m, &s, &p, &c); },
       NAME_SERVER_ERR_REJECT, NAME_SERVER_ERR_OPCODE},
      {"ns entry", 2201, [](zuno_msg_t* m) { ns_entry_t e; return name_server_reply_entry(m, 0, &e); },
       NAME_SERVER_ERR_REJECT, NAME_SERVER_ERR_OPCODE},
  };
  for (const reader_row& r : readers) {
    SCOPED_TRACE(r.name);
    // A failed service: the status alone, given back as the result.
    EXPECT_EQ(r.read(recv(fake::error_resp(r.opcode, 7, 0x1234))), 0x1234);
    // A rejected message carries no service status to pass on, so the client's own code comes back
    // instead.
    EXPECT_EQ(r.read(recv(fake::reject_resp(r.opcode, 7))), r.reject_code);
    // A well-formed payload under another opcode is not this response.
    bytes full(64, 0);
    // Byte 8 is the count in both domain manager layouts, and one entry fits easily in 64 bytes.
    // Length and count are therefore in order, which leaves the opcode as the reason for the
    // refusal.
    full[8] = 1;
    // Rows for 2101 are given 2102, and the others are given 2101, so no reader sees its own
    // opcode.
    EXPECT_EQ(r.read(resp(r.opcode == 2101 ? 2102 : 2101, full)), r.opcode_code);
    EXPECT_NE(r.read(nullptr), 0);
  }

  uint32_t status = 0, partial = 0xAB, cursor = 0xAB;
  // The service's status is both returned and stored, while partial keeps its marker.
  EXPECT_EQ(name_server_reply_status(recv(fake::error_resp(2201, 7, 5)), &status, &partial, &cursor), 5);
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(partial, 0xABu);
}

TEST_F(Clients, CountsThatOvershootThePayloadAreRefused) {
  // Three domain IDs announced, two present.
  zuno_msg_t* ids = resp(2101, {0, 0, 0, 0, 0, 0, 0, 0x0A, 0x03, 0x05, 0x06});
  uint8_t c = 0, d = 0;
  // The count needs 9 + 3 = 12 bytes and the payload has 11. Even entry 0, which is present, is
  // refused.
  EXPECT_EQ(domain_mgr_parse_num_domain_ids(ids, &c), DOMAIN_MGR_ERR_SHORT);
  EXPECT_EQ(domain_mgr_parse_domain_id(ids, 0, &d), DOMAIN_MGR_ERR_SHORT);
  // 255 assigned domains announced, none present.
  zuno_msg_t* pr = resp(2102, {0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF});
  domain_mgr_assigned_t a;
  // 255 entries of nine bytes would need 9 + 2295 = 2304 bytes; only the header is here.
  EXPECT_EQ(domain_mgr_parse_num_assigned(pr, &c), DOMAIN_MGR_ERR_SHORT);
  EXPECT_EQ(domain_mgr_parse_assigned_domain(pr, 0, &a), DOMAIN_MGR_ERR_SHORT);
  // A name-server count near 2^32 whose product with the entry size would wrap.
  zuno_msg_t* ns = resp(2201, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x1C, 0x71, 0xC8});
  uint32_t s = 0, p = 0, cu = 0;
  ns_entry_t e;
  EXPECT_EQ(name_server_reply_status(ns, &s, &p, &cu), NAME_SERVER_ERR_SHORT);
  EXPECT_EQ(name_server_reply_entry(ns, 0, &e), NAME_SERVER_ERR_SHORT);
}

TEST_F(Clients, BlockingQueryGetsTheScriptedReplyOnItsToken) {
  // Injected ahead of the reply, so a receive that simply took the oldest message would return
  // this one.
  fake::inject_msg(fake::local_dm_invalid_notif(3));  // must stay queued, in place
  // The reply is scripted before the query is sent, and the token it will carry is known from here
  // on.
  const uint32_t token = fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), 10, 0x010203, k_wwn_a));

  ns_query_desc_t desc;
  desc.vsan = 10;
  desc.kind = NS_QUERY_KIND_FCID;
  zuno_msg_t* sent = nullptr;
  ASSERT_EQ(name_server_query_fcid(ep_, 0x010203, &desc, &sent), 0);
  // Selecting by token works only if the query really went out under the token of the scripted
  // reply.
  ASSERT_EQ(zuno_rr_token_get(sent), token);
  EXPECT_EQ(zuno_drop(ep_, sent), 0);

  // The token in the selector lets the receive pass over the notification that is waiting in
  // front.
  const zuno_selector_t sel{{1, 0, 4, token}};
  zuno_msg_t* reply = nullptr;
  ASSERT_EQ(zuno_recv(ep_, &reply, &sel), 0);
  held_.push_back(reply);
  uint32_t status = 1, partial = 1, cursor = 1;
  ASSERT_EQ(name_server_reply_status(reply, &status, &partial, &cursor), 0);
  EXPECT_EQ(partial, 0u);
  ns_entry_t e;
  ASSERT_EQ(name_server_reply_entry(reply, cursor, &e), 0);
  EXPECT_EQ(e.port_wwn, k_wwn_a);
  // Without a selector the next receive must return the notification, which proves that the
  // selective one neither consumed nor lost it.
  zuno_msg_t* next = nullptr;
  ASSERT_EQ(zuno_recv(ep_, &next, nullptr), 0);
  held_.push_back(next);
  EXPECT_EQ(zuno_opc_get(next), 253u);
}

}  // namespace
