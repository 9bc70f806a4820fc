// Fabric events seen by several fdmi processes: an inter-switch link that
// goes down takes the unreachable domains' HBAs away and, back up, brings
// them back by FETCH; a VSAN deleted at a switch empties it there and
// withdraws that switch's HBAs from the others. A switch that manages more
// HBAs than one FETCH answer holds still gives its peer every one of them.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};

class FabricEvents : public Fabric {};

TEST_F(FabricEvents, LinkDownRemovesRemoteHbasAndLinkUpFetchesThemBack) {
  start_fabric();
  const std::set<std::string> all = {k_port_a, k_port_b1, k_port_b2};
  ASSERT_TRUE(all_hold(k_vsan1, 1, all));
  ASSERT_TRUE(details_agree(k_vsan1, 1));
  const json before = view("sw1", 1, true);

  json r = ctl_json({"link-down", "sw2", "sw3"});
  EXPECT_EQ(r["changed"], true);
  // sw3 is cut off: each side keeps only what it can still reach.
  EXPECT_TRUE(all_hold({"sw1", "sw2"}, 1, {k_port_a, k_port_b1}));
  EXPECT_TRUE(all_hold({"sw3"}, 1, {k_port_b2}));
  // VSAN 10 does not cross that link.
  EXPECT_TRUE(all_hold({"sw1", "sw2"}, 10, {k_port_c1, k_port_c2}));

  r = ctl_json({"link-up", "sw2", "sw3"});
  EXPECT_EQ(r["changed"], true);
  // The FETCH leaves at the first expiry of its timer (5 s); the attributes
  // follow by GHAT and GPAT.
  EXPECT_TRUE(all_hold(k_vsan1, 1, all, 40s));
  EXPECT_TRUE(details_agree(k_vsan1, 1, 40s));
  EXPECT_EQ(view("sw3", 1, true), before);

  // Taking a link down twice changes nothing the second time.
  ctl_json({"link-down", "sw1", "sw2"});
  r = ctl_json({"link-down", "sw1", "sw2"});
  EXPECT_EQ(r["changed"], false);
  EXPECT_TRUE(all_hold({"sw1"}, 1, {k_port_a}));
  EXPECT_TRUE(all_hold({"sw2", "sw3"}, 1, {k_port_b1, k_port_b2}));
  EXPECT_TRUE(all_hold({"sw2"}, 10, {k_port_c2}));
  EXPECT_TRUE(all_hold({"sw1"}, 10, {k_port_c1}));
}

// sw1 manages 3,300 single-port HBAs, more than the 3,275 records of one
// FETCH answer; sw2 manages 40. After a link flap sw2 has all of sw1's again
// (the answer, then the HBAs it left out), sw1 has sw2's, and both hold the
// same details.
TEST_F(FabricEvents, LinkUpFetchesBackMoreHbasThanOneAnswerHolds) {
  constexpr size_t k_at_sw1 = 3300;
  constexpr size_t k_at_sw2 = 40;
  const std::string storm = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
  const run_result gen =
      run({storm, "--per-switch", std::to_string(k_at_sw1) + "," + std::to_string(k_at_sw2)}, 30s);
  ASSERT_EQ(gen.status, 0) << gen.err;
  start_fabric(gen.out);
  const auto counts = [&](size_t want1, size_t want2, std::chrono::milliseconds limit) {
    size_t got1 = 0, got2 = 0;
    const bool ok = eventually(
        [&] {
          got1 = view("sw1", 1)["hbas"].size();
          got2 = view("sw2", 1)["hbas"].size();
          return got1 == want1 && got2 == want2;
        },
        limit);
    return ok ? ::testing::AssertionSuccess()
              : ::testing::AssertionFailure() << "wanted " << want1 << " and " << want2 << ", last seen " << got1
                                              << " and " << got2;
  };
  constexpr size_t k_all = k_at_sw1 + k_at_sw2;
  ASSERT_TRUE(counts(k_all, k_all, 60s));

  ctl_json({"link-down", "sw1", "sw2"});
  EXPECT_TRUE(counts(k_at_sw1, k_at_sw2, 30s));
  ctl_json({"link-up", "sw1", "sw2"});
  EXPECT_TRUE(counts(k_all, k_all, 60s));
  EXPECT_TRUE(details_agree({"sw1", "sw2"}, 1, 60s));
}

TEST_F(FabricEvents, VsanDeletionEmptiesItAtThatSwitchAndWithdrawsItsHbas) {
  start_fabric();
  ASSERT_TRUE(all_hold({"sw1", "sw2"}, 10, {k_port_c1, k_port_c2}));

  run_result r = ctl({"vsan-delete", "10", "--switch", "sw2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // sw1 keeps its own HBA and loses the one sw2 managed.
  EXPECT_TRUE(all_hold({"sw1"}, 10, {k_port_c1}));
  // VSAN 1 is not touched.
  EXPECT_TRUE(all_hold(k_vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));

  // Back at sw2, the VSAN starts empty there: sw2's port logs in again and
  // registers, and sw1's HBA comes by FETCH. Nothing stale is left over.
  r = ctl({"vsan-create", "10", "--switch", "sw2:2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(all_hold({"sw1", "sw2"}, 10, {k_port_c1, k_port_c2}, 40s));
  EXPECT_TRUE(details_agree({"sw1", "sw2"}, 10, 40s));

  // Deleted at every member, then created again: only what registers anew.
  r = ctl({"vsan-delete", "10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"vsan-create", "10", "--switch", "sw1:1", "--switch", "sw3:3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // sw3 is reached over sw2, which no longer carries VSAN 10: sw1 alone.
  EXPECT_TRUE(all_hold({"sw1"}, 10, {k_port_c1}, 40s));
  EXPECT_TRUE(all_hold({"sw3"}, 10, {}, 40s));
}

}  // namespace
}  // namespace fdmi_it
