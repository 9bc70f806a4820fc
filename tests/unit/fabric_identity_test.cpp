// Learning a VSAN's local domain and switch WWN: the two requests, their
// answers in either order, the local-domain notification, answers that
// discard the waiting traffic, failed requests, VSANs beyond the table, and
// the switch WWNs of remote domains with virtual domains.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "feature/fdmi/server/fdmi_req.h"
#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

constexpr uint32_t k_vsan = 5;

// The command frame that inject_grhl feeds in. Once the VSAN's identity is known, it is answered
// with an accept.
bytes grhl_frame() {
  return {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// Runs one pass after queuing the frame, so a caller can check the queue and the requests at once.
// A failed ASSERT here leaves this helper but not the test that called it.
void inject_grhl(uint32_t vsan) {
  fdmi_test::rx_desc d;
  d.vsan = vsan;
  fake::inject_frame(1, fdmi_test::make_desc(d), grhl_frame());
  ASSERT_FALSE(fdmi_test::run_passes(1));
}

// Counts accepts among the frames sent so far, so callers compare running totals. The command is
// the two bytes at offset 8, hence the minimum of 10 bytes before it is read.
size_t accepts_sent() {
  return static_cast<size_t>(std::count_if(fake::sent_frames().begin(), fake::sent_frames().end(), [](const auto& f) {
    return f.payload.size() >= 10 && bio::get_be16(f.payload, 8) == FDMI_CMD_ACCEPT;
  }));
}

class Identity : public FabricTest {};

// Turns the bool parameter into a readable test name, matching how answer_both uses GetParam().
std::string order_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "WwnFirst" : "DomainFirst"; }

// ---- both answers, in either order -------------------------------------------------

class AnswerOrder : public FabricTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Delivers the two identity answers, the WWN first when GetParam().
  // checkpoint runs between them.
  void answer_both(const std::function<void()>& between) {
    // Both tokens are read before anything is delivered. Should the first answer cause another
    // request, the "last" token would no longer belong to the one that the waiting traffic caused.
    const uint32_t wwn_token = last_wwn_req().token;
    const uint32_t dm_token = last_domain_ids_token();
    const fake::msg_in wwn_resp = fake::pelta_wwn_resp(wwn_token, k_vsan, k_own_wwn);
    const fake::msg_in dm_resp = fake::domain_ids_resp(dm_token, k_vsan, {0x05});
    deliver(GetParam() ? wwn_resp : dm_resp);
    // At this point exactly one of the two facts is known, so checks passed in here show that half
    // an identity releases nothing.
    between();
    deliver(GetParam() ? dm_resp : wwn_resp);
  }
};

TEST_P(AnswerOrder, ParkedFrameIsAnsweredOnceByTheSecondAnswer) {
  // The VSAN is still unknown, so the frame cannot be answered. It is parked, and its arrival
  // sends one request for the switch WWN and one for the domain.
  inject_grhl(k_vsan);
  ASSERT_EQ(fake::pelta_wwn_requests().size(), 1u);
  EXPECT_THAT(last_wwn_req().vsans, ::testing::ElementsAre(k_vsan));
  ASSERT_EQ(fake::domain_ids_requests().size(), 1u);
  EXPECT_EQ(fake::domain_ids_requests()[0].vsan, k_vsan);
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  EXPECT_TRUE(fake::sent_frames().empty());

  // After the first answer the frame must still be waiting and nothing may have been sent,
  // whichever answer came first.
  answer_both([] {
    EXPECT_EQ(fdmi_wait_q_count(), 1u);
    EXPECT_TRUE(fake::sent_frames().empty());
  });
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  // Exactly one accept: the second answer releases the parked frame once and does not answer it
  // again.
  EXPECT_EQ(accepts_sent(), 1u);
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->local_dm_id, 0x05);
  EXPECT_EQ(v->switch_wwn, k_own_wwn);
  EXPECT_TRUE(stored_vsan(k_vsan).has_value());
  // Every request copy and answer was released, none twice.
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(fake::bad_drops(), 0u);
}

