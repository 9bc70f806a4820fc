// Platform message dispatch: routing in the active and standby roles, the
// debug service and system manager taking their messages, response matching
// by token, and every message released exactly once.
#include <cerrno>
#include <memory>
#include <vector>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/lumo.h"
#include "platform/varn.h"
#include "platform/zuno.h"
#include "tests/support/store.h"
#include "tests/support/support.h"

namespace {

using fdmi_test::run_passes;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

proc_global_db_t& db() { return *proc_get_global_db(); }

struct call {
  uint32_t opcode;
  uint32_t context;
};
std::vector<call> calls;
void record_cb(zuno_msg_t* m, uint32_t ctx) { calls.push_back({zuno_opc_get(m), ctx}); }

class ProcMsg : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    calls.clear();
    ASSERT_EQ(start(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fake::outstanding_msgs(), 0u);
    EXPECT_EQ(fake::bad_drops(), 0u);
    // Entries whose response never came belong to the queue; free them.
    while (queue_elem_t* e = queue_pop_head(&db().req_resp_q))
      std::unique_ptr<proc_req_resp_ent_t>(reinterpret_cast<proc_req_resp_ent_t*>(e)).reset();
    ServerTest::TearDown();
  }
  // Delivers m and runs the one pass that reads it.
  static void deliver(const fake::msg_in& m) {
    fake::inject_msg(m);
    ASSERT_FALSE(run_passes(1));
    ASSERT_EQ(fake::pending_msgs(), 0u);
  }
  static void raise_syslog_level(uint32_t level) {
    deliver(fdmi_test::msg(LUMO_OPC_CMD, {0, 0, 0, LUMO_CMD_SYSLOG_LEVEL, 0, 0, 0, static_cast<uint8_t>(level)}));
  }
};

// Every routed opcode reaches a handler (none is reported unexpected) and
// the message is released once, also 525 whose handler gives it back.
TEST_F(ProcMsg, ActiveRoutesItsOpcodes) {
  for (uint32_t opc : {145u, 252u, 253u, 525u, 1207u, 7663u, 7801u, 7804u}) deliver(fdmi_test::msg(opc));
  EXPECT_TRUE(traces_with(FDMI_TRC_ERRORS, "Unexpected opcode").empty());
  EXPECT_TRUE(traces_with(FDMI_TRC_HA, "rx zuno message").empty());
}

TEST_F(ProcMsg, ActiveReportsMirrorAndUnknownOpcodesAsUnexpected) {
  raise_syslog_level(3);
  deliver(fdmi_test::msg(7802));
  deliver(fdmi_test::msg(4242));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "Unexpected opcode"),
            (std::vector<std::string>{"Unexpected opcode (7802) is received", "Unexpected opcode (4242) is received"}));
  EXPECT_EQ(syslog_with("UNEXPECTED_ZUNO_MSG"),
            (std::vector<std::string>{"<<%FDMI-3-UNEXPECTED_ZUNO_MSG>> Unexpected ZUNO message, opcode 7802, is received\n",
                                      "<<%FDMI-3-UNEXPECTED_ZUNO_MSG>> Unexpected ZUNO message, opcode 4242, is received\n"}));
}

TEST_F(ProcMsg, StandbyTracesOthersAndAppliesTheMirror) {
  db().ha_role = 1;
  ASSERT_NE(db().runtime_db_hdl, 0u);
  deliver(fdmi_test::msg(252));
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "rx zuno message"), std::vector<std::string>{"rx zuno message 252"});

  // A 20-byte key of a negative type goes to the runtime database store.
  std::vector<uint8_t> key(20, 0);
  key[0] = 0x80;
  key[3] = 0x07;
  std::vector<uint8_t> payload = {0, 20, 0, 3};
  payload.insert(payload.end(), key.begin(), key.end());
  payload.insert(payload.end(), {0xAA, 0xBB, 0xCC});
  deliver(fdmi_test::msg(7802, payload));
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "rx zuno message").size(), 1u);

  EXPECT_EQ(fdmi_test::stored_value(db().runtime_db_hdl, key), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
}

TEST_F(ProcMsg, StandbyDoesNotMatchResponses) {
  db().ha_role = 1;
  proc_req_resp_matching_ent_add(0x41, record_cb, 1);
  deliver(fdmi_test::response(300, 0x41));
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(proc_req_resp_matching_ent_find(0x41, nullptr), nullptr);
}

TEST_F(ProcMsg, RejectsAndDebugCommandsAreOnlyDropped) {
  fake::msg_in rej = fdmi_test::msg(4242);
  rej.reject = true;
  deliver(rej);
  deliver(fdmi_test::msg(LUMO_OPC_CMD, {0, 0, 0, LUMO_CMD_DEBUG_ON, 0, 0, 0, 0}));
  EXPECT_TRUE(traces_with(0, "Unexpected opcode").empty());
}

