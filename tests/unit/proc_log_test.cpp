// Logging: the fourteen system-log records and their texts, the severity
// filter, traces with their VSAN prefix in the event history (with its cut)
// and on the debug output.
#include <cstring>
#include <functional>

#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/byte_io.h"
#include "platform/lumo.h"
#include "tests/support/support.h"

namespace {

using fdmi_test::run_passes;
using fdmi_test::syslog_with;

// Each test begins with a started process and an empty log, so counts of log entries and indexes
// into them cover just what the test itself writes.
class ProcLog : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    // Cleared after start(), not before it, so that nothing logged during start-up is counted in a
    // test.
    fake::logs().clear();
  }
  // Builds the payload as two big-endian words, command first and argument second, then runs the
  // one loop pass that reads it, so the command has taken effect on return. An argument of 3
  // travels as 00 00 00 03. It returns void because the ASSERT macros need that; a failure there
  // leaves this helper, not the calling test.
  static void lumo_cmd(uint32_t cmd, uint32_t arg) {
    std::vector<uint8_t> p(8, 0);
    bio::put_be32(p, 0, cmd);
    bio::put_be32(p, 4, arg);
    fake::inject_msg(fdmi_test::msg(LUMO_OPC_CMD, p));
    ASSERT_FALSE(run_passes(1));
  }
  // Picks the debug entries (kind 1) in the order they were written. System-log lines share the
  // same list as kind 0, so the two must be told apart here.
  static std::vector<std::string> debug_lines() {
    std::vector<std::string> out;
    for (const auto& l : fake::logs())
      if (l.kind == 1) out.push_back(l.text);
    return out;
  }
};

struct record_case {
  // A closure, because each record takes its own argument list. It runs inside the loop, after the
  // log is cleared, not while the table is built.
  std::function<void()> write;
  uint32_t severity;
  const char* text;
};

TEST_F(ProcLog, EveryRecordWritesItsText) {
  // Level 7 lets through every severity in the table, 2 to 6. At level 2, which the next test
  // finds after start-up, the records of severity 3 and above would be held back.
  syslog_fac_LOG_FDMI.level = 7;
  // The severity stands twice in each row, as a number and as the digit in the tag, and both must
  // agree. Codes print as lower-case hex without padding (0x2a), the key type as signed decimal
  // (-32768), and the UNEXPECTED_ZUNO_MSG text ends in a newline of its own.
  const record_case cases[] = {
      {[] { fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "x"); }, 2,
       "<<%FDMI-2-FDMI_INIT_FAILED>> FDMI initialization failed : x"},
      {[] { fdmi_syslog(syslog_msg_DEBUG_INFO, "hello"); }, 6, "<<%FDMI-6-DEBUG_INFO>> hello"},
      {[] { fdmi_syslog(syslog_msg_BAD_RESPONSE, "short", 0xe101u); }, 3,
       "<<%FDMI-3-BAD_RESPONSE>> Bad payload(short) received in response with command code: 0xe101"},
      {[] { fdmi_syslog(syslog_msg_VARN_RTDB_RESTORE_ERROR, "vsan", 0x40480003u); }, 2,
       "<<%FDMI-2-VARN_RTDB_RESTORE_ERROR>> Runtime database restoration for vsan failed with error 0x40480003"},
      {[] { fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, "cfg", 0x2au, -32768); }, 2,
       "<<%FDMI-2-VARN_CFG_RESTORE_ERROR>> Configuration restoration for cfg failed with error 0x2a for key type "
       "-32768"},
      {[] { fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "zuno_send", 0x10u); }, 3,
       "<<%FDMI-3-ZUNO_API_ERROR>> API, zuno_send returned 0x10"},
      {[] { fdmi_syslog(syslog_msg_ZUNO_FORMAT_ERROR, 12, "ns"); }, 3,
       "<<%FDMI-3-ZUNO_FORMAT_ERROR>> Unknown ZUNO message format in opcode 12 from module ns"},
      {[] { fdmi_syslog(syslog_msg_ZUNO_ERROR, 22); }, 2,
       "<<%FDMI-2-ZUNO_ERROR>> ZUNO message transmission failed with error 22"},
      {[] { fdmi_syslog(syslog_msg_UNEXPECTED_ZUNO_MSG, 7); }, 3,
       "<<%FDMI-3-UNEXPECTED_ZUNO_MSG>> Unexpected ZUNO message, opcode 7, is received\n"},
      {[] { fdmi_syslog(syslog_msg_VARN_ERROR, "varn_store", 0xffu); }, 3,
       "<<%FDMI-3-VARN_ERROR>> VARN operation varn_store returned err: 0xff"},
      {[] { fdmi_syslog(syslog_msg_INTERNAL_ERROR, "oops"); }, 3, "<<%FDMI-3-INTERNAL_ERROR>> Internal err: oops"},
      {[] { fdmi_syslog(syslog_msg_SW_REJ_RESPONSE, "FRN", 4); }, 4,
       "<<%FDMI-4-SW_REJ_RESPONSE>> Reject response FRN from switch whose domain id is 4"},
      {[] { fdmi_syslog(syslog_msg_NO_RESPONSE, 9); }, 3,
       "<<%FDMI-3-NO_RESPONSE>> No response from switch whose domain id is 9"},
      {[] { fdmi_syslog(syslog_msg_BAD_FRAME, "size"); }, 3,
       "<<%FDMI-3-BAD_FRAME>> Malformed frame received: size"},
  };
  for (const auto& c : cases) {
    fake::logs().clear();
    c.write();
    // Stops the test on a wrong count, since the checks below read entry 0.
    ASSERT_EQ(fake::logs().size(), 1u) << c.text;
    EXPECT_EQ(fake::logs()[0].kind, 0);
    EXPECT_EQ(fake::logs()[0].severity, c.severity);
    EXPECT_EQ(fake::logs()[0].text, c.text);
  }
}