TEST_P(AnswerOrder, ParkedRouteUpdateIsAppliedOnceByTheSecondAnswer) {
  // A route update for an unknown VSAN also waits and also starts the two requests. Unlike the
  // frame, its entry keeps the received message until it is applied or discarded.
  deliver(fake::route_update_notif(k_vsan, {0x03}, {}));
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);  // held by its entry

  answer_both([] { EXPECT_EQ(fdmi_wait_q_count(), 1u); });
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  // The reachable flag looks the same after one update or two, so the single trace line is what
  // proves that the update was applied once.
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: domain 0x3 reachable").size(), 1u);
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan)->dm_info[3].reachable, 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(fake::bad_drops(), 0u);
}

// Bool() supplies false and then true, so both tests run as DomainFirst and as WwnFirst.
INSTANTIATE_TEST_SUITE_P(Fabric, AnswerOrder, ::testing::Bool(),
                         order_name);

// A later answer finds nothing left to let through.
TEST_F(Identity, RepeatedAnswersReleaseNothingTwice) {
  inject_grhl(k_vsan);
  const uint32_t wwn_token = last_wwn_req().token;
  // These two answers complete the identity and release the parked frame, which gives the first
  // accept.
  deliver(fake::domain_ids_resp(last_domain_ids_token(), k_vsan, {0x05}));
  deliver(fake::pelta_wwn_resp(wwn_token, k_vsan, k_own_wwn));
  inject_grhl(k_vsan);  // served at once now
  EXPECT_EQ(accepts_sent(), 2u);
  // Still the one request from the first frame: a ready VSAN serves a frame without asking again.
  EXPECT_EQ(fake::pelta_wwn_requests().size(), 1u);
  // The VSAN is ready and its queue is empty, so hearing the domain again must leave the accept
  // count at 2.
  deliver(fake::local_dm_valid_notif(k_vsan, {0x05}));
  EXPECT_EQ(accepts_sent(), 2u);
}

// ---- answers that discard the waiting traffic ----------------------------------------

struct discard_case {
  const char* name;
  // A function and not a finished message, because the answer must carry the token of a request
  // that exists only once the test is running.
  std::function<fake::msg_in(uint32_t token)> answer;
  const char* trace;
};

// Lets the test framework print the case by name; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const discard_case& c, std::ostream* os) { *os << c.name; }

class Discard : public FabricTest, public ::testing::WithParamInterface<discard_case> {};

TEST_P(Discard, LocalDomainAnswerDropsFramesAndReleasesUpdates) {
  inject_grhl(k_vsan);
  deliver(fake::route_update_notif(k_vsan, {0x03}, {}));
  // The WWN is answered first, so the domain answer that follows is the one that decides what
  // happens to both waiting entries.
  deliver(fake::pelta_wwn_resp(fake::pelta_wwn_requests()[0].token, k_vsan, k_own_wwn));
  ASSERT_EQ(fdmi_wait_q_count(), 2u);

  // An unusable domain answer empties the queue instead of leaving it: the frame is dropped and
  // the route update is not applied.
  deliver(GetParam().answer(fake::domain_ids_requests()[0].token));
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  EXPECT_TRUE(fake::sent_frames().empty());  // the frame is never answered
  EXPECT_TRUE(traces_with(FDMI_TRC_TRACE, "domain 0x3 reachable").empty());
  // The waiting route update held its message, so discarding the entry has to release that message
  // too.
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(traces_with(0, GetParam().trace).size(), 1u);
}

