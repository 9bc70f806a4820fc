// Tests of the tool's FDMI codec and database view: WWN text forms, request
// bytes written by hand, attribute values parsed from the command line,
// answers and blocks whose counts and lengths lie, and the view's queries
// and renderings over a scripted wire.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/fdmictl/fdmi_view.h"
#include "tools/common/fdmi_ct.h"

using namespace fdmictl;

TEST(Requests, BytesAsTheServerReadsThem) {
  std::vector<attr_value> attrs;
  attrs.push_back(*parse_attr(false, "node-name=20:00:00:00:00:00:00:01").attr);
  attrs.push_back(*parse_attr(false, "Manufacturer=Acme").attr);
  const uint64_t port = 0x1000000000000001ull;
  bytes rhba = req_rhba(0x1000000000000001ull, std::span(&port, 1), attrs);
  const bytes want_rhba = {
      0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,                          // HBA identifier
      0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // port list
      0x00, 0x00, 0x00, 0x02,                                                  // attribute count
      0x00, 0x01, 0x00, 0x0C, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // Node Name
      0x00, 0x02, 0x00, 0x0C, 'A', 'c', 'm', 'e', 0x00, 0x00, 0x00, 0x00,      // Manufacturer, padded
  };
  EXPECT_EQ(rhba, want_rhba);

  const bytes want_gpat = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(req_by_name(CMD_GPAT, 0x2100000000000002ull), want_gpat);

  bytes rpa = req_rpa(0x1000000000000001ull, {});
  const bytes want_rpa = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(rpa, want_rpa);
  EXPECT_EQ(req_grhl().size(), 16u);
}

TEST(Attributes, ValuesParsedFromTheCommandLine) {
  struct row {
    bool is_port;
    const char* text;
    uint16_t type;
    bytes value;
  };
  const row rows[] = {
      {true, "supported-speed=1G,2G,4G", 2, {0x00, 0x00, 0x00, 0x0B}},
      {true, "Current Port Speed=10G", 3, {0x00, 0x00, 0x00, 0x04}},
      {true, "current-port-speed=0x8000", 3, {0x00, 0x00, 0x80, 0x00}},
      {true, "maximum-frame-size=2048", 4, {0x00, 0x00, 0x08, 0x00}},
      {true, "3=8g", 3, {0x00, 0x00, 0x00, 0x10}},
      {false, "serial-number=abc", 3, {'a', 'b', 'c', 0}},
      {false, "model=abcd", 4, {'a', 'b', 'c', 'd', 0, 0, 0, 0}},
      {false, "maximum-ct-payload-length=0x800", 11, {0x00, 0x00, 0x08, 0x00}},
  };
  for (const auto& r : rows) {
    auto got = parse_attr(r.is_port, r.text);
    ASSERT_TRUE(got.attr) << r.text << ": " << got.error;
    EXPECT_EQ(got.attr->type, r.type) << r.text;
    EXPECT_EQ(got.attr->value, r.value) << r.text;
  }

  // FC-4 types: type t is bit t % 32 of big-endian word t / 32.
  auto fc4 = parse_attr(true, "fc-4-types=FCP, FC-CT");
  ASSERT_TRUE(fc4.attr) << fc4.error;
  bytes want(32, 0);
  want[2] = 0x01;  // FCP, 0x08
  want[7] = 0x01;  // FC-CT, 0x20
  EXPECT_EQ(fc4.attr->value, want);
  EXPECT_EQ(fc4_type_names(want), (std::vector<std::string>{"FCP", "FC-CT"}));

  for (const char* bad : {"node-name", "node-name=xyz", "speed=1G", "supported-speed=3G", "supported-speed=1G,,2G",
                          "maximum-frame-size=-1", "fc-4-types=0x100", "maximum-frame-size=4294967296"}) {
    auto got = parse_attr(bad[0] == 'n' ? false : true, bad);
    EXPECT_FALSE(got.attr) << bad;
    EXPECT_FALSE(got.error.empty()) << bad;
  }
}

