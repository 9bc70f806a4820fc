// Write-through: the records the writers leave in the stores and the mirror
// messages that follow them, byte for byte; deletions; store and send
// failures; the restore rule; the key and value texts.
#include <map>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

using namespace persist_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// Each test starts a fresh server with the startup messages thrown away, calls a writer, then
// compares the raw store contents and the mirror messages byte for byte. Records are written out
// by hand here, so a change of layout shows up as a failure even if writer and reader change
// together.
class PersistRecords : public fdmi_test::ServerTest {
 protected:
  // The base SetUp must come before start(). Level 7 is the highest syslog severity number, so the
  // severity-3 lines that the tests look for are not held back by the level.
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;
    // Tests address mirrors by index from 0 and count them, so whatever the start sent must be
    // gone first.
    fake::sent_msgs().clear();
  }
  // Reads the store again at each call, so a result kept from before a step can be compared with
  // one taken after it.
  static records db() { return dump(pg().runtime_db_hdl); }
  static records cfg() { return dump(pg().runtime_cfg_hdl); }
};

// {k, v, key, value} as the standby receives it.
bytes mirror(const bytes& k, const bytes& v) {
  // The high byte of the key length is fixed at 0, which is enough for the 20-byte keys here but
  // not for one of 256 bytes or more. The value length needs both bytes: 4820 is 0x12D4 and
  // becomes 0x12, 0xD4.
  bytes p{0, static_cast<uint8_t>(k.size()), static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())};
  p.insert(p.end(), k.begin(), k.end());
  p.insert(p.end(), v.begin(), v.end());
  return p;
}

// Checks the i-th message sent since SetUp, counted from 0. Failed sends are not in that list, so
// they do not take up an index.
void expect_mirror(size_t i, uint32_t opcode, const bytes& payload) {
  // Guards the index below. A failed ASSERT leaves this helper only; the calling test runs on.
  ASSERT_GT(fake::sent_msgs().size(), i);
  const auto& m = fake::sent_msgs()[i];
  EXPECT_EQ(m.opcode, opcode);
  EXPECT_EQ(m.dst.node, 0xFE000000u);
  EXPECT_EQ(m.dst.service, 0u);
  EXPECT_EQ(m.endpoint, pg().endpoint_hdl);
  EXPECT_FALSE(m.is_request);
  EXPECT_EQ(m.payload, payload);
}

TEST_F(PersistRecords, SnmpSettingGoesToTheConfigurationStore) {
  // The record type fills the first two bytes and the rest of the 20 stay zero, as the setting
  // belongs to no VSAN or WWN. Spelled out in full so that the key() helper is not what vouches
  // for the layout.
  const bytes k{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(fdmi_cfg_snmp_notif_varn_update(1, FDMI_VARN_OP_ADD), 0);
  EXPECT_EQ(cfg(), (records{{k, {0, 0, 0, 1}}}));
  EXPECT_TRUE(db().empty());
  ASSERT_EQ(fake::sent_msgs().size(), 1u);
  // 0x0014 is the key length 20 and 0x0004 the value length; then come the key and the big-endian
  // value, 4 + 20 + 4 = 28 bytes in all.
  expect_mirror(0, 7802, {0x00, 0x14, 0x00, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0x00, 0x00, 0x00, 0x01});

  // Writing the same key again replaces the one record.
  ASSERT_EQ(fdmi_cfg_snmp_notif_varn_update(0, FDMI_VARN_OP_ADD), 0);
  EXPECT_EQ(cfg(), (records{{k, {0, 0, 0, 0}}}));
  // There is no deletion of the setting.
  EXPECT_EQ(fdmi_cfg_snmp_notif_varn_update(0, FDMI_VARN_OP_DEL), 0);
  EXPECT_EQ(cfg().size(), 1u);
  // Both additions were mirrored, the replacement too. The deletion returned 0 but neither touched
  // the store nor sent a message.
  EXPECT_EQ(fake::sent_msgs().size(), 2u);
}

TEST_F(PersistRecords, SuppressListIsOneRecordOfTheWholeBitmap) {
  // VSAN n is bit (n - 1) % 8 of byte (n - 1) / 8, lowest bit first. For 4096 that is 4095 / 8 =
  // byte 511, remainder 7, hence 0x80. The two ends of the range show that no VSAN falls outside
  // the 512 bytes.
  uint8_t bitmap[FDMI_SUPPRESS_INFO_LEN] = {};
  bitmap[0] = 0x01;    // VSAN 1
  bitmap[511] = 0x80;  // VSAN 4096
  const bytes k = key(0x8030);
  bytes v(512, 0);
  v[0] = 0x01;
  v[511] = 0x80;
  ASSERT_EQ(fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_ADD), 0);
  EXPECT_EQ(db(), (records{{k, v}}));
  expect_mirror(0, 7802, mirror(k, v));

  // A deletion names the key only: value length 0, no value piece.
  ASSERT_EQ(fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_DEL), 0);
  EXPECT_TRUE(db().empty());
  expect_mirror(1, 7803, mirror(k, {}));
}