// Four ways to get no usable domain: an empty list, domain 0 in a well-formed answer, an error
// from the service, and a count with no ID behind it. Each must lead to the same discard, told
// apart by its trace.
INSTANTIATE_TEST_SUITE_P(
    Fabric, Discard,
    ::testing::Values(
        discard_case{"NoDomainIds", [](uint32_t tok) { return fake::domain_ids_resp(tok, k_vsan, {}); },
                     "vsan 5: fdmi_local_dmid_resp_handler: number of domain ids (0) is not 1"},
        discard_case{"DomainZero", [](uint32_t tok) { return fake::domain_ids_resp(tok, k_vsan, {0x00}); },
                     "vsan 5: 2 waiting entries discarded"},
        discard_case{"ServiceFailed",
                     [](uint32_t tok) { return fake::error_resp(DOMAIN_MGR_OPC_GET_DOMAIN_IDS, tok, 0x77); },
                     "vsan 5: fdmi_local_dmid_resp_handler: domain_mgr_parse_vsan call fail, error 0x77"},
        discard_case{"CountWithoutIds",
                     [](uint32_t tok) {
                       // Starts from a valid answer, so the missing last byte is the sole reason
                       // for the parse to fail.
                       fake::msg_in m = fake::domain_ids_resp(tok, k_vsan, {0x05});
                       m.payload.pop_back();  // announces one ID, carries none
                       return m;
                     },
                     "vsan 5: fdmi_local_dmid_resp_handler: domain_mgr_parse_num_domain_ids call fail"}),
    case_name<discard_case>);

TEST_F(Identity, NoDomainIdsRecordsDomainZero) {
  // Sets the domain to 5 first, so the 0 read at the end must come from the empty answer and not
  // from a fresh record.
  deliver(fake::local_dm_valid_notif(k_vsan, {0x05}));
  // The notification does not ask for the domain by itself, so the request is made here to obtain
  // a token to answer.
  fdmi_req_local_dm_id(k_vsan);
  deliver(fake::domain_ids_resp(last_domain_ids_token(), k_vsan, {}));
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan)->local_dm_id, 0);
}

// ---- the local-domain notification ------------------------------------------------------

TEST_F(Identity, ValidNotificationWithThreeIdsUsesTheFirst) {
  // A count other than 1 is logged as an internal error but is not fatal: the first ID, 0x0A, is
  // taken and the other two are ignored.
  deliver(fake::local_dm_valid_notif(k_vsan, {0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(syslog_with("<<%FDMI-3-INTERNAL_ERROR>> Internal err: fdmi_local_dm_valid_handler: noti "
                        "ZUNO_OPC_DM_LOCAL_DOM_IDS_VALID returned number of dm_ids != 1")
                .size(),
            1u);
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->local_dm_id, 0x0A);
  // The record is written as soon as the domain is known, even though the WWN is still missing.
  EXPECT_TRUE(stored_vsan(k_vsan).has_value());
  // The WWN is still unknown: it is asked for, and the domain is not.
  EXPECT_THAT(last_wwn_req().vsans, ::testing::ElementsAre(k_vsan));
  EXPECT_TRUE(fake::domain_ids_requests().empty());
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: received local domain valid notification").size(), 1u);
}

TEST_F(Identity, ValidNotificationForAVsanThatKnowsItsWwnReleases) {
  deliver(fake::route_update_notif(k_vsan, {0x03}, {}));
  deliver(fake::pelta_wwn_resp(last_wwn_req().token, k_vsan, k_own_wwn));
  // The WWN alone is not enough. The update keeps waiting because the domain request has not been
  // answered.
  ASSERT_EQ(fdmi_wait_q_count(), 1u);
  const size_t wwn_reqs = fake::pelta_wwn_requests().size();
  // The notification supplies the missing domain in place of the answer, so it completes the
  // identity and releases the update.
  deliver(fake::local_dm_valid_notif(k_vsan, {0x09}));
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  // The WWN is already known, so the notification must not ask for it again; the count was taken
  // just before it arrived.
  EXPECT_EQ(fake::pelta_wwn_requests().size(), wwn_reqs);
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan)->dm_info[3].reachable, 1u);
}