TEST_F(ProcLog, LevelDecidesWhatIsWritten) {
  // A record is written when its severity is not above the level. At level 2 the two severity 2
  // records pass and BAD_FRAME, severity 3, is held back, hence the count of two.
  EXPECT_EQ(syslog_fac_LOG_FDMI.level, 2);
  fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "a");
  fdmi_syslog(syslog_msg_ZUNO_ERROR, 1);
  fdmi_syslog(syslog_msg_BAD_FRAME, "b");
  EXPECT_EQ(fake::syslog_texts().size(), 2u);
  EXPECT_TRUE(syslog_with("BAD_FRAME").empty());

  // Goes through the message loop instead of setting the field, so the command's whole path to the
  // level is covered as well.
  lumo_cmd(LUMO_CMD_SYSLOG_LEVEL, 3);  // the operator raises the level
  fdmi_syslog(syslog_msg_BAD_FRAME, "b");
  fdmi_syslog(syslog_msg_SW_REJ_RESPONSE, "x", 1);  // severity 4 still held back
  // Comparing the full list also shows that the BAD_FRAME held back at level 2 is not written
  // later, once the level has risen.
  EXPECT_EQ(syslog_with("BAD_FRAME"), std::vector<std::string>{"<<%FDMI-3-BAD_FRAME>> Malformed frame received: b"});
  EXPECT_TRUE(syslog_with("SW_REJ_RESPONSE").empty());
}

// The last event-history record, decoded by hand: category, text, NUL.
struct hist_view {
  // Whole record in bytes: 4 for the category, then the text and its NUL, so the text length plus
  // 5.
  uint32_t len;
  uint32_t category;
  std::string text;
};
// Reads the newest record, at index count - 1. The text is taken up to its first NUL, so callers
// compare len too, which would reveal stray bytes after it. The checks are EXPECT because a
// function that returns a value cannot use ASSERT.
hist_view last_hist() {
  lumo_hist_rec_t r{};
  EXPECT_GT(lumo_hist_count(), 0u);
  EXPECT_TRUE(lumo_hist_get(lumo_hist_count() - 1, &r));
  EXPECT_EQ(r.event_id, 0x730000u);
  std::span<const uint8_t> b(r.data, r.len);
  return {r.len, bio::get_be32(b, 0), std::string(reinterpret_cast<const char*>(r.data + 4))};
}

