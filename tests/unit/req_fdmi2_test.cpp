// The FDMI-2 option of a VSAN, through whole frames: which attribute blocks
// an HBA may register with the option off and on, partial updates of any
// type, the refresh of an HBA that re-registers from one of its ports, NPIV
// virtual ports registering themselves, and peers' FDMI-2 content taken
// whatever the local setting.
#include <gmock/gmock.h>

#include <algorithm>

#include "feature/fdmi/server/fdmi_records.h"
#include "tests/unit/persist_test_util.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;

constexpr uint8_t k_peer = 5;

bytes text(const char* s, size_t width) {
  bytes b(width, 0);
  for (size_t i = 0; s[i] != 0 && i < width; ++i) b[i] = static_cast<uint8_t>(s[i]);
  return b;
}
bytes wwn_value(uint8_t last) { return {0x20, 0, 0, 0, 0x0C, 0, 0xF2, last}; }
bytes fc4_bits() {
  bytes b(32, 0);
  b[2] = 0x01;  // FCP
  b[7] = 0x01;  // FC-CT
  return b;
}

// Every HBA type of both levels, not in type order.
bytes full_hba_block() {
  return block({attr(0x00E0, text("EXAMPLE0", 8)), node_name(), attr(0x000C, text("host-a node", 16)),
                attr(2, text("Example", 8)), attr(3, text("SN0001", 8)), attr(4, text("X200", 4)),
                attr(5, text("Simulated adapter", 20)), attr(6, text("1.0", 4)), attr(7, text("2.1", 4)),
                attr(8, text("3.2", 4)), attr(9, text("4.3", 4)), attr(10, text("Linux 6", 8)), attr(11, be32(2048)),
                attr(0x000D, be32(0x01020304)), attr(0x000E, be32(4)), attr(0x000F, wwn_value(0xFA)),
                attr(0x0010, text("5.4", 4)), attr(0x0011, be32(1))});
}

// Every port type of both levels, Port State before Active FC-4 Types; or
// in type order, as a merge writes it.
bytes full_port_block(uint32_t discovered = 3, bool type_order = false) {
  std::vector<bytes> e = {attr(1, fc4_bits()), attr(2, be32(0x0F)), attr(3, be32(8)), attr(4, be32(2048)),
                          attr(5, text("/dev/host0", 12)), attr(6, text("host-a", 8)), attr(0x0101, be32(2)),
                          attr(7, wwn_value(0x01)), attr(8, w(k_hba)), attr(9, text("host-a port", 12)),
                          attr(0x000A, be32(1)), attr(0x000B, be32(8)), attr(0x000C, wwn_value(0xFA)),
                          attr(0x000D, fc4_bits()), attr(0x0102, be32(discovered)), attr(0x0103, be32(k_hba_fcid))};
  if (type_order) {
    std::stable_sort(e.begin(), e.end(), [](const bytes& a, const bytes& b) { return bio::get_be16(a, 0) < bio::get_be16(b, 0); });
  }
  bytes b = be32(static_cast<uint32_t>(e.size()));
  for (const auto& x : e) b = b + x;
  return b;
}

class ReqFdmi2 : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    ready_vsan()->dm_info[k_peer].reachable = 1;
  }

  static void option(bool on) { fdmi_fdmi2_set(k_vsan, on); }

  // The name server answers the next two FCID queries with port: the origin
  // check's and the refresh rule's.
  static void ns_knows_twice(uint32_t fcid, const fdmi_wwn_t& port) {
    const uint32_t t = fake::ns_token();
    fake::script_next_ns_reply(fake::ns_reply_for(t, k_vsan, fcid, port));
    fake::script_response(t + 1, fake::ns_reply_for(t + 1, k_vsan, fcid, port));
  }

  // Inter-switch commands sent to the peer, in order.
  static std::vector<uint16_t> announced() {
    std::vector<uint16_t> out;
    for (const auto& f : fake::sent_frames())
      if (f.sock_index == 2 && frame_desc_decode(f.desc).d_id == 0xFFFC00u + k_peer)
        out.push_back(bio::get_be16(f.payload, 8));
    return out;
  }

  static bytes port_attrs(const fdmi_wwn_t& port) {
    return ask(from_hba(), ct(FDMI_CMD_GPAT) + w(port)).payload;
  }
};