TEST_F(Identity, ShortNotificationsAreIgnored) {
  // The payload is a four-byte VSAN, a count byte and then the IDs. These two are built by hand to
  // stop after the VSAN and after the count.
  deliver(fdmi_test::msg(252, {0x00, 0x00, 0x00, 0x05}));        // no count
  deliver(fdmi_test::msg(252, {0x00, 0x00, 0x00, 0x05, 0x01}));  // count, no ID
  deliver(fake::local_dm_valid_notif(k_vsan, {}));               // nothing to use
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan), nullptr);
  EXPECT_TRUE(fake::pelta_wwn_requests().empty());
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_local_dm_valid_handler: notification of 4 bytes").size(), 1u);
  // Two of the three reach this trace: the count of 1 with no ID, and the count of 0. The
  // four-byte message fails earlier with its own trace.
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "carries no domain id, ignored").size(), 2u);
}

// A VSAN that has no slot can never become ready: nothing is created, asked
// or parked for it.
TEST_F(Identity, VsansBeyondTheTableAreIgnored) {
  // 4096 is the first number past the table, whose last slot is 4095. The notification, the route
  // update and the direct request each have to check the range.
  deliver(fake::local_dm_valid_notif(4096, {0x05}));
  deliver(fake::route_update_notif(5000, {0x03}, {}));
  fdmi_req_switch_wwn_local_dmid(4096);
  EXPECT_TRUE(fake::pelta_wwn_requests().empty());
  EXPECT_TRUE(fake::domain_ids_requests().empty());
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  // The last slot must stay empty too, which shows that a number past the end is not pulled back
  // into the table.
  EXPECT_EQ(fdmi_vsan_info_get(4095), nullptr);
  // The ignored route update is released at once, since no queue entry will hold it.
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_local_dm_valid_handler: vsan 4096 out of range, ignored").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_rib_update: vsan 5000 out of range, ignored").size(), 1u);
}

TEST_F(Identity, WwnAnswerForAVsanAboveTheTableIsIgnored) {
  fdmi_req_switch_wwn(k_vsan);
  const uint32_t token = last_wwn_req().token;
  // The token is valid but the answer names VSAN 4100. The handler goes by the number in the
  // answer, so this must be checked before it is used as an index.
  deliver(fake::pelta_wwn_resp(token, 4100, k_own_wwn));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_vsan_switch_wwn_resp_handler: vsan 4100 out of range").size(), 1u);
  // Asking for the WWN does not create a record, and the misdirected answer is not applied to the
  // VSAN that asked.
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan), nullptr);
}

// ---- failed requests and answers ------------------------------------------------------------