TEST_F(PersistRecords, NullValueIsTheOneByteZero) {
  const bytes k = key(0x8030);
  // A record added without a value still gets one byte, so its presence alone carries the meaning.
  // The trace says dummy_val in place of a hex text.
  ASSERT_EQ(fdmi_varn_add(pg().runtime_db_hdl, k.data(), 20, nullptr, 0), 0);
  EXPECT_EQ(db(), (records{{k, {0}}}));
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "Adding varn key (8030000000000000000000000000000000000000) with dummy_val")
                .size(),
            1u);
}

TEST_F(PersistRecords, NothingIsWrittenWhileTheDatabaseIsRestored) {
  const bytes k = key(0x8030);
  // With this flag set an addition returns 0 although nothing is stored or mirrored, so a writer
  // called during the rebuild sees success. A return of 0 is therefore no proof that a record
  // exists.
  pg().restore_in_progress = 1;
  EXPECT_EQ(fdmi_varn_add(pg().runtime_db_hdl, k.data(), 20, k.data(), 20), 0);
  EXPECT_TRUE(db().empty());
  EXPECT_TRUE(fake::sent_msgs().empty());
  // Deletions are not held back.
  pg().restore_in_progress = 0;
  // The flag is lowered for a moment to get a record into the store; otherwise the deletion below
  // would have nothing to remove.
  ASSERT_EQ(fdmi_varn_add(pg().runtime_db_hdl, k.data(), 20, k.data(), 20), 0);
  pg().restore_in_progress = 1;
  EXPECT_EQ(fdmi_varn_del(pg().runtime_db_hdl, k.data(), 20), 0);
  EXPECT_TRUE(db().empty());
  EXPECT_EQ(fake::sent_msgs().back().opcode, 7803u);
}

