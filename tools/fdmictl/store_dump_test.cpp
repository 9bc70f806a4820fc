// The store dump: records written through the store library into a real
// store file, each value layout decoded field by field, the restore's checks
// finding planted damage, and a store held open by a writer (as a running
// server holds it) read whole, its last writes still only in the log, without
// a byte of it changing.
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/byte_io.h"
#include "platform/lumo_records.h"
#include "platform/varn.h"
#include "tools/fdmictl/store_dump.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using nlohmann::json;
using fdmictl::store_contents;

// A key of the server's stores: type at 0, VSAN at 4, name at 8, the rest zero, 20 bytes in all.
// The numbers are big-endian, so sorting the raw bytes sorts by type, then VSAN, then name, which
// is the order check_records needs.
bytes key(uint16_t type, uint32_t vsan = 0, uint64_t name = 0) {
  bytes k(20, 0);
  bio::put_be16(k, 0, type);
  bio::put_be32(k, 4, vsan);
  bio::put_be64(k, 8, name);
  return k;
}

// One attribute entry. Its length field counts the 4-byte head as well: the 4-byte value 2048
// gives an entry with length 8.
bytes attr(uint16_t type, const bytes& value) {
  bytes b(4, 0);
  bio::put_be16(b, 0, type);
  bio::put_be16(b, 2, static_cast<uint16_t>(value.size() + 4));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// An attribute block: the number of entries, then the entries one after another. An empty list
// still yields four bytes of count, unlike the plain {} that the tests pass for a record with no
// block.
bytes block(const std::vector<bytes>& entries) {
  bytes b(4, 0);
  bio::put_be32(b, 0, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

bytes be32(uint32_t v) {
  bytes b(4, 0);
  bio::put_be32(b, 0, v);
  return b;
}

// Pads with zeros to a multiple of four and leaves at least one zero at the end: "X100" takes 8
// bytes and not 4, "host-a" takes 8, "X" takes 4.
bytes text(const std::string& s) {
  bytes b(s.begin(), s.end());
  b.resize((s.size() / 4 + 1) * 4, 0);
  return b;
}

// A VSAN record with 20 bytes of head and a table of 20-byte domain entries, 4820 bytes together.
// Domain 7 starts at 20 + 7 * 20 = 160 and has its switch WWN at 168. Every other entry stays zero
// and so must not appear in the dump.
bytes vsan_value(uint64_t switch_wwn, uint8_t local_dm) {
  bytes v(4820, 0);
  bio::put_be64(v, 0, switch_wwn);
  bio::put_be32(v, 8, 5);
  v[16] = local_dm;
  v[17] = 2;
  // Domain 7: reachable, its switch WWN, not virtual.
  bio::put_be32(v, 20 + 7 * 20, 1);
  bio::put_be64(v, 20 + 7 * 20 + 8, 0x2000000000000007);
  return v;
}

// An HBA entry whose fixed part is 36 bytes of head and 32 port slots of 8 bytes, 292 in all, with
// the attribute block behind it. claimed_ports lets a test store a count that differs from the
// ports really written; its default value means the true count.
bytes hba_value(std::vector<uint64_t> ports, const bytes& attrs, uint32_t claimed_ports = 0xFFFFFFFF) {
  bytes v(292, 0);
  bio::put_be64(v, 0, 0x2000000000000001);
  bio::put_be64(v, 8, ports.empty() ? 0 : ports[0]);
  v[16] = 0;
  bio::put_be32(v, 20, 0x030100);
  bio::put_be16(v, 24, static_cast<uint16_t>(attrs.size()));
  bio::put_be32(v, 28, 1);
  bio::put_be32(v, 32, claimed_ports != 0xFFFFFFFF ? claimed_ports : static_cast<uint32_t>(ports.size()));
  // Ports beyond the 32 slots are left out, since writing them would run past the fixed part.
  for (size_t i = 0; i < ports.size() && i < 32; ++i) bio::put_be64(v, 36 + 8 * i, ports[i]);
  v.insert(v.end(), attrs.begin(), attrs.end());
  return v;
}

bytes port_value(const bytes& attrs) {
  bytes v = be32(static_cast<uint32_t>(attrs.size()));
  v.insert(v.end(), attrs.begin(), attrs.end());
  return v;
}

// This WWN serves as the HBA's own name and as its first port; k_port2 is the second port of the
// same HBA. Both need to be in the HBA's port list for their port records to pass the check.
constexpr uint64_t k_hba = 0x1000000000000a01;
constexpr uint64_t k_port2 = 0x1000000000000a02;

// Gives each test a fresh folder and at most one open store handle. The stores are made through
// the store library under "volatile:/", which FDMI_VOLATILE_DIR points at that folder, so the
// tests can reach the same files by ordinary paths.
class StoreDump : public ::testing::Test {
 protected:
  // The variable has to be set before the test creates its first store, or the files would not
  // land in the folder the helpers build their paths from.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fdmictl_store_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("FDMI_VOLATILE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Closes a store that the test left open before its folder goes away. An h_ of 0 means that
    // none is open, which is why the helpers that close a store reset it.
    if (h_ != 0) static_cast<void>(varn_close(h_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A store at dir/name.varn holding recs, left open (like a server's).
  fs::path open_store(const std::vector<std::pair<bytes, bytes>>& recs, const char* name = "db") {
    int err = 0;
    h_ = varn_create((std::string("volatile:/") + name + ".varn").c_str(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(varn_max_key(h_, 20), 0);
    // More than the 5120 bytes the restore takes. The limit test relies on this to show that a
    // higher limit in the file does not lift the server's.
    EXPECT_EQ(varn_max_value(h_, 8192), 0);
    for (const auto& [k, v] : recs) put(k, v);
    return dir_ / (std::string(name) + ".varn");
  }
  // The two descriptors only point at the caller's bytes, which must outlive the call. A failed
  // ASSERT here leaves put but not the test that called it.
  void put(const bytes& k, const bytes& v) {
    const varn_data_t kd{k.data(), static_cast<uint32_t>(k.size())};
    const varn_data_t vd{v.data(), static_cast<uint32_t>(v.size())};
    ASSERT_EQ(varn_store(h_, VARN_STORE_ADD, &kd, &vd), 0);
  }
  fs::path close_store(const std::vector<std::pair<bytes, bytes>>& recs) {
    fs::path p = open_store(recs);
    EXPECT_EQ(varn_close(h_), 0);
    // Without this reset TearDown would close the same handle a second time.
    h_ = 0;
    return p;
  }
  // A closed store at dir/name.varn with the given limits (0: none recorded).
  fs::path made_store(const char* name, uint32_t max_key, uint32_t max_value,
                      const std::vector<std::pair<bytes, bytes>>& recs) {
    int err = 0;
    h_ = varn_create((std::string("volatile:/") + name + ".varn").c_str(), &err);
    EXPECT_EQ(err, 0);
    // For 0 the call is skipped altogether, so the file records no limit. That is how the tests
    // reach the defaults in effective_limits and the choice of kind by file name.
    if (max_key != 0) {
      EXPECT_EQ(varn_max_key(h_, max_key), 0);
    }
    if (max_value != 0) {
      EXPECT_EQ(varn_max_value(h_, max_value), 0);
    }
    for (const auto& [k, v] : recs) put(k, v);
    EXPECT_EQ(varn_close(h_), 0);
    h_ = 0;
    return dir_ / (std::string(name) + ".varn");
  }

  fs::path dir_;
  varn_hdl_t h_ = 0;
};

// An FDRN of k_hba owed by domains 7 and 9: command, origin (VSAN 5 at 44),
// client DHBA preamble, extended preamble, payload length and payload, count
// and domains.
bytes pending_value() {
  // The fixed part is 240 bytes; with 8 bytes of payload, one count byte and two domains the value
  // has 251. The payload length is the big-endian number ending at offset 239, so setting its last
  // byte to 8 is enough.
  bytes v(240, 0);
  v[0] = 0xE1;
  v[4 + 45] = 5;
  // The dump looks at two places of this preamble: byte 6, whose 0x20 bit is clear and gives "no
  // extended preamble", and bytes 8 and 9, which hold the command 0x0300.
  const bytes dhba{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x03, 0x00};
  std::copy(dhba.begin(), dhba.end(), v.begin() + 132);
  v[239] = 8;
  // Writes the WWN with its highest byte first, so the payload reads 1000000000000a01 in hex.
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(k_hba >> (8 * i)));
  v.insert(v.end(), {2, 7, 9});
  return v;
}

// Every record type, as the server lays them out, in walk order.
std::vector<std::pair<bytes, bytes>> sound_records() {
  // The type numbers choose the attribute names: in an HBA block 1, 4 and 11 come out as Node
  // Name, Model and Maximum CT Payload Length. A port block numbers its attributes separately, so
  // 1 there is the FC-4 types.
  const bytes hba_attrs = block({attr(1, {0x20, 0, 0, 0, 0, 0, 0x0a, 0x00}), attr(4, text("X100")), attr(11, be32(2048))});
  bytes fc4(32, 0);
  fc4[2] = 0x01;  // type 8 (FCP): word 0, bit 8
  fc4[7] = 0x01;  // type 0x20 (FC-CT): word 1, bit 0
  const bytes port_attrs = block({attr(1, fc4), attr(2, be32(0xB)), attr(6, text("host-a"))});
  // One bit per VSAN in 512 bytes. The order of the list returned below is already ascending by
  // key, and the tests index the decoded records by position.
  bytes suppress(512, 0);
  suppress[0] = 0x10;  // VSAN 5
  suppress[1] = 0x02;  // VSAN 10
  return {
      {key(0x0001), be32(1)},
      {key(0x8000, 5), vsan_value(0x2000000000000101, 3)},
      {key(0x8010, 5, k_hba), hba_value({k_hba, k_port2}, hba_attrs)},
      {key(0x8020, 5, k_hba), port_value(port_attrs)},
      {key(0x8020, 5, k_port2), port_value({})},
      {key(0x8030), suppress},
      {key(0x8040, 5, 0x0102), pending_value()},
  };
}

// The configuration store's FDMI-2 VSAN list, laid out as the suppress list.
TEST_F(StoreDump, Fdmi2VsanList) {
  bytes list(512, 0);
  // The lowest bit of the first byte is VSAN 1, not 0, which pins down where the numbering starts.
  list[0] = 0x01;  // VSAN 1
  list[1] = 0x02;  // VSAN 10
  const fs::path file = close_store({{key(0x0002), list}});
  const store_contents sc = fdmictl::read_store_file(file.string());
  ASSERT_TRUE(sc.error.empty()) << sc.error;
  ASSERT_EQ(sc.records.size(), 1u);
  const json d = fdmictl::decode_record(sc.records[0]).json;
  EXPECT_EQ(d["type"], "fdmi2");
  EXPECT_EQ(d["fields"]["fdmi2_vsans"], json::parse("[1,10]"));
}

// Writes the sound records through the store library, reads them back and compares every layout
// with the values put in. Position i in d is the i-th record of sound_records, since the read
// returns keys in ascending order.
TEST_F(StoreDump, DecodesEveryRecordType) {
  const fs::path file = close_store(sound_records());
  const store_contents sc = fdmictl::read_store_file(file.string());
  ASSERT_TRUE(sc.error.empty()) << sc.error;
  ASSERT_EQ(sc.records.size(), 7u);
  std::vector<json> d;
  for (const auto& r : sc.records) d.push_back(fdmictl::decode_record(r).json);

  EXPECT_EQ(d[0]["type"], "snmp_notif");
  EXPECT_EQ(d[0]["fields"]["snmp_notif_enable"], 1);

  EXPECT_EQ(d[1]["type"], "vsan_info");
  EXPECT_EQ(d[1]["key_type"], "0x8000");
  EXPECT_EQ(d[1]["vsan"], 5);
  EXPECT_EQ(d[1]["fields"]["switch_wwn"], "20:00:00:00:00:00:01:01");
  EXPECT_EQ(d[1]["fields"]["isw_timeout_sec"], 5);
  EXPECT_EQ(d[1]["fields"]["local_dm_id"], 3);
  EXPECT_EQ(d[1]["fields"]["interop_mode"], 2);
  // Exactly one domain is expected: the other entries are all zero and are skipped.
  EXPECT_EQ(d[1]["fields"]["domains"],
            json::parse(R"([{"domain":7,"reachable":1,"switch_wwn":"20:00:00:00:00:00:00:07","virtual_dm":0}])"));

  EXPECT_EQ(d[2]["type"], "hba_ent");
  EXPECT_EQ(d[2]["hba_id"], "10:00:00:00:00:00:0a:01");
  const json& hf = d[2]["fields"];
  EXPECT_EQ(hf["principal_sw_wwn"], "20:00:00:00:00:00:00:01");
  EXPECT_EQ(hf["fcid"], "0x030100");
  EXPECT_EQ(hf["locally_registered"], 1);
  EXPECT_EQ(hf["ports"], json::parse(R"(["10:00:00:00:00:00:0a:01","10:00:00:00:00:00:0a:02"])"));
  EXPECT_EQ(hf["attributes"]["Model"], "X100");
  // Each attribute can be reached under its printed name and under an identifier, so both
  // spellings have to give the same value.
  EXPECT_EQ(hf["attributes"]["model"], "X100");
  EXPECT_EQ(hf["attributes"]["Node Name"], "20:00:00:00:00:00:0a:00");
  EXPECT_EQ(hf["attributes"]["max_ct_payload"], 2048);

  EXPECT_EQ(d[3]["type"], "port_ent");
  EXPECT_EQ(d[3]["port_name"], "10:00:00:00:00:00:0a:01");
  const json& pa = d[3]["fields"]["attributes"];
  // 0xB has bits 0, 1 and 3 set, which stand for 1, 2 and 4 Gb/s. The raw number stays available
  // as 11.
  EXPECT_EQ(pa["Supported Speed"], json::parse(R"(["1 Gb/s","2 Gb/s","4 Gb/s"])"));
  EXPECT_EQ(pa["supported_speed_bits"], 11);
  // The FC-4 bitmap counts 32 types per word: bit 8 of word 0 is type 8, and bit 0 of word 1 is
  // type 32.
  EXPECT_EQ(pa["fc4_types_codes"], json::parse("[8,32]"));
  EXPECT_EQ(pa["host_name"], "host-a");
  // A port without attributes is the 4-byte value 0.
  EXPECT_EQ(d[4]["fields"]["port_attr_len"], 0);
  EXPECT_FALSE(d[4]["fields"].contains("attributes"));

  EXPECT_EQ(d[5]["type"], "suppress_update");
  EXPECT_EQ(d[5]["fields"]["suppressed_vsans"], json::parse("[5,10]"));

  EXPECT_EQ(d[6]["type"], "isw_pending");
  EXPECT_EQ(d[6]["key_type"], "0x8040");
  EXPECT_EQ(d[6]["vsan"], 5);
  EXPECT_EQ(d[6]["sequence"], 0x0102);
  const json& qf = d[6]["fields"];
  EXPECT_EQ(qf["command"], "FDRN");
  EXPECT_EQ(qf["client_command"], "DHBA");
  EXPECT_EQ(qf["client_extended_preamble"], false);
  EXPECT_EQ(qf["payload_length"], 8);
  EXPECT_EQ(qf["payload"], "1000000000000a01");
  EXPECT_EQ(qf["destinations"], json::parse("[7,9]"));

  for (const auto& j : d) EXPECT_FALSE(j.contains("problem")) << j.dump();
  // Checked with the default limits, which are those of a server store that records none, so all
  // seven records have to stay within 20-byte keys and 5120-byte values.
  EXPECT_TRUE(fdmictl::check_records(sc.records).empty());
  // The text names the records and the attributes by name.
  const std::string hba_text = fdmictl::render_record(fdmictl::decode_record(sc.records[2]));
  EXPECT_NE(hba_text.find("HBA entry, VSAN 5, HBA 10:00:00:00:00:00:0a:01"), std::string::npos) << hba_text;
  EXPECT_NE(hba_text.find("Maximum CT Payload Length: 2048 bytes"), std::string::npos) << hba_text;
  const std::string q_text = fdmictl::render_record(fdmictl::decode_record(sc.records[6]));
  EXPECT_NE(q_text.find("pending announcement, VSAN 5, sequence 258"), std::string::npos) << q_text;
  EXPECT_NE(q_text.find("destinations: 7, 9"), std::string::npos) << q_text;
}

// One damaged record and what the check must say about it. Its key also tells which sound record,
// if any, it takes the place of.
struct planted {
  const char* name;
  bytes k;
  bytes v;
  const char* problem;  // a piece of the problem reported
};

// Each case must produce exactly one report, so the planted records are chosen not to drag others
// along: the bad VSAN records use VSAN 6, which has no HBAs, and the bad HBA entries list ports
// that no port record refers to.
TEST_F(StoreDump, CheckFindsWhatTheRestoreWouldRefuse) {
  const std::vector<planted> cases = {
      {"snmp value short", key(0x0001), {0, 1}, "value of 2 bytes"},
      {"vsan value short", key(0x8000, 6), bytes(100, 0), "value of 100 bytes, its layout needs 4820"},
      {"hba value short", key(0x8010, 5, 0x1000000000000b01), bytes(100, 0), "its layout needs 292"},
      {"hba claims 33 ports", key(0x8010, 5, 0x1000000000000b02), hba_value({0x1000000000000b02}, {}, 33),
       "port count 33, room for 32"},
      {"hba block past value", key(0x8010, 5, 0x1000000000000b03),
       [] {
         // The block has 12 bytes, so the whole value has 304. Cutting four off leaves the length
         // field claiming 12 with only 8 there; the fixed 292 bytes are untouched, so this reaches
         // the block check and not the size check.
         bytes v = hba_value({0x1000000000000b03}, block({attr(4, text("X"))}));
         v.resize(v.size() - 4);
         return v;
       }(),
       "runs past"},
      {"hba without its vsan", key(0x8010, 9, 0x1000000000000b04), hba_value({0x1000000000000b04}, {}),
       "VSAN 9 has no record"},
      {"port of no hba", key(0x8020, 5, 0x1000000000000c01), port_value({}), "lists this port"},
      {"port block past value", key(0x8020, 5, k_port2), [] {
         // The length claims 64 bytes of attributes while only 16 follow it.
         bytes v = be32(64);
         v.resize(20, 0);
         return v;
       }(),
       "runs past"},
      {"unknown key type", key(0x4242), be32(0), "unknown key type 0x4242"},
      // It decodes as a VSAN record, but no store of the server holds one so long.
      {"vsan above the store's limit", key(0x8000, 6), bytes(1u << 20, 0xFF),
       "value of 1048576 bytes, above the store's limit of 5120"},
      {"suppress short", key(0x8030), bytes(10, 0), "its layout needs 512"},
      {"pending short", key(0x8040, 5, 0x0102), bytes(100, 0), "its layout needs 240"},
      {"pending payload past the end", key(0x8040, 5, 0x0102),
       [] {
         bytes v = pending_value();
         v.resize(v.size() - 1);  // one destination short
         return v;
       }(),
       "run past"},
  };
  // Each planted one beside the sound records: exactly it is reported, with its key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recs = sound_records();
    // A store holds one record per key, so a planted record replaces the sound one with the same
    // key instead of standing beside it.
    std::erase_if(recs, [&](const auto& r) { return r.first == c.k; });
    recs.emplace_back(c.k, c.v);
    // Puts the planted record where a store's walk would give it. Left at the end, it could be
    // reported or accepted for its position and not for its content.
    std::sort(recs.begin(), recs.end());
    std::vector<fdmictl::store_record> sr;
    for (const auto& [k, v] : recs) sr.push_back({k, v});
    const json damaged = fdmictl::check_records(sr);
    ASSERT_EQ(damaged.size(), 1u) << damaged.dump();
    std::string hex;
    // Rebuilds the key as the dump writes it, two lowercase digits for each byte.
    for (uint8_t b : c.k) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    EXPECT_EQ(damaged[0]["key"], hex);
    EXPECT_NE(damaged[0]["problem"].get<std::string>().find(c.problem), std::string::npos) << damaged.dump();
  }
}

// The tool's own exit status and output for a store with one damaged record.
struct run_out {
  // Stays -1 when the tool could not be started or did not exit by itself, a value no exit status
  // can have.
  int status = -1;
  std::string out;
};

// Runs the tool through a shell and collects its whole output. Standard error is merged in, so the
// tests that parse JSON also show that nothing else is printed. A path with blanks in args would
// be split by the shell.
run_out run_tool(const std::string& args) {
  run_out r;
  FILE* p = ::popen((std::string(FDMICTL_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not the exit code, so it has to be unpacked before it is
  // compared.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The planted HBA belongs to VSAN 9, which has no VSAN record. Its layout is sound, so only the
// check across records can find it. The check ends with status 1, while the plain dump of the same
// file ends with 0.
TEST_F(StoreDump, CommandReportsDamagedRecordsByKey) {
  auto recs = sound_records();
  recs.emplace_back(key(0x8010, 9, 0x1000000000000b04), hba_value({0x1000000000000b04}, {}));
  std::sort(recs.begin(), recs.end());
  const fs::path file = close_store(recs);

  run_out text = run_tool("store dump --check " + file.string());
  EXPECT_EQ(text.status, 1) << text.out;
  // The hex given here is the first 16 of the key's 20 bytes: type, VSAN and name, without the
  // zeros at the end.
  EXPECT_NE(text.out.find("damaged: HBA entry, VSAN 9, HBA 10:00:00:00:00:00:0b:04 (key 80100000000000091000000000000b04"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("8 records, 1 damaged"), std::string::npos) << text.out;

  run_out js = run_tool("store dump --check --json " + file.string());
  EXPECT_EQ(js.status, 1);
  const json j = json::parse(js.out);
  EXPECT_EQ(j["record_count"], 8);
  ASSERT_EQ(j["damaged"].size(), 1u);
  EXPECT_EQ(j["damaged"][0]["hba_id"], "10:00:00:00:00:00:0b:04");
  EXPECT_EQ(j["damaged"][0]["vsan"], 9);

  // The dump itself decodes every record, the damaged one included, and succeeds.
  run_out dump = run_tool("--json store dump " + file.string());
  EXPECT_EQ(dump.status, 0) << dump.out;
  EXPECT_EQ(json::parse(dump.out)["records"].size(), 8u);
}

TEST_F(StoreDump, RecordAboveTheLimitIsDamagedWhereverTheLimitComesFrom) {
  // Written by something other than the store: no limits recorded, so the
  // server's own (5120 bytes) holds.
  auto recs = sound_records();
  // 1 MiB of 0xFF under VSAN 6, a VSAN without other records, so the one report is about the size
  // alone.
  recs.emplace_back(key(0x8000, 6), bytes(1u << 20, 0xFF));
  std::sort(recs.begin(), recs.end());
  const fs::path file = made_store("fdmi_runtime_db", 0, 0, recs);
  run_out js = run_tool("store dump --check --json " + file.string());
  EXPECT_EQ(js.status, 1) << js.out;
  const json j = json::parse(js.out);
  // The tool prints the limits it applied, not the zeros the file stands for.
  EXPECT_EQ(j["store"], json::parse(R"({"kind":"fdmi","max_key":20,"max_value":5120})"));
  ASSERT_EQ(j["damaged"].size(), 1u) << js.out;
  EXPECT_EQ(j["damaged"][0]["vsan"], 6);
  EXPECT_EQ(j["damaged"][0]["problem"], "value of 1048576 bytes, above the store's limit of 5120");

  // A lower limit the file records is the one its records are held to; a
  // higher one does not lift the server's.
  const store_contents small = fdmictl::read_store_file(made_store("small", 20, 4900, {}).string());
  EXPECT_EQ(small.limits.max_value, 4900u);
  // An all-zero value of 4900 bytes still covers the 4820 of the layout, so the limit is the only
  // thing that separates it from the 4901 bytes on the next line.
  EXPECT_TRUE(fdmictl::check_records({{key(0x8000, 6), bytes(4900, 0)}}, small.limits).empty());
  EXPECT_EQ(fdmictl::check_records({{key(0x8000, 6), bytes(4901, 0)}}, small.limits).size(), 1u);
  const store_contents big = fdmictl::read_store_file(close_store({}).string());
  // The file's own number is returned unchanged; the cap of 5120 is applied later, when the
  // records are checked.
  EXPECT_EQ(big.limits.max_value, 8192u);
  EXPECT_TRUE(fdmictl::check_records({{key(0x8000, 6), bytes(5120, 0)}}, big.limits).empty());
  EXPECT_EQ(fdmictl::check_records({{key(0x8000, 6), bytes(5121, 0)}}, big.limits).size(), 1u);
}

// The debug store, as the server makes it (keys up to 128 bytes, values up to
// the debug service's 1024) and the debug service writes it.
TEST_F(StoreDump, DebugStoreDecodesAsTheDebugServiceWroteIt) {
  const auto level = [](uint32_t format, uint32_t l) {
    const auto v = lumo_rec_sys_encode({format, l});
    return bytes(v.begin(), v.end());
  };
  const auto k = [](uint32_t n) {
    const auto b = lumo_rec_key(n);
    return bytes(b.begin(), b.end());
  };
  // The fields are format, switches and flags. Bits 0 and 2 of the switches are the categories 100
  // and 102 expected below.
  const auto dbg = lumo_rec_dbg_encode({LUMO_REC_FORMAT, 0b101, 1});
  const std::vector<std::pair<bytes, bytes>> sound = {{k(1), bytes(dbg.begin(), dbg.end())}, {k(2), level(1, 5)}};
  // The recorded key limit of 128 is what marks this file as a debug store; its name is not
  // consulted.
  const fs::path file = made_store("fdmi_runtime_dbg", 128, 1024, sound);

  run_out text = run_tool("store dump --check " + file.string());
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("2 records, 0 damaged"), std::string::npos) << text.out;
  run_out js = run_tool("--json store dump " + file.string());
  ASSERT_EQ(js.status, 0) << js.out;
  const json j = json::parse(js.out);
  EXPECT_EQ(j["store"], json::parse(R"({"kind":"debug","max_key":128,"max_value":1024})"));
  EXPECT_EQ(j["records"][0]["type"], "debug_switches");
  EXPECT_EQ(j["records"][0]["fields"]["debug_on"], json::parse("[100,102]"));
  EXPECT_EQ(j["records"][1]["type"], "syslog_level");
  EXPECT_EQ(j["records"][1]["fields"]["level"], 5);
  run_out dump = run_tool("store dump " + file.string());
  EXPECT_NE(dump.out.find("system-log level (key 2, 8 bytes)\n  format: 1\n  level: 5"), std::string::npos)
      << dump.out;

  // The records are checked without a file here, so kind and limits have to be passed in. With the
  // defaults they would be decoded as the server's own records.
  const fdmictl::store_limits limits{fdmictl::store_kind::debug, 128, 1024};
  const std::vector<planted> cases = {
      {"level above 7", k(2), level(1, 9), "level 9, above 7"},
      {"other format", k(2), level(2, 5), "record format 2, the debug service reads 1"},
      {"switches short", k(1), bytes(8, 0), "value of 8 bytes, its layout needs 12"},
      {"unknown key", k(3), bytes(8, 0), "unknown debug record key 3"},
      {"server's key", key(0x8000, 1), bytes(8, 0), "key of 20 bytes, a debug store's keys are 4"},
      {"above the limit", k(2), level(1, 5), "value of 1025 bytes, above the store's limit of 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fdmictl::store_record> sr;
    // Leaves out the sound record whose key the planted one has. No sorting is needed, because the
    // check across records concerns only the server's record types.
    for (const auto& [rk, rv] : sound)
      if (rk != c.k) sr.push_back({rk, rv});
    sr.push_back({c.k, c.v});
    // Stretches a sound level record to one byte above the limit. The limit problem replaces
    // whatever the layout check says, so the message does not depend on how the decoder treats the
    // extra bytes.
    if (std::string(c.name) == "above the limit") sr.back().value.resize(1025, 0);
    const json damaged = fdmictl::check_records(sr, limits);
    ASSERT_EQ(damaged.size(), 1u) << damaged.dump();
    EXPECT_NE(damaged[0]["problem"].get<std::string>().find(c.problem), std::string::npos) << damaged.dump();
  }
  // Read without a limit recorded, the file's name tells its kind.
  const fs::path bare = made_store("fdmi_startup_dbg", 0, 0, sound);
  EXPECT_EQ(fdmictl::read_store_file(bare.string()).limits.kind, fdmictl::store_kind::debug);
}

// The two files fail at different points: the missing one at the first look at the path, the text
// file only after it was copied and asked for its application id. In both cases the tool must
// still print valid JSON, with ok false and an error text.
TEST_F(StoreDump, FilesThatAreNoStoreAreRefused) {
  const fs::path other = dir_ / "notes.txt";
  std::ofstream(other) << "not a store\n";
  for (const fs::path& f : {other, dir_ / "missing.varn"}) {
    SCOPED_TRACE(f.string());
    const store_contents sc = fdmictl::read_store_file(f.string());
    EXPECT_FALSE(sc.error.empty());
    EXPECT_TRUE(sc.records.empty());
    run_out js = run_tool("--json store dump " + f.string());
    EXPECT_EQ(js.status, 1);
    const json j = json::parse(js.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].is_string());
  }
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the writer's handle open for the whole test. The three added ports belong to no HBA and
// would fail the check, but here only the reading counts: 7 sound records and 3 more make 10.
TEST_F(StoreDump, StoreHeldByAWriterReadsWholeAndStaysAsItWas) {
  const fs::path file = open_store(sound_records());
  // A few more writes after the last fold into the database file: they are
  // in the log only, and the file is locked by the open handle.
  for (uint64_t i = 0; i < 3; ++i) put(key(0x8020, 5, 0x1000000000000d00 + i), port_value({}));
  const fs::path wal = fs::path(file.string() + "-wal");
  ASSERT_TRUE(fs::exists(wal));
  // Both files are compared byte for byte, since a read could also do harm by folding the log into
  // the database.
  const std::string db_before = file_bytes(file), wal_before = file_bytes(wal);

  const store_contents sc = fdmictl::read_store_file(file.string());
  ASSERT_TRUE(sc.error.empty()) << sc.error;
  EXPECT_EQ(sc.records.size(), 10u);
  EXPECT_EQ(file_bytes(file), db_before);
  EXPECT_EQ(file_bytes(wal), wal_before);
  // An index file here would mean that SQLite had been opened on the store itself and not on the
  // copy.
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));

  // The writer goes on as if nothing had happened.
  put(key(0x8020, 5, 0x1000000000000e00), port_value({}));
  int err = 0;
  const bytes k = key(0x8020, 5, 0x1000000000000e00);
  const varn_data_t kd{k.data(), 20};
  // Storing and fetching through the old handle shows that the read left neither a lock nor a
  // changed log in the writer's way.
  EXPECT_NE(varn2_fetch(h_, &kd, &err), nullptr);
  EXPECT_EQ(err, 0);
}

}  // namespace