struct failure_case {
  const char* name;
  // Arms the fault inside the running test, after the fixture is set up, and not when the
  // parameter list is built.
  std::function<void()> arm;
  const char* syslog;
  // How many requests of each kind still go out on the first frame despite the fault.
  size_t wwn_requests;
  size_t domain_requests;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class RequestFailure : public FabricTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(RequestFailure, IsReportedAndTheFrameStillWaits) {
  GetParam().arm();
  inject_grhl(k_vsan);
  EXPECT_EQ(syslog_with(GetParam().syslog).size(), 1u);
  // The two requests are independent: when one fails, the other must still be sent.
  EXPECT_EQ(fake::pelta_wwn_requests().size(), GetParam().wwn_requests);
  EXPECT_EQ(fake::domain_ids_requests().size(), GetParam().domain_requests);
  // The frame is parked even though a request failed, so a later successful exchange can still
  // answer it.
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  fake::fail_vsan_bmp_new(0);

  // The next frame asks again.
  inject_grhl(k_vsan);
  // One more WWN request than before, so 0 becomes 1 and 1 becomes 2. An unanswered request does
  // not stop the next frame from asking again, and that is how a failed one gets retried.
  EXPECT_EQ(fake::pelta_wwn_requests().size(), GetParam().wwn_requests + 1);
  EXPECT_EQ(fdmi_wait_q_count(), 2u);
}

// The WWN request goes out first and the domain request second, so fail_request(1) hits the former
// and fail_request(2) the latter. Without a VSAN set the WWN request cannot be built at all, which
// leaves 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Fabric, RequestFailure,
    ::testing::Values(failure_case{"NoVsanSet", [] { fake::fail_vsan_bmp_new(1); },
                                   "<<%FDMI-3-INTERNAL_ERROR>> Internal err: pelta_vsan_bmp_new call in fdmi "
                                   "fdmi_req_switch_wwn fail",
                                   0, 1},
                      failure_case{"WwnRequestNotSent", [] { fake::fail_request(1); },
                                   "<<%FDMI-3-ZUNO_API_ERROR>> API, pelta_nbs_get_vsan_wwn returned 0x40a10002", 0, 1},
                      failure_case{"DomainRequestNotSent", [] { fake::fail_request(2); },
                                   "<<%FDMI-3-ZUNO_API_ERROR>> API, domain_mgr_get_domain_ids returned 0x40a20002", 1,
                                   0}),
    case_name<failure_case>);

TEST_F(Identity, FailedWwnAnswerLeavesTheVsanWaiting) {
  inject_grhl(k_vsan);
  // With the domain known, the WWN is the last missing piece, so the error that follows decides
  // whether the VSAN becomes ready.
  deliver(fake::domain_ids_resp(last_domain_ids_token(), k_vsan, {0x05}));
  deliver(fake::error_resp(PELTA_OPC_GET_VSAN_WWN, last_wwn_req().token, 0x1234));
  EXPECT_EQ(syslog_with("API, pelta_nbp_get_vsan_wwn returned 0x1234").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS,
                        "vsan 5: fdmi_vsan_switch_wwn_resp_handler: pelta_nbp_get_vsan_wwn call fail, error 0x1234")
                .size(),
            1u);
  EXPECT_FALSE(fdmi_db_vsan_is_ready(k_vsan));
  // A failed WWN answer keeps the frame waiting, unlike a failed domain answer, which discards the
  // queue.
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
}

TEST_F(Identity, StoreFailureKeepsTheLearnedWwn) {
  deliver(fake::local_dm_valid_notif(k_vsan, {0x05}));
  {
    // The fault lasts as long as this object, so the inner braces limit it to the one delivery.
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    deliver(fake::pelta_wwn_resp(last_wwn_req().token, k_vsan, k_own_wwn));
  }
  // The WWN stays in memory although the write failed, and the VSAN becomes ready. The failure
  // shows in the log and trace alone.
  EXPECT_TRUE(fdmi_db_vsan_is_ready(k_vsan));
  EXPECT_EQ(syslog_with("<<%FDMI-3-VARN_ERROR>> VARN operation varn update(from "
                        "fdmi_vsan_switch_wwn_resp_handler) of vsan entry fail returned err: 0x40480002")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "vsan 5: fdmi_vsan_switch_wwn_resp_handler: varn update of vsan entry FAIL")
                .size(),
            1u);
}

// ---- switch WWNs of remote domains ------------------------------------------------------------

