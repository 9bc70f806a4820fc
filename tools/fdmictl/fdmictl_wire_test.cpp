// Tests of the tool's FDMI codec and database view: WWN text forms, request
// bytes written by hand, attribute values parsed from the command line,
// answers and blocks whose counts and lengths lie, and the view's queries
// and renderings over a scripted wire.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/fdmictl/fdmi_view.h"
#include "tools/common/fdmi_ct.h"

using namespace fdmictl;

// Checks the codec and the view from both ends: requests are compared byte for byte with
// hand-written units, and answers are decoded from hand-written units. Command-line text goes
// through parse_attr into request builders such as req_rhba; replies go through decode_answer,
// whose payload decode_name_list or decode_attr_block then reads. The view tests pass the readers
// a sender function instead of a socket, backed first by a map from request to answer and later by
// model_switch, which answers CT and CLI requests from one set of HBAs. What the readers collect
// is then checked directly and through the text and JSON renderers. Each test builds its own data,
// so the tests can run in any order.
TEST(Requests, BytesAsTheServerReadsThem) {
  std::vector<attr_value> attrs;
  attrs.push_back(*parse_attr(false, "node-name=20:00:00:00:00:00:00:01").attr);
  attrs.push_back(*parse_attr(false, "Manufacturer=Acme").attr);
  const uint64_t port = 0x1000000000000001ull;
  bytes rhba = req_rhba(0x1000000000000001ull, std::span(&port, 1), attrs);
  // Everything is big-endian. An attribute's length counts its own 4-byte type and length header,
  // so an 8-byte WWN gives 0x0C. "Acme" gives 0x0C as well: four letters need a terminating zero,
  // and the five bytes are padded to eight.
  const bytes want_rhba = {
      0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,                          // HBA identifier
      0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // port list
      0x00, 0x00, 0x00, 0x02,                                                  // attribute count
      0x00, 0x01, 0x00, 0x0C, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // Node Name
      0x00, 0x02, 0x00, 0x0C, 'A', 'c', 'm', 'e', 0x00, 0x00, 0x00, 0x00,      // Manufacturer, padded
  };
  EXPECT_EQ(rhba, want_rhba);

  // A by-name request is the 16-byte header, with the command in bytes 8 and 9, followed by the
  // 8-byte name at offset 16.
  const bytes want_gpat = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(req_by_name(FDMI_CMD_GPAT, 0x2100000000000002ull), want_gpat);

  // With no attributes the count word is still sent as zero, so the unit is 16 + 8 + 4 = 28 bytes.
  bytes rpa = req_rpa(0x1000000000000001ull, {});
  const bytes want_rpa = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(rpa, want_rpa);
  // GRHL asks for the whole list and carries no name, so the header is the entire request.
  EXPECT_EQ(req_grhl().size(), 16u);
}

