// Debug and event-history service: the history ring drops oldest records
// first, commands switch categories and the system-log level, settings
// survive through the debug store, and log lines are bounded.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/lumo.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "platform/zuno.h"
#include "tests/support/support.h"

namespace {

// The tests drive the service mostly through command messages injected into the fake platform, and
// read the effect back from the category switches, the history ring, the log facility and the
// records in a store. The service keeps its state process-wide, so the fixture sets the ring size
// and the facility pointer before each test and clears the pointer afterwards. Settings go out to
// a store on a save or a command and come back on a restore or a new registration.
constexpr const char* k_cats[] = {"c0", "c1", "c2", "c3", "c4", "c5"};

// Big-endian words, the form used by commands, store keys and stored records alike: {1, 0x28}
// becomes 00 00 00 01 00 00 00 28.
std::vector<uint8_t> be32s(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
  return out;
}

class LumoTest : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const uint32_t params[6] = {0, 0, 0, 0, 0, 0};
    ep = zuno_bind(0, ZUNO_SERVICE_FDMI, params, "lumo test");
    ASSERT_GE(ep, 0);
    // The service changes the level through this pointer, so fac has to outlive its use; TearDown
    // resets it before the fixture goes away.
    lumo_sys_facility = &fac;
    ASSERT_EQ(lumo_hist_init(16384), 0);  // a case before may have shrunk the ring
  }
  void TearDown() override {
    lumo_sys_facility = nullptr;
    for (varn_hdl_t h : stores) (void)varn_close(h);
    ServerTest::TearDown();
  }

  // Remembers the handle, so that TearDown closes the store even when a later check ends the test
  // early.
  varn_hdl_t make_store(const char* uri) {
    int err = 0;
    const varn_hdl_t h = varn_create(uri, &err);
    EXPECT_EQ(err, 0);
    EXPECT_NE(h, 0u);
    stores.push_back(h);
    return h;
  }

  // Offers one platform message to the service, as the dispatcher does.
  int offer(uint32_t opcode, const std::vector<uint8_t>& payload) {
    fake::msg_in in;
    in.opcode = opcode;
    in.payload = payload;
    fake::inject_msg(in);
    zuno_msg_t* m = nullptr;
    EXPECT_EQ(zuno_recv(ep, &m, nullptr), 0);
    // Processing does not release the message. The result is kept first, and the caller then drops
    // the message whether or not the service took it.
    const int rc = lumo_process_msg(ep, m);
    EXPECT_EQ(zuno_drop(ep, m), 0);
    return rc;
  }
  int command(uint32_t cmd, uint32_t arg) { return offer(LUMO_OPC_CMD, be32s({cmd, arg})); }

  // An absent record comes back as an empty vector, which is how a test sees that nothing was
  // saved.
  std::vector<uint8_t> stored(varn_hdl_t h, uint32_t key) {
    return fdmi_test::stored_value(h, be32s({key})).value_or(std::vector<uint8_t>{});
  }

  // Looks one number beyond each end of the six registered categories, 100 to 105, so a switch
  // that strays outside also shows up.
  std::vector<uint32_t> switched_on() {
    std::vector<uint32_t> on;
    for (uint32_t c = 99; c <= 106; ++c)
      if (lumo_chk_int(c) != 0) on.push_back(c);
    return on;
  }

  int32_t ep = -1;
  lumo_syslog_fac_t fac{"test", 1, 2, 2, {0, 0}};
  // This word and the next are reached through the lumo_block_t passed to the service, which saves
  // from them and writes restored values into them.
  uint32_t flags_word = 1;
  uint32_t setting_word = 2;
  std::vector<varn_hdl_t> stores;
};

TEST_F(LumoTest, HistoryRingDropsOldestRecordsWhenFull) {
  ASSERT_EQ(lumo_hist_init(100), 0);
  std::array<uint8_t, 40> rec{};
  for (uint8_t i = 1; i <= 3; ++i) {
    // Each record is filled with its own number, so the first byte tells which ones survived.
    rec.fill(i);
    ASSERT_EQ(lumo_hist_event(0x730000, 40, rec.data()), 0);
  }
  // 120 bytes do not fit in 100: the first record went.
  ASSERT_EQ(lumo_hist_count(), 2u);
  lumo_hist_rec_t r{};
  ASSERT_TRUE(lumo_hist_get(0, &r));
  EXPECT_EQ(r.event_id, 0x730000u);
  EXPECT_EQ(r.len, 40u);
  // Index 0 is the oldest record still held. Two records take 80 of the 100 bytes; only their data
  // counts against the size.
  EXPECT_EQ(r.data[0], 2);
  ASSERT_TRUE(lumo_hist_get(1, &r));
  EXPECT_EQ(r.data[39], 3);
  EXPECT_FALSE(lumo_hist_get(2, &r));

  // A record that can never fit is refused and costs the others nothing.
  std::vector<uint8_t> big(101, 9);
  EXPECT_NE(lumo_hist_event(0x730000, 101, big.data()), 0);
  EXPECT_EQ(lumo_hist_count(), 2u);

  // Re-sizing keeps what still fits, newest kept.
  ASSERT_EQ(lumo_hist_init(40), 0);
  // Both records need 80 bytes, but one of 40 fits a ring of exactly 40.
  ASSERT_EQ(lumo_hist_count(), 1u);
  ASSERT_TRUE(lumo_hist_get(0, &r));
  EXPECT_EQ(r.data[0], 3);
}

