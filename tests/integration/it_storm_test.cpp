// A boot storm: two thousand single-port HBAs spread over three switches of
// one VSAN all log in at once and register the way drivers do. Every
// registration is accepted, every switch ends up holding every HBA, no
// server is restarted on the way, and the fabric loses no frame to
// congestion. How fast it goes is the benchmark's business; here the
// bounds are only generous deadlines.
#include "tests/integration/fabric_fixture.h"

#include <algorithm>
#include <map>

namespace fdmi_it {
namespace {

constexpr int k_hbas = 2000;
const std::vector<std::string> k_switches = {"sw1", "sw2", "sw3"};

class FabricStorm : public Fabric {
 protected:
  // A switch's GRHL answer: the count it reports and the names present
  // (one frame may hold fewer names than the count).
  struct grhl {
    int64_t count = -1;
    std::set<std::string> names;
  };
  grhl read_grhl(const std::string& sw) {
    grhl g;
    run_result r = ctl({"--json", "query", "grhl", sw, "--timeout-ms", "5000"}, 30s);
    if (r.status != 0) return g;
    try {
      const json j = json::parse(r.out);
      g.count = j.value("hbas_count", int64_t{-1});
      for (const auto& n : j["hbas"]) g.names.insert(n.get<std::string>());
    } catch (const json::exception&) {
    }
    return g;
  }

  // Three switches in a line, sw1 - sw2 - sw3, in VSAN 1, with the system
  // manager's default timing; the HBAs spread over them round robin. The
  // generator sits next to the daemon in the build tree.
  std::string storm_fabric() {
    const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
    run_result r = run({gen, "--switches", "3", "--hbas", std::to_string(k_hbas), "--topology", "line"}, 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string daemon_log() {
    std::ifstream in(dir / "fabricsim.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(FabricStorm, TwoThousandHbasRegisterAtOnceAndEverySwitchHoldsThemAll) {
  start_fabric(storm_fabric(), 120);
  if (HasFatalFailure()) return;

  // Every port's login registration ended, and RHBA and RPA were accepted
  // (the DHBA and DPRT before them may be refused: nothing to remove yet).
  const json fabric = ctl_json({"list"}, 60s);
  std::map<std::string, int> accepted;
  std::string refused;
  std::set<std::string> want;  // every port, each its own HBA's identifier
  for (const auto& h : fabric["hbas"])
    for (const auto& p : h["ports"]) {
      want.insert(p["wwn"].get<std::string>());
      for (const auto& step : p["registration"]) {
        const std::string cmd = step["cmd"];
        if (cmd != "RHBA" && cmd != "RPA") continue;
        if (step["result"] == "accept") ++accepted[cmd];
        else if (refused.size() < 2000) refused += " " + p["wwn"].get<std::string>() + ":" + step.dump();
      }
    }
  ASSERT_EQ(want.size(), static_cast<size_t>(k_hbas));
  EXPECT_EQ(accepted["RHBA"], k_hbas) << refused;
  EXPECT_EQ(accepted["RPA"], k_hbas) << refused;

  // Each switch learns the others' HBAs by inter-switch distribution, which
  // may still be under way when the last registration is answered.
  std::string last;
  const bool complete = eventually(
      [&] {
        last.clear();
        for (const std::string& sw : k_switches) {
          const grhl g = read_grhl(sw);
          const bool names_ok = g.names.size() == static_cast<size_t>(g.count)
                                    ? g.names == want
                                    : std::includes(want.begin(), want.end(), g.names.begin(), g.names.end());
          if (g.count != k_hbas || !names_ok)
            last += " " + sw + ": count " + std::to_string(g.count) + ", " + std::to_string(g.names.size()) + " names";
        }
        return last.empty();
      },
      60s);
  EXPECT_TRUE(complete) << "last seen:" << last;

  // No server was taken for dead and restarted, and the fabric kept every frame.
  const json status = ctl_json({"status"});
  for (const auto& s : status["switches"]) {
    EXPECT_EQ(s["starts"], 1) << s.dump();
    EXPECT_EQ(s["state"], "running") << s.dump();
  }
  const std::string log = daemon_log();
  for (const char* lost : {"discarded", "refused", "dropped", "no heartbeat"})
    EXPECT_EQ(log.find(lost), std::string::npos) << lost << " in:\n" << log.substr(0, 4000);
}

}  // namespace
}  // namespace fdmi_it