TEST(Attributes, ValuesParsedFromTheCommandLine) {
  struct row {
    bool is_port;
    const char* text;
    uint16_t type;
    bytes value;
  };
  // The same number means different attributes on each side, so is_port has to pick the table:
  // type 3 is a speed on a port and the serial number on an HBA. Names match with hyphens or
  // spaces, in either case, or by number as in "3=8g". Speeds are bits, not ordered values: 1G is
  // 1, 2G is 2, 10G is 4, 4G is 8 and 8G is 0x10, so 1G,2G,4G gives 0x0B. Text gets at least one
  // zero byte, then padding to four: "abc" takes 4 bytes, "abcd" takes 8.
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
  // Bits 8 to 15 of a big-endian word sit in its third byte, so type 8 sets the low bit of byte 2.
  // Type 0x20 is 32, bit 0 of word 1, whose last byte is byte 7.
  bytes want(32, 0);
  want[2] = 0x01;  // FCP, 0x08
  want[7] = 0x01;  // FC-CT, 0x20
  EXPECT_EQ(fc4.attr->value, want);
  EXPECT_EQ(fc4_type_names(want), (std::vector<std::string>{"FCP", "FC-CT"}));

  // Each text breaks one rule: no '=', a value that is no WWN, an unknown name, a speed without a
  // bit, an empty list item, a negative number, a type past the 256 bits of the map (0xFF is the
  // last), and a number one above the 32-bit maximum.
  for (const char* bad : {"node-name", "node-name=xyz", "speed=1G", "supported-speed=3G", "supported-speed=1G,,2G",
                          "maximum-frame-size=-1", "fc-4-types=0x100", "maximum-frame-size=4294967296"}) {
    // The two node-name texts begin with 'n' and are tried as HBA attributes. The rest are tried
    // as port attributes, so that they fail on the value and not on the wrong table, except
    // "speed", which is no name there.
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
      0xF0, 0x0F, 0x00, 0x06, 0xAB, 0xCD,                                 // a vendor type the tool does not name
  };
  auto d = decode_attr_block(true, port_block);
  EXPECT_TRUE(d.error.empty()) << d.error;
  // length is the number of bytes consumed: the 4-byte count and entries of 8, 8, 12 and 6 make
  // 38, the whole block. The last entry shows that a length need not be a multiple of four.
  EXPECT_EQ(d.length, port_block.size());
  ASSERT_EQ(d.attrs.size(), 4u);
  EXPECT_EQ(d.attrs[0].name, "Supported Speed");
  // 0x800B is 0x8000 (not negotiated) plus 8, 2 and 1; the names come out from the lowest bit up.
  EXPECT_EQ(d.attrs[0].text, "1 Gb/s, 2 Gb/s, 4 Gb/s, not negotiated");
  EXPECT_EQ(d.attrs[1].name, "Maximum Frame Size");
  EXPECT_EQ(d.attrs[1].number, 2048u);
  EXPECT_EQ(d.attrs[2].text, "host\\x0a");
  // 0xF00F is 61455. An unnamed type keeps its number in the label and its value as hex, so
  // nothing the server sent is lost.
  EXPECT_EQ(d.attrs[3].name, "Attribute 61455");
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
  // The decoder has to be bounded by the bytes it holds, not by the count or lengths the block
  // claims. Entries read before the lie are kept: in the second row the count says 2, one entry
  // fits and one is returned, along with an error. A length of 3 cannot even cover the entry's own
  // 4-byte header, and 0x10 claims 16 bytes where 8 remain.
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
    // Even for a bad block the consumed length must stay inside it, or a caller that advances by
    // it would run past the buffer.
    EXPECT_LE(got.length, l.block.size()) << l.what;
  }
}

TEST(Answers, AcceptRejectPreambleAndCutLists) {
  bytes reject = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0x10, 0x00};
  auto r = decode_answer(reject);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rejected);
  EXPECT_EQ(answer_text(*r), "REJECT reason 9 (unable to perform command) explanation 0x10 (HBA already registered)");
  // Byte 13 is the reason and byte 14 the explanation. Codes without a text keep their number, the
  // reason in decimal and the explanation in hex, so the message still tells them apart.
  reject[13] = 14;
  reject[14] = 0x30;
  EXPECT_EQ(answer_text(*decode_answer(reject)), "REJECT reason 14 (unknown) explanation 0x30 (unknown)");

  // An accept with an extended preamble: the payload starts after it.
  bytes accept = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x20, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The 0x20 in byte 6 announces the 88-byte extended preamble after the 16-byte header. Filling
  // it with 0xEE makes a payload taken from the wrong offset show up as a wrong size and a wrong
  // count.
  accept.resize(16 + 88, 0xEE);
  const bytes list = {0x00, 0x00, 0x00, 0x03, 0x10, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0};  // cut after 1.5 names
  accept.insert(accept.end(), list.begin(), list.end());
  auto a = decode_answer(accept);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepted);
  EXPECT_EQ(a->payload.size(), list.size());
  auto l = decode_name_list(a->payload);
  ASSERT_TRUE(l);
  // count keeps what the server announced while names holds just the whole names that arrived. The
  // half name is dropped, and complete is false because 1 is less than 3.
  EXPECT_EQ(l->count, 3u);
  EXPECT_EQ(l->names, (std::vector<uint64_t>{0x1000000000000001ull}));
  EXPECT_FALSE(l->complete);

  // Not an answer: another service, a request code, a short header, a missing preamble.
  bytes other = reject;
  other[5] = 0x01;
  EXPECT_FALSE(decode_answer(other));
  bytes request = req_grhl();
  EXPECT_FALSE(decode_answer(request));
  // One byte short of the 16-byte header.
  EXPECT_FALSE(decode_answer(std::span(reject).first(15)));
  bytes no_preamble = reject;
  // The flag promises a preamble, but the unit ends right after the header.
  no_preamble[6] = 0x20;
  EXPECT_FALSE(decode_answer(no_preamble));
  EXPECT_FALSE(decode_name_list(bytes{0, 0, 0}));
}

