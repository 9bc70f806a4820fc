// The operator's views of a VSAN larger than one answer holds: 8,500 HBAs,
// more than a GRHL frame (8,189) or the CLI's HBA list (8,190) carries. show,
// show --detail, cli hbas and the inventory in text, CSV and JSON each give
// every HBA and exit 0; a read cut midway (the switch's server killed, and
// kept down) exits 1 and says so on standard error and in the JSON.
#include "tests/integration/fabric_fixture.h"

#include <algorithm>
#include <future>

namespace fdmi_it {
namespace {

constexpr int k_hbas = 8500;

class FabricViews : public Fabric {
 protected:
  // Two switches in a line, every HBA in VSAN 1, without attributes but the
  // node name (what is counted is HBAs, not bytes). A killed server stays
  // down long enough for a read to meet it.
  void start_storm() {
    const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
    run_result r = run({gen, "--switches", "2", "--hbas", std::to_string(k_hbas), "--bare"}, 30s);
    ASSERT_EQ(r.status, 0) << r.err;
    start_fabric("[sim]\nrestart_delay_ms = 30000\n" + r.out, 150);
    if (HasFatalFailure()) return;
    const json fabric = ctl_json({"list"}, 60s);
    for (const auto& h : fabric["hbas"])
      for (const auto& p : h["ports"]) want.insert(p["wwn"].get<std::string>());
    ASSERT_EQ(want.size(), static_cast<size_t>(k_hbas));
    // Each switch learns the other's HBAs by distribution, which may still
    // be under way when the last registration is answered.
    std::string last;
    const bool held = eventually(
        [&] {
          last.clear();
          for (const char* sw : {"sw1", "sw2"}) {
            run_result c = ctl({"--json", "cli", sw, "hbas"}, 30s);
            try {
              const json v = json::parse(c.out)["vsans"][0];
              if (c.status != 0 || v["hba_count"] != k_hbas || v["hbas"].size() != want.size())
                last += std::string(" ") + sw + ": " + v["hba_count"].dump();
            } catch (const json::exception&) {
              last += std::string(" ") + sw + ": " + c.err;
            }
          }
          return last.empty();
        },
        90s);
    ASSERT_TRUE(held) << "last seen:" << last;
  }

  static std::set<std::string> ids_of(const json& vsan) {
    std::set<std::string> out;
    for (const auto& h : vsan["hbas"]) out.insert(h["hba_id"].get<std::string>());
    return out;
  }
  // Lines of a text that start with a WWN of the fabric (after spaces).
  size_t wwn_lines(const std::string& text) const {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find_first_not_of(' ');
      if (at != std::string::npos && want.count(l.substr(at, 23)) != 0) ++n;
    }
    return n;
  }

  std::set<std::string> want;  // every port, each its own HBA's identifier
};

TEST_F(FabricViews, EveryHbaOfAVsanLargerThanOneAnswerIsShownAndACutReadSaysSo) {
  start_storm();
  if (HasFatalFailure()) return;

  // show: every switch, every HBA; the text lists them all.
  const json shown = ctl_json({"show"}, 120s);
  ASSERT_EQ(shown.size(), 2u) << shown.dump().substr(0, 500);
  for (const auto& sw : shown) {
    const json& v = sw["vsans"][0];
    EXPECT_EQ(v["complete"], true) << sw["switch"];
    EXPECT_FALSE(v.contains("note")) << v["note"];
    EXPECT_EQ(ids_of(v), want) << sw["switch"];
  }
  run_result text = ctl({"show", "sw1"}, 120s);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(wwn_lines(text.out), want.size());

  // show --detail of one switch and the CLI's detail agree, HBA by HBA.
  const json detail = ctl_json({"show", "sw2", "--detail"}, 150s);
  EXPECT_EQ(detail["vsans"][0]["complete"], true);
  EXPECT_EQ(ids_of(detail["vsans"][0]), want);
  EXPECT_EQ(detail["vsans"][0]["hbas"][0]["ports"].size(), 1u);
  EXPECT_EQ(ctl_json({"cli", "sw2", "hbas", "--detail"}, 120s), detail);

  run_result cli = ctl({"cli", "sw1", "hbas"}, 60s);
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.err, "");
  EXPECT_EQ(wwn_lines(cli.out), want.size());

  // The inventory: one row per port, in every form.
  const json inv = ctl_json({"inventory"}, 120s);
  EXPECT_EQ(inv["complete"], true);
  std::set<std::string> rows;
  for (const auto& r : inv["ports"]) rows.insert(r["port_name"].get<std::string>());
  EXPECT_EQ(rows, want);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"inventory"}, {"inventory", "--csv"}}) {
    run_result r = ctl(args, 120s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), k_hbas + 1) << args.back();  // the heading
  }

  // A read cut midway: sw1's server is killed while show --detail reads it,
  // and stays down. What was read is printed, marked incomplete, and the
  // tool says so and fails.
  auto cut = std::async(std::launch::async, [&] { return ctl({"--json", "show", "sw1", "--detail"}, 150s); });
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ctl({"kill", "sw1"}).status, 0);
  const run_result r = cut.get();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("fdmictl: sw1 VSAN 1: read stopped after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 8500 HBAs: "), std::string::npos) << r.err;
  try {
    const json v = json::parse(r.out)["vsans"][0];
    EXPECT_EQ(v["complete"], false);
    EXPECT_NE(v["note"].get<std::string>().find("read stopped after "), std::string::npos) << v["note"];
    EXPECT_LT(v["hbas"].size(), want.size());
  } catch (const json::exception& e) {
    ADD_FAILURE() << e.what() << ": " << r.out.substr(0, 400);
  }
}

}  // namespace
}  // namespace fdmi_it
