// FC-2 frame sockets (frame_sock.h) as Unix datagram sockets at
// <run>/fdmi.fs<N>, sending to the fabric at <run>/fabric.sock: the frame
// filter, the exchange table that pairs requests with replies, and the
// descriptor filled on reception. Frame, bind-message and descriptor layouts
// are in the platform codec (platform/wire/wire.cpp) and docs/frames.md.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <compare>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/frame_sock.h"
#include "platform/runtime/rt_sys.h"
#include "platform/wire/wire.h"

namespace {

// An exchange stays open until it is answered or aborted, however many a
// boot storm opens at once: forgetting one whose request still waits makes
// its answer unsendable. Two bounds keep a leak from growing for ever: an
// exchange open longer than k_exchange_max_age_us is forgotten (the server's
// longest wait, its 64 s wait queue or ~55 s of inter-switch retransmission,
// ends long before), and beyond k_max_exchanges nothing new is opened: such
// a request is dropped unseen and such a send fails (EAGAIN), both retried by
// their senders.
constexpr size_t k_max_exchanges = 131072;
constexpr uint64_t k_exchange_max_age_us = 300'000'000;
constexpr size_t k_ox_ids = 0x10000;      // OX_IDs 1 .. 0xFFFE are handed out
constexpr size_t k_ox_usable = 0xFFFE;
constexpr uint32_t k_max_handle = 0x7FFFFFFF;  // handles are positive send results
constexpr uint16_t k_no_id = 0xFFFF;
// F_CTL of an abort: end of sequence and sequence initiative, plus the
// exchange-context bit when we are the exchange's responder.
constexpr uint32_t k_abts_f_ctl = 0x090000;

struct fsock {
  rt::unique_fd fd;
  int index = 0;
  std::string path;
  rt::dgram_peer fabric;  // fabric.sock in the same run folder
  bool bound = false;
  wire::frame_filter filter;
  // The open exchange this socket opened with each OX_ID (0: none), so a
  // reply finds its request, and a request a free OX_ID, without a search.
  std::vector<uint32_t> ox_exchange = std::vector<uint32_t>(k_ox_ids);
  size_t ox_open = 0;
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
  uint64_t seq = 0;      // order of opening: the key of the age index
  uint64_t opened_us = 0;
};

// An abort names its exchanges by socket, peer and OX_ID. Requests received
// may share those (a peer reusing an OX_ID), so the handle completes the key.
struct peer_key {
  int sock;
  uint32_t peer;
  uint16_t ox_id;
  uint32_t handle;
  auto operator<=>(const peer_key&) const = default;
};

struct frame_state {
  std::map<int, fsock> socks;
  int created = 0;
  // Every frame passes through these: each lookup is by index, never a scan.
  std::unordered_map<uint32_t, exchange> exch;  // by handle
  std::map<uint64_t, uint32_t> by_age;          // seq -> handle, oldest first
  std::set<peer_key> by_peer;
  size_t max_exchanges = k_max_exchanges;
  bool full_said = false;
  uint32_t next_handle = 1;
  uint16_t next_ox = 1;
  uint16_t next_rx = 1;
  uint8_t next_seq = 0;
  uint64_t seq = 0;
  uint64_t dropped = 0;
  std::vector<uint8_t> rx = std::vector<uint8_t>(wire::FRAME_HDR_LEN + FRAME_MAX_PAYLOAD + 1);

