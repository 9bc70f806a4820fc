// The first whole story, as the platform plays it: a VSAN learns its local
// domain and switch WWN, two domains become reachable, an HBA registers with
// RHBA and RPA, the registration is announced as FRN to both domains (one
// answers, the other is retransmitted every 5 s and given up with
// NO_RESPONSE), the four queries return what was registered, and every
// record reached the store and its mirror to the standby.
#include <gmock/gmock.h>

#include <map>

#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "tests/unit/persist_test_util.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;
constexpr uint64_t k_s = 1'000'000;
const fdmi_wwn_t k_wwn5{0x20, 0, 0, 0, 0, 0x00, 0x0E, 0x05};
const fdmi_wwn_t k_wwn7{0x20, 0, 0, 0, 0, 0x00, 0x0E, 0x07};

class ReqStory : public ReqTest {};

// One loop pass at time t: a message no one handles makes the endpoint
// ready, so the pass serves the timers due by t and nothing else.
void at(uint64_t t_us) {
  fake::set_now_us(t_us);
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(fdmi_test::run_passes(1));
}
void deliver(const fake::msg_in& m) {
  fake::inject_msg(m);
  ASSERT_FALSE(fdmi_test::run_passes(1));
}

// Inter-switch requests of one command to one domain, in the order sent.
std::vector<fake::frame_out> sent(uint16_t cmd, uint8_t domain) {
  std::vector<fake::frame_out> out;
  for (const auto& f : fake::sent_frames())
    if (f.sock_index == 2 && f.payload.size() >= 16 && bio::get_be16(f.payload, 8) == cmd &&
        frame_desc_decode(f.desc).d_id == 0xFFFC00u + domain)
      out.push_back(f);
  return out;
}

// The peer of domain accepts the request f on its exchange.
void peer_accepts(const fake::frame_out& f, uint8_t domain, const bytes& payload = {}) {
  const uint32_t id = frame_desc_decode(f.desc).context;
  inter_sw_iu_t* e = fdmi_sw_iu_find(id);
  ASSERT_NE(e, nullptr);
  sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, domain, nullptr);
  ASSERT_NE(node, nullptr);
  fdmi_test::rx_desc d = from_switch(domain);
  d.context = id;
  d.exchange = node->exchange;
  d.r_ctl = 0x03;
  fake::inject_frame(2, fdmi_test::make_desc(d), ct(FDMI_CMD_ACCEPT) + payload);
  ASSERT_FALSE(fdmi_test::run_passes(1));
}