TEST(Names, CommandsReasonsExplanations) {
  EXPECT_EQ(command_name(0xE105), "FETCH");
  // An unknown code still yields printable text, whereas command_code gives an empty result for an
  // unknown name, so a caller has to test it before use.
  EXPECT_EQ(command_name(0x1234), "Unknown Cmd: 0x1234");
  EXPECT_EQ(command_code("rhba"), FDMI_CMD_RHBA);
  EXPECT_FALSE(command_code("nope"));
  EXPECT_EQ(reason_text(11), "command not supported");
  EXPECT_EQ(explanation_text(0xE1), "Deregistration on principal HBA server success");
}

// ---- database view -------------------------------------------------------------

namespace {

// Builds an answer with the command in bytes 8 and 9 (0x8002 accept, 0x8001 reject), the reason in
// byte 13 and the explanation in byte 14. Accepts leave both at zero.
bytes answer(uint8_t code_lo, const bytes& payload, uint8_t reason = 0, uint8_t expl = 0) {
  bytes a = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x80, code_lo, 0x00, 0x00, 0x00, reason, expl, 0x00};
  a.insert(a.end(), payload.begin(), payload.end());
  return a;
}
bytes accept(const bytes& payload) { return answer(0x02, payload); }
// Reason 9 is fixed; the tests vary the explanation, since 0x11 and 0x21 are what the view turns
// into "not registered" notes.
bytes reject(uint8_t expl) { return answer(0x01, {}, 9, expl); }

}  // namespace

TEST(View, QueriesInOrderRejectsBesideTheirHbaAndJsonKeysAsShown) {
  // The HBA and its port share one name on purpose. The GHAT and GPAT requests for it differ only
  // in the command, so the answers cannot be told apart by name.
  const uint64_t a = 0x1000000000000001ull, b = 0x1000000000000002ull, p = 0x1000000000000001ull;
  const bytes list = {0, 0, 0, 2, 0x10, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 2};
  const bytes ports = {0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 1};
  // A GHAT payload is the port list followed directly by the attribute block.
  bytes ghat = ports;
  const bytes hba_block = {0, 0, 0, 2, 0, 1, 0, 12, 0x20, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 8, 'X', '1', 0, 0};
  ghat.insert(ghat.end(), hba_block.begin(), hba_block.end());
  const bytes port_block = {0, 0, 0, 1, 0, 2, 0, 8, 0, 0, 0, 0x0B};

  // The whole request is the key, so a request that differs in a single byte finds no answer and
  // comes back as a timeout.
  std::map<bytes, bytes> wire = {
      {req_grhl(), accept(list)},
      {req_by_name(FDMI_CMD_GHAT, a), accept(ghat)},
      {req_by_name(FDMI_CMD_GRPL, a), accept(ports)},
      {req_by_name(FDMI_CMD_GPAT, p), accept(port_block)},
      {req_by_name(FDMI_CMD_GHAT, b), reject(0x11)},
      {req_by_name(FDMI_CMD_GRPL, b), reject(0x21)},
  };
  std::vector<bytes> asked;
  // wire is captured by reference: erasing entries further down changes what this same sender
  // answers.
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
  // A reject does not end the read. GRPL is still asked for B after its GHAT is refused, and with
  // no ports listed there is no GPAT to send.
  EXPECT_EQ(asked.size(), 6u);  // GRHL, GHAT, GRPL, GPAT for A; GHAT, GRPL for B
  switch_view view{"sw2", {*v}};

  EXPECT_EQ(render_text(view, false), "sw2 VSAN 10: 2 HBAs\n  10:00:00:00:00:00:00:01\n  10:00:00:00:00:00:00:02\n");
  // The widest label at its indent sets the column: six spaces and "Supported Speed:" end at 22,
  // two more spaces put each value at 24. HBA lines, indented by four, are padded to the same
  // place.
  EXPECT_EQ(render_text(view, true),
            "sw2 VSAN 10: 2 HBAs\n"
            "  HBA 10:00:00:00:00:00:00:01\n"
            "    Node Name:          20:00:00:00:00:00:00:01\n"  // one value column for the whole view
            "    Model:              X1\n"
            "    Port 10:00:00:00:00:00:00:01\n"
            "      Supported Speed:  1 Gb/s, 2 Gb/s, 4 Gb/s\n"
            "  HBA 10:00:00:00:00:00:00:02\n"
            "    (HBA attributes not registered; no ports registered)\n");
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

  // A query that cannot be carried stops the view short with the sender's
  // error; the first one gives no view at all.
  wire.erase(req_by_name(FDMI_CMD_GPAT, p));
  // GHAT and GRPL for A still succeed and its GPAT now times out. A half-read HBA is left out of
  // the view, hence 0 of 2, and error is set although a view is returned, so callers must look at
  // complete as well.
  auto cut = read_vsan(send, 10, true, error);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->complete);
  EXPECT_TRUE(cut->hbas.empty());
  EXPECT_EQ(cut->note, "read stopped after 0 of 2 HBAs: timeout");
  EXPECT_EQ(error, "timeout");
  EXPECT_EQ(render_json(switch_view{"sw2", {*cut}}, true)["vsans"][0]["complete"], false);
  wire.clear();
  EXPECT_FALSE(read_vsan(send, 10, true, error));
}