TEST_F(ProcLog, TracePrefixAndHistoryRecord) {
  // VSAN 0 adds no prefix, while VSAN 7 below puts "vsan 7: " before the text: 8 characters plus
  // the 9 of "peer gone" give the 17 checked there.
  fdmi_trace(FDMI_TRC_TRACE, 0, "plain %d", 1);
  hist_view h = last_hist();
  EXPECT_EQ(h.category, 101u);
  EXPECT_EQ(h.text, "plain 1");
  EXPECT_EQ(h.len, 7u + 5u);

  fdmi_trace(FDMI_TRC_ISW, 7, "peer %s", "gone");
  h = last_hist();
  EXPECT_EQ(h.category, 105u);
  EXPECT_EQ(h.text, "vsan 7: peer gone");
  EXPECT_EQ(h.len, 17u + 5u);
}

TEST_F(ProcLog, LongTraceIsCutAt511InTheHistory) {
  // 1023 and up: past the stack buffer a trace is formatted in first.
  for (size_t n : {510u, 511u, 512u, 700u, 1023u, 1024u, 3000u}) {
    const std::string body(n, 'q');
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s", body.c_str());
    const hist_view h = last_hist();
    // The limit is 511 characters plus the NUL. Lengths 510 and 511 stay whole, 512 loses one
    // character, and from there on the record stays at 4 + 511 + 1 = 516 bytes. VSAN 0 is used so
    // that no prefix takes up part of the limit.
    const size_t kept = std::min<size_t>(n, 511);
    EXPECT_EQ(h.text, std::string(kept, 'q')) << n;
    EXPECT_EQ(h.len, kept + 5) << n;
  }
}

TEST_F(ProcLog, DebugOutputFollowsTheCategorySwitch) {
  fdmi_trace(FDMI_TRC_VARN, 3, "before");
  EXPECT_TRUE(debug_lines().empty());
  lumo_cmd(LUMO_CMD_DEBUG_ON, FDMI_TRC_VARN);
  fdmi_trace(FDMI_TRC_VARN, 3, "stored %d", 5);
  fdmi_trace(FDMI_TRC_HA, 0, "other category");
  // One line in all: the trace made before the switch is not replayed, and the HA category stays
  // off. The "fdmi: " tag comes before the VSAN prefix.
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"fdmi: vsan 3: stored 5"});
}

// A store write traces its key and value: the history keeps the first 511
// bytes of that text whatever the value's size, and with debug output on
// for the category the value is printed as far as a debug line goes.
TEST_F(ProcLog, StoreWriteTraceKeepsItsTextAndPrintsTheWholeValueOnlyWhenAsked) {
  const std::vector<uint8_t> key(20, 0x01);
  const std::vector<uint8_t> val(3000, 0xAB);
  // The expected text is 17 + 40 + 8 + 6000 + 1 = 6066 characters. Its first 511 hold the key and
  // 223 bytes of the value, so the history cut falls inside the value.
  std::string full = "Adding varn key (";
  for (int i = 0; i < 20; ++i) full += "01";
  full += "), val (";
  for (int i = 0; i < 3000; ++i) full += "ab";
  full += ")";
  const varn_hdl_t h = proc_get_global_db()->runtime_db_hdl;

  ASSERT_EQ(fdmi_varn_add(h, key.data(), 20, val.data(), 3000), 0);
  EXPECT_EQ(last_hist().text, full.substr(0, 511));
  EXPECT_TRUE(debug_lines().empty());

  lumo_cmd(LUMO_CMD_DEBUG_ON, FDMI_TRC_VARN);
  // Writes the same key again, which must also succeed; the history text has to be the same with
  // debug output on.
  ASSERT_EQ(fdmi_varn_add(h, key.data(), 20, val.data(), 3000), 0);
  EXPECT_EQ(last_hist().text, full.substr(0, 511));
  // The debug line is cut at the line length the debug service allows.
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The exact line limit is left open. More than 2000 characters proves that the line was not made
  // from the 511-character history text, and the next check compares as much of the full text as
  // was printed.
  EXPECT_GT(lines[0].size(), 2000u);
  EXPECT_EQ(lines[0], ("fdmi: " + full).substr(0, lines[0].size()));
}

}  // namespace