TEST(Attributes, BlocksDecodeByNameAndLyingBlocksStopAtTheirBytes) {
  const bytes port_block = {
      0x00, 0x00, 0x00, 0x04,
      0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x80, 0x0B,                     // 1, 2, 4 Gb/s and not negotiated
      0x00, 0x04, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00,                     // 2048
      0x00, 0x06, 0x00, 0x0C, 'h', 'o', 's', 't', '\n', 0x00, 0x00, 0x00,  // a control byte is escaped
      0x00, 0x09, 0x00, 0x06, 0xAB, 0xCD,                                 // a type the tool does not name
  };
  auto d = decode_attr_block(true, port_block);
  EXPECT_TRUE(d.error.empty()) << d.error;
  EXPECT_EQ(d.length, port_block.size());
  ASSERT_EQ(d.attrs.size(), 4u);
  EXPECT_EQ(d.attrs[0].name, "Supported Speed");
  EXPECT_EQ(d.attrs[0].text, "1 Gb/s, 2 Gb/s, 4 Gb/s, not negotiated");
  EXPECT_EQ(d.attrs[1].name, "Maximum Frame Size");
  EXPECT_EQ(d.attrs[1].number, 2048u);
  EXPECT_EQ(d.attrs[2].text, "host\\x0a");
  EXPECT_EQ(d.attrs[3].name, "Attribute 9");
  EXPECT_EQ(d.attrs[3].text, "0xabcd");

  // A Node Name of the wrong width is shown raw rather than misread.
  const bytes odd = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x01, 0x02, 0x03};
  auto o = decode_attr_block(false, odd);
  ASSERT_EQ(o.attrs.size(), 1u);
  EXPECT_EQ(o.attrs[0].text, "0x010203 (unexpected length 3)");

  struct row {
    const char* what;
    bytes block;
    size_t decoded;
  };
  const row lies[] = {
      {"no count", {0x00, 0x00}, 0},
      {"count past the entries", {0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00}, 1},
      {"entry length below 4", {0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03, 0x00}, 0},
      {"entry past the block", {0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x08, 0x00}, 0},
      {"count of four billion", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const auto& l : lies) {
    auto got = decode_attr_block(true, l.block);
    EXPECT_FALSE(got.error.empty()) << l.what;
    EXPECT_EQ(got.attrs.size(), l.decoded) << l.what;
    EXPECT_LE(got.length, l.block.size()) << l.what;
  }
}

TEST(Answers, AcceptRejectPreambleAndCutLists) {
  bytes reject = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0x10, 0x00};
  auto r = decode_answer(reject);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rejected);
  EXPECT_EQ(answer_text(*r), "REJECT reason 9 (unable to perform command) explanation 0x10 (HBA already registered)");
  reject[13] = 14;
  reject[14] = 0x30;
  EXPECT_EQ(answer_text(*decode_answer(reject)), "REJECT reason 14 (unknown) explanation 0x30 (unknown)");

  // An accept with an extended preamble: the payload starts after it.
  bytes accept = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x20, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  accept.resize(16 + 88, 0xEE);
  const bytes list = {0x00, 0x00, 0x00, 0x03, 0x10, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0};  // cut after 1.5 names
  accept.insert(accept.end(), list.begin(), list.end());
  auto a = decode_answer(accept);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepted);
  EXPECT_EQ(a->payload.size(), list.size());
  auto l = decode_name_list(a->payload);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->count, 3u);
  EXPECT_EQ(l->names, (std::vector<uint64_t>{0x1000000000000001ull}));
  EXPECT_FALSE(l->complete);

  // Not an answer: another service, a request code, a short header, a missing preamble.
  bytes other = reject;
  other[5] = 0x01;
  EXPECT_FALSE(decode_answer(other));
  bytes request = req_grhl();
  EXPECT_FALSE(decode_answer(request));
  EXPECT_FALSE(decode_answer(std::span(reject).first(15)));
  bytes no_preamble = reject;
  no_preamble[6] = 0x20;
  EXPECT_FALSE(decode_answer(no_preamble));
  EXPECT_FALSE(decode_name_list(bytes{0, 0, 0}));
}

TEST(Names, CommandsReasonsExplanations) {
  EXPECT_EQ(command_name(0xE105), "FETCH");
  EXPECT_EQ(command_name(0x1234), "Unknown Cmd: 0x1234");
  EXPECT_EQ(command_code("rhba"), CMD_RHBA);
  EXPECT_FALSE(command_code("nope"));
  EXPECT_EQ(reason_text(11), "command not supported");
  EXPECT_EQ(explanation_text(0xE1), "Deregistration on principal HBA server success");
}

// ---- database view -------------------------------------------------------------

namespace {

bytes answer(uint8_t code_lo, const bytes& payload, uint8_t reason = 0, uint8_t expl = 0) {
  bytes a = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x80, code_lo, 0x00, 0x00, 0x00, reason, expl, 0x00};
  a.insert(a.end(), payload.begin(), payload.end());
  return a;
}
bytes accept(const bytes& payload) { return answer(0x02, payload); }
bytes reject(uint8_t expl) { return answer(0x01, {}, 9, expl); }

}  // namespace