TEST_F(PersistRecords, StoreFailureIsReportedAndNotMirrored) {
  uint8_t bitmap[FDMI_SUPPRESS_INFO_LEN] = {};
  // The 1 makes the first store call fail. The helper hands back what the lambda returned, so this
  // also shows that the store's own error code reaches the writer's caller unchanged.
  EXPECT_EQ(fdmi_test::under_store_fault("store", 1, VARN_ERR_IO,
                                         [&] { return fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_ADD); }),
            VARN_ERR_IO);
  EXPECT_TRUE(db().empty());
  // A mirror follows a stored record only. Sent after a failed write, it would give the standby a
  // record that the active does not have.
  EXPECT_EQ(mirrors_sent(), 0u);
  // One line per failed write: the writer's, which names the record.
  EXPECT_EQ(syslog_with("VARN_ERROR"),
            (std::vector<std::string>{
                "<<%FDMI-3-VARN_ERROR>> VARN operation fdmi varn_add call in fdmi suppress_update_varn_update fail "
                "returned err: 0x40480002"}));
  // 1078460418 is 0x40480002 in decimal: this trace prints the same error code that the syslog
  // line shows in hex.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "varn store called from fdmi varn_add failed with 1078460418").size(), 1u);

  // A record of the configuration store: its one store call (add or replace) failing.
  EXPECT_EQ(fdmi_test::under_store_fault("store", 1, VARN_ERR_IO,
                                         [] { return fdmi_cfg_snmp_notif_varn_update(1, FDMI_VARN_OP_ADD); }),
            VARN_ERR_IO);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_cfg_snmp_notif_varn_update: fdmi varn_add failed error=0x40480002").size(),
            1u);
  EXPECT_EQ(syslog_with("fdmi varn_add call in fdmi fdmi_cfg_snmp_notif_varn_update fail").size(), 1u);
}

TEST_F(PersistRecords, FailedMirrorLeavesTheRecordWritten) {
  uint8_t bitmap[FDMI_SUPPRESS_INFO_LEN] = {};
  fake::fail_send(1);
  // Here -1 does not mean that nothing was written: the record is in the store and just the
  // message to the standby failed. The syslog line shows the same -1 as 0xffffffff.
  EXPECT_EQ(fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_ADD), -1);
  EXPECT_EQ(db().size(), 1u);
  EXPECT_EQ(syslog_with("ZUNO_API_ERROR"),
            std::vector<std::string>{
                "<<%FDMI-3-ZUNO_API_ERROR>> API, fdmi sync_to_standby from fdmi varn_add returned 0xffffffff"});
  fake::fail_send(1);
  // Same rule for a deletion: the record is gone from the store even though the writer returns -1.
  EXPECT_EQ(fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_DEL), -1);
  EXPECT_TRUE(db().empty());
  EXPECT_EQ(syslog_with("fdmi sync_to_standby from fdmi varn_del").size(), 1u);
}

// Three operations in one transaction give three mirrors at commit: add k1, add k2, delete k1. The
// second send is made to fail, so the first and third arrive and k2 is missing on the standby's
// side while the store holds it.
TEST_F(PersistRecords, AChangesMirrorsLeaveInOrderAfterItsCommitAndAFailedOneIsLoggedAlone) {
  const bytes k1{0x80, 0x30, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bytes k2{0x80, 0x30, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const bytes v{7, 7};
  const varn_hdl_t h = pg().runtime_db_hdl;
  {
    fdmi_persist_txn txn;
    ASSERT_EQ(fdmi_varn_add(h, k1.data(), 20, v.data(), 2), 0);
    ASSERT_EQ(fdmi_varn_add(h, k2.data(), 20, v.data(), 2), 0);
    // k1 is added and deleted within the same change. The two are not cancelled against each
    // other; both messages go out, in this order.
    ASSERT_EQ(fdmi_varn_del(h, k1.data(), 20), 0);
    EXPECT_TRUE(fake::sent_msgs().empty());  // held until the change is stored
    fake::fail_send(2);
    // Commit still returns true with a failed send: the change is stored by then, and the lost
    // mirror shows up in the syslog alone.
    EXPECT_TRUE(txn.commit());
  }
  EXPECT_EQ(db(), (records{{k2, v}}));
  ASSERT_EQ(fake::sent_msgs().size(), 2u);
  expect_mirror(0, 7802, mirror(k1, v));
  expect_mirror(1, 7803, mirror(k1, {}));
  EXPECT_EQ(syslog_with("ZUNO_API_ERROR"),
            std::vector<std::string>{
                "<<%FDMI-3-ZUNO_API_ERROR>> API, fdmi sync_to_standby from fdmi varn_add returned 0xffffffff"});
}

TEST_F(PersistRecords, DeletingWhatIsNotStoredIsAFailure) {
  uint8_t bitmap[FDMI_SUPPRESS_INFO_LEN] = {};
  // Unlike a deletion on the standby, where a missing record is no failure, the active's writer
  // passes the not-found code on to its caller.
  EXPECT_EQ(fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_DEL), VARN_ERR_NOT_FOUND);
  EXPECT_TRUE(fake::sent_msgs().empty());
  // Not-found is reported once, by the writer.
  EXPECT_EQ(syslog_with("VARN_ERROR"),
            std::vector<std::string>{"<<%FDMI-3-VARN_ERROR>> VARN operation fdmi varn_del call in fdmi "
                                     "suppress_update_varn_update fail returned err: 0x40480003"});
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "varn delete called from fdmi varn_del failed with 0x40480003").size(), 1u);
  // Not-found and other errors have separate trace texts, the first with the code in hex and the
  // second in decimal. This makes sure that a missing record does not give both.
  EXPECT_TRUE(traces_with(FDMI_TRC_VARN, "varn_delete call from fdmi varn_del failed with err").empty());

  // The record is still missing, but the injected fault takes the place of the store's answer, so
  // the caller gets VARN_ERR_IO and not the not-found code.
  EXPECT_EQ(fdmi_test::under_store_fault("delete", 1, VARN_ERR_IO,
                                         [&] { return fdmi_suppress_update_varn_update(bitmap, FDMI_VARN_OP_DEL); }),
            VARN_ERR_IO);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "varn_delete call from fdmi varn_del failed with err: 1078460418").size(), 1u);
  // Each failed deletion is logged once, by the writer.
  EXPECT_EQ(syslog_with("VARN_ERROR").size(), 2u);
  EXPECT_TRUE(syslog_with("varn_delete from fdmi varn_del").empty());
}

