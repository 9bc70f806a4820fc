// The fabric's decisions: where a frame goes by its D_ID, which domains a
// switch reaches over the link graph, and the bytes of the WWN manager,
// domain manager and name server answers, written out by hand from
// docs/fabric-services.md.
#include <gtest/gtest.h>

#include "tools/fabricsim/sim_fabric.h"
#include "tools/fabricsim/tests/sim_test_support.h"

namespace sim {
namespace {

// a --- b --- c -x- d     (c-d down; b-c carries VSAN 1 only)
// VSAN 1: a 1, b 2, c 3, d 4.  VSAN 2 (interop 4): a 0x61, b 0x62, c 0x63.
// VSAN 3: a 5, c 6 (b is not in it, so a and c do not meet there).
const std::string k_fabric = R"(
[[switch]]
name = "a"
[[switch]]
name = "b"
[[switch]]
name = "c"
[[switch]]
name = "d"
[[vsan]]
id = 1
members = [ { switch = "a", domain = 1 }, { switch = "b", domain = 2 }, { switch = "c", domain = 3 },
            { switch = "d", domain = 4 } ]
[[vsan]]
id = 2
interop = 4
members = [ { switch = "a", domain = 0x61 }, { switch = "b", domain = 0x62 }, { switch = "c", domain = 0x63 } ]
[[vsan]]
id = 3
members = [ { switch = "a", domain = 5 }, { switch = "c", domain = 6 } ]
[[link]]
a = "a"
b = "b"
[[link]]
a = "b"
b = "c"
vsans = [1]
[[link]]
a = "c"
b = "d"
up = false
)" + std::string(test::k_hba_on_a) + R"(
[[hba.port]]
wwn = "10:00:00:00:00:00:00:02"
switch = "c"
vsan = 1
area = 2
)";

constexpr size_t A = 0, B = 1, C = 2, D = 3;

class FabricTest : public ::testing::Test {
 protected:
  const config c = parse_config(k_fabric, "t.toml");
  fabric f{c};
};

domain_set domains(std::initializer_list<size_t> d) {
  domain_set s;
  for (size_t x : d) s.set(x);
  return s;
}

TEST_F(FabricTest, RoutesEachRequestByItsDestination) {
  struct row {
    const char* name;
    size_t from;
    uint16_t vsan;
    uint32_t d_id;
    route::kind_t kind;
    size_t to;
  };
  const row rows[] = {
      {"management server is the sender's switch", A, 1, 0xFFFFFA, route::server, A},
      {"management server at another switch", C, 1, 0xFFFFFA, route::server, C},
      {"domain controller two hops away", A, 1, 0xFFFC03, route::server, C},
      {"own domain controller", B, 1, 0xFFFC02, route::server, B},
      {"domain behind a down link", A, 1, 0xFFFC04, route::drop, 0},
      {"domain nobody has", A, 1, 0xFFFC09, route::drop, 0},
      {"interop 4: address is the domain less 0x40", A, 2, 0xFFFC22, route::server, B},
      {"interop 4: the plain domain is not an address", A, 2, 0xFFFC62, route::drop, 0},
      {"link that does not carry the VSAN", A, 2, 0xFFFC23, route::drop, 0},
      {"members not joined by members", A, 3, 0xFFFC06, route::drop, 0},
      {"sender's switch outside the VSAN", B, 3, 0xFFFFFA, route::drop, 0},
      {"an N_Port two hops away", C, 1, 0x010100, route::port, 0},
      {"a management port", A, 1, 0x03FE00, route::mgmt, C},
      {"an FCID nobody has", A, 1, 0x010200, route::drop, 0},
      {"another well-known address", A, 1, 0xFFFFFC, route::drop, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const route got = f.route_request(r.from, r.vsan, r.d_id);
    EXPECT_EQ(got.kind, r.kind) << got.why;
    if (r.kind == route::server || r.kind == route::mgmt) {
      EXPECT_EQ(got.sw, r.to);
    }
    if (r.kind == route::drop) {
      EXPECT_FALSE(got.why.empty());
    }
  }
}

TEST_F(FabricTest, LoggedOutPortIsNoLongerADestination) {
  f.ports()[0].logged_in = false;
  EXPECT_EQ(f.route_request(C, 1, 0x010100).kind, route::drop);
}

TEST_F(FabricTest, ReachabilityFollowsLinksAndMembership) {
  EXPECT_EQ(f.reachable_domains(A, 1), domains({2, 3}));
  EXPECT_EQ(f.reachable_domains(D, 1), domain_set{});
  EXPECT_EQ(f.reachable_domains(A, 2), domains({0x62}));
  EXPECT_EQ(f.reachable_domains(A, 3), domain_set{});
  EXPECT_EQ(f.reachable_domains(B, 3), domain_set{});  // not a member

  EXPECT_TRUE(f.set_link(C, D, true));
  EXPECT_FALSE(f.set_link(D, C, true));  // no change the second time, either direction
  EXPECT_EQ(f.reachable_domains(A, 1), domains({2, 3, 4}));
  EXPECT_TRUE(f.set_link(A, B, false));
  EXPECT_EQ(f.reachable_domains(A, 1), domain_set{});
  EXPECT_EQ(f.reachable_domains(D, 1), domains({2, 3}));

  // b joining VSAN 3 joins a and c there.
  ASSERT_FALSE(f.join_vsan(3, 0, B, std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(f.set_link(A, B, true));
  EXPECT_EQ(f.reachable_domains(A, 3), domains({2}));  // b-c does not carry VSAN 3: c stays apart
  EXPECT_EQ(f.reachable_domains(B, 3), domains({5}));
}

// The largest VSAN, 239 switches in a line (switch i has domain i + 1):
// the parts it falls into follow every link and membership change.
TEST(FabricLine, TheFullestVsanSplitsAndJoinsAtEachChange) {
  std::string text;
  constexpr size_t n = 239;
  for (size_t i = 0; i < n; ++i) text += "[[switch]]\nname = \"s" + std::to_string(i) + "\"\n";
  text += "[[vsan]]\nid = 1\nmembers = [";
  for (size_t i = 0; i < n; ++i)
    text += std::string(i == 0 ? "" : ", ") + "{ switch = \"s" + std::to_string(i) + "\", domain = " + std::to_string(i + 1) + " }";
  text += "]\n";
  for (size_t i = 0; i + 1 < n; ++i)
    text += "[[link]]\na = \"s" + std::to_string(i) + "\"\nb = \"s" + std::to_string(i + 1) + "\"\n";
  const config c = parse_config(text, "line.toml");
  fabric f{c};
  const auto span = [](size_t from, size_t to) {  // domains of switches from ... to - 1
    domain_set d;
    for (size_t i = from; i < to; ++i) d.set(i + 1);
    return d;
  };
  const auto except = [](domain_set d, size_t sw) { return d.reset(sw + 1); };
  const uint32_t mgmt_of_last = uint32_t{239} << 16 | uint32_t{MGMT_AREA} << 8;

  EXPECT_EQ(f.reachable_domains(0, 1), except(span(0, n), 0));
  EXPECT_EQ(f.reachable_domains(n - 1, 1), except(span(0, n), n - 1));
  EXPECT_EQ(f.route_request(0, 1, mgmt_of_last).kind, route::mgmt);
  EXPECT_EQ(f.route_request(0, 1, DID_DOMAIN_CTL | 239).sw, n - 1);

  ASSERT_TRUE(f.set_link(119, 120, false));
  EXPECT_EQ(f.reachable_domains(0, 1), except(span(0, 120), 0));
  EXPECT_EQ(f.reachable_domains(n - 1, 1), except(span(120, n), n - 1));
  EXPECT_FALSE(f.reaches(119, 120, 1));
  EXPECT_EQ(f.route_request(0, 1, mgmt_of_last).kind, route::drop);
  EXPECT_EQ(f.route_request(0, 1, DID_DOMAIN_CTL | 239).kind, route::drop);
  EXPECT_EQ(f.reachable_switches(130, 1).size(), n - 120);

  ASSERT_TRUE(f.set_link(119, 120, true));
  // A switch leaving the VSAN cuts the line where it stood.
  f.leave_vsan(1, 60);
  EXPECT_EQ(f.reachable_domains(0, 1), except(span(0, 60), 0));
  EXPECT_EQ(f.reachable_domains(61, 1), except(span(61, n), 61));
  EXPECT_EQ(f.reachable_domains(60, 1), domain_set{});
  EXPECT_FALSE(f.owner_of_domain(1, 61).has_value());
  ASSERT_FALSE(f.join_vsan(1, 0, 60, uint8_t{61}, std::nullopt).has_value());
  EXPECT_EQ(f.reachable_domains(0, 1), except(span(0, n), 0));
  EXPECT_EQ(f.owner_of_domain(1, 61), size_t{60});
}

TEST_F(FabricTest, JoiningAVsanPicksOrRefusesDomains) {
  // b's domain in VSAN 1 is free in VSAN 3.
  EXPECT_EQ(f.default_domain(3, B), 2);
  ASSERT_FALSE(f.join_vsan(3, 0, B, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(f.member(B, 3)->domain, 2);
  EXPECT_EQ(f.member(B, 3)->wwn, 0x2000000000000302u);
  // d's domain (4) is free too; a taken one is refused.
  EXPECT_TRUE(f.join_vsan(3, 0, D, uint8_t{5}, std::nullopt).has_value());
  // A new VSAN whose first member takes domain 1 leaves c's default at 3.
  ASSERT_FALSE(f.join_vsan(7, 2, A, uint8_t{3}, std::nullopt).has_value());
  EXPECT_EQ(f.default_domain(7, C), 1);  // its own 3 is taken: the lowest free
  EXPECT_EQ(f.vsan(7)->interop, 2);
  f.leave_vsan(7, A);
  EXPECT_EQ(f.vsan(7), nullptr);  // the last member takes the VSAN with it
}

TEST_F(FabricTest, SwitchWwnAnswers) {
  bytes set(516, 0);
  set[2] = 0x02;  // size 512
  set[4] |= 0x06;  // VSANs 1 and 2: the lowest is answered
  EXPECT_EQ(f.answer_switch_wwn(A, set),
            (bytes{0, 0, 0, 0, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}));
  bytes v3(516, 0);
  v3[2] = 0x02;
  v3[4] = 0x08;  // VSAN 3
  EXPECT_EQ(f.answer_switch_wwn(B, v3), (bytes{0, 0, 0, 1}));  // b is not in VSAN 3
  bytes bad = set;
  bad[3] = 1;  // size word 513
  EXPECT_EQ(f.answer_switch_wwn(A, bad), (bytes{0, 0, 0, 2}));
  EXPECT_EQ(f.answer_switch_wwn(A, std::span<const uint8_t>(set).first(515)), (bytes{0, 0, 0, 2}));
}

TEST_F(FabricTest, DomainManagerAnswers) {
  EXPECT_EQ(f.answer_domain_ids(C, bytes{0, 0, 0, 1}), (bytes{0, 0, 0, 0, 0, 0, 0, 1, 1, 3}));
  EXPECT_EQ(f.answer_domain_ids(B, bytes{0, 0, 0, 3}), (bytes{0, 0, 0, 0, 0, 0, 0, 3, 0}));
  EXPECT_EQ(f.answer_domain_ids(B, bytes{0, 0, 1}), (bytes{0, 0, 0, 2}));

  // Only the switches a reaches, itself included, in domain order.
  const bytes want{0, 0, 0, 0, 0, 0, 0, 1, 3,                    //
                   1, 0x20, 0, 0, 0, 0, 0, 1, 1,                  //
                   2, 0x20, 0, 0, 0, 0, 0, 1, 2,                  //
                   3, 0x20, 0, 0, 0, 0, 0, 1, 3};
  EXPECT_EQ(f.answer_principal(A, bytes{0, 0, 0, 1}), want);
  EXPECT_EQ(f.answer_principal(D, bytes{0, 0, 0, 1}), (bytes{0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 0x20, 0, 0, 0, 0, 0, 1, 4}));
  EXPECT_EQ(f.answer_principal(B, bytes{0, 0, 0, 3}), (bytes{0, 0, 0, 0, 0, 0, 0, 3, 0}));
}

TEST_F(FabricTest, NameServerAnswersForItsOwnLoggedInPorts) {
  const auto query = [](uint32_t fcid, uint32_t vsan) {
    bytes q(20, 0);
    bio::put_be32(q, 0, fcid);
    bio::put_be32(q, 4, vsan);
    bio::put_be16(q, 8, 3);
    return q;
  };
  const bytes hit{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,                //
                  0, 0, 0, 0, 0, 0, 0, 1, 0, 0x01, 0x01, 0x00,         //
                  0x10, 0, 0, 0, 0, 0, 0, 0x01, 0x20, 0, 0, 0, 0, 0, 0, 0x99, 0, 0, 0, 1};
  EXPECT_EQ(f.answer_ns_query(A, query(0x010100, 1)), hit);
  const bytes none{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(f.answer_ns_query(C, query(0x010100, 1)), none);  // logged in at a, not c
  EXPECT_EQ(f.answer_ns_query(A, query(0x010100, 2)), none);  // another VSAN
  f.ports()[0].logged_in = false;
  EXPECT_EQ(f.answer_ns_query(A, query(0x010100, 1)), none);
  // The management port is in every VSAN of its switch.
  const bytes mgmt = f.answer_ns_query(B, query(0x62FE00, 2));
  ASSERT_EQ(mgmt.size(), 44u);
  EXPECT_EQ(bio::get_be64(mgmt, 24), 0x2FFF000000000002u);
  EXPECT_EQ(f.answer_ns_query(A, bytes(19, 0)), (bytes{0, 0, 0, 2}));
}

TEST(DomainOfController, InteropFourShiftsBy0x40) {
  EXPECT_EQ(domain_of_controller(0xFFFC21, 4), 0x61);
  EXPECT_EQ(domain_of_controller(0xFFFCE0, 4), 0x20);  // wraps
  EXPECT_EQ(domain_of_controller(0xFFFC21, 0), 0x21);
}

}  // namespace
}  // namespace sim