TEST(View, QueriesInOrderRejectsBesideTheirHbaAndJsonKeysAsShown) {
  const uint64_t a = 0x1000000000000001ull, b = 0x1000000000000002ull, p = 0x1000000000000001ull;
  const bytes list = {0, 0, 0, 2, 0x10, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 2};
  const bytes ports = {0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 1};
  bytes ghat = ports;
  const bytes hba_block = {0, 0, 0, 2, 0, 1, 0, 12, 0x20, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 8, 'X', '1', 0, 0};
  ghat.insert(ghat.end(), hba_block.begin(), hba_block.end());
  const bytes port_block = {0, 0, 0, 1, 0, 2, 0, 8, 0, 0, 0, 0x0B};

  std::map<bytes, bytes> wire = {
      {req_grhl(), accept(list)},
      {req_by_name(CMD_GHAT, a), accept(ghat)},
      {req_by_name(CMD_GRPL, a), accept(ports)},
      {req_by_name(CMD_GPAT, p), accept(port_block)},
      {req_by_name(CMD_GHAT, b), reject(0x11)},
      {req_by_name(CMD_GRPL, b), reject(0x21)},
  };
  std::vector<bytes> asked;
  ct_sender send = [&](uint32_t vsan, const bytes& req, std::string& error) -> std::optional<bytes> {
    EXPECT_EQ(vsan, 10u);
    asked.push_back(req);
    auto it = wire.find(req);
    if (it == wire.end()) {
      error = "timeout";
      return std::nullopt;
    }
    return it->second;
  };
  std::string error;
  auto v = read_vsan(send, 10, true, error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(asked.size(), 6u);  // GRHL, GHAT, GRPL, GPAT for A; GHAT, GRPL for B
  switch_view view{"sw2", {*v}};

  EXPECT_EQ(render_text(view, false), "sw2 VSAN 10: 2 HBAs\n  10:00:00:00:00:00:00:01\n  10:00:00:00:00:00:00:02\n");
  EXPECT_EQ(render_text(view, true),
            "sw2 VSAN 10: 2 HBAs\n"
            "  HBA 10:00:00:00:00:00:00:01\n"
            "    Node Name:          20:00:00:00:00:00:00:01\n"  // one value column for the whole view
            "    Model:              X1\n"
            "    Port 10:00:00:00:00:00:00:01\n"
            "      Supported Speed:  1 Gb/s, 2 Gb/s, 4 Gb/s\n"
            "  HBA 10:00:00:00:00:00:00:02\n"
            "    (GHAT: REJECT reason 9 (unable to perform command) explanation 0x11 (attributes for specified HBA not "
            "registered); GRPL: REJECT reason 9 (unable to perform command) explanation 0x21 (port not registered))\n");
  auto j = render_json(view, true);
  EXPECT_EQ(j["switch"], "sw2");
  EXPECT_EQ(j["vsans"][0]["vsan"], 10);
  EXPECT_EQ(j["vsans"][0]["hba_count"], 2);
  const auto& h = j["vsans"][0]["hbas"][0];
  EXPECT_EQ(h["hba_id"], "10:00:00:00:00:00:00:01");
  EXPECT_EQ(h["attributes"]["Node Name"], "20:00:00:00:00:00:00:01");
  EXPECT_EQ(h["ports"][0]["port_name"], "10:00:00:00:00:00:00:01");
  EXPECT_EQ(h["ports"][0]["attributes"]["Supported Speed"], nlohmann::json({"1 Gb/s", "2 Gb/s", "4 Gb/s"}));
  EXPECT_TRUE(j["vsans"][0]["hbas"][1]["ports"].empty());

  // A query that cannot be carried ends the view with the sender's error.
  wire.erase(req_by_name(CMD_GPAT, p));
  EXPECT_FALSE(read_vsan(send, 10, true, error));
  EXPECT_EQ(error, "timeout");
}

TEST(View, CliDetailKeepsOneValueColumnAcrossHbasAndPorts) {
  const auto attr = [](const char* name, const char* text) {
    attr_decoded a;
    a.name = name;
    a.text = text;
    return a;
  };
  // The widest label is a port's in the second HBA: every colon lines up
  // with it, the first HBA's and the "Ports" lines too.
  vsan_view v;
  v.vsan = 1;
  v.hba_count = 2;
  hba_view a;
  a.id = 0x1000000000000001ull;
  a.attrs = {attr("Model", "X1")};
  hba_view b;
  b.id = 0x1000000000000002ull;
  b.attrs = {attr("Node Name", "20:00:00:00:00:00:00:02")};
  port_view p;
  p.name = 0x1000000000000002ull;
  p.attrs = {attr("Current Port Speed", "4 Gb/s")};
  b.ports = {p};
  v.hbas = {a, b};
  EXPECT_EQ(render_cli_hbas(v, true),
            "Registered HBA List for VSAN 1\n"
            "  10:00:00:00:00:00:00:01\n"
            "  10:00:00:00:00:00:00:02\n"
            "HBA 10:00:00:00:00:00:00:01 in VSAN 1\n"
            "  Model                : X1\n"
            "  Ports                : 0\n"
            "HBA 10:00:00:00:00:00:00:02 in VSAN 1\n"
            "  Node Name            : 20:00:00:00:00:00:00:02\n"
            "  Ports                : 1\n"
            "  Port 10:00:00:00:00:00:00:02\n"
            "    Current Port Speed : 4 Gb/s\n");
  EXPECT_EQ(render_cli_hbas(v, false), "Registered HBA List for VSAN 1\n  10:00:00:00:00:00:00:01\n  10:00:00:00:00:00:00:02\n");
  // One HBA alone: the column of its own blocks.
  EXPECT_EQ(render_cli_hba(1, a), "HBA 10:00:00:00:00:00:00:01 in VSAN 1\n  Model : X1\n  Ports : 0\n");
}
