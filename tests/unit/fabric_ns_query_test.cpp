// The blocking name-server query from FCID to port WWN: the query sent, the
// heartbeats around the wait, retries of interrupted receives, and every way
// the answer can fail, each leaving the output untouched and releasing the
// reply exactly once.
#include <gmock/gmock.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

constexpr uint32_t k_vsan = 5;
constexpr uint32_t k_fcid = 0x010203;
const fdmi_wwn_t k_port{0x21, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x0B, 0x07};
// Differs from both k_port and an all-zero WWN, so a failing query that writes a result or merely
// clears the output is caught.
const fdmi_wwn_t k_untouched{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

class NsQuery : public FabricTest {
 protected:
  // Resets out before each call; a test can then compare it with k_untouched to tell whether the
  // query wrote to it.
  int query(uint32_t vsan = k_vsan) {
    out = k_untouched;
    return fdmi_get_port_wwn_for_fcid(vsan, k_fcid, out);
  }
  fdmi_wwn_t out{};
};

TEST_F(NsQuery, ResolvesWithHeartbeatsAroundTheWait) {
  fake::inject_msg(fdmi_test::msg(9999));  // arrives meanwhile, stays for the loop
  const uint32_t token = fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), k_vsan, k_fcid, k_port));
  fake::heartbeats().clear();

  EXPECT_EQ(query(), 0);
  EXPECT_EQ(out, k_port);
  const auto sent = fake::ns_queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, token);
  EXPECT_EQ(sent[0].fcid, k_fcid);
  EXPECT_EQ(sent[0].desc.vsan, k_vsan);
  EXPECT_EQ(sent[0].desc.kind, NS_QUERY_KIND_FCID);
  EXPECT_THAT(fake::heartbeats(), ::testing::ElementsAre(1, 0));
  EXPECT_EQ(fake::pending_msgs(), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_get_port_wwn_for_fcid: recvd response, port_id 0x010203, "
                                        "port_wwn 21:00:00:00:00:0b:0b:07")
                .size(),
            1u);
}

// Three interruptions are the most that is tolerated: the fourth receive gets the reply.
// InterruptedFourTimes below covers the other side of this limit.
TEST_F(NsQuery, ThreeInterruptionsAreRetried) {
  fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), k_vsan, k_fcid, k_port));
  fake::script_eintr(3);
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(out, k_port);
}

// Refused before anything is sent, so no reply needs to be scripted.
TEST_F(NsQuery, VsanZeroAsksNothing) {
  EXPECT_EQ(query(0), -1);
  EXPECT_EQ(out, k_untouched);
  EXPECT_TRUE(fake::ns_queries().empty());
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_get_port_wwn_for_fcid: vsan not given").size(), 1u);
}

struct failure_case {
  const char* name;
  std::function<void()> arm;  // scripts the answer (or its absence)
  // -1 when the failure has no error code from the reply to pass on; otherwise that code is
  // returned unchanged, as with 0x66.
  int result;
  const char* trace;   // in category 102; null: no trace there at all
  const char* syslog;  // null: none
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Reads the token when it is called. The arm functions are lambdas for this reason: the token is
// then fetched inside the running test, not while the parameter list is built.
fake::msg_in reply_with(std::vector<ns_entry_t> entries, uint32_t partial) {
  return fake::ns_reply(fake::ns_token(), entries, partial);
}

// Matches the query in every field, so a case built on it fails only through the defect it adds.
ns_entry_t entry() {
  ns_entry_t e;
  e.vsan = k_vsan;
  e.fcid = k_fcid;
  e.port_wwn = k_port;
  return e;
}

// Derives from NsQuery to reuse query() and out, with their reset to k_untouched.
class NsQueryFailure : public NsQuery, public ::testing::WithParamInterface<failure_case> {};

// Whatever goes wrong, the output keeps its old value and a reply that did arrive is released
// once.
TEST_P(NsQueryFailure, GivesNoWwn) {
  const failure_case& c = GetParam();
  c.arm();
  EXPECT_EQ(query(), c.result);
  EXPECT_EQ(out, k_untouched);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  EXPECT_EQ(fake::bad_drops(), 0u);
  // A null text is a check of its own: nothing at all may be logged there. TransportReject uses
  // this for both the trace and the syslog.
  if (c.trace != nullptr)
    EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, c.trace).size(), 1u);
  else
    EXPECT_TRUE(traces_with(FDMI_TRC_ERRORS, "").empty());
  if (c.syslog != nullptr)
    EXPECT_EQ(syslog_with(c.syslog).size(), 1u);
  else
    EXPECT_TRUE(syslog_with("").empty());
}

