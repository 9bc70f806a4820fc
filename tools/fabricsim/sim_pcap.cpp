// The pcapng blocks of a frame capture (big-endian), the recognition of a
// file that is a capture of ours, opening a capture inside the fabric
// folder, and the file that holds the blocks.
#include "tools/fabricsim/sim_pcap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

namespace {

constexpr uint16_t k_opt_end = 0;
constexpr uint16_t k_opt_comment = 1;
// Codes 0 and 1 mean the same in every pcapng block; from 2 up the meaning depends on the block
// that holds the option, so this code belongs to interface blocks and the next to section headers.
constexpr uint16_t k_if_name = 2;
constexpr uint16_t k_shb_userappl = 4;
constexpr size_t k_fctl_at = VFT_HDR_LEN + 9;  // F_CTL's first byte; End_Sequence is its bit 3
constexpr size_t k_shb_fixed = 24;         // type, length, BOM, version, section length
constexpr size_t k_epb_fixed = 28;         // type, length, interface, time, two lengths
// The classic pcap header of the earlier captures (big-endian magic, 2.4,
// snap length 65600, link type 224): such a file may be overwritten too.
constexpr std::array<uint8_t, 24> k_classic_header{0xA1, 0xB2, 0xC3, 0xD4, 0, 2, 0, 4, 0, 0, 0,    0,
                                                   0,    0,    0,    0,    0, 1, 0, 0x40, 0, 0, 0, 224};

// Rounds up to the 32-bit boundary pcapng asks of its fields: 5 gives 8, while 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }
// Four bytes of code and length, then the padded value: a 5-byte value takes 12.
size_t option_len(size_t value_len) { return 4 + pad4(value_len); }

// The length field records the value without its padding, so a reader must skip the padding
// itself, as is_our_capture does. What is written here must add up to option_len, from which the
// block lengths are computed beforehand.
void option(bio::writer& w, uint16_t code, std::string_view value) {
  w.be16(code);
  w.be16(static_cast<uint32_t>(value.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  w.zeros(pad4(value.size()) - value.size());
}

// Carries on after short writes and interrupted calls. On false, part of the bytes may already be
// in the file.
bool write_all(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, yet callers may report it.
      if (n == 0) errno = EIO;
      return false;
    }
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The components of a relative path, or the reason it is refused.
std::optional<std::vector<std::string>> components(std::string_view rel, std::string* why) {
  if (rel.empty() || rel.front() == '/') {
    *why = "the path must be relative to the fabric folder";
    return std::nullopt;
  }
  std::vector<std::string> parts;
  while (!rel.empty()) {
    const size_t cut = rel.find('/');
    const std::string_view part = rel.substr(0, cut);
    rel = cut == std::string_view::npos ? std::string_view{} : rel.substr(cut + 1);
    // Doubled slashes, a trailing slash and "." vanish: "a//./b/" gives a and b.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (part == "..") {
      *why = "'..' would leave the fabric folder";
      return std::nullopt;
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) *why = "the path names no file";
  return parts.empty() ? std::nullopt : std::optional(std::move(parts));
}

}  // namespace

// The block length stands at both ends so that readers can walk the file backwards too; it counts
// the fixed part, one option, the end-of-options mark and the closing length.
bytes pcapng_section_header() {
  const size_t len = k_shb_fixed + option_len(PCAPNG_APP.size()) + 4 + 4;
  return build(len, [&](bio::writer& w) {
    w.be32(PCAPNG_SHB);
    w.be32(static_cast<uint32_t>(len));
    w.be32(PCAPNG_BOM);  // readers learn the byte order from it
    w.be16(1);
    w.be16(0);
    w.be64(~uint64_t{0});  // section length not given
    // The mark by which is_our_capture later recognises the file.
    option(w, k_shb_userappl, PCAPNG_APP);
    // One 32-bit zero serves as both the end code and its zero length.
    w.be32(k_opt_end);
    w.be32(static_cast<uint32_t>(len));
  });
}

bytes pcapng_interface(std::string_view name) {
  const size_t len = 16 + option_len(name.size()) + 4 + 4;
  return build(len, [&](bio::writer& w) {
    w.be32(PCAPNG_IDB);
    w.be32(static_cast<uint32_t>(len));
    w.be16(PCAP_LINKTYPE_FC_2);
    w.be16(0);
    w.be32(PCAP_SNAPLEN);
    option(w, k_if_name, name);  // no if_tsresol: microseconds are the default
    w.be32(k_opt_end);
    w.be32(static_cast<uint32_t>(len));
  });
}

// A 100-byte datagram with a 5-byte comment makes a block of 28 + 100 + 16 + 4 = 148 bytes, the 16
// being the comment's 12 and the end mark's 4. Without a comment the options are left out
// altogether.
bytes pcapng_packet(uint32_t interface, uint64_t time_us, std::span<const uint8_t> datagram, std::string_view comment) {
  const size_t kept = std::min<size_t>(datagram.size(), PCAP_SNAPLEN);
  // An option's length field has 16 bits.
  const std::string_view note = comment.substr(0, 0xFFFF);
  const size_t opts = note.empty() ? 0 : option_len(note.size()) + 4;
  const size_t len = k_epb_fixed + pad4(kept) + opts + 4;
  bytes b = build(len, [&](bio::writer& w) {
    w.be32(PCAPNG_EPB);
    w.be32(static_cast<uint32_t>(len));
    w.be32(interface);
    w.be32(static_cast<uint32_t>(time_us >> 32));
    w.be32(static_cast<uint32_t>(time_us));
    w.be32(static_cast<uint32_t>(kept));
    // The original size, which tells readers that the frame was cut when it exceeds the kept one.
    w.be32(static_cast<uint32_t>(datagram.size()));
    w.bytes(datagram.first(kept));
    w.zeros(pad4(kept) - kept);
    if (!note.empty()) {
      option(w, k_opt_comment, note);
      w.be32(k_opt_end);
    }
    w.be32(static_cast<uint32_t>(len));
  });
  // Sets End_Sequence in the captured copy; the caller's datagram is untouched. A frame too short
  // to reach that byte stays as it is.
  if (kept > k_fctl_at) b[k_epb_fixed + k_fctl_at] = static_cast<uint8_t>(b[k_epb_fixed + k_fctl_at] | 0x08);
  return b;
}

bool is_our_capture(std::span<const uint8_t> head) {
  if (head.size() >= k_classic_header.size() && std::equal(k_classic_header.begin(), k_classic_header.end(), head.begin()))
    return true;
  bio::reader r(head);
  const uint32_t type = r.be32();
  const uint32_t len = r.be32();
  const uint32_t bom = r.be32();
  r.skip(12);  // version, section length
  // The lower bound keeps the subtraction below from wrapping round, the upper one keeps the
  // subspan inside head. The whole section header must therefore lie within the bytes given.
  if (r.failed() || type != PCAPNG_SHB || bom != PCAPNG_BOM || len < k_shb_fixed + 4 || len > head.size()) return false;
  bio::reader opts(head.subspan(k_shb_fixed, len - k_shb_fixed - 4));
  while (opts.ok()) {
    const uint16_t code = opts.be16();
    const uint16_t n = opts.be16();
    if (opts.failed() || code == k_opt_end) return false;
    const auto text = opts.view(n);
    opts.skip(pad4(n) - n);
    if (opts.failed()) return false;
    if (code == k_shb_userappl &&
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()) == PCAPNG_APP)
      return true;
  }
  return false;
}

// Walks down one component at a time, each opened relative to the descriptor of the folder before
// it, so that renaming a folder already passed cannot redirect the walk. Folders on the way must
// exist; just the file itself is created.
unique_fd open_capture_beneath(const std::string& dir, std::string_view rel, std::string* why) {
  const auto parts = components(rel, why);
  if (!parts) return {};
  unique_fd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    *why = dir + ": " + std::strerror(errno);
    return {};
  }
  std::string walked;
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    walked += (walked.empty() ? "" : "/") + part;
    struct stat st {};
    // A missing entry is no error here: the open below creates the file or reports the missing
    // folder.
    const bool exists = ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
      *why = walked + " is a symbolic link; captures do not follow links";
      return {};
    }
    const bool last = i + 1 == parts->size();
    // O_NOFOLLOW still guards the step should a link appear after the look.
    unique_fd next(last ? ::openat(at.get(), part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)
                        : ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      *why = walked + ": " + (errno == ELOOP ? std::string("a symbolic link; captures do not follow links")
                                             : std::string(std::strerror(errno)));
      return {};
    }
    at = std::move(next);
  }
  return at;
}

