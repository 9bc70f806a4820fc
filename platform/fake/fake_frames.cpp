// Test backend, frame sockets: sockets by creation order (1, 2, ...), each
// with its bound filter, receive-buffer setting and a queue of injected
// frames; sends and exchange aborts are captured. No filtering is done: a
// test injects a frame on the socket that would have received it.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/byte_io.h"
#include "platform/fake/fake_platform.h"
#include "platform/frame_sock.h"

namespace {

struct rx_frame {
  std::array<uint8_t, FRAME_DESC_LEN> desc;
  std::vector<uint8_t> payload;
};

// Closing clears only open, so a closed socket keeps its fd, filter and queue. A record made by an
// early injection has fd -1 and open false until its create.
struct sock_rec {
  int fd = -1;  // -1 until created (frames may be injected before)
  bool open = false;
  std::array<uint8_t, FRAME_FILTER_LEN> filter{};
  int rcvbuf = 0;
  std::deque<rx_frame> rx;
};

struct frames_state {
  std::vector<sock_rec> socks;  // socks[i] is socket index i + 1
  // Successful creates so far. It can lag behind socks.size(), because an injection may add
  // records for sockets still to come.
  int created = 0;
  fake::detail::countdown fail_create, fail_bind, fail_send;
  std::vector<fake::frame_out> sent;
  std::vector<fake::abort_out> aborts;
};

frames_state& st() {
  static frames_state s;
  return s;
}

// Null for an index without a record. The pointer goes into socks, so a later grow_to that
// enlarges the vector invalidates it.
sock_rec* by_index(int n) {
  auto& v = st().socks;
  if (n < 1 || static_cast<size_t>(n) > v.size()) return nullptr;
  return &v[static_cast<size_t>(n) - 1];
}

// Needs n >= 1, since n - 1 would wrap for 0. With no records yet, grow_to(2) makes records 1 and
// 2, both without a descriptor.
sock_rec& grow_to(int n) {
  auto& v = st().socks;
  if (static_cast<size_t>(n) > v.size()) v.resize(static_cast<size_t>(n));
  return v[static_cast<size_t>(n) - 1];
}

// Index of the open socket behind fd, or 0.
int open_index(int fd) {
  if (fd < 0) return 0;
  auto& v = st().socks;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].fd == fd && v[i].open) return static_cast<int>(i + 1);
  return 0;
}

// A descriptor's payload length, rewritten through the codec like any other field.
void set_length(std::array<uint8_t, FRAME_DESC_LEN>& desc, size_t n) {
  frame_desc_t f = frame_desc_decode(desc);
  f.length = static_cast<uint32_t>(n);
  frame_desc_encode(f, desc);
}

}  // namespace

namespace fake {

int frame_socket(int n) {
  const sock_rec* s = by_index(n);
  return s != nullptr ? s->fd : -1;
}

frame_desc_t rx_desc_fields(const rx_desc& d) {
  frame_desc_t f;
  f.flags = 1;
  f.length = d.length;
  f.exchange = d.exchange;
  f.context = d.context;
  // The descriptor holds 16 bits here, so a wider test value is cut: 0x10001 becomes 1.
  f.vsan = static_cast<uint16_t>(d.vsan);
  f.s_id = d.s_id;
  f.d_id = d.d_id;
  f.ox_id = d.ox_id;
  f.rx_id = d.rx_id;
  f.type = d.type;
  f.r_ctl = d.r_ctl;
  f.f_ctl = d.f_ctl;
  return f;
}

std::array<uint8_t, FRAME_DESC_LEN> make_desc(const rx_desc& d) {
  std::array<uint8_t, FRAME_DESC_LEN> out{};
  frame_desc_encode(rx_desc_fields(d), out);
  return out;
}

void inject_frame(int n, const std::array<uint8_t, FRAME_DESC_LEN>& desc, const std::vector<uint8_t>& payload,
                  bool fix_length) {
  if (n < 1) return;
  rx_frame f{desc, payload};
  // Only the queued copy changes. With fix_length false the descriptor keeps its own length, so a
  // test can queue one that disagrees with the payload.
  if (fix_length) set_length(f.desc, payload.size());
  grow_to(n).rx.push_back(std::move(f));
}

std::vector<frame_out>& sent_frames() { return st().sent; }
std::vector<abort_out>& aborts() { return st().aborts; }

// All zeros stands both for a socket without a record and for one not yet bound.
std::array<uint8_t, FRAME_FILTER_LEN> bound_filter(int n) {
  const sock_rec* s = by_index(n);
  return s != nullptr ? s->filter : std::array<uint8_t, FRAME_FILTER_LEN>{};
}

int rcvbuf(int n) {
  const sock_rec* s = by_index(n);
  return s != nullptr ? s->rcvbuf : 0;
}

bool sock_open(int n) {
  const sock_rec* s = by_index(n);
  return s != nullptr && s->open;
}

// arm(1) fails the next create, arm(0) disarms, and arming again replaces the count still running.
void fail_sock_create(uint32_t nth) { st().fail_create.arm(nth); }
void fail_sock_bind(uint32_t nth) { st().fail_bind.arm(nth); }
void fail_sock_send(uint32_t nth) { st().fail_send.arm(nth); }

namespace detail {
bool frame_readable(int fd) {
  // A closed socket is not readable even with frames left in its queue.
  const int i = open_index(fd);
  return i != 0 && !by_index(i)->rx.empty();
}
void reset_frames() { st() = frames_state{}; }
}  // namespace detail

}  // namespace fake