// The logged count is the number of retries already made: 3 when the fourth interruption (errno 4)
// ends the query, 0 in NoReply, where errno 110 is not an interruption and is not retried. Partial
// has status 0x0, which returned as it is would look like success, so it gives -1.
INSTANTIATE_TEST_SUITE_P(
    Fabric, NsQueryFailure,
    ::testing::Values(
        failure_case{"NotSent", [] { fake::fail_request(1); }, -1,
                     "vsan 5: fdmi_get_port_wwn_for_fcid: name_server_query_fcid for fcid 0x010203 failed, "
                     "err=0x40a30002",
                     "<<%FDMI-3-INTERNAL_ERROR>> Internal err: fdmi_get_port_wwn_for_fcid: name_server_query_fcid "
                     "for fcid 0x010203 failed, vsan 5, err=0x40a30002"},
        failure_case{"TransportReject",
                     [] { fake::script_next_ns_reply(fake::reject_resp(NAME_SERVER_OPC_QUERY, fake::ns_token())); }, -1,
                     nullptr, nullptr},
        failure_case{"InterruptedFourTimes",
                     [] {
                       // A good reply is ready, so the interruptions alone make this case fail.
                       fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), k_vsan, k_fcid, k_port));
                       fake::script_eintr(4);
                     },
                     -1,
                     "vsan 5: fdmi_get_port_wwn_for_fcid: zuno_recv fail for fcid 0x010203, count = 3, err=-1, "
                     "errno=4",
                     "<<%FDMI-3-INTERNAL_ERROR>> Internal err: fdmi_get_port_wwn_for_fcid: zuno_recv fail for fcid "
                     "0x010203, count=3, vsan 5, err=-1, errno=4"},
        failure_case{"NoReply", [] {}, -1,
                     "vsan 5: fdmi_get_port_wwn_for_fcid: zuno_recv fail for fcid 0x010203, count = 0, err=-1, "
                     "errno=110",
                     "zuno_recv fail for fcid 0x010203, count=0, vsan 5, err=-1, errno=110"},
        failure_case{"Partial", [] { fake::script_next_ns_reply(reply_with({entry()}, 1)); }, -1,
                     "vsan 5: fdmi_get_port_wwn_for_fcid: name_server_reply_status for fcid 0x010203 failed, err=0x0, "
                     "partial=1",
                     "name_server_reply_status for fcid 0x010203 failed, err=0x0, partial=1"},
        failure_case{"ServiceFailed",
                     [] {
                       fake::script_next_ns_reply(fake::error_resp(NAME_SERVER_OPC_QUERY, fake::ns_token(), 0x66));
                     },
                     0x66, "fdmi_get_port_wwn_for_fcid: name_server_reply_status for fcid 0x010203 failed, err=0x66",
                     "name_server_reply_status for fcid 0x010203 failed, err=0x66"},
        failure_case{"CutShort",
                     [] {
                       fake::msg_in m = reply_with({entry()}, 0);
                       // One byte short of a complete entry, while the rest of the reply stays
                       // valid.
                       m.payload.resize(m.payload.size() - 1);
                       fake::script_next_ns_reply(m);
                     },
                     NAME_SERVER_ERR_SHORT, "name_server_reply_status for fcid 0x010203 failed, err=0x40a30003",
                     "name_server_reply_status for fcid 0x010203 failed, err=0x40a30003"},
        failure_case{"NoEntry", [] { fake::script_next_ns_reply(reply_with({}, 0)); }, NAME_SERVER_ERR_CURSOR,
                     "vsan 5: fdmi_get_port_wwn_for_fcid: name_server_reply_entry for fcid 0x010203 failed, "
                     "err=0x40a30006",
                     "name_server_reply_entry for fcid 0x010203 failed, err=0x40a30006"}),
    case_name<failure_case>);

}  // namespace
