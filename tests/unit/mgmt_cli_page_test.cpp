// The CLI's paged HBA reads (sub-commands 12 and 13): the bytes of a small
// VSAN, the key that a page starts after, a VSAN of more HBAs than one reply
// holds walked page by page, and an HBA whose record alone is larger than a
// reply.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "tests/unit/mgmt_test_util.h"

namespace {

using db_test::attr;
using db_test::block;
using db_test::bytes;
using db_test::put32;
using db_test::wwn;
using mgmt_test::kUnsupported;
using mgmt_test::put64;
using mgmt_test::reply;
using mgmt_test::req;

constexpr uint32_t kList = 12;
constexpr uint32_t kRecords = 13;

bytes page_hdr(uint32_t total, uint32_t flags, uint32_t n) {
  bytes b;
  put32(b, total);
  put32(b, flags);
  put32(b, n);
  return b;
}

void append(bytes& to, const bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// What a page holds, read back with the layout written down for it.
struct page {
  uint32_t total = 0, flags = 0;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> ports;  // records: ports each record holds
  size_t len = 0;
};
page parse(const bytes& d, bool records) {
  page p;
  p.len = d.size();
  p.total = bio::get_be32(d, 0);
  p.flags = bio::get_be32(d, 4);
  const uint32_t n = bio::get_be32(d, 8);
  size_t at = 12;
  for (uint32_t i = 0; i < n; ++i) {
    p.ids.push_back(bio::get_be64(d, at));
    at += 8;
    if (!records) continue;
    at += 4 + bio::get_be32(d, at);
    const uint32_t m = bio::get_be32(d, at);
    at += 4;
    for (uint32_t k = 0; k < m; ++k) at += 8 + 4 + bio::get_be32(d, at + 8);
    p.ports.push_back(m);
  }
  EXPECT_EQ(at, d.size()) << "a page holds its entries and nothing more";
  return p;
}

class MgmtCliPage : public mgmt_test::MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    ASSERT_NE(make_vsan(1), nullptr);
    ASSERT_NE(make_vsan(2), nullptr);
    ASSERT_NE(reg_ports(1, 0x20, {0x1002, 0x1001}, hba_block), nullptr);
    ASSERT_NE(reg(1, 0x10, {}), nullptr);  // no list, no block
    ASSERT_NE(fdmi_port_attr_add(fdmi_hba_find(1, wwn(0x20)), wwn(0x1001), port_block), nullptr);
  }
  // Many HBAs straight into the indexes (the store is not what is tested).
  static void many(uint32_t vsan, uint32_t n, const bytes& attrs) {
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    ASSERT_NE(v, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      auto e = std::make_unique<hba_ent_t>();
      e->vsan = vsan;
      // Inserted out of order: the pages follow the identifiers.
      e->hba_id = wwn(0x1000000000000000ull + ((i * 7919u) % n) + 1);
      e->hba_attr = fdmi_db_attr_block_copy(attrs);
      e->hba_attr_len = static_cast<uint16_t>(attrs.size());
      ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(e), nullptr), nullptr);
    }
  }
  // Every page from key 0 on, each checked as it comes.
  static std::vector<page> walk(uint32_t vsan, bool records) {
    std::vector<page> out;
    uint64_t key = 0;
    for (int guard = 0; guard < 100; ++guard) {
      const reply r = ask_cli({1, records ? kRecords : kList, vsan, key});
      EXPECT_EQ(r.error, 0u);
      EXPECT_LE(r.data.size(), FDMI_TX_BUF_LEN);
      out.push_back(parse(r.data, records));
      if (out.back().ids.empty() || (out.back().flags & 1u) == 0) break;
      key = out.back().ids.back();
    }
    return out;
  }
  const bytes hba_block = block({attr(1, {0x20, 0, 0, 0, 0, 0, 0, 0x20})});
  const bytes port_block = block({attr(3, {0, 0, 0, 4})});
};