int frame_sock_create(int /*flags*/) {
  auto& s = st();
  // Tested before the counter moves, so a failed create uses up no index: if the first create
  // fails, the next one still becomes socket 1.
  if (s.fail_create.hit()) {
    errno = EMFILE;
    return -1;
  }
  // Picks up the record an earlier injection may have made, so frames queued before the create are
  // kept.
  sock_rec& r = grow_to(++s.created);
  r.fd = fake::detail::alloc_fd();
  r.open = true;
  return r.fd;
}

int frame_sock_bind(int sock, std::span<const uint8_t, FRAME_FILTER_LEN> filter) {
  const int i = open_index(sock);
  if (i == 0) {
    errno = EBADF;
    return -1;
  }
  // Counted only for an open socket; a bind refused with EBADF does not use up the armed fault.
  if (st().fail_bind.hit()) {
    errno = EADDRINUSE;
    return -1;
  }
  std::memcpy(by_index(i)->filter.data(), filter.data(), FRAME_FILTER_LEN);
  return 0;
}

int frame_sock_recv(int sock, std::span<uint8_t, FRAME_DESC_LEN> desc, std::span<uint8_t> payload, int /*flags*/) {
  const int i = open_index(sock);
  if (i == 0) {
    errno = EBADF;
    return -1;
  }
  auto& rx = by_index(i)->rx;
  if (rx.empty()) {
    errno = EAGAIN;
    return -1;
  }
  // Moved out before pop_front destroys the element. The frame is consumed even when it gets cut.
  rx_frame f = std::move(rx.front());
  rx.pop_front();
  // A 100-byte payload into a 64-byte buffer gives n = 64, and the other 36 bytes are lost. An
  // empty payload returns 0, not an error.
  const size_t n = std::min(f.payload.size(), payload.size());
  // A frame larger than the buffer arrives cut, and says so in its length.
  if (n < f.payload.size()) set_length(f.desc, n);
  std::memcpy(desc.data(), f.desc.data(), FRAME_DESC_LEN);
  // An empty vector or span may have a null data pointer, which memcpy must not be given.
  if (n > 0) std::memcpy(payload.data(), f.payload.data(), n);
  return static_cast<int>(n);
}

int frame_sock_send(int sock, std::span<const frame_piece_t> pieces, int /*flags*/) {
  auto& s = st();
  const int i = open_index(sock);
  if (i == 0) {
    errno = EBADF;
    return -1;
  }
  if (s.fail_send.hit()) {
    errno = EIO;
    return -1;
  }
  // The first piece must be exactly the descriptor; the subtraction and the fixed-size copy below
  // rely on it.
  if (pieces.empty() || pieces[0].len != FRAME_DESC_LEN || pieces[0].data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t total = 0;
  // Every piece is checked before anything is captured, so a refused send leaves no trace in sent.
  for (const auto& pc : pieces) {
    if (pc.len > 0 && pc.data == nullptr) {
      errno = EINVAL;
      return -1;
    }
    total += pc.len;
  }
  fake::frame_out out{i, {}, {}, {}};
  out.pieces.reserve(pieces.size());
  out.payload.reserve(total - FRAME_DESC_LEN);
  // Copies the bytes, so the caller may reuse its buffers after the call.
  for (const auto& pc : pieces) out.pieces.emplace_back(pc.data, pc.data + pc.len);
  std::memcpy(out.desc.data(), pieces[0].data, FRAME_DESC_LEN);
  for (size_t k = 1; k < out.pieces.size(); ++k)
    out.payload.insert(out.payload.end(), out.pieces[k].begin(), out.pieces[k].end());
  s.sent.push_back(std::move(out));
  return static_cast<int>(total);
}

int frame_sock_abort_exchange(int sock, uint32_t vsan, uint32_t exchange, int /*a*/, int /*b*/, int /*c*/,
                              int /*d*/) {
  const int i = open_index(sock);
  if (i == 0) {
    errno = EBADF;
    return -1;
  }
  st().aborts.push_back({i, vsan, exchange});
  return 0;
}

int frame_sock_setsockopt(int sock, int level, int name, const void* value, uint32_t len) {
  const int i = open_index(sock);
  if (i == 0) {
    errno = EBADF;
    return -1;
  }
  // Other options are accepted without being recorded.
  if (level == SOL_SOCKET && name == SO_RCVBUF) {
    if (value == nullptr || len < sizeof(int)) {
      errno = EINVAL;
      return -1;
    }
    int v = 0;
    std::memcpy(&v, value, sizeof v);
    by_index(i)->rcvbuf = v;
  }
  return 0;
}

int frame_sock_close(int sock) {
  // Closing twice is harmless: the second finds the socket already closed.
  auto& v = st().socks;
  // Searches by fd whether open or not, unlike open_index.
  for (auto& r : v)
    if (r.fd == sock && sock >= 0) {
      r.open = false;
      return 0;
    }
  errno = EBADF;
  return -1;
}
