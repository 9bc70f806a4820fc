// A switch whose store stops taking writes refuses the registrations it
// cannot store instead of accepting and losing them: the HBA hears a reject,
// no other switch learns the HBA, the operator sees the failing store in the
// status, and once the store writes again registrations are accepted. After
// a stateful restart every registration it accepted is back and none that it
// refused.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};

json switch_status(const json& status, const std::string& name) {
  for (const auto& s : status["switches"])
    if (s["name"] == name) return s;
  return json();
}

// Sets or clears the immutable flag: even root's writes to the file fail,
// through descriptors already open too. False when the file system or the
// process cannot (then the test cannot make the store fail).
bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class FabricStore : public Fabric {
 protected:
  void TearDown() override {
    for (const auto& f : frozen_) set_immutable(f, false);  // or the folder cannot be removed
    Fabric::TearDown();
  }

  // The database store of sw1 and its write-ahead log stop taking writes.
  bool freeze_sw1_store() {
    const fs::path base = dir / "sw1" / "volatile" / "fdmi_runtime_db.varn";
    for (const fs::path& f : {base, fs::path(base.string() + "-wal")}) {
      if (!fs::exists(f) || !set_immutable(f, true)) return false;
      frozen_.push_back(f);
    }
    return true;
  }
  void thaw() {
    for (const auto& f : frozen_) EXPECT_TRUE(set_immutable(f, false)) << f;
    frozen_.clear();
  }

  std::vector<fs::path> frozen_;
};

TEST_F(FabricStore, RefusedWhatCannotBeStoredAndLosesNothingAcceptedAcrossARestart) {
  start_fabric();
  const std::string refused = "30:00:00:00:00:00:00:41", kept = "30:00:00:00:00:00:00:42";
  const std::set<std::string> before = {k_port_a, k_port_b1, k_port_b2};
  ASSERT_TRUE(all_hold(k_vsan1, 1, before));
  if (!freeze_sw1_store()) GTEST_SKIP() << "the file system does not take the immutable flag here";

  // Refused twice: the HBA is told, and no other switch hears of it.
  for (int i = 0; i < 2; ++i) {
    run_result r = ctl({"rhba", "--switch", "sw1", refused, "--port", refused, "--port", k_mgmt1, "--attr",
                        "node-name=30:00:00:00:00:00:00:4f"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
  }
  json st = switch_status(ctl_json({"status"}), "sw1");
  EXPECT_EQ(st["store"]["failing"], true) << st.dump();
  EXPECT_GE(st["store"]["failed_writes"].get<int>(), 2) << st.dump();
  EXPECT_TRUE(st["store"]["last_error"].is_string()) << st.dump();
  run_result text = ctl({"status"});
  EXPECT_NE(text.out.find("FAILING"), std::string::npos) << text.out;
  EXPECT_TRUE(all_hold(k_vsan1, 1, before));
  // At the default level the server said so in its log.
  std::ifstream log(dir / "sw1" / "fdmi.log");
  const std::string log_text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(log_text.find("VARN_WRITES_FAILING"), std::string::npos);

  // The store writes again: registrations are accepted and reach everyone.
  thaw();
  run_result r = ctl({"rhba", "--switch", "sw1", kept, "--port", kept, "--port", k_mgmt1, "--attr",
                      "node-name=30:00:00:00:00:00:00:4f", "--attr", "model=KEPT"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  st = switch_status(ctl_json({"status"}), "sw1");
  EXPECT_EQ(st["store"]["failing"], false) << st.dump();
  std::set<std::string> want = before;
  want.insert(kept);
  ASSERT_TRUE(all_hold(k_vsan1, 1, want));
  ASSERT_TRUE(details_agree(k_vsan1, 1));
  const json held = view("sw1", 1, true);

  // Killed and restarted with its state: exactly what it accepted.
  const json old = switch_status(ctl_json({"status"}), "sw1");
  ctl_json({"kill", "sw1"});
  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        json s = switch_status(ctl_json({"status"}), "sw1");
        last = s.dump();
        return s["state"] == "running" && s["up"] == true && s["pid"] != old["pid"];
      },
      30s))
      << last;
  EXPECT_EQ(switch_status(ctl_json({"status"}), "sw1")["stateful"], true);
  EXPECT_TRUE(all_hold(k_vsan1, 1, want, 40s));
  EXPECT_TRUE(eventually([&] { return view("sw1", 1, true) == held; }, 40s)) << view("sw1", 1, true).dump();
  EXPECT_EQ(hba_of(view("sw1", 1, true), kept)["attributes"]["Model"], "KEPT");
}

}  // namespace
}  // namespace fdmi_it
