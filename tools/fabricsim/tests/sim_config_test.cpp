// Configuration: the shipped default fabric as the daemon reads it, the
// attribute encodings it derives, and bad files refused with the file, line
// and problem named.
#include <gtest/gtest.h>

#include <string>

#include "tools/fabricsim/sim_config.h"

namespace sim {
namespace {

const char* const k_minimal = R"(
[[switch]]
name = "a"
[[switch]]
name = "b"
[[vsan]]
id = 5
members = [ { switch = "a", domain = 7 }, { switch = "b", domain = 8 } ]
[[hba]]
name = "h"
node_wwn = "20:00:00:00:00:00:00:09"
[[hba.port]]
wwn = "0x1000000000000001"
switch = "a"
vsan = 5
[[hba.port]]
wwn = "1000000000000002"
switch = "a"
vsan = 5
area = 1
)";

TEST(Config, DefaultFabricHasThreeSwitchesTwoVsansAndOneTwoFourPortHbas) {
  const config c = load_config(FABRICSIM_DEFAULT_FABRIC);
  // The ASSERT checks on switches, VSANs and HBAs end the test on a wrong count, before an element
  // that may not exist is indexed.
  ASSERT_EQ(c.switches.size(), 3u);
  ASSERT_EQ(c.vsans.size(), 2u);
  EXPECT_EQ(c.vsans[0].members.size(), 3u);
  EXPECT_EQ(c.vsans[1].members.size(), 2u);
  ASSERT_EQ(c.hbas.size(), 3u);
  EXPECT_EQ(c.hbas[0].ports.size(), 1u);
  EXPECT_EQ(c.hbas[1].ports.size(), 2u);
  EXPECT_EQ(c.hbas[2].ports.size(), 4u);
  EXPECT_EQ(c.links.size(), 2u);
  // The second link is limited to listed VSANs. The list is optional and is dereferenced next, so
  // its presence has to be asserted.
  ASSERT_TRUE(c.links[1].vsans.has_value());
  EXPECT_EQ(*c.links[1].vsans, std::vector<uint16_t>{1});
}

TEST(Config, AttributesAreInTypeOrderWithNodeNameFirstAndFixedWidths) {
  const config c = load_config(FABRICSIM_DEFAULT_FABRIC);
  const hba_cfg& h = c.hbas[0];
  ASSERT_GE(h.attrs.size(), 3u);
  EXPECT_EQ(h.attrs[0].type, 1);
  // A WWN is stored as eight bytes, highest first: this is 20:00:00:00:00:0a:00:00.
  EXPECT_EQ(h.attrs[0].value, (bytes{0x20, 0, 0, 0, 0, 0x0a, 0, 0}));
  // The strict comparison rules out a repeated type as well as a wrong order.
  for (size_t i = 1; i < h.attrs.size(); ++i) EXPECT_LT(h.attrs[i - 1].type, h.attrs[i].type);
  EXPECT_EQ(h.attrs[1].type, 2);  // manufacturer: 64 bytes, zero padded
  // The 64 bytes hold at most 63 characters and a closing zero, which is why the bad cases refuse
  // a manufacturer of 64 characters.
  ASSERT_EQ(h.attrs[1].value.size(), 64u);
  EXPECT_EQ(std::string(h.attrs[1].value.begin(), h.attrs[1].value.begin() + 18), "Simulated Adapters");
  // The text takes indexes 0 to 17, so index 18 is the first byte of padding.
  EXPECT_EQ(h.attrs[1].value[18], 0);
  EXPECT_EQ(h.attrs[3].type, 4);  // model: 256 bytes
  EXPECT_EQ(h.attrs[3].value.size(), 256u);
  EXPECT_EQ(h.attrs.back().type, 11);
  // Numbers are four bytes, highest first: 2048 is 0x00000800.
  EXPECT_EQ(h.attrs.back().value, (bytes{0, 0, 0x08, 0}));  // 2048

  const port_cfg& p = h.ports[0];
  ASSERT_EQ(p.attrs.size(), 6u);
  EXPECT_EQ(p.attrs[0].type, 1);
  bytes fc4(32, 0);
  // The map is made of 32-bit words, each stored highest byte first. Type 8 is bit 8 of word 0,
  // which falls in byte 2; type 0x20 is bit 0 of word 1, which falls in byte 7.
  fc4[2] = 0x01;  // FCP (8)
  fc4[7] = 0x01;  // GS (0x20)
  EXPECT_EQ(p.attrs[0].value, fc4);
  EXPECT_EQ(p.attrs[1].value, (bytes{0, 0, 0, 11}));
  EXPECT_EQ(p.attrs[4].value.size(), 256u);
}

TEST(Config, DefaultsFillWwnsAndAreas) {
  const config c = parse_config(k_minimal, "m.toml");
  // A switch without a wwn gets one from its place in the file, counted from 1, so "b" ends in 2.
  // The management name carries the same number.
  EXPECT_EQ(c.switches[1].base_wwn, 0x2000000000000002u);
  EXPECT_EQ(c.switches[1].mgmt_wwn, 0x2FFF000000000002u);
  // Member WWN: the base with bytes 5-6 set to the VSAN, its company id kept.
  EXPECT_EQ(c.vsans[0].members[1].wwn, 0x2000000000000502u);
  // The explicit area 1 is kept; the open port takes the next free one.
  EXPECT_EQ(c.hbas[0].ports[1].area, 1);
  // The open port is listed first, so explicit areas have to be reserved before open ones are
  // filled. A single pass in file order would give it area 1 and collide with the second port.
  EXPECT_EQ(c.hbas[0].ports[0].area, 2);
  // The two ports write their WWNs with 0x and as bare digits, and the node name uses colons; all
  // three forms have to parse.
  EXPECT_EQ(c.hbas[0].ports[0].wwn, 0x1000000000000001u);
  // The text has no [sim] table, so these are the built-in times. The timeout of 15000 also meets
  // the rule that it be at least twice the heartbeat.
  EXPECT_EQ(c.timing.heartbeat_ms, 1000);
  EXPECT_EQ(c.timing.heartbeat_timeout_ms, 15000);
  EXPECT_EQ(c.timing.control_idle_ms, 30000);
}

// An HBA with a sender profile, extended attributes and a virtual port.
const char* const k_profiled = R"(
[[switch]]
name = "a"
[[vsan]]
id = 5
members = [ { switch = "a", domain = 7 } ]
[[hba]]
name = "h"
node_wwn = "20:00:00:00:00:00:00:09"
profile = "fallback-restart"
rescan_ms = 1000
[hba.attributes]
vendor_identifier = "ABCDEFGH"
fabric_name = "20:00:00:00:00:00:05:01"
[[hba.port]]
wwn = "0x1000000000000001"
switch = "a"
vsan = 5
area = 3
[hba.port.attributes]
port_state = 2
active_fc4_types = [8]
[[hba.port]]
wwn = "0x1000000000000002"
switch = "a"
vsan = 5
port = 1
)";

