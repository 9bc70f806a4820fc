// FC-2 frame sockets (frame_sock.h) as Unix datagram sockets at
// <run>/fdmi.fs<N>, sending to the fabric at <run>/fabric.sock: the frame
// filter, the exchange table that pairs requests with replies, and the
// descriptor filled on reception. Frame, bind-message and descriptor layouts
// are in rt_wire.cpp and docs/frames.md.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "platform/frame_sock.h"
#include "platform/runtime/rt_sys.h"
#include "platform/runtime/rt_wire.h"

namespace {

// Open exchanges are bounded; the oldest gives way to a new one.
constexpr size_t k_max_exchanges = 4096;
constexpr uint32_t k_max_handle = 0x7FFFFFFF;  // handles are positive send results
constexpr uint16_t k_no_id = 0xFFFF;
// F_CTL of an abort: end of sequence and sequence initiative, plus the
// exchange-context bit when we are the exchange's responder.
constexpr uint32_t k_abts_f_ctl = 0x090000;
constexpr uint32_t k_f_ctl_responder = 0x800000;
// Each datagram carries a whole sequence in one frame, so every frame sent
// ends its sequence, whatever the descriptor's F_CTL says.
constexpr uint32_t k_f_ctl_end_sequence = 0x080000;

struct fsock {
  rt::unique_fd fd;
  int index = 0;
  std::string path;
  bool bound = false;
  rt::frame_filter filter;
};

struct exchange {
  int sock = -1;
  bool opened = false;  // this side sent the request
  uint32_t vsan = 0;
  uint32_t local = 0;  // our address on the exchange
  uint32_t peer = 0;
  uint16_t ox_id = k_no_id;
  uint16_t rx_id = k_no_id;
  uint32_t context = 0;  // what the request's descriptor carried
  uint64_t age = 0;
};

struct frame_state {
  std::map<int, fsock> socks;
  int created = 0;
  std::map<uint32_t, exchange> exch;
  uint32_t next_handle = 1;
  uint16_t next_ox = 1;
  uint16_t next_rx = 1;
  uint8_t next_seq = 0;
  uint64_t age = 0;
  uint64_t dropped = 0;
  std::vector<uint8_t> rx = std::vector<uint8_t>(rt::FRAME_HDR_LEN + FRAME_MAX_PAYLOAD + 1);