  // Socket files are removed with their sockets, also at process exit.
  void clear() {
    for (auto& [fd, so] : socks) ::unlink(so.path.c_str());
    socks.clear();
    exch.clear();
    by_age.clear();
    by_peer.clear();
    max_exchanges = k_max_exchanges;
    full_said = false;
    created = 0;
    next_handle = 1;
    next_ox = 1;
    next_rx = 1;
    next_seq = 0;
    seq = 0;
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

// An OX_ID no open exchange of this socket uses; 0 when all are in use.
uint16_t alloc_ox(const fsock& so) {
  if (so.ox_open >= k_ox_usable) return 0;
  for (;;) {
    const uint16_t v = next_id(fs().next_ox);
    if (so.ox_exchange[v] == 0) return v;
  }
}

using exch_iter = std::unordered_map<uint32_t, exchange>::iterator;

void forget(exch_iter it) {
  frame_state& s = fs();
  const exchange& e = it->second;
  s.by_age.erase(e.seq);
  s.by_peer.erase({e.sock, e.peer, e.ox_id, it->first});
  if (e.opened) {
    if (fsock* so = find_sock(e.sock); so != nullptr && so->ox_exchange[e.ox_id] == it->first) {
      so->ox_exchange[e.ox_id] = 0;
      --so->ox_open;
    }
  }
  s.exch.erase(it);
}

void forget(uint32_t handle) {
  auto it = fs().exch.find(handle);
  if (it != fs().exch.end()) forget(it);
}

void age_out() {
  frame_state& s = fs();
  const uint64_t now = rt::now_us();
  while (!s.by_age.empty()) {
    auto it = s.exch.find(s.by_age.begin()->second);
    const uint64_t opened = it->second.opened_us;
    if (now < opened || now - opened < k_exchange_max_age_us) break;
    rt::debug_line("frames: exchange 0x%x unanswered for %llu s, forgotten", it->first,
                   static_cast<unsigned long long>((now - opened) / 1000000u));
    forget(it);
  }
}

// Whether one more exchange may be opened; said once each time the table fills.
bool room_for_exchange() {
  frame_state& s = fs();
  age_out();
  if (s.exch.size() < s.max_exchanges) {
    s.full_said = false;
    return true;
  }
  if (!s.full_said) rt::debug_line("frames: %zu exchanges open; opening no more until some end", s.exch.size());
  s.full_said = true;
  return false;
}

// Only after room_for_exchange() (and, for an opened one, alloc_ox) agreed.
uint32_t insert_exchange(exchange e) {
  frame_state& s = fs();
  uint32_t h;
  do {
    h = s.next_handle;
    s.next_handle = s.next_handle >= k_max_handle ? 1 : s.next_handle + 1;
  } while (s.exch.count(h) != 0);
  e.seq = ++s.seq;
  e.opened_us = rt::now_us();
  if (e.opened) {
    fsock* so = find_sock(e.sock);
    so->ox_exchange[e.ox_id] = h;
    ++so->ox_open;
  }
  s.by_age.emplace(e.seq, h);
  s.by_peer.insert({e.sock, e.peer, e.ox_id, h});
  s.exch.emplace(h, e);
  return h;
}

// The header iovec first, then the payload pieces as they are.
ssize_t send_frame(const fsock& so, const wire::fc_hdr& h, std::span<const frame_piece_t> payload) {
  std::array<uint8_t, wire::FRAME_HDR_LEN> head{};
  wire::frame_hdr_encode(h, head);
  std::vector<iovec> iov;
  iov.reserve(payload.size() + 1);
  iov.push_back({head.data(), head.size()});
  for (const frame_piece_t& p : payload) iov.push_back({const_cast<uint8_t*>(p.data), p.len});
  return rt::send_dgram(so.fd.get(), so.fabric, iov);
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
void frames_set_max_exchanges(size_t n) { fs().max_exchanges = n; }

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
  s.socks.emplace(raw, fsock{std::move(fd), index, path, rt::peer_at(rt::run_path("fabric.sock")), false, {}});
  return raw;
}

int frame_sock_bind(int sock, std::span<const uint8_t, FRAME_FILTER_LEN> filter) {
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  so->filter = wire::frame_filter_decode(filter);
  so->bound = true;
  // Sent from the socket itself: the fabric learns where to deliver from the
  // datagram's source. A missing fabric is no reason to fail.
  std::array<uint8_t, wire::BIND_MSG_LEN> msg = wire::bind_msg_encode(so->filter);
  const iovec iov{msg.data(), msg.size()};
  if (rt::send_dgram(so->fd.get(), so->fabric, {&iov, 1}) < 0)
    rt::debug_line("Frame socket %d (%s) is bound at %s, but no fabric listens at %s (%s): frames reach it "
                   "only from a peer that sends to that socket itself.",
                   so->index, so->index == 1 ? "management server, 0xFFFFFA" : "domain controllers, 0xFFFCxx",
                   so->path.c_str(), rt::run_path("fabric.sock").c_str(), std::strerror(errno));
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
    const auto f = len <= s.rx.size() ? wire::frame_decode({s.rx.data(), len}) : std::nullopt;
    if (!f) {
      drop("malformed", len);
      continue;
    }
    if (f->payload.size() > payload.size()) {
      drop("payload larger than the receive buffer", len);
      continue;
    }
    const wire::fc_hdr& h = f->hdr;
    uint32_t handle = 0;
    uint32_t context = 0;
    if (h.r_ctl == wire::R_CTL_ABTS) {
      // The peer gave the exchange up; nothing is delivered.
      const peer_key from{sock, h.s_id, h.ox_id, 0};
      auto p = s.by_peer.lower_bound(from);
      while (p != s.by_peer.end() && p->sock == sock && p->peer == h.s_id && p->ox_id == h.ox_id) {
        const uint32_t gone = (p++)->handle;  // forget() erases the current node
        forget(gone);
      }
      continue;
    }
    if (h.r_ctl == wire::R_CTL_SOL_CTL) {
      // A reply belongs to an exchange this socket opened, whatever the filter says.
      exch_iter it = s.exch.find(so->ox_exchange[h.ox_id]);
      if (it != s.exch.end() && (it->second.peer != h.s_id || it->second.vsan != h.vsan)) it = s.exch.end();
      if (it == s.exch.end()) {
        drop(nullptr, len);
        continue;
      }
      handle = it->first;
      context = it->second.context;
      forget(it);
    } else {
      if (!so->bound || !wire::frame_filter_admits(so->filter, h, f->payload)) {
        drop(nullptr, len);
        continue;
      }
      // Unseen, the request is the HBA's to repeat; delivered, it could
      // never be answered.
      if (!room_for_exchange()) {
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
    wire::rx_desc_fill(desc, h, static_cast<uint32_t>(f->payload.size()), handle, context);
    return static_cast<int>(f->payload.size());
  }
}

int frame_sock_send(int sock, std::span<const frame_piece_t> pieces, int) {
  frame_state& s = fs();
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  if (pieces.empty() || pieces[0].data == nullptr || pieces[0].len < FRAME_DESC_LEN) return fail(EINVAL);
  if (pieces.size() > IOV_MAX) return fail(EMSGSIZE);
  const wire::tx_desc d = wire::tx_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN>(pieces[0].data, FRAME_DESC_LEN));
  if (d.vsan > wire::MAX_VSAN) return fail(EINVAL);
  const auto payload = pieces.subspan(1);
  size_t total = 0;
  for (const frame_piece_t& p : payload) {
    if (p.data == nullptr && p.len != 0) return fail(EINVAL);
    total += p.len;
  }
  if (total > FRAME_MAX_PAYLOAD) return fail(EMSGSIZE);

  wire::fc_hdr h;
  h.vsan = static_cast<uint16_t>(d.vsan);
  h.r_ctl = d.r_ctl;
  h.d_id = d.d_id;
  h.s_id = d.s_id;
  h.type = d.type;
  // Each datagram carries a whole sequence in one frame, so every frame sent
  // ends its sequence, whatever the descriptor's F_CTL says; a reply on a
  // received request's exchange is the responder's, which F_CTL says too.
  h.f_ctl = d.f_ctl | wire::F_CTL_END_SEQUENCE;
  h.seq_id = s.next_seq++;
  exchange* answered = nullptr;
  if (d.exchange == 0) {
    // A new request opens an exchange; anything else needs one.
    if (d.r_ctl != wire::R_CTL_UNSOL_CTL) return fail(EINVAL);
    if (!room_for_exchange()) return fail(EAGAIN);
    h.ox_id = alloc_ox(*so);
    if (h.ox_id == 0) return fail(EAGAIN);
    h.rx_id = k_no_id;
  } else {
    auto it = s.exch.find(d.exchange);
    if (it == s.exch.end() || it->second.opened || it->second.sock != sock) return fail(EINVAL);
    answered = &it->second;
    h.f_ctl |= wire::F_CTL_EXCHANGE_CONTEXT;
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
  forget(d.exchange);
  return static_cast<int>(d.exchange);
}

int frame_sock_abort_exchange(int sock, uint32_t, uint32_t xchg, int, int, int, int) {
  frame_state& s = fs();
  fsock* so = find_sock(sock);
  if (so == nullptr) return fail(EBADF);
  auto it = s.exch.find(xchg);
  if (it == s.exch.end() || it->second.sock != sock) return fail(EINVAL);
  const exchange e = it->second;
  forget(it);
  wire::fc_hdr h;
  h.vsan = static_cast<uint16_t>(e.vsan);
  h.r_ctl = wire::R_CTL_ABTS;
  h.d_id = e.peer;
  h.s_id = e.local;
  h.type = 0;  // basic link service
  h.f_ctl = k_abts_f_ctl | (e.opened ? 0 : wire::F_CTL_EXCHANGE_CONTEXT);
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
  std::vector<uint32_t> gone;
  for (const auto& [handle, e] : s.exch)
    if (e.sock == sock) gone.push_back(handle);
  for (uint32_t g : gone) forget(g);
  ::unlink(it->second.path.c_str());
  s.socks.erase(it);
  return 0;
}