TEST_F(LumoTest, MessageEventRecordsKindAndOpcode) {
  fake::msg_in in;
  in.opcode = 0x1207;
  fake::inject_msg(in);
  zuno_msg_t* m = nullptr;
  ASSERT_EQ(zuno_recv(ep, &m, nullptr), 0);
  // The ring may already hold records, so the new ones are looked up relative to this count.
  const uint32_t before = lumo_hist_count();
  lumo_hist_zuno_event(3, m, 0, 0);
  // Without a message the event is still recorded, with 0 in place of the opcode.
  lumo_hist_zuno_event(3, nullptr, 0, 0);
  ASSERT_EQ(zuno_drop(ep, m), 0);
  ASSERT_EQ(lumo_hist_count(), before + 2);
  lumo_hist_rec_t r{};
  ASSERT_TRUE(lumo_hist_get(before, &r));
  EXPECT_EQ(r.event_id, 0x7F0000u);
  EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.len), be32s({3, 0x1207}));
  ASSERT_TRUE(lumo_hist_get(before + 1, &r));
  EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.len), be32s({3, 0}));
}

TEST_F(LumoTest, CommandsSwitchDebugCategories) {
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 0, 0, nullptr), 0);
  EXPECT_STREQ(lumo_dbg_modname, "fdmi");
  EXPECT_TRUE(switched_on().empty());

  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 102), 0);
  EXPECT_EQ(switched_on(), (std::vector<uint32_t>{102}));
  uint32_t flags = 0;
  EXPECT_NE(lumo_chk_int_all(102, 7, 0, &flags, 0), 0);
  EXPECT_EQ(lumo_chk_int_all(101, 7, 0, &flags, 0), 0);

  // Argument 0 stands for all registered categories, both for switching on and for switching off.
  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 0), 0);
  EXPECT_EQ(switched_on(), (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(command(LUMO_CMD_DEBUG_OFF, 101), 0);
  // Categories outside the registered range are ignored, not wrapped.
  EXPECT_EQ(command(LUMO_CMD_DEBUG_OFF, 106), 0);
  EXPECT_EQ(command(LUMO_CMD_DEBUG_OFF, 99), 0);
  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 100 + 32), 0);
  EXPECT_EQ(switched_on(), (std::vector<uint32_t>{100, 102, 103, 104, 105}));

  // A short command is still consumed but changes nothing; other opcodes
  // are left to the caller.
  EXPECT_EQ(offer(LUMO_OPC_CMD, {0, 0, 0, 2, 0, 0, 0}), 0);
  // An empty payload, like the seven bytes above, falls short of the two words a command needs.
  EXPECT_EQ(offer(LUMO_OPC_CMD, {}), 0);
  // The payload would switch everything off if it were obeyed, so the unchanged list below shows
  // that the opcode decides.
  EXPECT_EQ(offer(LUMO_OPC_CMD + 1, be32s({LUMO_CMD_DEBUG_OFF, 0})), -1);
  EXPECT_EQ(lumo_process_msg(ep, nullptr), -1);
  EXPECT_EQ(switched_on(), (std::vector<uint32_t>{100, 102, 103, 104, 105}));

  EXPECT_EQ(command(LUMO_CMD_DEBUG_OFF, 0), 0);
  EXPECT_TRUE(switched_on().empty());

  // A reset forgets the registration and the history.
  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 0), 0);
  // Gives the reset a record to remove, in addition to the switches just turned on.
  lumo_hist_zuno_event(3, nullptr, 0, 0);
  lumo_reset();
  EXPECT_STREQ(lumo_dbg_modname, "lumo");
  EXPECT_EQ(lumo_hist_count(), 0u);
  // Registering again must not bring back the switches that were on before the reset.
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 0, 0, nullptr), 0);
  EXPECT_TRUE(switched_on().empty());
}

