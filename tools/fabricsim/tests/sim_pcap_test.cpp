// The capture file: pcapng blocks laid out by hand (big-endian, link type
// 224, the VFT header kept, End_Sequence set in each record's F_CTL, the
// comment option), the recognition of a capture of ours, and where a
// capture may be opened: inside the folder, no links followed, nothing
// overwritten that is not a capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/fabricsim/sim_pcap.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// A VFT header (VSAN 10), an FC-2 header (request, F_CTL 0x210000, no
// End_Sequence) and 2 bytes of payload: 34 bytes.
const bytes k_frame{0x50, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,                          // VFT
                    0x02, 0xFF, 0xFF, 0xFA, 0x00, 0x01, 0x01, 0x00, 0x20, 0x21, 0x00, 0x00,  // FC-2 ...
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // ... header
                    0xAB, 0xCD};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty result, the same
// as an empty file.
bytes contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents. The stream closes on return, so the bytes are on file before a
// test opens it again.
void put(const std::string& path, const bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The length 48 stands at both ends of the block: 24 bytes up to the section length, 16 for the
// option (4 of header, 9 letters padded to 12), 4 for the end of options and 4 for the repeated
// length.
TEST(Pcap, SectionHeaderNamesTheWriter) {
  EXPECT_EQ(pcapng_section_header(),
            (bytes{0x0A, 0x0D, 0x0D, 0x0A, 0, 0, 0, 48, 0x1A, 0x2B, 0x3C, 0x4D, 0, 1, 0, 0,  // type, length, BOM, 1.0
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                           // section length unknown
                   0, 4, 0, 9, 'f', 'a', 'b', 'r', 'i', 'c', 's', 'i', 'm', 0, 0, 0,         // shb_userappl
                   0, 0, 0, 0, 0, 0, 0, 48}));
}

// The four letters of the name need no padding, so the block is 16 + 8 + 4 + 4 = 32 bytes.
TEST(Pcap, InterfaceIsFc2NamedAfterTheSwitch) {
  EXPECT_EQ(pcapng_interface("sw12"), (bytes{0, 0, 0, 1, 0, 0, 0, 32, 0, 224, 0, 0, 0, 1, 0x00, 0x40,  // FC-2, 65600
                                             0, 2, 0, 4, 's', 'w', '1', '2', 0, 0, 0, 0, 0, 0, 0, 32}));
}

TEST(Pcap, PacketKeepsTheVftHeaderMarksTheSequenceEndedAndCarriesTheComment) {
  // 2^32 + 7 us: the high word of the timestamp is used.
  const uint64_t t = (uint64_t{1} << 32) + 7;
  // Both lengths after the time are 34, captured and original. The padding counts in the block
  // length but in neither of these.
  bytes want{0, 0, 0, 6, 0, 0, 0, 96,  // type, length 28 + 36 + 24 + 4 + 4
             0, 0, 0, 2,               // interface
             0, 0, 0, 1, 0, 0, 0, 7,   // time
             0, 0, 0, 34, 0, 0, 0, 34};
  want.insert(want.end(), k_frame.begin(), k_frame.end());
  // The frame starts at byte 28 of the block, and F_CTL is 17 bytes into it: 8 of VFT header, then
  // 9 of FC-2 header. Setting bit 0x08 turns 0x21 into 0x29; k_frame itself keeps 0x21.
  want[28 + 17] = 0x29;             // F_CTL 0x290000
  want.insert(want.end(), {0, 0});  // data padded to 36
  want.insert(want.end(), {0, 1, 0, 19, 'V', 'S', 'A', 'N', ' ', '1', '0', ',', ' ', 's', 'w', '1', ' ', 't', 'o', ' ',
                           's', 'w', '2', 0});  // opt_comment, padded to 20
  // Four zero bytes end the options, then the block length is repeated.
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 96});
  EXPECT_EQ(pcapng_packet(2, t, k_frame, "VSAN 10, sw1 to sw2"), want);
}

