// A capture of a short run of the fabric: logins and their registrations,
// announcements, a FETCH after a link comes back, the four queries and a
// reject. tshark reads it without a malformed frame, and with the FDMI
// dissector shows the commands by name.
#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

class Capture : public Fabric {};

const char* k_tshark = "/usr/bin/tshark";

run_result tshark(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {k_tshark};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args, 60s);
}

TEST_F(Capture, TsharkReadsItCleanAndTheDissectorNamesTheCommands) {
  if (::access(k_tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (make deps)";
  start_fabric();
  const std::string pcap = (dir / "run.pcap").string();
  json started = ctl_json({"capture", "start", pcap});
  ASSERT_EQ(started["path"], pcap);

  // Traffic of every kind: deregistration and registration at login (DHBA,
  // DPRT, RHBA, RPA, FDRN, FRN, FUN), a FETCH with its GHAT and GPAT, the
  // queries of a detailed view, and a reject.
  ASSERT_EQ(ctl({"logout", k_port_b2}).status, 0);
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1}));
  ASSERT_EQ(ctl({"login", k_port_b2}, 60s).status, 0);
  ASSERT_TRUE(all_hold({"sw1", "sw2", "sw3"}, 1, {k_port_a, k_port_b1, k_port_b2}));
  ASSERT_EQ(ctl({"link-down", "sw1", "sw2"}).status, 0);
  ASSERT_TRUE(all_hold({"sw1"}, 1, {k_port_a}));
  ASSERT_EQ(ctl({"link-up", "sw1", "sw2"}).status, 0);
  ASSERT_TRUE(details_agree({"sw1", "sw2", "sw3"}, 1, 40s));
  EXPECT_EQ(ctl({"rhba", "--from", k_port_a, k_port_a, "--port", k_port_a, "--attr",
                 "node-name=20:00:00:00:00:0a:00:01"}).status,
            3);
  json stopped = ctl_json({"capture", "stop"});
  EXPECT_GT(stopped["frames"].get<int>(), 20) << stopped.dump();

  // Wireshark alone: the FC and CT layers decode, nothing is malformed.
  run_result plain = tshark({"-r", pcap, "-V"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("FC_CT"), std::string::npos);
  EXPECT_EQ(plain.out.find("Malformed"), std::string::npos);

  // With the dissector: every command by name, and still nothing malformed
  // (the dissector flags a short FDMI payload as malformed itself).
  const std::string lua = "lua_script:" + std::string(FDMI_SOURCE_DIR) + "/tools/wireshark/fdmi.lua";
  run_result summary = tshark({"-r", pcap, "-X", lua});
  ASSERT_EQ(summary.status, 0) << summary.err;
  for (const char* name : {"FDMI DHBA", "FDMI DPRT", "FDMI RHBA", "FDMI RPA", "FDMI FRN [RHBA]", "FDMI FUN [RPA]",
                           "FDMI FDRN [DHBA]", "FDMI FETCH", "FDMI ACCEPT (FETCH)", "FDMI GRHL", "FDMI GHAT",
                           "FDMI GRPL", "FDMI GPAT", "FDMI ACCEPT (RHBA)", "FDMI REJECT (RHBA): unable to perform "
                           "command, HBA already registered"})
    EXPECT_NE(summary.out.find(name), std::string::npos) << name << " missing from:\n" << summary.out;
  run_result full = tshark({"-r", pcap, "-X", lua, "-V"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out.find("Malformed"), std::string::npos);
  EXPECT_EQ(full.out.find("Lua Error"), std::string::npos);
  EXPECT_EQ(full.err.find("Lua"), std::string::npos) << full.err;
  // Attributes are shown by name with their values decoded.
  EXPECT_NE(full.out.find("Supported Speed: 1 Gb/s, 2 Gb/s, 4 Gb/s"), std::string::npos);
  EXPECT_NE(full.out.find("FC-4 Types: FCP, FC-CT"), std::string::npos);
  EXPECT_NE(full.out.find("Model: X100"), std::string::npos);
  EXPECT_NE(full.out.find("Inter-switch header: from "), std::string::npos);
}

}  // namespace
}  // namespace fdmi_it
