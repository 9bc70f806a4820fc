// The pcap file header and records of a frame capture (classic pcap,
// version 2.4, big-endian magic), and the file that holds them.
#include "tools/fabricsim/sim_pcap.h"

#include <algorithm>

namespace sim {

bytes pcap_file_header() {
  return build(PCAP_FILE_HDR_LEN, [](bio::writer& w) {
    w.be32(0xA1B2C3D4);  // microsecond timestamps; readers learn the byte order from it
    w.be16(2);
    w.be16(4);
    w.be32(0);  // GMT offset
    w.be32(0);  // timestamp accuracy
    w.be32(PCAP_SNAPLEN);
    w.be32(PCAP_LINKTYPE_FC_2);
  });
}

bytes pcap_record(uint64_t time_us, std::span<const uint8_t> fc2) {
  const size_t kept = std::min<size_t>(fc2.size(), PCAP_SNAPLEN);
  bytes rec = build(PCAP_REC_HDR_LEN + kept, [&](bio::writer& w) {
    w.be32(static_cast<uint32_t>(time_us / 1000000u));
    w.be32(static_cast<uint32_t>(time_us % 1000000u));
    w.be32(static_cast<uint32_t>(kept));
    w.be32(static_cast<uint32_t>(fc2.size()));
    w.bytes(fc2.first(kept));
  });
  // F_CTL is bytes 9-11 of the FC-2 header; End_Sequence is bit 19.
  if (kept >= 10) rec[PCAP_REC_HDR_LEN + 9] = static_cast<uint8_t>(rec[PCAP_REC_HDR_LEN + 9] | 0x08);
  return rec;
}

bool pcap_writer::open(const std::string& path) {
  close();
  std::unique_ptr<std::FILE, closer> f(std::fopen(path.c_str(), "wbe"));
  if (!f) return false;
  const bytes h = pcap_file_header();
  if (std::fwrite(h.data(), 1, h.size(), f.get()) != h.size() || std::fflush(f.get()) != 0) return false;
  f_ = std::move(f);
  path_ = path;
  frames_ = 0;
  return true;
}

bool pcap_writer::write(uint64_t time_us, std::span<const uint8_t> fc2) {
  if (!f_) return false;
  const bytes r = pcap_record(time_us, fc2);
  if (std::fwrite(r.data(), 1, r.size(), f_.get()) != r.size() || std::fflush(f_.get()) != 0) {
    close();
    return false;
  }
  ++frames_;
  return true;
}

void pcap_writer::close() { f_.reset(); }

}  // namespace sim