const fdmi_wwn_t k_wwn_1{0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
// Differs from the first name, so a WWN filed under the wrong domain would show up in the
// comparisons.
const fdmi_wwn_t k_wwn_2{0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};

// The domains that the answer lists, and whether domain 3, the one asked about, should end up
// marked as virtual.
struct principal_case {
  const char* name;
  std::vector<domain_mgr_assigned_t> assigned;
  bool virtual_3;
};

void PrintTo(const principal_case& c, std::ostream* os) { *os << c.name; }

class PrincipalInfo : public FabricTest, public ::testing::WithParamInterface<principal_case> {};

TEST_P(PrincipalInfo, AskedDomainIsVirtualUnlessListed) {
  // The request needs a VSAN that is already known; without one it returns FDMI_ERR_REGISTRY and
  // sends nothing.
  make_ready(k_vsan, 0x01);
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 3), 0);
  const auto reqs = fake::principal_info_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].vsan, k_vsan);

  deliver(fake::principal_info_resp(reqs[0].token, k_vsan, GetParam().assigned));
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  // Every listed domain gets its WWN, not just the one asked about, so one answer can fill several
  // slots.
  for (const auto& a : GetParam().assigned) EXPECT_EQ(v->dm_info[a.domain].switch_wwn, a.switch_wwn);
  // Domain 3 was asked about. If the answer does not list it, it has no switch of its own and is
  // marked virtual.
  EXPECT_EQ(v->dm_info[3].virtual_dm, GetParam().virtual_3 ? 1u : 0u);
  EXPECT_EQ(syslog_with("<<%FDMI-6-DEBUG_INFO>> domain 0x3 is virtual dm").size(), GetParam().virtual_3 ? 1u : 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE,
                        "vsan 5: fdmi_dmid_to_swwn_resp_handler: req domain 0x3, wwn not received, treating it as "
                        "virtual domain")
                .size(),
            GetParam().virtual_3 ? 1u : 0u);

  // The domain table is part of the stored record: a rebuild finds the same.
  const auto val = stored_vsan(k_vsan);
  ASSERT_TRUE(val.has_value());
  for (const auto& a : GetParam().assigned) EXPECT_EQ(stored_dm_wwn(*val, a.domain), a.switch_wwn);
  // Compared with the flag in memory and not with the case, so the two copies are shown to agree.
  EXPECT_EQ(stored_virtual_dm(*val, 3), v->dm_info[3].virtual_dm);
}

// NoneListed shows that even an empty answer settles domain 3 as virtual. AskedListed gives it a
// WWN, so neither the flag nor the two messages may appear.
INSTANTIATE_TEST_SUITE_P(Fabric, PrincipalInfo,
                         ::testing::Values(principal_case{"OthersListed", {{0x01, k_wwn_1}, {0x02, k_wwn_2}}, true},
                                           principal_case{"NoneListed", {}, true},
                                           principal_case{"AskedListed", {{0x02, k_wwn_2}, {0x03, k_wwn_1}}, false}),
                         case_name<principal_case>);

// An answer whose record the store does not take is not kept either: memory
// stays what the store holds, and the domain is asked about again.
TEST_F(Identity, PrincipalInfoNotStoredIsNotKept) {
  make_ready(k_vsan, 0x01);
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 3), 0);
  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    deliver(fake::principal_info_resp(fake::principal_info_requests()[0].token, k_vsan, {{0x02, k_wwn_2}}));
  }
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  // Both effects of the answer are undone: the WWN for domain 2 and the virtual mark for domain 3.
  // This differs from the VSAN's own WWN, which is kept when its write fails.
  EXPECT_EQ(v->dm_info[2].switch_wwn, fdmi_wwn_t{});
  EXPECT_EQ(v->dm_info[3].virtual_dm, 0u);
  const auto val = stored_vsan(k_vsan);
  ASSERT_TRUE(val.has_value());
  EXPECT_EQ(stored_dm_wwn(*val, 2), fdmi_wwn_t{});
  EXPECT_EQ(stored_virtual_dm(*val, 3), 0u);
  EXPECT_TRUE(syslog_with("domain 0x3 is virtual dm").empty());
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 5: fdmi_dmid_to_swwn_resp_handler: domain table not stored").size(), 1u);

  // Domain 2 was in the lost answer. Had its WWN stayed in memory, this call would return 0
  // without sending, and the count would remain 1.
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 2), 0);
  ASSERT_EQ(fake::principal_info_requests().size(), 2u);
  deliver(fake::principal_info_resp(fake::principal_info_requests()[1].token, k_vsan, {{0x02, k_wwn_2}}));
  // The fault ended with its block, so this time the answer reaches the stored record.
  EXPECT_EQ(stored_dm_wwn(*stored_vsan(k_vsan), 2), k_wwn_2);
}