TEST_F(LumoTest, LevelCommandIsSavedAndRestoredThroughTheDebugStore) {
  const varn_hdl_t store = make_store("volatile:/lumo_dbg");
  const lumo_block_t setting{&setting_word, 4};
  ASSERT_EQ(lumo_sys_init_helper(ep, "fdmi", "desc", 1, 1, store, &setting, nullptr), 0);

  EXPECT_EQ(command(LUMO_CMD_SYSLOG_LEVEL, 5), 0);
  EXPECT_EQ(fac.level, 5);
  EXPECT_EQ(setting_word, 5u);
  // The level is stored under key 2 as two words, 1 and the level itself.
  EXPECT_EQ(stored(store, 2), be32s({1, 5}));
  // Syslog severities run from 0 to 7, so 8 is the first value outside.
  EXPECT_EQ(command(LUMO_CMD_SYSLOG_LEVEL, 8), 0);  // not a level: ignored
  EXPECT_EQ(fac.level, 5);
  EXPECT_EQ(stored(store, 2), be32s({1, 5}));

  // A restarted process starts at its default and reads the level back.
  fac.level = 2;
  setting_word = 2;
  EXPECT_EQ(lumo_sys_varn_restore(store, &setting), 0);
  EXPECT_EQ(fac.level, 5);
  EXPECT_EQ(setting_word, 5u);

  // Malformed or absent records leave the level alone.
  const varn_hdl_t other = make_store("volatile:/lumo_dbg_bad");
  // This store is new and has no record to read.
  EXPECT_NE(lumo_sys_varn_restore(other, &setting), 0);
  // Kept in a variable because the key descriptor below only points at its bytes.
  const auto k = be32s({2});
  // One record is too short, one does not begin with 1, and one holds a level out of range.
  for (const auto& bad : {be32s({1}), be32s({2, 3}), be32s({1, 8})}) {
    const varn_data_t kd{k.data(), 4};
    const varn_data_t vd{bad.data(), static_cast<uint32_t>(bad.size())};
    (void)varn_delete(other, &kd);
    // The delete before this makes room for the next bad record under the same key; on the first
    // pass there is nothing to delete, so its result is ignored.
    ASSERT_EQ(varn_store(other, VARN_STORE_ADD, &kd, &vd), 0);
    EXPECT_NE(lumo_sys_varn_restore(other, &setting), 0);
    EXPECT_EQ(fac.level, 5);
  }
}

TEST_F(LumoTest, LevelIsNotSavedWithoutAStore) {
  const varn_hdl_t store = make_store("volatile:/lumo_dbg");
  // A store handle is passed, but the argument before it is 0 and there is no setting block, so
  // the level changes in memory only.
  ASSERT_EQ(lumo_sys_init_helper(ep, "fdmi", "desc", 1, 0, store, nullptr, nullptr), 0);
  EXPECT_EQ(command(LUMO_CMD_SYSLOG_LEVEL, 4), 0);
  EXPECT_EQ(fac.level, 4);
  EXPECT_TRUE(stored(store, 2).empty());
}

TEST_F(LumoTest, DebugSwitchesAndFlagsSurviveThroughTheStore) {
  const varn_hdl_t store = make_store("volatile:/lumo_dbg");
  const lumo_block_t flags{&flags_word, 4};
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 0, store, &flags), 0);
  // One explicit save writes the first record; the call after it turns on saving for later
  // commands.
  ASSERT_EQ(lumo_dbg_varn_save(&flags, store), 0);
  ASSERT_EQ(lumo_config_varn(1, store, &flags), 0);
  EXPECT_EQ(stored(store, 1), be32s({1, 0, 1}));

  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 103), 0);
  EXPECT_EQ(command(LUMO_CMD_DEBUG_ON, 105), 0);
  // Category c takes bit c - 100 of the middle word: 103 and 105 give 0x08 + 0x20 = 0x28. The last
  // word is flags_word.
  EXPECT_EQ(stored(store, 1), be32s({1, 0x28, 1}));

  // Switched off with saving turned off, then registered again from the store.
  ASSERT_EQ(lumo_config_varn(0, store, &flags), 0);
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 0, 0, nullptr), 0);
  EXPECT_EQ(command(LUMO_CMD_DEBUG_OFF, 0), 0);
  EXPECT_EQ(stored(store, 1), be32s({1, 0x28, 1}));
  // Cleared so that the 1 found afterwards can only have come from the store.
  flags_word = 0;
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 1, store, &flags), 0);
  EXPECT_EQ(switched_on(), (std::vector<uint32_t>{103, 105}));
  EXPECT_EQ(flags_word, 1u);
}

TEST_F(LumoTest, LinesGoToTheirSinksBoundedAndPrefixed) {
  ASSERT_EQ(lumo_dbg_init(ep, "fdmi", "desc", 6, k_cats, 0, 0, nullptr), 0);
  // Lines logged during setup are removed, so indexes 0 to 3 belong to the four calls below.
  fake::logs().clear();
  kolva_syslog(3, "<<%%%s-%d-X>> %s", "FDMI", 3, "hello");
  debug_print(1, lumo_dbg_modname, "n=%d", 42);
  const std::string long_text(5000, 'a');
  kolva_syslog(2, "%s", long_text.c_str());
  // A multi-byte character cut in half by the bound is dropped whole.
  const std::string cut = std::string(2046, 'b') + "\xE2\x82\xAC";
  kolva_syslog(2, "%s", cut.c_str());

  auto& logs = fake::logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].kind, 0);
  EXPECT_EQ(logs[0].severity, 3u);
  EXPECT_EQ(logs[0].text, "<<%FDMI-3-X>> hello");
  EXPECT_EQ(logs[1].kind, 1);
  EXPECT_EQ(logs[1].text, "fdmi: n=42");
  EXPECT_EQ(logs[2].text, std::string(2047, 'a'));
  EXPECT_EQ(logs[3].text, std::string(2046, 'b'));
}

}  // namespace