TEST_F(MgmtCliPage, PagesOfASmallVsanAndTheirKeys) {
  bytes rec_10 = {0, 0, 0, 0, 0, 0, 0, 0x10};
  put32(rec_10, 0);  // no block
  put32(rec_10, 0);  // no ports
  bytes rec_20 = {0, 0, 0, 0, 0, 0, 0, 0x20};
  put32(rec_20, static_cast<uint32_t>(hba_block.size()));
  append(rec_20, hba_block);
  put32(rec_20, 2);
  put64(rec_20, 0x1002);  // list order, not name order
  put32(rec_20, 0);       // a port without attributes
  put64(rec_20, 0x1001);
  put32(rec_20, static_cast<uint32_t>(port_block.size()));
  append(rec_20, port_block);

  bytes list_all = page_hdr(2, 0, 2);
  put64(list_all, 0x10);
  put64(list_all, 0x20);
  bytes list_after_10 = page_hdr(2, 0, 1);
  put64(list_after_10, 0x20);
  bytes records_all = page_hdr(2, 0, 2);
  append(records_all, rec_10);
  append(records_all, rec_20);
  bytes records_after_15 = page_hdr(2, 0, 1);
  append(records_after_15, rec_20);

  struct row {
    const char* what;
    req r;
    uint32_t error;
    bytes data;
  };
  const std::vector<row> rows = {
      {"list from the first", {1, kList, 1, 0}, 0, list_all},
      {"list after a registered key", {1, kList, 1, 0x10}, 0, list_after_10},
      {"list after a key no HBA has", {1, kList, 1, 0x15}, 0, list_after_10},
      {"list after the last", {1, kList, 1, 0x20}, 0, page_hdr(2, 0, 0)},
      {"list of a vsan without hbas", {1, kList, 2, 0}, 0, page_hdr(0, 0, 0)},
      {"list of a vsan without record", {1, kList, 7, 0}, 0, {}},
      {"records from the first", {1, kRecords, 1, 0}, 0, records_all},
      {"records after a key no HBA has", {1, kRecords, 1, 0x15}, 0, records_after_15},
      {"records after the last", {1, kRecords, 1, 0xFFFFFFFFFFFFFFFF}, 0, page_hdr(2, 0, 0)},
      {"records of a vsan without record", {1, kRecords, 7, 0}, 0, {}},
      {"list with kind 2", {2, kList, 1, 0}, kUnsupported, {}},
      {"records with kind 0", {0, kRecords, 1, 0}, kUnsupported, {}},
      {"sub-command 17", {1, 17, 1, 0}, kUnsupported, {}},
  };
  for (const auto& c : rows) {
    const reply got = ask_cli(c.r);
    EXPECT_EQ(got.kind, c.r.word0) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
    EXPECT_EQ(got.data, c.data) << c.what;
  }

  // Both read the key: a request that stops before its end is refused.
  for (uint32_t sub : {kList, kRecords}) {
    bytes p = mgmt_test::cli({1, sub, 1, 0});
    p.resize(127);
    const reply got = ask(7801, p);
    EXPECT_EQ(got.error, kUnsupported) << sub;
    EXPECT_TRUE(got.data.empty()) << sub;
  }
}

// More HBAs than one reply holds: the walk from key to key gives each HBA
// once, in identifier order; every page but the last is full and says that
// more follow; the record pages hold whole records only.
TEST_F(MgmtCliPage, AVsanLargerThanAReplyIsWalkedPageByPage) {
  constexpr uint32_t n = 8500;
  const bytes attrs = block({attr(4, {'M', 'o', 'd', 'e', 'l', '-', 'X', 0})});
  many(2, n, attrs);
  for (bool records : {false, true}) {
    const std::vector<page> pages = walk(2, records);
    ASSERT_GE(pages.size(), 2u) << records;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < pages.size(); ++i) {
      const page& p = pages[i];
      EXPECT_EQ(p.total, n);
      const bool last = i + 1 == pages.size();
      EXPECT_EQ(p.flags, last ? 0u : 1u) << records << " page " << i;
      ids.insert(ids.end(), p.ids.begin(), p.ids.end());
      const size_t entry = records ? 8 + 4 + attrs.size() + 4 : 8;
      if (!last) {
        EXPECT_GT(p.len + entry, FDMI_TX_BUF_LEN) << "page " << i << " had room for one more";
      }
    }
    if (!records) {
      EXPECT_EQ(pages[0].ids.size(), (FDMI_TX_BUF_LEN - 12) / 8);
    }
    ASSERT_EQ(ids.size(), n) << records;
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], 0x1000000000000001ull + i) << records;
  }
}

// An HBA whose record alone exceeds a reply comes alone, cut, with the
// ports that fit in list order; the walk goes on after it.
TEST_F(MgmtCliPage, ARecordLargerThanAReplyComesAloneAndCut) {
  ASSERT_NE(make_vsan(3), nullptr);
  ASSERT_NE(reg(3, 0x30, {}), nullptr);
  hba_ent_t* big = reg(3, 0x40, {}, hba_block);
  ASSERT_NE(big, nullptr);
  const bytes host(4900, 'h');
  const bytes port_attrs = block({attr(6, host)});
  for (uint64_t p = 0; p < FDMI_HBA_PORTS_MAX; ++p)
    ASSERT_NE(fdmi_port_attr_add(big, wwn(0x4000 + FDMI_HBA_PORTS_MAX - p), port_attrs), nullptr) << p;
  ASSERT_NE(reg(3, 0x50, {}), nullptr);

  const size_t port_len = 8 + 4 + port_attrs.size();
  const size_t fit = (FDMI_TX_BUF_LEN - 12 - (8 + 4 + hba_block.size() + 4)) / port_len;
  ASSERT_LT(fit, FDMI_HBA_PORTS_MAX);

  const std::vector<page> pages = walk(3, true);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].ids, std::vector<uint64_t>({0x30}));  // the big one does not join it
  EXPECT_EQ(pages[0].flags, 1u);
  EXPECT_EQ(pages[1].ids, std::vector<uint64_t>({0x40}));
  EXPECT_EQ(pages[1].flags, 3u);  // cut, and more follow
  EXPECT_EQ(pages[1].ports, std::vector<uint32_t>({static_cast<uint32_t>(fit)}));
  EXPECT_EQ(pages[2].ids, std::vector<uint64_t>({0x50}));
  EXPECT_EQ(pages[2].flags, 0u);

  // The ports present are the first of the list, in its order.
  const reply r = ask_cli({1, kRecords, 3, 0x30});
  size_t at = 12 + 8 + 4 + hba_block.size() + 4;
  for (uint32_t k = 0; k < fit; ++k, at += port_len) {
    EXPECT_EQ(bio::get_be64(r.data, at), 0x4000 + FDMI_HBA_PORTS_MAX - k) << k;
  }
}

}  // namespace
