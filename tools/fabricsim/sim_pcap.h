// Capture of the frames crossing the simulated fabric as a pcapng file
// (big-endian): one interface of link type 224 (LINKTYPE_FC_2) per switch,
// named after it, and per frame one enhanced packet block holding the
// datagram as it travels (VFT header with the VSAN, FC-2 header, payload)
// with a comment naming the VSAN and the switches. Also the checks that
// keep a capture from overwriting a file that is not one: see
// docs/fabricsim.md ("Capture").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

constexpr uint32_t PCAPNG_SHB = 0x0A0D0D0A;
constexpr uint32_t PCAPNG_IDB = 1;
constexpr uint32_t PCAPNG_EPB = 6;
constexpr uint32_t PCAPNG_BOM = 0x1A2B3C4D;
constexpr uint32_t PCAP_LINKTYPE_FC_2 = 224;
constexpr uint32_t PCAP_SNAPLEN = 65600;  // above the largest datagram, 8 + 24 + 65536 bytes
// What the section header names as the writing application; a file whose
// section header says so is a capture of ours and may be overwritten.
constexpr std::string_view PCAPNG_APP = "fabricsim";

// The section header block (shb_userappl = PCAPNG_APP).
bytes pcapng_section_header();
// An interface description block: link type 224, the snap length, if_name.
bytes pcapng_interface(std::string_view name);
// An enhanced packet block of the interface, microsecond timestamp, the
// frame cut to the snap length and an opt_comment when comment is not
// empty. Each datagram of this fabric carries a whole sequence, that is
// one frame ending its sequence on a real link: the record's F_CTL gets
// End_Sequence (0x080000), which a reader needs to take the payload as
// complete.
bytes pcapng_packet(uint32_t interface, uint64_t time_us, std::span<const uint8_t> datagram, std::string_view comment);

// Whether the first bytes of a file are a capture this daemon wrote: a
// pcapng section header naming PCAPNG_APP, or the classic pcap header the
// earlier captures started with.
bool is_our_capture(std::span<const uint8_t> head);

// Opens (creating, mode 0600) the file at rel below the folder dir without
// following a symbolic link anywhere on the way and without leaving the
// folder ("..", an absolute rel). Empty with the reason in *why.
unique_fd open_capture_beneath(const std::string& dir, std::string_view rel, std::string* why);
// Makes fd ready to take a capture: a regular file, empty or a capture of
// ours (then emptied). Anything else is refused and left as it is; false
// with the reason in *why.
bool claim_capture_file(int fd, std::string* why);

class pcap_writer {
 public:
  // Takes a claimed file, writes the section header and one interface per
  // name (the switches, in order); false with errno, the file closed.
  [[nodiscard]] bool open(unique_fd fd, std::string path, std::span<const std::string> interfaces);
  [[nodiscard]] bool is_open() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }
  uint64_t frames() const { return frames_; }
  // One record, written at once so the file is readable while the capture
  // runs. Fails (and closes the file) when the write fails.
  bool write(uint32_t interface, uint64_t time_us, std::span<const uint8_t> datagram, std::string_view comment);
  void close() { fd_.reset(); }

 private:
  unique_fd fd_;
  std::string path_;
  uint64_t frames_ = 0;
};

}  // namespace sim