  // Socket files are removed with their sockets, also at process exit.
  void clear() {
    for (auto& [fd, so] : socks) ::unlink(so.path.c_str());
    socks.clear();
    exch.clear();
    created = 0;
    next_handle = 1;
    next_ox = 1;
    next_rx = 1;
    next_seq = 0;
    age = 0;
    dropped = 0;
  }
  ~frame_state() { clear(); }
};

frame_state& fs() {
  static frame_state s;
  return s;
}

int fail(int err) {
  errno = err;
  return -1;
}

fsock* find_sock(int sock) {
  auto it = fs().socks.find(sock);
  return it == fs().socks.end() ? nullptr : &it->second;
}

uint16_t next_id(uint16_t& counter) {
  const uint16_t v = counter;
  counter = counter >= 0xFFFE ? 1 : static_cast<uint16_t>(counter + 1);
  return v;
}

// An OX_ID no open exchange of this socket uses.
uint16_t alloc_ox(int sock) {
  frame_state& s = fs();
  for (;;) {
    const uint16_t v = next_id(s.next_ox);
    const bool used = std::any_of(s.exch.begin(), s.exch.end(), [&](const auto& e) {
      return e.second.sock == sock && e.second.opened && e.second.ox_id == v;
    });
    if (!used) return v;
  }
}

uint32_t insert_exchange(exchange e) {
  frame_state& s = fs();
  if (s.exch.size() >= k_max_exchanges) {
    auto oldest = std::min_element(s.exch.begin(), s.exch.end(),
                                   [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
    rt::debug_line("frames: exchange table full, forgetting exchange 0x%x", oldest->first);
    s.exch.erase(oldest);
  }
  uint32_t h;
  do {
    h = s.next_handle;
    s.next_handle = s.next_handle >= k_max_handle ? 1 : s.next_handle + 1;
  } while (s.exch.count(h) != 0);
  e.age = ++s.age;
  s.exch.emplace(h, e);
  return h;
}

// The header iovec first, then the payload pieces as they are.
ssize_t send_frame(const fsock& so, const rt::fc_hdr& h, std::span<const frame_piece_t> payload) {
  std::array<uint8_t, rt::FRAME_HDR_LEN> head{};
  rt::frame_hdr_encode(h, head);
  std::vector<iovec> iov;
  iov.reserve(payload.size() + 1);
  iov.push_back({head.data(), head.size()});
  for (const frame_piece_t& p : payload) iov.push_back({const_cast<uint8_t*>(p.data), p.len});
  return rt::send_dgram(so.fd.get(), rt::run_path("fabric.sock"), iov);
}

void drop(const char* why, size_t len) {
  ++fs().dropped;
  if (why != nullptr) rt::debug_line("frames: dropped a %zu-byte datagram: %s", len, why);
}

}  // namespace

namespace rt {

void frames_reset() { fs().clear(); }

uint64_t frames_dropped() { return fs().dropped; }
size_t frames_open_exchanges() { return fs().exch.size(); }

}  // namespace rt

int frame_sock_create(int) {
  frame_state& s = fs();
  if (rt::ensure_dir(rt::run_dir()) != 0) return -1;
  const int index = s.created + 1;
  const std::string path = rt::run_path(("fdmi.fs" + std::to_string(index)).c_str());
  rt::unique_fd fd = rt::bind_dgram(path);
  if (!fd) return -1;
  s.created = index;
  const int raw = fd.get();
  s.socks.emplace(raw, fsock{std::move(fd), index, path, false, {}});
  return raw;
}

int frame_sock_bind(int sock, std::span<const uint8_t, FRAME_FILTER_LEN> filter) {
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  so->filter = rt::frame_filter_decode(filter);
  so->bound = true;
  // Sent from the socket itself: the fabric learns where to deliver from the
  // datagram's source. A missing fabric is no reason to fail.
  std::array<uint8_t, rt::BIND_MSG_LEN> msg{};
  rt::bind_msg_encode(so->filter, msg);
  const iovec iov{msg.data(), msg.size()};
  if (rt::send_dgram(so->fd.get(), rt::run_path("fabric.sock"), {&iov, 1}) < 0)
    rt::debug_line("frames: fabric not told of socket %d (errno %d); bound locally", so->index, errno);
  return 0;
}

int frame_sock_recv(int sock, std::span<uint8_t, FRAME_DESC_LEN> desc, std::span<uint8_t> payload, int flags) {
  frame_state& s = fs();
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  for (;;) {
    if ((flags & FRAME_RECV_DONTWAIT) == 0) {
      pollfd p{so->fd.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) return -1;
    }
    const ssize_t n = ::recv(so->fd.get(), s.rx.data(), s.rx.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const auto len = static_cast<size_t>(n);
    const auto f = len <= s.rx.size() ? rt::frame_decode({s.rx.data(), len}) : std::nullopt;
    if (!f) {
      drop("malformed", len);
      continue;
    }
    if (f->payload.size() > payload.size()) {
      drop("payload larger than the receive buffer", len);
      continue;
    }
    const rt::fc_hdr& h = f->hdr;
    uint32_t handle = 0;
    uint32_t context = 0;
    if (h.r_ctl == rt::R_CTL_ABTS) {
      // The peer gave the exchange up; nothing is delivered.
      std::erase_if(s.exch, [&](const auto& e) {
        return e.second.sock == sock && e.second.peer == h.s_id && e.second.ox_id == h.ox_id;
      });
      continue;
    }
    if (h.r_ctl == rt::R_CTL_SOL_CTL) {
      // A reply belongs to an exchange this socket opened, whatever the filter says.
      auto it = std::find_if(s.exch.begin(), s.exch.end(), [&](const auto& e) {
        return e.second.sock == sock && e.second.opened && e.second.ox_id == h.ox_id && e.second.peer == h.s_id &&
               e.second.vsan == h.vsan;
      });
      if (it == s.exch.end()) {
        drop(nullptr, len);
        continue;
      }
      handle = it->first;
      context = it->second.context;
      s.exch.erase(it);
    } else {
      if (!so->bound || !rt::frame_filter_admits(so->filter, h, f->payload)) {
        drop(nullptr, len);
        continue;
      }
      exchange e;
      e.sock = sock;
      e.vsan = h.vsan;
      e.local = h.d_id;
      e.peer = h.s_id;
      e.ox_id = h.ox_id;
      handle = insert_exchange(e);
    }
    std::copy(f->payload.begin(), f->payload.end(), payload.begin());
    rt::rx_desc_fill(desc, h, static_cast<uint32_t>(f->payload.size()), handle, context);
    return static_cast<int>(f->payload.size());
  }
}

int frame_sock_send(int sock, std::span<const frame_piece_t> pieces, int) {
  frame_state& s = fs();
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  if (pieces.empty() || pieces[0].data == nullptr || pieces[0].len < FRAME_DESC_LEN) return fail(EINVAL);
  if (pieces.size() > IOV_MAX) return fail(EMSGSIZE);
  const rt::tx_desc d = rt::tx_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN>(pieces[0].data, FRAME_DESC_LEN));
  if (d.vsan > rt::MAX_VSAN) return fail(EINVAL);
  const auto payload = pieces.subspan(1);
  size_t total = 0;
  for (const frame_piece_t& p : payload) {
    if (p.data == nullptr && p.len != 0) return fail(EINVAL);
    total += p.len;
  }
  if (total > FRAME_MAX_PAYLOAD) return fail(EMSGSIZE);

  rt::fc_hdr h;
  h.vsan = d.vsan;
  h.r_ctl = d.r_ctl;
  h.d_id = d.d_id;
  h.s_id = d.s_id;
  h.type = d.type;
  h.f_ctl = d.f_ctl | k_f_ctl_end_sequence;
  h.seq_id = s.next_seq++;
  exchange* answered = nullptr;
  if (d.exchange == 0) {
    // A new request opens an exchange; anything else needs one.
    if (d.r_ctl != rt::R_CTL_UNSOL_CTL) return fail(EINVAL);
    h.ox_id = alloc_ox(sock);
    h.rx_id = k_no_id;
  } else {
    auto it = s.exch.find(d.exchange);
    if (it == s.exch.end() || it->second.opened || it->second.sock != sock) return fail(EINVAL);
    answered = &it->second;
    if (answered->rx_id == k_no_id) answered->rx_id = next_id(s.next_rx);
    h.ox_id = answered->ox_id;
    h.rx_id = answered->rx_id;
  }
  if (send_frame(*so, h, payload) < 0) return -1;

  if (answered == nullptr) {
    exchange e;
    e.sock = sock;
    e.opened = true;
    e.vsan = d.vsan;
    e.local = d.s_id;
    e.peer = d.d_id;
    e.ox_id = h.ox_id;
    e.context = d.context;
    return static_cast<int>(insert_exchange(e));
  }
  // Answered: the exchange is finished.
  s.exch.erase(d.exchange);
  return static_cast<int>(d.exchange);
}

int frame_sock_abort_exchange(int sock, uint32_t, uint32_t xchg, int, int, int, int) {
  frame_state& s = fs();
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  auto it = s.exch.find(xchg);
  if (it == s.exch.end() || it->second.sock != sock) return fail(EINVAL);
  const exchange e = it->second;
  s.exch.erase(it);
  rt::fc_hdr h;
  h.vsan = e.vsan;
  h.r_ctl = rt::R_CTL_ABTS;
  h.d_id = e.peer;
  h.s_id = e.local;
  h.type = 0;  // basic link service
  h.f_ctl = k_abts_f_ctl | (e.opened ? 0 : k_f_ctl_responder);
  h.seq_id = s.next_seq++;
  h.ox_id = e.ox_id;
  h.rx_id = e.rx_id;
  return send_frame(*so, h, {}) < 0 ? -1 : 0;
}

int frame_sock_setsockopt(int sock, int level, int name, const void* value, uint32_t len) {
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  return ::setsockopt(so->fd.get(), level, name, value, len);
}

int frame_sock_close(int sock) {
  frame_state& s = fs();
  auto it = s.socks.find(sock);
  if (it == s.socks.end()) return fail(EBADF);
  std::erase_if(s.exch, [sock](const auto& e) { return e.second.sock == sock; });
  ::unlink(it->second.path.c_str());
  s.socks.erase(it);
  return 0;
}