TEST_F(Identity, RemoteWwnIsTracedAsColonHexAndThenReused) {
  make_ready(k_vsan, 0x01);
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 1), 0);
  deliver(fake::principal_info_resp(fake::principal_info_requests()[0].token, k_vsan, {{0x01, k_wwn_1}}));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: swwn of dm id 0x1: 21:00:00:00:00:00:00:2a").size(), 1u);
  // Returns 0 again but sends nothing, as the WWN is already in the table. A result of 0 therefore
  // means either sent or already known.
  EXPECT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 1), 0);
  EXPECT_EQ(fake::principal_info_requests().size(), 1u);
}

// Entries with no place in the table are traced and skipped, never stored.
TEST_F(Identity, AssignedDomainsOutsideTheTableAreSkipped) {
  make_ready(k_vsan, 0x01);
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 4), 0);
  // The two unusable entries come first, so the valid one for domain 4 shows that skipping them
  // does not end the loop over the list.
  deliver(fake::principal_info_resp(fake::principal_info_requests()[0].token, k_vsan,
                                    {{0x00, k_wwn_1}, {0xF0, k_wwn_2}, {0x04, k_wwn_2}}));
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  EXPECT_EQ(v->dm_info[0].switch_wwn, fdmi_wwn_t{});
  EXPECT_EQ(v->dm_info[4].switch_wwn, k_wwn_2);
  EXPECT_EQ(v->dm_info[4].virtual_dm, 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "swwn of dm id 0xf0").size(), 1u);
}

TEST_F(Identity, DomainToWwnRequestResults) {
  // Has to run before make_ready, while the VSAN has no record.
  EXPECT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 3), static_cast<int>(FDMI_ERR_REGISTRY));
  make_ready(k_vsan, 0x01);
  // 0 and 240 lie just outside the usable domains 1 to 239. They are refused before a request is
  // built, which the empty request list confirms.
  EXPECT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 0), static_cast<int>(FDMI_ERR_NOT_SENT));
  EXPECT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 240), static_cast<int>(FDMI_ERR_NOT_SENT));
  EXPECT_TRUE(fake::principal_info_requests().empty());

  fake::fail_request(1);
  // A failed send returns the same code as a refused domain; the log line and the two traces tell
  // them apart.
  EXPECT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 3), static_cast<int>(FDMI_ERR_NOT_SENT));
  EXPECT_EQ(syslog_with("API, domain_mgr_get_principal_info returned 0x40a20002").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 5: Request to Domain mgr for remote dm id to switch WWN failed").size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ISW, "vsan 5: Request to Domain mgr for remote dm id to switch WWN failed").size(), 1u);
}

TEST_F(Identity, PrincipalInfoForAVsanWithoutRecordIsIgnored) {
  make_ready(k_vsan, 0x01);
  ASSERT_EQ(fdmi_req_dmid_to_swwn(k_vsan, 3), 0);
  // The token belongs to the request for VSAN 5, but the answer names VSAN 9, which has no record.
  // The handler goes by the VSAN in the answer.
  deliver(fake::principal_info_resp(fake::principal_info_requests()[0].token, 9, {{0x03, k_wwn_1}}));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 9: fdmi_dmid_to_swwn_resp_handler: vsan info not initialized yet").size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ISW, "vsan 9: fdmi_dmid_to_swwn_resp_handler: vsan info not initialized yet").size(),
            1u);
  // Domain 3 of the asking VSAN stays unmarked: an answer for another VSAN says nothing about
  // whether it is virtual.
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan)->dm_info[3].virtual_dm, 0u);
}

}  // namespace