TEST_F(ReqStory, RegisterAnnounceQueryAndPersist) {
  // ---- the VSAN learns who it is -------------------------------------------
  fake::set_now_us(0);
  deliver(fake::local_dm_valid_notif(k_vsan, {k_local_dm}));
  ASSERT_EQ(fake::pelta_wwn_requests().size(), 1u);
  EXPECT_FALSE(fdmi_db_vsan_is_ready(k_vsan));
  deliver(fake::pelta_wwn_resp(fake::pelta_wwn_requests()[0].token, k_vsan, k_sw_wwn));
  ASSERT_TRUE(fdmi_db_vsan_is_ready(k_vsan));

  // ---- domains 5 and 7 become reachable; their WWNs are learned -------------
  deliver(fake::route_update_notif(k_vsan, {5, 7}, {}));
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  ASSERT_EQ(v->dm_info[5].reachable, 1u);
  ASSERT_EQ(v->dm_info[7].reachable, 1u);
  for (const auto& r : fake::principal_info_requests())
    deliver(fake::principal_info_resp(r.token, k_vsan, {{5, k_wwn5}, {7, k_wwn7}}));
  EXPECT_EQ(v->dm_info[5].switch_wwn, k_wwn5);

  // ---- the HBA registers, then gives its first port attributes -------------
  const bytes hblk = block({node_name(), attr(2, {'A', 'C', 'M', 'E'}), attr(7, {'d', 'r', 'v', '1'})});
  const bytes pblk = block({attr(2, be32(4)), attr(4, be32(2048))});
  const bytes rhba_frame = ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba, k_p2}, hblk);
  const bytes rpa_frame = ct(FDMI_CMD_RPA) + w(k_hba) + pblk;
  const uint64_t t0 = 1 * k_s;
  fake::set_now_us(t0);
  EXPECT_EQ(hba_asks(rhba_frame).code(), FDMI_CMD_ACCEPT);
  fake::set_now_us(t0 + k_s / 2);
  EXPECT_EQ(hba_asks(rpa_frame).code(), FDMI_CMD_ACCEPT);
  EXPECT_TRUE(notifs().empty());

  // Both domains hear of it: FRN carrying the RHBA, FUN carrying the RPA.
  for (const uint8_t d : {uint8_t{5}, uint8_t{7}}) {
    ASSERT_EQ(sent(FDMI_CMD_FRN, d).size(), 1u) << int(d);
    ASSERT_EQ(sent(FDMI_CMD_FUN, d).size(), 1u) << int(d);
    const bytes frn = sent(FDMI_CMD_FRN, d)[0].payload;
    EXPECT_EQ(bytes(frn.begin() + 20, frn.begin() + 28), w(k_sw_wwn));
    EXPECT_EQ(bytes(frn.begin() + 44, frn.end()), rhba_frame);
    const bytes fun = sent(FDMI_CMD_FUN, d)[0].payload;
    EXPECT_EQ(bytes(fun.begin() + 44, fun.end()), rpa_frame);
  }
  const uint32_t frn_id = bio::get_be32(sent(FDMI_CMD_FRN, 7)[0].desc, 12);
  ASSERT_EQ(bio::get_be32(sent(FDMI_CMD_FRN, 5)[0].desc, 12), frn_id);  // one request, two destinations

  // ---- domain 5 answers; domain 7 stays silent -------------------------------
  peer_accepts(sent(FDMI_CMD_FRN, 5)[0], 5);
  peer_accepts(sent(FDMI_CMD_FUN, 5)[0], 5);
  ASSERT_NE(fdmi_sw_iu_find(frn_id), nullptr);
  EXPECT_EQ(fdmi_sw_iu_find(frn_id)->dests.count, 1u);

  // The FETCHes of the route update leave 5 s after it; 5 answers with none.
  at(5 * k_s);
  ASSERT_EQ(sent(FDMI_CMD_FETCH, 5).size(), 1u);
  peer_accepts(sent(FDMI_CMD_FETCH, 5)[0], 5, be32(0));

  for (uint64_t t = 6; t <= 60; ++t) at(t * k_s);
  // Sent at t0 and at each expiry, t0 + 5 ... t0 + 55: twelve transmissions.
  EXPECT_EQ(sent(FDMI_CMD_FRN, 7).size(), 12u);
  ASSERT_NE(fdmi_sw_iu_find(frn_id), nullptr);
  at(t0 + 60 * k_s);
  EXPECT_EQ(fdmi_sw_iu_find(frn_id), nullptr);
  EXPECT_EQ(sent(FDMI_CMD_FRN, 7).size(), 12u);
  EXPECT_EQ(sent(FDMI_CMD_FRN, 5).size(), 1u);  // answered: never sent again
  EXPECT_FALSE(fdmi_test::syslog_with("No response from switch whose domain id is 7").empty());
  EXPECT_TRUE(fdmi_test::syslog_with("No response from switch whose domain id is 5").empty());
  EXPECT_EQ(v->dm_info[7].reachable, 0u);
  EXPECT_EQ(v->dm_info[5].reachable, 1u);

  // ---- the queries return what was registered --------------------------------
  at(t0 + 61 * k_s);
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GRHL)).payload, be32(1) + w(k_hba));
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba)).payload, port_list({k_hba, k_p2}) + hblk);
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GRPL) + w(k_hba)).payload, port_list({k_hba, k_p2}));
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GPAT) + w(k_hba)).payload, pblk);
  const answer none = ask(from_hba(), ct(FDMI_CMD_GPAT) + w(k_p2));
  EXPECT_EQ(none.code(), FDMI_CMD_ACCEPT);
  EXPECT_TRUE(none.payload.empty());

  // ---- every record is in the store, and the standby saw it last as stored ---
  at(t0 + 61 * k_s + FDMI_ISW_FLUSH_DELAY_US);  // the given-up FUN's record goes with the lazy writes
  using persist_test::key;
  const persist_test::records db = persist_test::dump(proc_get_global_db()->runtime_db_hdl);
  const bytes vkey = key(0x8000, k_vsan), hkey = key(0x8010, k_vsan, bio::get_be64(k_hba, 0)),
              p1key = key(0x8020, k_vsan, bio::get_be64(k_hba, 0)), p2key = key(0x8020, k_vsan, bio::get_be64(k_p2, 0));
  std::vector<bytes> keys;
  for (const auto& [k, val] : db) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(vkey, hkey, p1key, p2key));

  const bytes& vsan_rec = db.at(vkey);
  ASSERT_EQ(vsan_rec.size(), 4820u);
  const bytes vsan_head = w(k_sw_wwn) + bytes{0, 0, 0, 5, 0, 0, 0, 0, k_local_dm, 0, 0, 0};
  EXPECT_EQ(bytes(vsan_rec.begin(), vsan_rec.begin() + 20), vsan_head);
  // Domain 5 as the route update wrote it: reachable (the WWN learned later
  // reaches the store with the record's next write).
  EXPECT_EQ(bio::get_be32(vsan_rec, 20 + 20 * 5), 1u);

  bytes hba_rec(292, 0);
  const bytes head = bytes(16, 0) + bytes{0, 0, 0, 0} + be32(k_hba_fcid) + be16(static_cast<uint32_t>(hblk.size())) +
                     bytes{0, 0} + be32(1) + be32(2) + w(k_hba) + w(k_p2);
  std::copy(head.begin(), head.end(), hba_rec.begin());
  EXPECT_EQ(db.at(hkey), hba_rec + hblk);
  EXPECT_EQ(db.at(p1key), be32(static_cast<uint32_t>(pblk.size())) + pblk);
  EXPECT_EQ(db.at(p2key), be32(0));

  std::map<bytes, bytes> mirrored;  // key -> value of the last mirror
  for (const auto& m : fake::sent_msgs()) {
    if (m.opcode != 7802 && m.opcode != 7803) continue;
    ASSERT_GE(m.payload.size(), 4u);
    const size_t klen = m.payload[1];
    const bytes k(m.payload.begin() + 4, m.payload.begin() + 4 + static_cast<std::ptrdiff_t>(klen));
    if (m.opcode == 7803) {
      mirrored.erase(k);
    } else {
      mirrored[k] = bytes(m.payload.begin() + 4 + static_cast<std::ptrdiff_t>(klen), m.payload.end());
    }
  }
  EXPECT_EQ(mirrored, db);
}

}  // namespace
