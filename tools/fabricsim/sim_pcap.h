// Capture of the frames crossing the simulated fabric as a pcap file of link
// type 224 (LINKTYPE_FC_2): per record the 24-byte FC-2 header, then the
// payload; the VFT header is not kept. Written big-endian, flushed after
// every record so the file is readable while the capture runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "tools/fabricsim/sim_wire.h"

namespace sim {

constexpr uint32_t PCAP_LINKTYPE_FC_2 = 224;
constexpr uint32_t PCAP_SNAPLEN = 65600;
constexpr size_t PCAP_FILE_HDR_LEN = 24;
constexpr size_t PCAP_REC_HDR_LEN = 16;

bytes pcap_file_header();
// The record header and the frame, cut to the snap length. Each datagram of
// this fabric carries a whole sequence, that is one frame ending its
// sequence on a real link: the record's F_CTL gets End_Sequence (0x080000),
// which a reader needs to take the payload as complete.
bytes pcap_record(uint64_t time_us, std::span<const uint8_t> fc2);

class pcap_writer {
 public:
  // Creates (truncates) the file and writes its header; false with errno.
  [[nodiscard]] bool open(const std::string& path);
  [[nodiscard]] bool is_open() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }
  uint64_t frames() const { return frames_; }
  // Fails (and closes the file) when the write fails.
  bool write(uint64_t time_us, std::span<const uint8_t> fc2);
  void close();

 private:
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> f_;
  std::string path_;
  uint64_t frames_ = 0;
};

}  // namespace sim