// The text ends inside its second port, so the appended vport_of makes that port virtual on top of
// the first.
TEST(Config, ProfilesExtendedAttributesAndVirtualPorts) {
  const config c = parse_config(std::string(k_profiled) + "vport_of = \"0x1000000000000001\"\n", "p.toml");
  const hba_cfg& h = c.hbas[0];
  EXPECT_EQ(h.profile, sender_profile::fallback_restart);
  EXPECT_EQ(h.rescan_ms, 1000);
  // The node name counts as an attribute beside the two in the table. The file lists
  // vendor_identifier before fabric_name, yet 0x0F comes before 0xE0, so the order follows the
  // type and not the file.
  ASSERT_EQ(h.attrs.size(), 3u);
  EXPECT_EQ(h.attrs[1].type, 0x0F);
  EXPECT_EQ(h.attrs[2].type, 0xE0);
  EXPECT_EQ(h.attrs[2].value, (bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));  // 8 bytes, no zero needed
  ASSERT_EQ(h.ports[0].attrs.size(), 2u);
  // port_state is written first in the file but sorts last by its type, 0x101.
  EXPECT_EQ(h.ports[0].attrs[1].type, 0x101);
  // The virtual port takes its physical port's area, with its own port byte.
  EXPECT_EQ(h.ports[1].vport_of, 0x1000000000000001u);
  EXPECT_EQ(h.ports[1].area, 3);
  EXPECT_EQ(h.ports[1].port, 1);
  // An HBA that names no profile gets fdmi1.
  EXPECT_EQ(parse_config(k_minimal, "m.toml").hbas[0].profile, sender_profile::fdmi1);
  // Each name must be known to profile_by_name, whose result is dereferenced, and must come back
  // unchanged from profile_name.
  for (const char* name : {"fdmi1", "fallback-any", "fallback-restart", "dereg-on-0x10", "retry-plain"})
    EXPECT_EQ(profile_name(*profile_by_name(name)), name);
}

// One refused text and what its message must contain. The position may stop at the file name when
// no single line is at fault, as with a file that has no switch, or go on to the column.
struct bad_case {
  const char* name;
  std::string text;
  const char* where;  // "file:line:" the message starts with
  const char* says;   // part of the message
};

std::string with(const std::string& extra) { return std::string(k_minimal) + extra; }
// Finds where a replacement starts. The text must be present, since replace() throws out_of_range
// when given npos.
size_t s_at(const std::string& text, const char* what) { return text.find(what); }

