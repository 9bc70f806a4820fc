// verify on a fabric that holds more HBAs than one answer lists: a storm of
// 8,500 HBAs at three switches is read whole at every switch and found in
// agreement (bare HBAs, a node name each, so that the sanitizers' build reads
// three copies in seconds; the benchmark's read rows check 30,000 full ones); then differences are planted at sw3, whose updates are
// suppressed so that what changes there stays there, and verify names each
// of them, with the switch and the values. A switch that cannot be read
// (its server answers nothing) is an error, never agreement.
#include "tests/integration/fabric_fixture.h"

#include <algorithm>
#include <map>

namespace fdmi_it {
namespace {

constexpr int k_hbas = 8500;

class FabricVerify : public Fabric {
 protected:
  std::string storm_fabric() {
    const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
    run_result r = run({gen, "--switches", "3", "--hbas", std::to_string(k_hbas), "--topology", "line",
                  "--bare"},
                 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  struct verdict {
    int status = -1;
    json report;
    std::string err;
  };
  verdict verify(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--json", "verify", "--timeout-ms", "10000"});
    run_result r = ctl(args, 120s);
    verdict v;
    v.status = r.status;
    v.err = r.err;
    v.report = json::parse(r.out, nullptr, false);
    return v;
  }

  // The differences of VSAN 1 other than the HBAs missing at sw3 alone,
  // which the suppression made: each as kind, HBA, what, and the values.
  static std::set<std::string> planted(const json& report) {
    std::set<std::string> out;
    for (const auto& d : report["vsans"][0]["differences"]) {
      if (d["kind"] == "hba_missing" && d["missing_at"] == json::array({"sw3"})) continue;
      json e = d;
      out.insert(e.dump());
    }
    return out;
  }
};

TEST_F(FabricVerify, AStormAboveOneAnswerAgreesAndPlantedDifferencesAreNamed) {
  start_fabric(storm_fabric(), 150);
  if (HasFatalFailure()) return;

  // Distribution may still be under way when the last registration is answered.
  verdict same;
  const bool agreed = eventually(
      [&] {
        same = verify();
        return same.status == 0;
      },
      90s);
  ASSERT_TRUE(agreed) << same.report.dump().substr(0, 2000) << same.err;
  EXPECT_EQ(same.report["agree"], true);
  EXPECT_EQ(same.report["complete"], true);
  EXPECT_EQ(same.report["vsans"][0]["hba_count"], k_hbas);
  run_result text = ctl({"verify"}, 120s);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "VSAN 1: sw1, sw2, sw3 agree on 8500 HBAs\n");

  // sw3 drops what it learned from the others: it lacks exactly the HBAs
  // that log in at sw1 and sw2.
  std::set<std::string> elsewhere;
  const json fabric = ctl_json({"list"});
  for (const auto& h : fabric["hbas"])
    for (const auto& p : h["ports"])
      if (p["switch"] != "sw3") elsewhere.insert(p["wwn"].get<std::string>());
  ASSERT_EQ(ctl({"cli", "sw3", "suppress", "1"}).status, 0);
  verdict lacks = verify();
  EXPECT_EQ(lacks.status, 1) << lacks.err;
  std::set<std::string> missing;
  for (const auto& d : lacks.report["vsans"][0]["differences"]) {
    EXPECT_EQ(d["kind"], "hba_missing") << d.dump();
    EXPECT_EQ(d["missing_at"], json::array({"sw3"})) << d.dump();
    missing.insert(d["hba_id"].get<std::string>());
  }
  EXPECT_EQ(missing.size(), elsewhere.size());
  EXPECT_TRUE(missing == elsewhere);
  EXPECT_EQ(lacks.report["vsans"][0]["lacking"], (json{{"sw1", 0}, {"sw2", 0}, {"sw3", elsewhere.size()}}));
  // The text names the first ones, then counts the rest.
  run_result summary = ctl({"verify", "--lines", "5"}, 120s);
  EXPECT_EQ(summary.status, 1);
  EXPECT_EQ(std::count(summary.out.begin(), summary.out.end(), '\n'), 7) << summary.out;
  EXPECT_NE(summary.out.find("VSAN 1: HBA 21:01:00:00:00:00:00:01 held by sw1, sw2, missing at sw3\n"),
            std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find("VSAN 1: " + std::to_string(elsewhere.size() - 5) +
                             " more differences not shown (--json lists every one)\n"),
            std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find(" differences among 8500 HBAs at sw1, sw2, sw3; sw3 lacks " +
                             std::to_string(elsewhere.size()) + "\n"),
            std::string::npos)
      << summary.out;

  // What changes at sw3 now stays there: a new HBA, an HBA attribute, a port
  // attribute and a port list. HBA 3 and its port log in at sw3.
  const std::string h3 = "21:01:00:00:00:00:00:03", h6 = "21:01:00:00:00:00:00:06", h9 = "21:01:00:00:00:00:00:09";
  const std::string fresh = "30:00:00:00:00:00:00:03";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"rhba", fresh, "--switch", "sw3", "--port", fresh, "--port", k_mgmt3, "--attr",
            "node-name=30:00:00:00:00:00:00:fe"},
           {"rhat", h3, "--from", h3, "--attr", "node-name=20:01:00:00:00:00:00:03", "--attr", "model=SA-200"},
           {"rpa", h6, "--from", h6, "--attr", "maximum-frame-size=1024"},
           {"rprt", h9, "31:00:00:00:00:00:00:09", "--from", h9}}) {
    run_result r = ctl(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
  }
  const std::set<std::string> want = {
      json{{"kind", "hba_missing"}, {"hba_id", fresh}, {"held_by", {"sw3"}}, {"missing_at", {"sw1", "sw2"}}}.dump(),
      json{{"kind", "hba_attribute"},
           {"hba_id", h3},
           {"attribute", "Model"},
           {"values", {{"sw1", nullptr}, {"sw2", nullptr}, {"sw3", "SA-200"}}}}
          .dump(),
      json{{"kind", "port_attribute"},
           {"hba_id", h6},
           {"port_name", h6},
           {"attribute", "Maximum Frame Size"},
           {"values", {{"sw1", nullptr}, {"sw2", nullptr}, {"sw3", "1024 bytes"}}}}
          .dump(),
      json{{"kind", "port_list"},
           {"hba_id", h9},
           {"values", {{"sw1", {h9}}, {"sw2", {h9}}, {"sw3", {h9, "31:00:00:00:00:00:00:09"}}}}}
          .dump(),
  };
  verdict planted_now = verify();
  EXPECT_EQ(planted_now.status, 1) << planted_now.err;
  EXPECT_EQ(planted(planted_now.report), want);
  EXPECT_EQ(planted_now.report["vsans"][0]["hba_count"], k_hbas + 1);
}

// sw3's server stays reachable but answers nothing: verify says on
// standard error that sw3 could not be read and does not vouch for VSAN 1,
// while VSAN 10, without sw3, still agrees.
TEST_F(Fabric, VerifyReportsASwitchItCannotReadAsAnError) {
  const fs::path wrap = dir / "fdmi-or-mute.sh";
  const fs::path mute = fs::path(FDMI_BINARY).parent_path() / "bench" / "null_fdmi";
  ASSERT_TRUE(fs::exists(mute)) << mute;
  std::ofstream(wrap) << "#!/bin/sh\ncase \"$FDMI_RUN_DIR\" in\n  */sw3/run) exec " << mute.string()
                      << " --mute ;;\nesac\nexec " << FDMI_BINARY << "\n";
  fs::permissions(wrap, fs::perms::owner_all);
  const fs::path cfg = dir / "fabric.toml";
  std::ofstream(cfg) << k_line_fabric;
  run_result up = ctl({"start", "--config", cfg.string(), "--fabricsim", FABRICSIM_BINARY, "--fdmi", wrap.string(),
                       "--wait", "up", "--timeout", "60"},
                      90s);
  mark_started();
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  ASSERT_TRUE(all_hold({"sw1", "sw2"}, 10, {k_port_c1, k_port_c2}));

  run_result r = ctl({"verify", "--timeout-ms", "500"}, 60s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("fdmictl: VSAN 1: sw3 could not be read completely: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("VSAN 1: sw1, sw2, sw3 agree"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not verified: sw3 was not read completely"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VSAN 10: sw1, sw2 agree on 2 HBAs"), std::string::npos) << r.out;

  run_result js = ctl({"--json", "verify", "--vsan", "1", "--timeout-ms", "500"}, 60s);
  EXPECT_EQ(js.status, 1);
  const json j = json::parse(js.out, nullptr, false);
  EXPECT_EQ(j["agree"], false) << js.out;
  EXPECT_EQ(j["complete"], false) << js.out;
  EXPECT_EQ(j["vsans"][0]["differences"][0]["kind"], "unreadable") << js.out;
  EXPECT_EQ(j["vsans"][0]["differences"][0]["switch"], "sw3") << js.out;
}

}  // namespace
}  // namespace fdmi_it
