// Starting and driving the fabric through the tool, where a new user meets
// its rough edges: a start whose servers cannot start leaves nothing
// running, a long wait shows its progress on a terminal (and only there),
// a repeated link-down says nothing changed, and a show of a restarting
// switch says so at once.

#include <regex>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

class Start : public Fabric {
 protected:
  std::vector<std::string> start_args(const fs::path& cfg, const std::string& fdmi, const std::string& wait) {
    return {"start", "--config", cfg.string(), "--fabricsim", FABRICSIM_BINARY, "--fdmi", fdmi, "--wait", wait,
            "--timeout", "60"};
  }
};

TEST_F(Start, AFailedStartStopsTheDaemonItStarted) {
  const fs::path cfg = dir / "fabric.toml";
  std::ofstream(cfg) << k_line_fabric;
  // A server that ends at once: every switch is restarted until it is left failed.
  const auto began = std::chrono::steady_clock::now();
  run_result r = ctl(start_args(cfg, "/bin/false", "up"), 90s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("failed to start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the fabric daemon it started is stopped"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress written to a pipe";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // Nothing answers any more, and the daemon's process is gone.
  EXPECT_EQ(ctl({"status"}).status, 1);
  std::ifstream log(dir / "fabricsim.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("fabricsim: stopped:"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir / "fabricsim.pid"));
}

TEST_F(Start, ALongWaitShowsTheRegistrationsOnATerminal) {
  constexpr int k_hbas = 5000;  // a few seconds of registrations in any build
  const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
  run_result storm = run({gen, "--switches", "3", "--hbas", std::to_string(k_hbas), "--bare"}, 30s);
  ASSERT_EQ(storm.status, 0) << storm.err;
  const fs::path cfg = dir / "storm.toml";
  std::ofstream(cfg) << storm.out;
  std::vector<std::string> args = start_args(cfg, FDMI_BINARY, "registered");
  args.insert(args.begin(), {FDMICTL_BINARY, "--dir", dir.string()});
  run_result r = on_terminal(args, 120s);
  // Not started through the fixture: stopped here (TearDown kills what is left).
  EXPECT_EQ(ctl({"stop"}, 40s).status, 0);
  ASSERT_EQ(r.status, 0) << r.out;
  // Each progress line rewrites the one before it, and the last is erased.
  const std::regex line("\rregistered ([0-9]+)/" + std::to_string(k_hbas) + "\x1b\\[K");
  int shown = 0, last = -1;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[1]);
    EXPECT_GE(n, last);
    last = n;
    ++shown;
  }
  EXPECT_GT(shown, 0) << r.out;
  EXPECT_NE(r.out.find("\r\x1b[Kfabric running in "), std::string::npos) << r.out;
}

TEST_F(Start, ARepeatedLinkDownSaysSoAndAShowOfARestartingSwitchAnswersAtOnce) {
  // A long restart delay keeps a killed switch restarting while the tool looks.
  std::string toml = k_line_fabric;
  toml.replace(toml.find("[sim]\n"), 6, "[sim]\nrestart_delay_ms = 20000\n");
  start_fabric(toml);
  run_result first = ctl({"link-down", "sw2", "sw3"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "link-down sw2 sw3\n");
  run_result again = ctl({"link-down", "sw3", "sw2"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "link sw3 - sw2 was already down; nothing changed\n");
  EXPECT_EQ(ctl_json({"link-up", "sw2", "sw3"})["changed"], true);
  EXPECT_EQ(ctl({"link-up", "sw2", "sw3"}).out, "link sw2 - sw3 was already up; nothing changed\n");

  ASSERT_EQ(ctl({"kill", "sw2"}).status, 0);
  ASSERT_TRUE(eventually([&] { return ctl_json({"status"})["switches"][1]["state"] == "restarting"; }, 5s));
  const auto began = std::chrono::steady_clock::now();
  run_result show = ctl({"show", "sw2"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("switch sw2 is restarting"), std::string::npos) << show.err;
  EXPECT_EQ(ctl({"show", "sw1"}).status, 0);
}

}  // namespace
}  // namespace fdmi_it
