// The capture file: header and record bytes laid out by hand (classic pcap,
// big-endian, link type 224), End_Sequence set in each record's F_CTL, the
// snap length, and the file as a reader finds it while the capture runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tools/fabricsim/sim_pcap.h"

namespace sim {
namespace {

// An FC-2 header (request, F_CTL 0x100000 without End_Sequence) and 2 bytes.
const bytes k_frame{0x03, 0x01, 0xFE, 0x00, 0x00, 0xFF, 0xFF, 0xFA, 0x20, 0x10, 0x00, 0x00,
                    0x07, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};

TEST(Pcap, FileHeader) {
  EXPECT_EQ(pcap_file_header(), (bytes{0xA1, 0xB2, 0xC3, 0xD4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                       0, 1, 0x00, 0x40, 0, 0, 0, 224}));
}

TEST(Pcap, RecordMarksTheSequenceEnded) {
  bytes want{0, 0, 0, 2, 0, 0x07, 0xA1, 0x20, 0, 0, 0, 26, 0, 0, 0, 26};  // 2 s + 500000 us
  want.insert(want.end(), k_frame.begin(), k_frame.end());
  want[16 + 9] = 0x18;  // F_CTL 0x180000
  EXPECT_EQ(pcap_record(2500000, k_frame), want);
}

TEST(Pcap, RecordIsCutAtTheSnapLength) {
  bytes big(PCAP_SNAPLEN + 10, 0);
  const bytes r = pcap_record(0, big);
  ASSERT_EQ(r.size(), PCAP_REC_HDR_LEN + PCAP_SNAPLEN);
  EXPECT_EQ(bio::get_be32(r, 8), PCAP_SNAPLEN);
  EXPECT_EQ(bio::get_be32(r, 12), PCAP_SNAPLEN + 10);
}

TEST(Pcap, WriterLeavesAReadableFileAfterEveryRecord) {
  char dir[] = "/tmp/fabricsim-pcap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/c.pcap";
  const auto contents = [&] {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  };
  pcap_writer w;
  ASSERT_TRUE(w.open(path));
  EXPECT_EQ(contents(), pcap_file_header());
  ASSERT_TRUE(w.write(1000000, k_frame));
  ASSERT_TRUE(w.write(1000001, k_frame));
  EXPECT_EQ(w.frames(), 2u);
  const bytes after = contents();  // flushed, the capture still open
  ASSERT_EQ(after.size(), PCAP_FILE_HDR_LEN + 2 * (PCAP_REC_HDR_LEN + k_frame.size()));
  EXPECT_EQ(bio::get_be32(after, PCAP_FILE_HDR_LEN + PCAP_REC_HDR_LEN + k_frame.size() + 4), 1u);
  w.close();
  EXPECT_FALSE(w.write(0, k_frame));
  EXPECT_FALSE(w.open(std::string(dir) + "/no/such/folder/c.pcap"));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace sim
