// verify's comparison over copies built by hand: what it names for each kind
// of difference, that the copies' order of HBAs and of ports does not count,
// and that only the ports every copy lists have their attributes compared.
#include "tools/fdmictl/verify_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace fdmictl;

namespace {

attr_decoded text_attr(uint16_t type, const std::string& name, const std::string& value) {
  attr_decoded a;
  a.type = type;
  a.name = name;
  a.text = value;
  a.raw.assign(value.begin(), value.end());
  return a;
}

port_view port(uint64_t name, const std::string& host) {
  port_view p;
  p.name = name;
  p.attrs.push_back(text_attr(6, "Host Name", host));
  return p;
}

// HBA n: one attribute, a model, and two ports n*16+1 and n*16+2.
hba_view hba(uint64_t n) {
  hba_view h;
  h.id = 0x1000000000000000ull + n;
  h.attrs.push_back(text_attr(4, "Model", "X100"));
  h.ports.push_back(port(0x2100000000000000ull + n * 16 + 1, "host"));
  h.ports.push_back(port(0x2100000000000000ull + n * 16 + 2, "host"));
  return h;
}

vsan_view copy_of(uint64_t hbas) {
  vsan_view v;
  v.vsan = 1;
  for (uint64_t n = 1; n <= hbas; ++n) v.hbas.push_back(hba(n));
  v.hba_count = static_cast<uint32_t>(hbas);
  return v;
}

vsan_comparison compare(std::vector<vsan_view>& views) {
  std::vector<switch_copy> copies;
  for (size_t i = 0; i < views.size(); ++i) copies.push_back({"sw" + std::to_string(i + 1), &views[i]});
  return compare_copies(1, copies);
}

}  // namespace

TEST(VerifyCompare, CopiesInAnyOrderAgree) {
  std::vector<vsan_view> views = {copy_of(500), copy_of(500), copy_of(500)};
  std::mt19937 rng(7);
  std::shuffle(views[1].hbas.begin(), views[1].hbas.end(), rng);
  for (auto& h : views[2].hbas) std::reverse(h.ports.begin(), h.ports.end());
  const vsan_comparison c = compare(views);
  EXPECT_TRUE(c.differences.empty()) << c.differences.front().text;
  EXPECT_EQ(c.hba_count, 500u);
  EXPECT_EQ(c.lacking.at("sw3"), 0u);
}

TEST(VerifyCompare, NamesEachKindOfDifference) {
  std::vector<vsan_view> views = {copy_of(6), copy_of(6), copy_of(6)};
  // HBA 2 is missing at sw2 and sw3; HBA 5 at sw3 only (its lists read out of order).
  std::erase_if(views[1].hbas, [](const hba_view& h) { return h.id == 0x1000000000000002ull; });
  std::erase_if(views[2].hbas, [](const hba_view& h) { return h.id == 0x1000000000000002ull || h.id == 0x1000000000000005ull; });
  std::reverse(views[2].hbas.begin(), views[2].hbas.end());
  views[2].hbas[0].attrs[0] = text_attr(4, "Model", "X101");      // HBA 6's model at sw3
  views[1].hbas[2].attrs.push_back(text_attr(9, "Firmware", "1"));  // HBA 4 at sw2 has one more attribute
  views[0].hbas[0].ports.pop_back();                                // HBA 1 at sw1 lists one port
  views[0].hbas[0].ports.push_back(port(0x2100000000000099ull, "host"));
  views[1].hbas[0].ports[1].attrs[0] = text_attr(6, "Host Name", "other");  // HBA 1's second port at sw2

  const vsan_comparison c = compare(views);
  std::vector<std::string> lines;
  for (const auto& d : c.differences) lines.push_back(d.text);
  const std::vector<std::string> want = {
      "VSAN 1: HBA 10:00:00:00:00:00:00:01 ports: sw1 \"21:00:00:00:00:00:00:11, 21:00:00:00:00:00:00:99\", "
      "sw2 \"21:00:00:00:00:00:00:11, 21:00:00:00:00:00:00:12\", sw3 \"21:00:00:00:00:00:00:11, "
      "21:00:00:00:00:00:00:12\"",
      "VSAN 1: HBA 10:00:00:00:00:00:00:02 held by sw1, missing at sw2, sw3",
      "VSAN 1: HBA 10:00:00:00:00:00:00:04 Firmware: sw1 (none), sw2 \"1\", sw3 (none)",
      "VSAN 1: HBA 10:00:00:00:00:00:00:05 held by sw1, sw2, missing at sw3",
      "VSAN 1: HBA 10:00:00:00:00:00:00:06 Model: sw1 \"X100\", sw2 \"X100\", sw3 \"X101\"",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(c.hba_count, 6u);
  EXPECT_EQ(c.lacking, (std::map<std::string, size_t>{{"sw1", 0}, {"sw2", 1}, {"sw3", 2}}));

  // The port that sw1 does not list is the port list's difference, not a
  // port attribute one; the port all list whose attribute differs is.
  views[0].hbas[0] = hba(1);
  const vsan_comparison p = compare(views);
  ASSERT_FALSE(p.differences.empty());
  const auto& d = p.differences.front().j;
  EXPECT_EQ(d["kind"], "port_attribute");
  EXPECT_EQ(d["hba_id"], "10:00:00:00:00:00:00:01");
  EXPECT_EQ(d["port_name"], "21:00:00:00:00:00:00:12");
  EXPECT_EQ(d["attribute"], "Host Name");
  EXPECT_EQ(d["values"], (nlohmann::json{{"sw1", "host"}, {"sw2", "other"}, {"sw3", "host"}}));
  const auto& m = p.differences[1].j;
  EXPECT_EQ(m["kind"], "hba_missing");
  EXPECT_EQ(m["held_by"], nlohmann::json::array({"sw1"}));
  EXPECT_EQ(m["missing_at"], nlohmann::json::array({"sw2", "sw3"}));
  const auto& f = p.differences[2].j;
  EXPECT_EQ(f["values"]["sw1"], nullptr);
}
