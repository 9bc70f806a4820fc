// A capture of a short run of the fabric: logins and their registrations,
// announcements, a FETCH after a link comes back, the four queries and a
// reject. tshark reads it without a malformed frame, and with the FDMI
// dissector shows the commands by name.
#include <iterator>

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

// The records of a capture as "VSAN<TAB>comment<TAB>interface" lines.
std::vector<std::string> records(const std::string& pcap) {
  run_result r = tshark({"-r", pcap, "-T", "fields", "-e", "fc.vft.vf_id", "-e", "frame.comment", "-e",
                         "frame.interface_name"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each record carries its VSAN (the VFT header, and a comment naming the
// switches), a filter keeps what was asked for, and a file outside the
// fabric folder is opened by the tool: never through a link, never over a
// file that is not a capture, and not left behind when the daemon refuses.
TEST_F(Capture, EachFrameCarriesItsVsanAndTheFilterKeepsWhatWasAskedFor) {
  if (::access(k_tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (make deps)";
  start_fabric();
  std::string tmpl = "/tmp/fdmi-it-out.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path out = tmpl;

  // VSAN 10 only, to a file outside the fabric folder.
  const std::string v10 = (out / "v10.pcapng").string();
  json started = ctl_json({"capture", "start", v10, "--vsan", "10"});
  EXPECT_EQ(started["path"], v10);
  EXPECT_EQ(started["vsans"], json::array({10}));
  // Refused while it runs; the file the tool made for it does not stay.
  EXPECT_EQ(ctl({"capture", "start", (out / "second.pcapng").string()}).status, 1);
  EXPECT_FALSE(fs::exists(out / "second.pcapng"));
  for (const std::string& port : {k_port_c2, k_port_a}) {  // VSAN 10 at sw2, VSAN 1 at sw1
    ASSERT_EQ(ctl({"logout", port}).status, 0);
    ASSERT_EQ(ctl({"login", port}, 60s).status, 0);
  }
  ASSERT_EQ(ctl({"capture", "stop"}).status, 0);
  std::vector<std::string> got = records(v10);
  EXPECT_GE(got.size(), 8u);  // the login registration, FRN and FUN to sw1, and the answers
  for (const std::string& r : got) {
    EXPECT_EQ(r.rfind("10\tVSAN 10, sw", 0), 0u) << r;
    EXPECT_TRUE(r.ends_with("\tsw1") || r.ends_with("\tsw2")) << r;
  }

  // Switch sw3 only, inside the fabric folder: frames entering or delivered there.
  ASSERT_EQ(ctl({"capture", "start", "sw3.pcapng", "--switch", "sw3"}).status, 0);
  for (const std::string& port : {k_port_b2, k_port_c1}) {  // at sw3, VSAN 1; at sw1, VSAN 10
    ASSERT_EQ(ctl({"logout", port}).status, 0);
    ASSERT_EQ(ctl({"login", port}, 60s).status, 0);
  }
  ASSERT_EQ(ctl({"capture", "stop"}).status, 0);
  got = records((dir / "sw3.pcapng").string());
  EXPECT_GE(got.size(), 8u);
  for (const std::string& r : got) {
    EXPECT_EQ(r.rfind("1\tVSAN 1, ", 0), 0u) << r;
    EXPECT_NE(r.find("sw3"), std::string::npos) << r;
  }

  // What a capture must not touch.
  std::ofstream(out / "victim") << "keep";
  std::ofstream(out / "notes.txt") << "keep";
  fs::create_symlink(out / "victim", out / "link.pcapng");
  fs::create_symlink(out / "victim", dir / "link.pcapng");
  for (const std::string& path : {(out / "link.pcapng").string(), std::string("link.pcapng"),
                                  (out / "notes.txt").string(), std::string("../escape.pcapng")}) {
    run_result r = ctl({"capture", "start", path});
    EXPECT_EQ(r.status, 1) << path << ": " << r.out;
    EXPECT_NE(r.err.find("cannot capture to"), std::string::npos) << r.err;
  }
  EXPECT_EQ(text_of(out / "victim"), "keep");
  EXPECT_EQ(text_of(out / "notes.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.pcapng"));
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
}  // namespace fdmi_it