// The outcome of one request: 0 for an accept, else reason and explanation.
struct outcome {
  uint8_t reason;
  uint8_t expl;
  bool operator==(const outcome&) const = default;
};
constexpr outcome k_accept{0, 0};
outcome of(const answer& a) { return a.code() == FDMI_CMD_ACCEPT ? k_accept : outcome{a.reason(), a.expl()}; }
void PrintTo(const outcome& o, std::ostream* os) { *os << int{o.reason} << "/0x" << std::hex << int{o.expl}; }

TEST_F(ReqFdmi2, AttributeBlocksWithTheOptionOffAndOn) {
  struct row {
    const char* what;
    bool port;  // an RPA of the HBA's port, else an RHBA of a fresh HBA
    bytes blk;
    outcome off, on;
  };
  const outcome unknown{9, 0x00};
  const std::vector<row> rows = {
      {"every HBA type, out of order", false, full_hba_block(), unknown, k_accept},
      {"FDMI-1 HBA types alone", false, block({attr(2, text("Example", 8)), node_name()}), k_accept, k_accept},
      {"BIOS Version empty (an entry of 4)", false, block({node_name(), attr(0x0010, {})}), unknown, k_accept},
      {"Node Symbolic Name empty", false, block({attr(0x000C, {}), node_name()}), unknown, k_accept},
      {"Manufacturer empty: an FDMI-1 string keeps its minimum", false, block({node_name(), attr(2, {})}),
       {4, 0x13}, {4, 0x13}},
      {"Vendor Identifier twice", false, block({node_name(), attr(0xE0, text("A", 8)), attr(0xE0, text("B", 8))}),
       unknown, {9, 0x12}},
      {"Number of Ports twice, apart", false,
       block({attr(0x0E, be32(2)), node_name(), attr(2, text("E", 4)), attr(0x0E, be32(2))}), unknown, {9, 0x12}},
      {"Fabric Name of 4 bytes", false, block({node_name(), attr(0x000F, be32(1))}), unknown, {4, 0x13}},
      {"vendor-specific type", false, block({node_name(), attr(0xF001, be32(1))}), unknown, unknown},
      {"port type 0x0101 in an HBA block", false, block({node_name(), attr(0x0101, be32(1))}), unknown, unknown},
      {"every port type, Port State before Active FC-4 Types", true, full_port_block(), unknown, k_accept},
      {"FDMI-1 port types alone", true, block({attr(3, be32(8))}), k_accept, k_accept},
      {"Port State twice", true, block({attr(0x0101, be32(2)), attr(3, be32(8)), attr(0x0101, be32(2))}), unknown,
       {9, 0x22}},
      {"Port Symbolic Name empty", true, block({attr(9, {})}), unknown, k_accept},
      {"Port Identifier of 3 bytes", true, block({attr(0x0103, {1, 2, 3})}), unknown, {4, 0x23}},
      {"vendor type alone", true, block({attr(0xF100, be32(1))}), unknown, unknown},
      {"HBA type 0x00E0 in a port block", true, block({attr(0x00E0, text("A", 8))}), unknown, unknown},
  };
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba})).code(), FDMI_CMD_ACCEPT);
  uint8_t next_id = 0x40;
  fdmi_wwn_t first_on{};  // the HBA of the first row with the option on
  for (const bool on : {false, true}) {
    option(on);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (on ? ", option on" : ", option off"));
      if (r.port) {
        EXPECT_EQ(of(hba_asks(ct(FDMI_CMD_RPA) + w(k_hba) + r.blk)), on ? r.on : r.off);
      } else {
        fdmi_wwn_t id = k_hba;
        id[7] = next_id++;
        if (on && first_on == fdmi_wwn_t{}) first_on = id;
        EXPECT_EQ(of(hba_asks(ct(FDMI_CMD_RHBA) + rhba(id, {id}, r.blk), id)), on ? r.on : r.off);
      }
    }
  }
  // What was registered is what was sent, in the order sent.
  const answer a = ask(from_hba(), ct(FDMI_CMD_GHAT) + w(first_on));
  EXPECT_EQ(a.payload, port_list({first_on}) + full_hba_block());
}