TEST_F(ProcMsg, SystemManagerHandlesKeepsOrDeclines) {
  db().corvin_present = 1;
  zuno_msg_t* kept = nullptr;
  fake::corvin().dispatch = [&kept](zuno_msg_t* m) {
    switch (zuno_opc_get(m)) {
      case 501: return 0;  // handled: the dispatcher drops it
      case 502: kept = m; return 1;
      default: return -1;
    }
  };
  deliver(fdmi_test::msg(501));
  deliver(fdmi_test::msg(502));
  EXPECT_EQ(fake::outstanding_msgs(), 1u);  // the system manager's now
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(zuno_drop(db().endpoint_hdl, kept), 0);
  deliver(fdmi_test::msg(503));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "Unexpected opcode"), std::vector<std::string>{"Unexpected opcode (503) is received"});
}

TEST_F(ProcMsg, ResponseCallsItsEntryOnce) {
  proc_req_resp_matching_ent_add(0x10, record_cb, 100);
  proc_req_resp_matching_ent_add(0x20, record_cb, 200);
  proc_req_resp_matching_ent_add(0x30, record_cb, 300);

  // Middle, then last, then a fresh tail: the queue links stay sound.
  deliver(fdmi_test::response(2, 0x20));
  deliver(fdmi_test::response(3, 0x30));
  proc_req_resp_matching_ent_add(0x40, record_cb, 400);
  EXPECT_EQ(db().req_resp_q.count, 2u);
  proc_req_resp_ent_t* prev = nullptr;
  proc_req_resp_ent_t* e40 = proc_req_resp_matching_ent_find(0x40, &prev);
  ASSERT_NE(e40, nullptr);
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(prev->token, 0x10u);
  deliver(fdmi_test::response(1, 0x10));
  deliver(fdmi_test::response(4, 0x40));

  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].opcode, 2u);
  EXPECT_EQ(calls[0].context, 200u);
  EXPECT_EQ(calls[1].context, 300u);
  EXPECT_EQ(calls[2].context, 100u);
  EXPECT_EQ(calls[3].context, 400u);
  EXPECT_EQ(db().req_resp_q.count, 0u);
  EXPECT_TRUE(traces_with(FDMI_TRC_ERRORS, "entry not found").empty());
}

TEST_F(ProcMsg, UnknownTokenAndSameTokenTwice) {
  proc_req_resp_ent_t* first = proc_req_resp_matching_ent_add(0x55, record_cb, 1);
  EXPECT_EQ(proc_req_resp_matching_ent_add(0x55, record_cb, 2), first);
  EXPECT_EQ(first->context, 1u);

  deliver(fdmi_test::response(9, 0x55));
  deliver(fdmi_test::response(9, 0x55));
  deliver(fdmi_test::response(9, 0xabc));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].context, 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "entry not found"),
            (std::vector<std::string>{"rr (0x55) entry not found", "rr (0xabc) entry not found"}));
}

// The entry is out of the queue before its callback runs, so a callback that
// sends the request again registers a fresh entry for the same token.
TEST_F(ProcMsg, CallbackMayRegisterItsTokenAgain) {
  static proc_req_resp_ent_t* again = nullptr;
  proc_req_resp_matching_ent_add(0x77, [](zuno_msg_t*, uint32_t) {
    again = proc_req_resp_matching_ent_add(0x77, record_cb, 9);
  }, 0);
  deliver(fdmi_test::response(1, 0x77));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(proc_req_resp_matching_ent_find(0x77, nullptr), again);
  EXPECT_EQ(again->context, 9u);
  deliver(fdmi_test::response(1, 0x77));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].context, 9u);
}

TEST_F(ProcMsg, FailedDropIsReported) {
  // Response path: system-log line and a trace naming the source position.
  fake::fail_drop(1);
  deliver(fdmi_test::response(9, 0x99));
  const auto lines = syslog_with("ZUNO_ERROR");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("<<%FDMI-2-ZUNO_ERROR>> ZUNO message transmission failed with error ", 0), 0u);
  const auto t = traces_with(FDMI_TRC_ERRORS, "zuno_drop failed. err=");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rfind("fdmi_proc_msg.cpp:", 0), 0u) << t[0];

  // Routed path: the system-log line alone.
  fake::fail_drop(1);
  deliver(fdmi_test::msg(252));
  EXPECT_EQ(syslog_with("ZUNO_ERROR").size(), 2u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "zuno_drop failed").size(), 1u);

  // The failed drops left their messages with the transport; release them
  // so the fixture's exactly-once check covers the rest.
  EXPECT_EQ(fake::outstanding_msgs(), 2u);
  fake::reset();
}

}  // namespace