TEST_F(PersistRecords, KeyAndValueTexts) {
  bytes k(24);
  // Bytes 0xA0 to 0xB7, all different, so a cut at the wrong place or a swapped byte changes the
  // text.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(std::string(varn_key_to_char(k.data(), 20)), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  // The text stops after 20 bytes, the length of a key, whatever length is passed; a shorter key
  // is printed at its own length.
  EXPECT_EQ(std::string(varn_key_to_char(k.data(), 24)), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  EXPECT_EQ(std::string(varn_key_to_char(k.data(), 2)), "a0a1");
  const bytes v(6000, 0x5C);
  std::string expected;
  for (int i = 0; i < 5120; ++i) expected += "5c";  // the first 5120 bytes only
  EXPECT_EQ(std::string(varn_val_to_char(v.data(), 6000)), expected);
  // A null value gives an empty text even with a length of 4, so the pointer is not read.
  EXPECT_EQ(std::string(varn_val_to_char(nullptr, 4)), "");
}

// ---- database records ---------------------------------------------------------

using fdmi_test::wwn;

// Overwrites bytes in place and does not grow the buffer: at plus the list's length must stay
// within b. Bytes not put stay as they were, zero in the expected records below.
void put(bytes& b, size_t at, std::initializer_list<uint8_t> v) { std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at)); }