// A block of any single type updates that attribute and keeps the others,
// the merged block written back in type order, the stored record holding it.
TEST_F(ReqFdmi2, PartialUpdatesOfEveryType) {
  option(true);
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba})).code(), FDMI_CMD_ACCEPT);
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RPA) + w(k_hba) + full_port_block(3)).code(), FDMI_CMD_ACCEPT);
  const bytes before = port_attrs(k_hba);
  ASSERT_EQ(bio::get_be32(before, 0), 16u);

  for (const auto& info : fdmi_attr_table(true)) {
    SCOPED_TRACE(info.name);
    // The value of that type in the full block, with its last byte changed.
    bytes value;
    size_t at = 4;
    while (at < before.size() && bio::get_be16(before, at) != info.type) at += bio::get_be16(before, at + 2);
    ASSERT_LT(at, before.size());
    value.assign(before.begin() + static_cast<std::ptrdiff_t>(at + 4),
                 before.begin() + static_cast<std::ptrdiff_t>(at + bio::get_be16(before, at + 2)));
    if (!value.empty()) value.back() = static_cast<uint8_t>(value.back() ^ 0x5A);
    ASSERT_EQ(hba_asks(ct(FDMI_CMD_RPA) + w(k_hba) + block({attr(info.type, value)})).code(), FDMI_CMD_ACCEPT);
    const bytes now = port_attrs(k_hba);
    ASSERT_EQ(now.size(), before.size());
    bytes want = now;
    std::copy(value.begin(), value.end(), want.begin() + static_cast<std::ptrdiff_t>(at + 4));
    EXPECT_EQ(now, want);
  }
  // Every type once, ascending.
  const bytes after = port_attrs(k_hba);
  std::vector<uint16_t> types;
  for (size_t at = 4; at < after.size(); at += bio::get_be16(after, at + 2)) types.push_back(bio::get_be16(after, at));
  std::vector<uint16_t> want_types;
  for (const auto& info : fdmi_attr_table(true)) want_types.push_back(info.type);
  EXPECT_EQ(types, want_types);
  // An HBA block always names its node; beside it, one type of either level.
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHAT) + w(k_hba) + full_hba_block()).code(), FDMI_CMD_ACCEPT);
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHAT) + w(k_hba) + block({attr(0x0E, be32(8)), node_name()})).code(),
            FDMI_CMD_ACCEPT);
  const bytes hba = ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba)).payload;
  EXPECT_EQ(bio::get_be32(hba, 12), 18u);  // after the port list: every type once
  const bytes eight_ports = attr(0x0E, be32(8));
  EXPECT_NE(std::search(hba.begin(), hba.end(), eight_ports.begin(), eight_ports.end()), hba.end());
  EXPECT_EQ(of(hba_asks(ct(FDMI_CMD_RHAT) + w(k_hba) + block({attr(0x0E, be32(8))}))), (outcome{9, 0x14}));

  const auto stored = persist_test::dump(persist_test::pg().runtime_db_hdl);
  const auto it = stored.find(persist_test::key(FDMI_VARN_KEY_PORT_ENT, k_vsan, 0x1000000000000C01));
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->second, be32(static_cast<uint32_t>(after.size())) + after);
}

// An HBA that re-registers from one of its registered ports replaces its
// registration with the option on; with it off, or from a port it never
// registered, it is refused as registered already.
TEST_F(ReqFdmi2, RegisteringAgainFromAnOwnPortRefreshes) {
  const bytes first = rhba(k_hba, {k_hba, k_p2}, block({node_name(0x01), attr(2, text("old", 4))}));
  const bytes again = rhba(k_hba, {k_p2, k_hba}, full_hba_block());
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHBA) + first).code(), FDMI_CMD_ACCEPT);
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RPA) + w(k_p2) + block({attr(3, be32(8))}), k_p2).code(), FDMI_CMD_ACCEPT);

  ns_knows(k_hba_fcid, k_p2);
  EXPECT_EQ(of(ask(from_hba(), ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_p2, k_hba}))), (outcome{9, 0x10}));

  option(true);
  ns_knows_twice(0x010207, k_p3);  // a port of the new list that the HBA never registered
  EXPECT_EQ(of(ask(from_hba(0x010207), ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba, k_p3}))), (outcome{9, 0x10}));

  const size_t sent = announced().size();
  ns_knows_twice(k_hba_fcid, k_p2);
  EXPECT_EQ(of(ask(from_hba(), ct(FDMI_CMD_RHBA) + again)), k_accept);
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba)).payload, port_list({k_p2, k_hba}) + full_hba_block());
  EXPECT_TRUE(port_attrs(k_p2).empty());  // its attributes went with the old registration
  const auto now = announced();
  EXPECT_EQ(std::vector<uint16_t>(now.begin() + static_cast<std::ptrdiff_t>(sent), now.end()),
            (std::vector<uint16_t>{FDMI_CMD_FDRN, FDMI_CMD_FRN}));

  // A refresh that the database refuses leaves the registration whole.
  bytes list33 = be32(33) + w(k_hba);
  for (uint8_t i = 1; i < 33; ++i) list33 = list33 + bytes{0x30, 0, 0, 0, 0, 0, 0, i};
  ns_knows_twice(k_hba_fcid, k_hba);
  EXPECT_EQ(of(ask(from_hba(), ct(FDMI_CMD_RHBA) + w(k_hba) + list33 + hba_block())), (outcome{9, 0x00}));
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba)).payload, port_list({k_p2, k_hba}) + full_hba_block());
}