// Truncation comes last, after every check, so a refused file keeps its contents.
bool claim_capture_file(int fd, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
    *why = "not open for writing";
    return false;
  }
  if (st.st_size == 0) return true;
  std::array<uint8_t, 512> head{};
  // A write-only descriptor cannot show what the file holds, so it is accepted for an empty file
  // alone.
  const ssize_t n = (mode & O_ACCMODE) == O_RDWR ? ::pread(fd, head.data(), head.size(), 0) : -1;
  if (n < 0 || !is_our_capture(std::span(head).first(static_cast<size_t>(n)))) {
    *why = "the file exists and is not a capture of fabricsim; it is left as it is";
    return false;
  }
  // Truncating leaves the file offset where it was; without the seek, the next write could leave a
  // gap of zeros at the start.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// The previous capture is closed first, even if this one then fails. The order of interfaces fixes
// their numbers: write() takes 0 for the first name.
bool pcap_writer::open(unique_fd fd, std::string path, std::span<const std::string> interfaces) {
  close();
  bytes head = pcapng_section_header();
  for (const std::string& name : interfaces) {
    const bytes idb = pcapng_interface(name);
    head.insert(head.end(), idb.begin(), idb.end());
  }
  // The descriptor is adopted once the headers are written; on failure it closes with the
  // parameter.
  if (!write_all(fd.get(), head)) return false;
  fd_ = std::move(fd);
  path_ = std::move(path);
  frames_ = 0;
  return true;
}

bool pcap_writer::write(uint32_t interface, uint64_t time_us, std::span<const uint8_t> datagram,
                        std::string_view comment) {
  if (!fd_) return false;
  // A failed write may leave a partial block, after which further blocks would be unreadable, so
  // the capture ends here.
  if (!write_all(fd_.get(), pcapng_packet(interface, time_us, datagram, comment))) {
    close();
    return false;
  }
  ++frames_;
  return true;
}

}  // namespace sim