TEST_F(PersistRecords, VsanRecordWithItsDomainTable) {
  fdmi_vsan_info_t v;
  v.vsan = 7;
  v.switch_wwn = wwn(0x1000000000000007);
  v.isw_timeout = {5, 250000};
  v.local_dm_id = 0x21;
  v.interop_mode = 4;
  v.hba_count = 9;  // not part of the record
  // Entries are indexed by domain id. 239 is the last one the record has room for, so this pair
  // covers an inner entry and the end of the table.
  v.dm_info[0x21] = {1, 0, wwn(0x1000000000000007), 0};
  v.dm_info[239] = {0, 0, wwn(0x20000000000000EF), 1};
  ASSERT_EQ(fdmi_vsan_info_varn_update(&v, FDMI_VARN_OP_ADD), 0);

  bytes k(20, 0);
  put(k, 0, {0x80, 0x00, 0, 0, 0, 0, 0, 7});
  // A 20-byte head and 240 domain entries of 20 bytes: 20 + 240 * 20 = 4820. Entry 0x21 starts at
  // 20 + 20 * 33 = 680, entry 239 at 4800.
  bytes e(4820, 0);
  // Switch WWN, the two timeout words (0x0003D090 is 250000), local domain id, interop mode and
  // two zero bytes. The hba_count of 9 must not turn up anywhere.
  put(e, 0, {0x10, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 5, 0x00, 0x03, 0xD0, 0x90, 0x21, 0x04, 0, 0});
  put(e, 20 + 20 * 0x21, {0, 0, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0});
  put(e, 20 + 20 * 239, {0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0xEF, 0, 0, 0, 1});
  EXPECT_EQ(db(), (records{{k, e}}));
  expect_mirror(0, 7802, mirror(k, e));

  ASSERT_EQ(fdmi_vsan_info_varn_update(&v, FDMI_VARN_OP_DEL), 0);
  EXPECT_TRUE(db().empty());
  expect_mirror(1, 7803, mirror(k, {}));
}