// An NPIV virtual port registers itself by RPRT when it logged in through
// the physical port that registered the HBA (same domain and area).
TEST_F(ReqFdmi2, VirtualPortsRegisterThemselves) {
  ASSERT_EQ(hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba})).code(), FDMI_CMD_ACCEPT);
  const auto vport = [](uint8_t n) { return fdmi_wwn_t{0x10, 0, 0, 0, 0, 0, 0x0D, n}; };
  struct row {
    const char* what;
    uint32_t fcid;
    fdmi_wwn_t sender, named;
    outcome off, on;
  };
  const outcome not_listed{9, 0x15};
  const std::vector<row> rows = {
      {"through the same physical port", 0x010210, vport(1), vport(1), not_listed, k_accept},
      {"naming another port", 0x010211, vport(2), vport(3), not_listed, not_listed},
      {"through another area", 0x010310, vport(4), vport(4), not_listed, not_listed},
      {"of another domain", 0x020210, vport(5), vport(5), not_listed, not_listed},
  };
  for (const bool on : {false, true}) {
    option(on);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (on ? ", option on" : ", option off"));
      ns_knows(r.fcid, r.sender);
      EXPECT_EQ(of(ask(from_hba(r.fcid), ct(FDMI_CMD_RPRT) + w(k_hba) + w(r.named) + block({}))), on ? r.on : r.off);
    }
  }
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 2u);
  // Registered, the virtual port sends its own attributes.
  EXPECT_EQ(of(hba_asks(ct(FDMI_CMD_RPA) + w(vport(1)) + full_port_block(), vport(1), 0x010210)), k_accept);
}

// Switches of a VSAN hold the same data: a peer's FDMI-2 content is taken
// with the local option off, and stored as received.
TEST_F(ReqFdmi2, PeersFdmi2ContentIsTakenWithTheOptionOff) {
  const fdmi_wwn_t peer_sw{0x20, 0, 0, 0, 0, 0x55, 0x66, 0x05};
  const bytes hdr = bytes{0x01, 0, 0, 0} + w(peer_sw) + bytes(16, 0);
  const bytes frn = ct(FDMI_CMD_FRN) + hdr + ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}, full_hba_block());
  EXPECT_EQ(ask(from_switch(k_peer), frn, 2).code(), FDMI_CMD_ACCEPT);
  const bytes fun = ct(FDMI_CMD_FUN) + hdr + ct(FDMI_CMD_RPRT) + w(k_hba) + w(k_p2) + full_port_block();
  EXPECT_EQ(ask(from_switch(k_peer), fun, 2).code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba)).payload, port_list({k_hba, k_p2}) + full_hba_block());
  EXPECT_EQ(port_attrs(k_p2), full_port_block(3, true));
  // Vendor types stay unknown there too.
  const bytes vendor = ct(FDMI_CMD_FUN) + hdr + ct(FDMI_CMD_RPA) + w(k_p2) + block({attr(0xF001, be32(1))});
  EXPECT_NE(ask(from_switch(k_peer), vendor, 2).code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(port_attrs(k_p2), full_port_block(3, true));
}

}  // namespace
