// A server whose database store is garbled while it is down comes back at
// its stateful restart instead of failing start after start: the damaged
// file is kept aside, the system log says so, and the HBAs the other
// switches manage come back by FETCH.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

class FabricDamagedStore : public Fabric {};

json switch_status(const json& status, const std::string& name) {
  for (const auto& s : status["switches"])
    if (s["name"] == name) return s;
  return json();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FabricDamagedStore, GarbledDatabaseIsSetAsideAndTheSwitchComesBack) {
  // A long restart delay leaves time to damage the store while no server
  // has it open.
  std::string toml = k_line_fabric;
  const std::string sim = "[sim]\nheartbeat_ms = 500\n";
  ASSERT_NE(toml.find(sim), std::string::npos);
  toml.replace(toml.find(sim), sim.size(), sim + "restart_delay_ms = 6000\n");
  start_fabric(toml);
  const std::vector<std::string> vsan1 = {"sw1", "sw2", "sw3"};
  ASSERT_TRUE(all_hold(vsan1, 1, {k_port_a, k_port_b1, k_port_b2}));
  // The FETCHes of the start leave 5 s after it: answered by sw2 only once
  // it has lost its database, they would take sw2's HBA from the others too
  // (sw2 manages it and no longer has it). Here they are answered first.
  std::this_thread::sleep_for(7s);

  const json old = switch_status(ctl_json({"status"}), "sw2");
  ctl_json({"kill", "sw2"});
  ASSERT_TRUE(eventually([&] { return switch_status(ctl_json({"status"}), "sw2")["state"] == "restarting"; }, 10s));

  // The file and the log a killed server leaves beside it, both garbled:
  // nothing of them reads.
  const fs::path store = dir / "sw2" / "volatile" / "fdmi_runtime_db.varn";
  const fs::path wal = store.string() + "-wal";
  ASSERT_TRUE(fs::exists(store));
  uint32_t seed = 5;
  auto garble = [&seed](const fs::path& p) {
    std::string g(fs::file_size(p), '\0');
    for (auto& c : g) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc) << g;
    return g;
  };
  const std::string garbage = garble(store);
  const std::string wal_garbage = fs::exists(wal) ? garble(wal) : std::string();
  ASSERT_EQ(switch_status(ctl_json({"status"}), "sw2")["state"], "restarting") << "restarted before the damage";

  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        const json s = switch_status(ctl_json({"status"}), "sw2");
        last = s.dump();
        return s["state"] == "running" && s["up"] == true && s["starts"] == old["starts"].get<int>() + 1;
      },
      30s))
      << last;

  // Kept as found, next to the fresh store, and named in the system log.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(store.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("fdmi_runtime_db.varn.damaged-") && !n.ends_with("-wal")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  const std::string kept = read_text(aside[0]);
  EXPECT_TRUE(kept == garbage) << aside[0] << ": " << kept.size() << " bytes, " << garbage.size() << " written";
  EXPECT_TRUE(read_text(aside[0].string() + "-wal") == wal_garbage);
  // The server may report up before its log line reaches the file.
  const std::string line = "<<%FDMI-2-VARN_STORE_DAMAGED>> Store volatile:/fdmi_runtime_db.varn was damaged: it has been "
                           "moved aside to " +
                           aside[0].string();
  std::string log;
  EXPECT_TRUE(eventually(
      [&] {
        log = read_text(dir / "sw2" / "fdmi.log");
        return log.find(line) != std::string::npos;
      },
      10s))
      << log;

  // Nothing of sw2's own HBA could be read; the others' come back by FETCH.
  EXPECT_TRUE(all_hold({"sw2"}, 1, {k_port_a, k_port_b2}, 40s));
  EXPECT_TRUE(all_hold({"sw1", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  // Started once more, and only once.
  const json now = switch_status(ctl_json({"status"}), "sw2");
  EXPECT_EQ(now["state"], "running");
  EXPECT_EQ(now["starts"], old["starts"].get<int>() + 1);
  EXPECT_EQ(now["stateful"], true);
}

}  // namespace
}  // namespace fdmi_it