// ---- paged reads ---------------------------------------------------------------

namespace {

// Appends big-endian, highest byte first: the shift runs 24, 16, 8, 0.
void put32(bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads eight big-endian bytes and does no bounds check; the caller must know that at + 8 is
// within b, as ct does by testing for 24 bytes.
uint64_t get64(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

// A switch that answers both ways from one model, as the server does:
// GRHL cut to grhl_max names, CLI pages bounded by page_bytes.
struct model_switch {
  // Empty attrs stand for an HBA whose attributes are not registered. Ports are a vector, not a
  // map, so their list order is kept and can be checked.
  struct hba {
    bytes attrs;
    std::vector<std::pair<uint64_t, bytes>> ports;
  };
  // Sorted by identifier, which the paging in cli depends on: a page is resumed with upper_bound
  // on the last identifier the reader has.
  std::map<uint64_t, hba> hbas;
  size_t grhl_max = 8189;
  size_t page_bytes = 65536;
  std::vector<cli_request> cli_asked;
  std::function<void()> between_pages;  // runs before each page after the first
  int fail_after = -1;                  // requests answered before the wire fails

  // One counter shared by CT and CLI requests. With fail_after at 2, two requests are answered and
  // the third and later ones time out; at 0 the first fails already; a negative value never fails.
  bool wire_fails(std::string& error) {
    if (fail_after == 0) {
      error = "timeout";
      return true;
    }
    if (fail_after > 0) --fail_after;
    return false;
  }
  static bytes names(const std::vector<uint64_t>& n) {
    bytes b;
    put32(b, static_cast<uint32_t>(n.size()));
    for (uint64_t x : n) put64(b, x);
    return b;
  }
  std::vector<uint64_t> port_names(const hba& h) const {
    std::vector<uint64_t> out;
    for (const auto& p : h.ports) out.push_back(p.first);
    return out;
  }
  // Searches the ports of every HBA and returns null when none matches. The pointer leads into the
  // model itself, so ct and cli copy the bytes into their reply at once.
  const bytes* port(uint64_t name) const {
    for (const auto& [id, h] : hbas)
      for (const auto& p : h.ports)
        if (p.first == name) return &p.second;
    return nullptr;
  }

  std::optional<bytes> ct(const bytes& req, std::string& error) {
    if (wire_fails(error)) return std::nullopt;
    const uint16_t cmd = static_cast<uint16_t>(req[8] << 8 | req[9]);
    // GRHL has no name at offset 16, so its 16-byte request must not be read that far.
    const uint64_t name = req.size() >= 24 ? get64(req, 16) : 0;
    if (cmd == FDMI_CMD_GRHL) {
      bytes b;
      // The full count is announced even when grhl_max cuts the names below it; that difference is
      // how a reader can tell that the list is cut.
      put32(b, static_cast<uint32_t>(hbas.size()));
      size_t n = 0;
      for (const auto& [id, h] : hbas)
        if (n++ < grhl_max) put64(b, id);
      return accept(b);
    }
    const auto it = hbas.find(name);
    if (cmd == FDMI_CMD_GHAT) {
      // Missing attributes refuse the whole GHAT even when the HBA has ports, so a reader gets the
      // port list from GRPL instead.
      if (it == hbas.end() || it->second.attrs.empty()) return reject(0x11);
      bytes b = names(port_names(it->second));
      b.insert(b.end(), it->second.attrs.begin(), it->second.attrs.end());
      return accept(b);
    }
    if (cmd == FDMI_CMD_GRPL) {
      if (it == hbas.end() || it->second.ports.empty()) return reject(0x21);
      return accept(names(port_names(it->second)));
    }
    // Any command not handled above is taken as a port attribute query.
    const bytes* p = port(name);
    if (p == nullptr) return reject(0x21);
    return accept(*p);
  }

  std::optional<cli_reply> cli(const cli_request& r, std::string& error) {
    // Name 0 asks for the first page, so the hook is skipped there. It runs before the page is
    // built, and an HBA it adds can already be in this page and its total.
    if ((r.sub == CLI_HBA_PAGE || r.sub == CLI_HBA_RECORD_PAGE) && between_pages && r.name != 0) between_pages();
    cli_asked.push_back(r);
    if (wire_fails(error)) return std::nullopt;
    cli_reply out;
    out.kind = 1;
    const auto it = hbas.find(r.name);
    if (r.sub == CLI_HBA_ATTRS) {
      // An HBA that is not held gives empty data and no error, unlike the CT side, which rejects.
      if (it != hbas.end()) out.data = it->second.attrs;
    } else if (r.sub == CLI_PORT_LIST) {
      if (it != hbas.end()) out.data = names(port_names(it->second));
    } else if (r.sub == CLI_PORT_ATTRS) {
      if (const bytes* p = port(r.name)) out.data = *p;
    } else if (r.sub == CLI_HBA_PAGE) {
      hba_page p;
      p.total = static_cast<uint32_t>(hbas.size());
      // Strictly after r.name: the last identifier of one page is the cursor for the next, so none
      // is repeated, and HBAs added behind it are still found.
      auto h = hbas.upper_bound(r.name);
      // A page is a 12-byte header and 8 bytes per identifier. With page_bytes at 92 ten fit
      // exactly, since 12 + 8 * 10 = 92 and an eleventh would need 100.
      for (; h != hbas.end() && 12 + 8 * (p.ids.size() + 1) <= page_bytes; ++h) p.ids.push_back(h->first);
      if (h != hbas.end()) p.flags |= CLI_PAGE_MORE;
      out.data = hba_page_encode(p);
    } else if (r.sub == CLI_HBA_RECORD_PAGE) {
      hba_record_page p;
      p.total = static_cast<uint32_t>(hbas.size());
      size_t used = 12;
      auto h = hbas.upper_bound(r.name);
      for (; h != hbas.end(); ++h) {
        page_hba rec;
        rec.id = h->first;
        rec.attrs = h->second.attrs;
        // The fixed part of a record, before its ports: 8 for the identifier, 4 before the
        // attributes and 4 after them. Each port then adds 12 and its attributes. An HBA from
        // model_of with 12 bytes of attributes and one port comes to 28 + 24 = 52.
        size_t len = 8 + 4 + rec.attrs.size() + 4;
        bool cut = false;
        for (const auto& [pn, pa] : h->second.ports) {
          if (used + len + 12 + pa.size() > page_bytes) {
            cut = true;
            break;
          }
          len += 12 + pa.size();
          rec.ports.push_back({pn, pa});
        }
        // A record that does not fit behind others is put off whole to the next page. Only the
        // first record of a page is ever sent cut, because waiting would not give it more room.
        if (cut && !p.hbas.empty()) break;
        used += len;
        p.hbas.push_back(std::move(rec));
        if (cut) {
          p.flags |= CLI_PAGE_CUT;
          // The break skips the loop's own increment. Without this step, MORE would be set for a
          // cut record that is the last HBA.
          ++h;
          break;
        }
      }
      if (h != hbas.end()) p.flags |= CLI_PAGE_MORE;
      out.data = hba_record_page_encode(p);
    } else {
      out.error = CLI_ERR_UNSUPPORTED;
    }
    return out;
  }
  ct_sender ct_send() {
    // The VSAN argument is ignored, so one model answers for whichever VSAN is read. The sender
    // holds this, so the model must outlive it.
    return [this](uint32_t, const bytes& req, std::string& e) { return ct(req, e); };
  }
  cli_sender cli_send() {
    return [this](const cli_request& r, std::string& e) { return cli(r, e); };
  }
};

// n HBAs 0x10..01 up, one port each with a speed; every third without
// HBA attributes.
model_switch model_of(uint32_t n) {
  model_switch m;
  for (uint32_t i = 1; i <= n; ++i) {
    model_switch::hba h;
    // Attribute 4, the model, reads "M1" for the first HBA and takes the last digit of i after
    // that. HBAs 3, 6, 9 and so on keep attrs empty, which gives the detail tests their rejects
    // and notes.
    if (i % 3 != 0) h.attrs = {0, 0, 0, 1, 0, 4, 0, 8, 'M', static_cast<uint8_t>('0' + i % 10), 0, 0};
    h.ports.push_back({0x2000000000000000ull + i, {0, 0, 0, 1, 0, 3, 0, 8, 0, 0, 0, 8}});
    m.hbas[0x1000000000000000ull + i] = std::move(h);
  }
  return m;
}

std::vector<uint64_t> ids_of(const vsan_view& v) {
  std::vector<uint64_t> out;
  for (const auto& h : v.hbas) out.push_back(h.id);
  return out;
}

}  // namespace

// GRHL cut to its frame goes on with list pages after its last identifier;
// the CLI reads list pages, or record pages for the detail; the FDMI and
// CLI detail views of one database are the same JSON, notes included.
TEST(PagedView, EveryHbaReadEveryWayAndTheSameContent) {
  model_switch m = model_of(50);
  m.grhl_max = 7;
  m.page_bytes = 12 + 8 * 10;  // ten identifiers a page
  std::string error;

  // Without a CLI sender there is no way past the cut GRHL answer, so the view holds the seven
  // names and says so.
  auto grhl_only = read_vsan(m.ct_send(), 1, false, error);
  ASSERT_TRUE(grhl_only);
  EXPECT_FALSE(grhl_only->complete);
  EXPECT_EQ(grhl_only->hbas.size(), 7u);
  EXPECT_EQ(grhl_only->note, "GRHL answer lists 7 of 50 HBAs");

  std::vector<size_t> told;
  auto paged = read_vsan(m.ct_send(), 1, false, error, m.cli_send(), [&](size_t n, uint32_t) { told.push_back(n); });
  ASSERT_TRUE(paged) << error;
  EXPECT_TRUE(paged->complete) << paged->note;
  EXPECT_TRUE(paged->note.empty()) << paged->note;
  EXPECT_EQ(paged->hba_count, 50u);
  std::vector<uint64_t> all;
  for (const auto& [id, h] : m.hbas) all.push_back(id);
  EXPECT_EQ(ids_of(*paged), all);
  ASSERT_EQ(m.cli_asked.size(), 5u);  // 43 after GRHL's 7, ten a page
  EXPECT_EQ(m.cli_asked[0].sub, CLI_HBA_PAGE);
  // all[6] is the seventh and last name of the GRHL answer, and all[16] the last one of the first
  // page: each request carries on from the last identifier read.
  EXPECT_EQ(m.cli_asked[0].name, all[6]);
  EXPECT_EQ(m.cli_asked[1].name, all[16]);
  // The progress call gets the running total after each page, starting from GRHL's 7; the last
  // page brings just 3.
  EXPECT_EQ(told, (std::vector<size_t>{17, 27, 37, 47, 50}));

  m.cli_asked.clear();
  auto list = read_vsan_cli(m.cli_send(), 1, false, error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(ids_of(*list), all);
  EXPECT_TRUE(list->complete);
  // The fifth page is full, yet it comes without the MORE flag because nothing follows, so no
  // sixth request is made to find that out.
  EXPECT_EQ(m.cli_asked.size(), 5u);

  m.page_bytes = 300;  // a few records a page
  auto fdmi_detail = read_vsan(m.ct_send(), 1, true, error, m.cli_send());
  auto cli_detail = read_vsan_cli(m.cli_send(), 1, true, error);
  // At 300 bytes the first page holds six HBAs exactly: 12 + 52 + 52 + 40 + 52 + 52 + 40, the 40s
  // being those without attributes.
  auto records = read_vsan_records(m.cli_send(), 1, error);
  ASSERT_TRUE(fdmi_detail && cli_detail && records) << error;
  EXPECT_EQ(ids_of(*records), all);
  const auto j = render_json(switch_view{"sw1", {*fdmi_detail}}, true);
  EXPECT_EQ(j, render_json(switch_view{"sw1", {*cli_detail}}, true));
  EXPECT_EQ(j, render_json(switch_view{"sw1", {*records}}, true));
  // Index 2 is the third HBA, the first one model_of leaves without attributes.
  EXPECT_EQ(j["vsans"][0]["hbas"][2]["note"], "HBA attributes not registered");
  EXPECT_EQ(j["vsans"][0]["hbas"][0]["attributes"]["model"], "M1");
  EXPECT_EQ(j["vsans"][0]["hbas"][0]["ports"][0]["attributes"]["current_speed"], nlohmann::json({"4 Gb/s"}));
  EXPECT_EQ(render_text(switch_view{"sw1", {*fdmi_detail}}, true),
            render_text(switch_view{"sw1", {*cli_detail}}, true));
}

// An HBA whose record is larger than a page comes cut; its other ports are
// read through the port list and each port's attributes, in list order.
TEST(PagedView, ACutRecordIsReadWhole) {
  model_switch m = model_of(3);
  auto& big = m.hbas[0x1000000000000002ull];
  big.ports.clear();
  const bytes host = {0, 0, 0, 1, 0, 6, 0, 8, 'h', 'o', 's', 't'};
  // Ports go in from 9 down to 1, so a reader that sorted them, or put the separately read ones in
  // front, would fail the order check below.
  for (uint64_t p = 9; p >= 1; --p) big.ports.push_back({0x3000000000000000ull + p, host});
  // 12 + 28 + 96 = 136. HBA 1 takes 52 of it, so HBA 2 does not fit beside it and is put off. It
  // then comes first in the second page and is cut after four ports; HBA 3 follows in a third
  // page.
  m.page_bytes = 12 + 28 + 4 * 24;  // the HBA head and four ports
  std::string error;
  auto v = read_vsan_records(m.cli_send(), 1, error);
  ASSERT_TRUE(v) << error;
  EXPECT_TRUE(v->complete) << v->note;
  ASSERT_EQ(v->hbas.size(), 3u);
  const hba_view& h = v->hbas[1];
  ASSERT_EQ(h.ports.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(h.ports[i].name, 0x3000000000000009ull - i) << i;
  EXPECT_EQ(h.ports[8].attrs.at(0).text, "host");
  size_t lists = 0, port_attrs = 0;
  for (const auto& r : m.cli_asked) {
    // The comparison adds 1 when it is true.
    lists += r.sub == CLI_PORT_LIST;
    port_attrs += r.sub == CLI_PORT_ATTRS;
  }
  EXPECT_EQ(lists, 1u);
  EXPECT_EQ(port_attrs, 5u);  // the ports past the four the page held

  // The same HBA alone, through the one-HBA reader; one not held says so.
  bool found = false;
  auto one = read_hba_cli(m.cli_send(), 1, 0x1000000000000002ull, error, &found);
  ASSERT_TRUE(one) << error;
  EXPECT_TRUE(found);
  EXPECT_EQ(one->ports.size(), 9u);
  // A missing HBA still returns a value, since the request itself went through. Only found tells
  // "not held" from "held but empty", while an empty result means the read failed.
  auto none = read_hba_cli(m.cli_send(), 1, 0x1000000000000007ull, error, &found);
  ASSERT_TRUE(none) << error;
  EXPECT_FALSE(found);
}

// A VSAN that grows while it is paged is read to its end, and the note says
// that the count announced and the HBAs read differ; a wire that fails
// midway, or a page that lies, stops the view short with what was read.
TEST(PagedView, ChangesFailuresAndLiesMidway) {
  std::string error;
  {
    model_switch m = model_of(30);
    m.page_bytes = 12 + 8 * 10;
    uint64_t next = 0x1000000000000100ull;
    // The new identifiers start at 0x100 above the base, past the thirty existing ones, so each
    // lands ahead of the reader's cursor and is still to be read.
    m.between_pages = [&] { m.hbas[next++] = model_of(1).hbas.begin()->second; };
    auto v = read_vsan_cli(m.cli_send(), 1, false, error);
    ASSERT_TRUE(v) << error;
    EXPECT_TRUE(v->complete);
    // The pages bring 10, 10, 10 and 3. The hook runs before the second, third and fourth, and the
    // fourth ends the list, so 30 + 3 are read while the first page announced 30.
    EXPECT_EQ(v->hbas.size(), 33u);  // one added before each later page, after the last identifier
    EXPECT_EQ(v->note, "30 HBAs announced, 33 read: the VSAN changed during the read");
  }
  {
    model_switch m = model_of(30);
    m.page_bytes = 12 + 8 * 10;
    m.fail_after = 2;
    auto v = read_vsan_cli(m.cli_send(), 1, false, error);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->complete);
    // Two pages of ten are answered and the third request fails; what was read is kept.
    EXPECT_EQ(v->hbas.size(), 20u);
    EXPECT_EQ(v->note, "read stopped after 20 of 30 HBAs: timeout");
    m.fail_after = 0;
    // When the very first request fails there is nothing to show, so the result is empty instead
    // of a cut view.
    EXPECT_FALSE(read_vsan_records(m.cli_send(), 1, error));
  }
  struct row {
    const char* what;
    bytes page;
    const char* note;
  };
  bytes stuck;
  // A page starts with three 32-bit words: total, flags and the number of identifiers.
  put32(stuck, 5);
  put32(stuck, CLI_PAGE_MORE);
  put32(stuck, 0);
  bytes backwards = stuck;
  // Byte 11 is the low byte of the identifier count, which now says 2. The first, 0x10, is
  // accepted, and 0x05 after it is refused, hence "after 1 of 5".
  backwards[11] = 2;
  put64(backwards, 0x10);
  put64(backwards, 0x05);
  // The last row claims 9 identifiers and carries none. As the page does not decode, its total is
  // not used either, which is why the note says 0 of 0.
  const row lies[] = {
      {"more, but nothing in it", stuck, "read stopped after 0 of 5 HBAs: a page that does not move on"},
      {"out of order", backwards, "read stopped after 1 of 5 HBAs: a page out of identifier order"},
      {"count past the bytes", bytes{0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 9}, "read stopped after 0 of 0 HBAs: a page that does not decode"},
  };
  for (const auto& l : lies) {
    int asked = 0;
    // Returns the same page to every request, so a reader that trusted the MORE flag alone would
    // ask forever; the limit on asked catches that.
    const cli_sender send = [&](const cli_request&, std::string&) -> std::optional<cli_reply> {
      ++asked;
      cli_reply r;
      r.data = l.page;
      return r;
    };
    auto v = read_vsan_cli(send, 1, false, error);
    ASSERT_TRUE(v) << l.what;
    EXPECT_FALSE(v->complete) << l.what;
    EXPECT_EQ(v->note, l.note) << l.what;
    EXPECT_LE(asked, 2) << l.what;
  }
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
  // "Current Port Speed" is 18 characters at an indent of 4, so labels end at 22 and the colons
  // follow one space later. Lines indented by 2 pad their labels to 20 to match.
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