TEST(Config, BadFilesNameTheFileLineAndProblem) {
  const bad_case cases[] = {
      {"syntax", "[[switch]]\nname = \"a\"\nname = = 3\n", "f.toml:3:", ""},
      {"unknown top key", "[[switch]]\nname = \"a\"\n[swich]\n", "f.toml:3:", "unknown key 'swich'"},
      {"no switch", "[sim]\n", "f.toml", "at least one [[switch]]"},
      {"bad switch name", "[[switch]]\nname = \"a b\"\n", "f.toml:2:", "letters, digits"},
      {"switch twice", "[[switch]]\nname = \"a\"\n[[switch]]\nname = \"a\"\n", "f.toml:4:", "defined twice"},
      {"unknown member switch", with("[[vsan]]\nid = 6\nmembers = [ { switch = \"zz\", domain = 1 } ]\n"), "f.toml:23:",
       "no switch named 'zz'"},
      {"domain out of range", with("[[vsan]]\nid = 6\nmembers = [ { switch = \"a\", domain = 240 } ]\n"),
       "f.toml:23:", "outside 1 ... 239"},
      {"domain twice", with("[[vsan]]\nid = 6\nmembers = [ { switch = \"a\", domain = 3 },\n"
                            "  { switch = \"b\", domain = 3 } ]\n"),
       "f.toml:24:", "domain 3 is taken twice"},
      {"vsan twice", with("[[vsan]]\nid = 5\nmembers = []\n"), "f.toml:22:", "VSAN 5 is defined twice"},
      {"vsan 4095", with("[[vsan]]\nid = 4095\nmembers = []\n"), "f.toml:22:", "outside 1 ... 4094"},
      {"bad wwn", with("[[switch]]\nname = \"c\"\nwwn = \"20:00\"\n"), "f.toml:23:", "not a WWN"},
      {"link to itself", with("[[link]]\na = \"a\"\nb = \"a\"\n"), "f.toml:23:", "two different switches"},
      {"port wwn twice", with("[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n[[hba.port]]\nwwn = \"1000000000000001\"\n"
                              "switch = \"b\"\nvsan = 5\n"),
       "f.toml:25:", "used twice"},
      {"zero port wwn", with("[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n[[hba.port]]\nwwn = \"0x0\"\n"
                             "switch = \"b\"\nvsan = 5\n"),
       "f.toml:25:7:", "is not a port name"},
      {"port outside its switch's vsan",
       with("[[vsan]]\nid = 6\nmembers = [ { switch = \"b\", domain = 1 } ]\n[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n"
            "[[hba.port]]\nwwn = \"1000000000000009\"\nswitch = \"a\"\nvsan = 6\n"),
       "f.toml:30:", "switch 'a' is not in VSAN 6"},
      {"area twice", with("[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n[[hba.port]]\nwwn = \"100000000000000a\"\n"
                          "switch = \"a\"\nvsan = 5\narea = 1\n"),
       "f.toml:28:", "taken twice"},
      {"management area", with("[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n[[hba.port]]\nwwn = \"100000000000000a\"\n"
                               "switch = \"a\"\nvsan = 5\narea = 254\n"),
       "f.toml:28:", "outside 0 ... 253"},
      {"unknown attribute", with("[hba.port.attributes]\nspeed = 1\n"), "f.toml:22:", "unknown port attribute 'speed'"},
      {"string too long", with("[hba.attributes]\nmanufacturer = \"" + std::string(64, 'x') + "\"\n"), "f.toml:22:",
       "longer than 63"},
      {"fc4 type range", with("[hba.port.attributes]\nfc4_types = [8, 256]\n"), "f.toml:22:", "outside 0 ... 255"},
      {"hba without port", with("[[hba]]\nname = \"h2\"\nnode_wwn = \"0x1\"\n"), "f.toml:21:", "'port'"},
      {"heartbeat timeout too short", "[sim]\nheartbeat_ms = 1000\nheartbeat_timeout_ms = 1500\n[[switch]]\nname = \"a\"\n",
       "f.toml:1:", "at least twice"},
      {"unknown profile", std::string(k_profiled).replace(s_at(k_profiled, "fallback-restart"), 16, "fallback-all"),
       "f.toml:10:", "'profile' is one of fdmi1, fallback-any"},
      {"vport of no port", std::string(k_profiled) + "vport_of = \"0x1000000000000007\"\n", "f.toml:28:",
       "names no physical port"},
      {"vport with an area", std::string(k_profiled) + "area = 4\nvport_of = \"0x1000000000000001\"\n", "f.toml:28:",
       "takes its physical port's area"},
      {"vendor identifier too long", with("[hba.attributes]\nvendor_identifier = \"ABCDEFGHI\"\n"), "f.toml:22:",
       "longer than 8"},
      {"control idle time too short", "[sim]\ncontrol_idle_ms = 999\n[[switch]]\nname = \"a\"\n", "f.toml:2:",
       "outside 1000 ... 86400000"},
  };
  for (const bad_case& c : cases) {
    // Adds the case's name to any failure below, as the cases share the same checks.
    SCOPED_TRACE(c.name);
    try {
      (void)parse_config(c.text, "f.toml");
      // Reached only when the text was accepted. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const config_error& e) {
      const std::string msg = e.what();
      // rfind from position 0 can match only at the start, so this asks whether the message begins
      // with the position.
      EXPECT_EQ(msg.rfind(c.where, 0), 0u) << msg;
      EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    }
  }
}

TEST(Config, MissingFileIsNamed) {
  try {
    (void)load_config("/nonexistent/fabric.toml");
    ADD_FAILURE() << "accepted";
  } catch (const config_error& e) {
    // The whole message is compared: with nothing read there is no line to give, only the path as
    // it was passed.
    EXPECT_EQ(std::string(e.what()), "/nonexistent/fabric.toml: cannot be read");
  }
}

}  // namespace
}  // namespace sim