TEST_F(PersistRecords, HbaRecordWithPortsAndAttributes) {
  hba_ent_t h;
  h.vsan = 3;
  h.principal_sw_wwn = wwn(0x2000000000000011);
  h.hba_id = wwn(0x1000000000AABBCC);
  h.principal_dm_id = 5;
  h.fcid = 0x050100;
  h.locally_registered = 0;
  h.port_list = fdmi_db_port_list_make(2);
  fdmi_db_port_list_set_wwn(*h.port_list, 0, wwn(0x2100000000000001));
  fdmi_db_port_list_set_wwn(*h.port_list, 1, wwn(0x2100000000000002));
  const bytes attr{0, 0, 0, 1, 0, 1, 0, 8, 'a', 'b', 'c', 'd'};
  h.hba_attr = fdmi_db_attr_block_copy(attr);
  // The length is kept apart from the block and must be set with it: 4 bytes of count plus one
  // attribute of 8, whose length includes its own 4-byte head.
  h.hba_attr_len = 12;
  ASSERT_EQ(fdmi_hba_ent_varn_update(&h, FDMI_VARN_OP_ADD), 0);

  bytes k(20, 0);
  // Type in bytes 0 and 1, the VSAN ending at byte 7, the HBA's WWN in bytes 8 to 15, and zeros up
  // to 20.
  put(k, 0, {0x80, 0x10, 0, 0, 0, 0, 0, 3, 0x10, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC});
  // The fixed part is 292 bytes: 36 of head and room for 32 port WWNs of 8 bytes. The attribute
  // block follows at 292 whatever the number of ports, here 12 bytes up to 304.
  bytes e(304, 0);
  put(e, 0, {0x20, 0, 0, 0, 0, 0, 0, 0x11});
  // From offset 16: domain id in one byte, FCID at 20, attribute length 0x000C at 24, the locally
  // registered flag at 28 and the port count at 32.
  put(e, 16, {5, 0, 0, 0, 0x00, 0x05, 0x01, 0x00, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  put(e, 36, {0x21, 0, 0, 0, 0, 0, 0, 1, 0x21, 0, 0, 0, 0, 0, 0, 2});
  put(e, 292, {0, 0, 0, 1, 0, 1, 0, 8, 'a', 'b', 'c', 'd'});
  EXPECT_EQ(db(), (records{{k, e}}));
  expect_mirror(0, 7802, mirror(k, e));

  // Without attributes and ports: the fixed 292 bytes, n = 0, m = 0.
  h.hba_attr.reset();
  h.hba_attr_len = 0;
  h.port_list.reset();
  h.locally_registered = 1;
  ASSERT_EQ(fdmi_hba_ent_varn_update(&h, FDMI_VARN_OP_ADD), 0);
  bytes bare(292, 0);
  put(bare, 0, {0x20, 0, 0, 0, 0, 0, 0, 0x11});
  put(bare, 16, {5, 0, 0, 0, 0x00, 0x05, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(db(), (records{{k, bare}}));
}

// A list past the record's room is not written at all: a shortened record
// would silently lose ports at the next restore.
TEST_F(PersistRecords, HbaRecordRefusesMoreThan32Ports) {
  hba_ent_t h;
  h.vsan = 3;
  h.hba_id = wwn(1);
  // A good record goes in first, so that the refusal below can be seen to leave the old record and
  // its single mirror as they were.
  ASSERT_EQ(fdmi_hba_ent_varn_update(&h, FDMI_VARN_OP_ADD), 0);
  const records before = db();
  h.port_list = fdmi_db_port_list_make(33);
  // One port too many: 36 + 33 * 8 = 300 would run 8 bytes into the place where the attributes
  // start.
  for (uint32_t i = 0; i < 33; ++i) fdmi_db_port_list_set_wwn(*h.port_list, i, wwn(0x2100000000000000 + i));
  EXPECT_EQ(fdmi_hba_ent_varn_update(&h, FDMI_VARN_OP_ADD), VARN_ERR_VALUE_SIZE);
  EXPECT_EQ(db(), before);
  EXPECT_EQ(mirrors_sent(), 1u);
  EXPECT_EQ(syslog_with("fdmi varn_add call in fdmi hba_ent_varn_update fail").size(), 1u);

  // Exactly 32 fit.
  h.port_list = fdmi_db_port_list_make(32);
  ASSERT_EQ(fdmi_hba_ent_varn_update(&h, FDMI_VARN_OP_ADD), 0);
  // The port area has a fixed size, so 32 ports give the same 292 bytes as none; only the count,
  // whose low byte is at 35, tells them apart.
  EXPECT_EQ(db().begin()->second.size(), 292u);
  EXPECT_EQ(db().begin()->second[35], 32);
}

TEST_F(PersistRecords, PortRecordTakesItsVsanFromItsHba) {
  hba_ent_t h;
  h.vsan = 0x0FFF;
  fdmi_port_attr_ent_t p;
  // The port entry is keyed through this pointer, so it has to be set before the writer is called.
  // VSAN 0x0FFF appears as 0x0F, 0xFF in bytes 6 and 7 of the key.
  p.hba = &h;
  p.port_wwn = wwn(0x2100000000000009);
  ASSERT_EQ(fdmi_port_ent_varn_update(&p, FDMI_VARN_OP_ADD), 0);
  bytes k(20, 0);
  put(k, 0, {0x80, 0x20, 0, 0, 0, 0, 0x0F, 0xFF, 0x21, 0, 0, 0, 0, 0, 0, 0x09});
  EXPECT_EQ(db(), (records{{k, {0, 0, 0, 0}}}));  // no attributes: the 4-byte value 0

  const bytes attr{0, 0, 0, 1, 0, 2, 0, 6, 0x01, 0x02};
  p.port_attr = fdmi_db_attr_block_copy(attr);
  p.port_attr_len = 10;
  ASSERT_EQ(fdmi_port_ent_varn_update(&p, FDMI_VARN_OP_ADD), 0);
  // The value is a 4-byte length followed by the block: 4 + 10 = 14 bytes. Without attributes the
  // length word 0 remains, so a port's value is not empty.
  EXPECT_EQ(db(), (records{{k, {0, 0, 0, 10, 0, 0, 0, 1, 0, 2, 0, 6, 0x01, 0x02}}}));
  ASSERT_EQ(fdmi_port_ent_varn_update(&p, FDMI_VARN_OP_DEL), 0);
  EXPECT_TRUE(db().empty());
  expect_mirror(2, 7803, mirror(k, {}));
}

// What a registration leaves behind: its records in runtime_db, and for each
// of them a mirror message carrying exactly the stored bytes.
TEST_F(PersistRecords, RegistrationRecordsAndTheirMirrors) {
  const fdmi_wwn_t sw = wwn(0x1000000000000001);
  ASSERT_NE(fdmi_vsan_db_init(1, &sw, 1, 0, 1), nullptr);
  // A 4-byte count of 2, then the port WWNs of 8 bytes each. The registration must turn each into
  // a port record of its own.
  const bytes plist{0, 0, 0, 2, 0x20, 0, 0, 0, 0, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0, 2};
  const bytes attr{0, 0, 0, 1, 0, 1, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_NE(fdmi_hba_ent_add(fdmi_test::make_desc({.vsan = 1, .s_id = 0x010100}), wwn(0x1000000000000099), nullptr, 0,
                             plist, attr),
            nullptr);

  bytes vk(20, 0);
  put(vk, 0, {0x80, 0x00, 0, 0, 0, 0, 0, 1});
  bytes vv(4820, 0);
  put(vv, 0, {0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 1, 0});
  bytes hk(20, 0);
  put(hk, 0, {0x80, 0x10, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 0x99});
  // 292 fixed bytes and the 16-byte attribute block, whose length is the 0x10 at offset 25.
  bytes hv(308, 0);
  put(hv, 16, {0, 0, 0, 0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2});
  put(hv, 36, {0x20, 0, 0, 0, 0, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0, 2});
  put(hv, 292, {0, 0, 0, 1, 0, 1, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8});
  bytes p1(20, 0);
  put(p1, 0, {0x80, 0x20, 0, 0, 0, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0, 1});
  bytes p2 = p1;
  // Byte 15 is the last byte of the WWN in the key, the one place where the two ports differ.
  p2[15] = 2;
  const records expected{{vk, vv}, {hk, hv}, {p1, {0, 0, 0, 0}}, {p2, {0, 0, 0, 0}}};
  EXPECT_EQ(db(), expected);

  // The standby saw every one of them last as it is stored, and no deletion.
  std::map<bytes, bytes> last;
  for (const auto& m : fake::sent_msgs()) {
    ASSERT_EQ(m.opcode, 7802u);
    // 4 bytes of lengths and a 20-byte key; a shorter payload would make the slice below run past
    // its end.
    ASSERT_GE(m.payload.size(), 24u);
    const bytes k(m.payload.begin() + 4, m.payload.begin() + 24);
    last[k] = m.payload;
  }
  // Equal sizes rule out mirrors of records that are not stored. A stored record without a mirror
  // would also fail below, as last[k] then yields an empty payload.
  ASSERT_EQ(last.size(), expected.size());
  for (const auto& [k, v] : expected) EXPECT_EQ(last[k], mirror(k, v));
}

// One row per writer and operation. The fault must name the store call that the operation makes,
// "store" for an addition and "delete" for a deletion, or it would not strike. An empty trace text
// skips the trace check.
struct writer_fault {
  const char* name;
  uint32_t op;
  const char* fault;
  const char* trace;
  const char* syslog;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// writer_fault. Without it a failing row would be printed as raw bytes.
void PrintTo(const writer_fault& c, std::ostream* os) { *os << c.name << (c.op == FDMI_VARN_OP_DEL ? "_del" : "_add"); }

class PersistWriterFault : public PersistRecords, public ::testing::WithParamInterface<writer_fault> {};

// The record is first written, then the write or deletion under test fails:
// the writer reports it with its own texts and the store keeps what it had.
TEST_P(PersistWriterFault, ReportsWithItsOwnTexts) {
  const writer_fault& c = GetParam();
  fdmi_vsan_info_t v;
  v.vsan = 2;
  hba_ent_t h;
  h.vsan = 2;
  fdmi_port_attr_ent_t p;
  p.hba = &h;
  const std::string name = c.name;
  // Picks the writer by the row's name. Any name other than the first three ends at the suppress
  // list, so a new writer needs its own branch here as well as its rows.
  auto run = [&](uint32_t op) {
    if (name == "vsan") return fdmi_vsan_info_varn_update(&v, op);
    if (name == "hba") return fdmi_hba_ent_varn_update(&h, op);
    if (name == "port") return fdmi_port_ent_varn_update(&p, op);
    uint8_t bitmap[FDMI_SUPPRESS_INFO_LEN] = {};
    return fdmi_suppress_update_varn_update(bitmap, op);
  };
  // A deletion needs a record to fail on, and an addition becomes a replacement, so the comparison
  // with before shows that the old value survives.
  ASSERT_EQ(run(FDMI_VARN_OP_ADD), 0);
  const records before = db();
  EXPECT_EQ(fdmi_test::under_store_fault(c.fault, 1, VARN_ERR_IO, [&] { return run(c.op); }), VARN_ERR_IO);
  EXPECT_EQ(db(), before);
  // The one mirror is that of the successful first write; the failed operation sent none.
  EXPECT_EQ(mirrors_sent(), 1u);
  if (*c.trace != '\0') {
    EXPECT_EQ(traces_with(FDMI_TRC_VARN, c.trace).size(), 1u) << c.trace;
  }
  EXPECT_EQ(syslog_with(c.syslog).size(), 1u) << c.syslog;
}

// The texts depend on the test body: VSAN 2 is set there, and 0x40480002 is the VARN_ERR_IO it
// injects. Change them together.
const writer_fault k_writer_faults[] = {
    {"vsan", FDMI_VARN_OP_ADD, "store", "vsan 2: fdmi_vsan_info_varn_update: fdmi varn_add failed error=0x40480002",
     "fdmi varn_add call in fdmi vsan_info_varn_update fail"},
    {"vsan", FDMI_VARN_OP_DEL, "delete", "vsan 2: fdmi_vsan_info_varn_update: fdmi varn_del failed error=0x40480002",
     "fdmi varn_del call in fdmi vsan_info_varn_update fail"},
    {"hba", FDMI_VARN_OP_ADD, "store", "vsan 2: fdmi_hba_ent_varn_update: fdmi varn_add failed error=0x40480002",
     "fdmi varn_add call in fdmi hba_ent_varn_update fail"},
    {"hba", FDMI_VARN_OP_DEL, "delete", "vsan 2: fdmi_hba_ent_varn_update: fdmi varn_del failed error=0x40480002",
     "fdmi varn_del call in fdmi hba_ent_varn_update fail"},
    {"port", FDMI_VARN_OP_ADD, "store", "vsan 2: fdmi_port_ent_varn_update: fdmi varn_add failed error=0x40480002",
     "fdmi varn_add call in fdmi port_ent_varn_update fail"},
    {"port", FDMI_VARN_OP_DEL, "delete", "vsan 2: fdmi_port_ent_varn_update: fdmi varn_del failed error=0x40480002",
     "fdmi varn_del call in fdmi port_ent_varn_update fail"},
    {"suppress", FDMI_VARN_OP_ADD, "store", "", "fdmi varn_add call in fdmi suppress_update_varn_update fail"},
    {"suppress", FDMI_VARN_OP_DEL, "delete", "", "fdmi varn_del call in fdmi suppress_update_varn_update fail"},
};
// Test names must be unique within the suite, so the operation is added to the writer's name, as
// in vsan_add and vsan_del.
INSTANTIATE_TEST_SUITE_P(Writers, PersistWriterFault, ::testing::ValuesIn(k_writer_faults), [](const auto& pi) {
  return std::string(pi.param.name) + (pi.param.op == FDMI_VARN_OP_DEL ? "_del" : "_add");
});

}  // namespace