TEST(Pcap, PacketWithoutCommentAndCutAtTheSnapLength) {
  // An empty comment leaves out the options altogether, their end marker included: 28 + 36 + 4 =
  // 68 bytes.
  const bytes plain = pcapng_packet(0, 0, k_frame, "");
  ASSERT_EQ(plain.size(), 28u + 36u + 4u);
  EXPECT_EQ(bio::get_be32(plain, 4), plain.size());
  EXPECT_EQ(bio::get_be32(plain, plain.size() - 4), plain.size());

  // Ten bytes over the limit: the captured length at offset 20 stops at the limit, while the one
  // at 24 still tells the frame's real size. The expected size has no padding term, so it relies
  // on PCAP_SNAPLEN being a multiple of four.
  bytes big(PCAP_SNAPLEN + 10, 0);
  const bytes r = pcapng_packet(0, 0, big, "");
  ASSERT_EQ(r.size(), 28u + PCAP_SNAPLEN + 4u);
  EXPECT_EQ(bio::get_be32(r, 20), PCAP_SNAPLEN);
  EXPECT_EQ(bio::get_be32(r, 24), PCAP_SNAPLEN + 10);
}

TEST(Pcap, RecognisesOnlyCapturesOfOurs) {
  const bytes shb = pcapng_section_header();
  EXPECT_TRUE(is_our_capture(shb));
  // A classic pcap file header of 24 bytes, big-endian, version 2.4, link type 224 in its last
  // four, followed by one byte of further data.
  const bytes classic{0xA1, 0xB2, 0xC3, 0xD4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x40, 0, 0, 0, 224, 9};
  EXPECT_TRUE(is_our_capture(classic));

  // The altered copies differ from an accepted header in a single byte, so each one exercises its
  // own check. The 30-byte piece ends inside the application name, and the last two are unrelated
  // text and nothing at all.
  bytes other_app = shb;
  other_app[28] = 'F';  // "Fabricsim"
  bytes little = shb;
  little[8] = 0x4D;  // byte-order mark of the other order
  bytes lying = shb;
  lying[26] = 0x01;  // option length 265 runs past the block
  bytes classic_other = classic;
  classic_other[23] = 1;  // Ethernet
  for (const bytes& b : {other_app, little, lying, classic_other, bytes(shb.begin(), shb.begin() + 30),
                         bytes{'r', 'o', 'o', 't', ':', 'x', ':', '0'}, bytes{}})
    EXPECT_FALSE(is_our_capture(b)) << hex_text(b);
}

class PcapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/fabricsim-pcap-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
    fs::create_directory(dir + "/sub");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the link to /tmp
  // made by one test costs nothing outside the folder.
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(PcapFiles, WriterLeavesAReadableFileAfterEveryRecord) {
  std::string why;
  unique_fd fd = open_capture_beneath(dir, "sub/c.pcapng", &why);
  ASSERT_TRUE(fd) << why;
  ASSERT_TRUE(claim_capture_file(fd.get(), &why)) << why;
  pcap_writer w;
  const std::vector<std::string> names{"sw1", "sw12"};
  // The writer takes over the descriptor. The order of the names fixes the interface numbers: sw1
  // is 0, sw12 is 1.
  ASSERT_TRUE(w.open(std::move(fd), dir + "/sub/c.pcapng", names));
  bytes want = pcapng_section_header();
  for (const auto& n : names) {
    const bytes idb = pcapng_interface(n);
    want.insert(want.end(), idb.begin(), idb.end());
  }
  // The section header and one interface block per switch are in the file before any frame is
  // written.
  EXPECT_EQ(contents(dir + "/sub/c.pcapng"), want);
  ASSERT_TRUE(w.write(1, 1000000, k_frame, "x"));
  const bytes rec = pcapng_packet(1, 1000000, k_frame, "x");
  want.insert(want.end(), rec.begin(), rec.end());
  EXPECT_EQ(contents(dir + "/sub/c.pcapng"), want);  // written, the capture still open
  EXPECT_EQ(w.frames(), 1u);
  EXPECT_EQ(fs::status(dir + "/sub/c.pcapng").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  w.close();
  // After close() a write reports failure.
  EXPECT_FALSE(w.write(0, 0, k_frame, ""));
}

TEST_F(PcapFiles, OpensOnlyBelowTheFolderAndNeverThroughALink) {
  fs::create_symlink("/etc/passwd", dir + "/link.pcapng");
  fs::create_directory_symlink("/tmp", dir + "/out");
  struct row {
    const char* rel;
    const char* why_part;
  };
  // Each row must fail with its own reason, so a path refused for a different cause does not pass.
  // Links are tried both as the file itself and as a folder on the way, and a missing folder is
  // not created.
  for (const row& r : {row{"../x.pcapng", "'..'"}, row{"sub/../../x", "'..'"}, row{"/tmp/x.pcapng", "relative"},
                       row{"", "relative"}, row{"./", "names no file"}, row{"link.pcapng", "symbolic link"},
                       row{"out/x.pcapng", "symbolic link"}, row{"none/x.pcapng", "No such file"}}) {
    std::string why;
    EXPECT_FALSE(open_capture_beneath(dir, r.rel, &why)) << r.rel;
    EXPECT_NE(why.find(r.why_part), std::string::npos) << r.rel << ": " << why;
  }
  std::string why;
  // A leading "./" and a doubled slash are accepted, and the file is created where it did not
  // exist.
  EXPECT_TRUE(open_capture_beneath(dir, "./sub//c.pcapng", &why)) << why;
  EXPECT_TRUE(fs::exists(dir + "/sub/c.pcapng"));
}

TEST_F(PcapFiles, OverwritesACaptureOfOursButNothingElse) {
  const std::string ours = dir + "/old.pcapng", classic = dir + "/old.pcap", other = dir + "/notes.txt";
  // Only the header is genuine; the 100 bytes after it are no valid blocks, so recognition must
  // rest on the start of the file.
  bytes old = pcapng_section_header();
  old.resize(old.size() + 100, 0x77);
  put(ours, old);
  put(classic, {0xA1, 0xB2, 0xC3, 0xD4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x40, 0, 0, 0, 224, 1, 2});
  put(other, {'k', 'e', 'e', 'p'});
  for (const std::string& p : {ours, classic}) {
    // Opened directly rather than through open_capture_beneath, so that claim_capture_file is
    // tested alone and with access modes chosen here.
    unique_fd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
    std::string why;
    EXPECT_TRUE(claim_capture_file(fd.get(), &why)) << p << ": " << why;
    // A successful claim empties the file, ready for new headers.
    EXPECT_EQ(fs::file_size(p), 0u) << p;
  }
  unique_fd fd(::open(other.c_str(), O_RDWR | O_CLOEXEC));
  std::string why;
  EXPECT_FALSE(claim_capture_file(fd.get(), &why));
  EXPECT_NE(why.find("not a capture"), std::string::npos) << why;
  EXPECT_EQ(contents(other), (bytes{'k', 'e', 'e', 'p'}));

  // Write-only, a capture cannot be told from anything else unless empty.
  unique_fd wo(::open(other.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(claim_capture_file(wo.get(), &why));
  // This file was emptied by the claim above, so its contents give no ground for refusal; what
  // remains is that the descriptor cannot write.
  unique_fd ro(::open(ours.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(claim_capture_file(ro.get(), &why));
  // A folder can only be opened for reading, yet the reason must speak of a regular file, not of
  // the access mode.
  unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(claim_capture_file(folder.get(), &why));
  EXPECT_NE(why.find("regular"), std::string::npos) << why;
  // The refused claims, the write-only one included, must not have truncated the file.
  EXPECT_EQ(contents(other), (bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace
}  // namespace sim
