// Message transport (zuno.h) over Unix datagram sockets: the endpoint at
// <run>/fdmi.ep, every send to the platform's router at <run>/platform.sock,
// the kept-aside queue of a blocking receive and the registry that owns every
// message handed out. The datagram format is in platform/wire/wire.cpp and
// docs/platform-messages.md; the system manager's messages in rt_corvin.cpp.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/byte_io.h"
#include "platform/plat.h"
#include "platform/runtime/rt_service.h"
#include "platform/runtime/rt_sys.h"
#include "platform/wire/wire.h"
#include "platform/zuno.h"

struct zuno_msg_t {
  wire::zuno_hdr hdr;
  std::vector<uint8_t> payload;
};

namespace {

using msg_ptr = std::unique_ptr<zuno_msg_t>;

constexpr int k_default_wait_ms = 5000;
// Upper bound on the caller's count, checked before the list is copied; a full list is 65 words
// with its count, 260 bytes.
constexpr uint32_t k_max_done_services = 64;

struct transport {
  rt::unique_fd fd;
  uint32_t service = ZUNO_SERVICE_FDMI;
  uint32_t next_token = 1;
  // Read from the socket during a blocking receive, not yet handed out.
  std::deque<msg_ptr> kept;
  // Every message handed out and not yet dropped.
  std::unordered_map<const zuno_msg_t*, msg_ptr> owned;
  std::vector<uint8_t> rx = std::vector<uint8_t>(wire::ZUNO_HDR_LEN + wire::ZUNO_MAX_PAYLOAD + 1);
  uint64_t discarded = 0;
  int wait_ms = k_default_wait_ms;
  std::string path;  // where the endpoint is bound, removed when it closes
  rt::dgram_peer router;  // platform.sock in the same run folder

  // Unlinks only while a descriptor is held, so a failed bind or a second close never removes a
  // file this transport does not own.
  void close() {
    if (fd) ::unlink(path.c_str());
    fd.reset();
  }
  ~transport() { close(); }
};

transport& tp() {
  static transport t;
  return t;
}

// The server's store status report (docs/platform-messages.md): u32 failed
// writes since start, u32 last store error, u32 1 while writes fail.
constexpr uint32_t k_opc_store_status = 7806;

// Joins the pieces first, because a word may be split between two of them. The words 3,
// 0x40480002, 1 give "Store writes are failing: 3 failed since start, the last with error
// 0x40480002". A body too short for three words leaves the status line unchanged.
void store_status_line(std::span<const zuno_piece_t> pieces) {
  std::vector<uint8_t> body;
  for (const zuno_piece_t& p : pieces) {
    const auto* b = static_cast<const uint8_t*>(p.data);
    if (b != nullptr) body.insert(body.end(), b, b + p.len);
  }
  bio::reader r(body);
  const uint32_t failed = r.be32();
  const uint32_t last = r.be32();
  const uint32_t failing = r.be32();
  if (!r.ok()) return;
  char text[160];
  if (failing != 0)
    std::snprintf(text, sizeof text, "Store writes are failing: %u failed since start, the last with error 0x%x",
                  failed, last);
  else
    std::snprintf(text, sizeof text, "Serving; store writes succeed again after %u failed since start", failed);
  rt::sd_status(text);
}

int fail(int err) {
  errno = err;
  return -1;
}

// Moving the unique_ptr does not move the message, so the raw pointer taken first stays valid both
// as the map key and for the caller.
zuno_msg_t* hand_out(msg_ptr m) {
  zuno_msg_t* p = m.get();
  tp().owned.emplace(p, std::move(m));
  return p;
}

// The next well-formed message on the socket, or null with err (EAGAIN when
// the socket is empty). Malformed datagrams are counted and skipped.
msg_ptr read_one(int& err) {
  transport& t = tp();
  for (;;) {
    const ssize_t n = ::recv(t.fd.get(), t.rx.data(), t.rx.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return nullptr;
    }
    const auto len = static_cast<size_t>(n);
    const auto d = len <= t.rx.size() ? wire::zuno_decode({t.rx.data(), len}) : std::nullopt;
    if (!d) {
      ++t.discarded;
      rt::debug_line("zuno: discarded a malformed datagram of %zu bytes", len);
      continue;
    }
    auto m = std::make_unique<zuno_msg_t>();
    m->hdr = d->hdr;
    m->payload.assign(d->payload.begin(), d->payload.end());
    return m;
  }
}

bool answers(const zuno_msg_t& m, uint32_t token) {
  return (m.hdr.flags & (wire::ZUNO_F_RESPONSE | wire::ZUNO_F_REJECT)) != 0 && m.hdr.token == token;
}

// One message as it leaves: its encoded header, then the caller's pieces,
// gathered without copying them.
struct outgoing {
  std::array<uint8_t, wire::ZUNO_HDR_LEN> head{};
  std::vector<iovec> iov;
};

// 0, or -1 with errno for a message that cannot be sent at all. out.iov[0]
// points at out.head: out stays where it is until sent.
int prepare(int32_t h, wire::zuno_hdr hdr, std::span<const zuno_piece_t> pieces, outgoing& out) {
  transport& t = tp();
  if (!t.fd || h != t.fd.get()) return fail(EBADF);
  if (pieces.size() >= IOV_MAX) return fail(EMSGSIZE);
  size_t total = 0;
  out.iov.resize(pieces.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].data == nullptr && pieces[i].len != 0) return fail(EINVAL);
    total += pieces[i].len;
    if (total > wire::ZUNO_MAX_PAYLOAD) return fail(EMSGSIZE);
    out.iov[i + 1] = {const_cast<void*>(pieces[i].data), pieces[i].len};
  }
  hdr.src = {ZUNO_NODE_LOCAL, t.service};
  hdr.payload_len = static_cast<uint32_t>(total);
  wire::zuno_hdr_encode(hdr, out.head);
  out.iov[0] = {out.head.data(), out.head.size()};
  return 0;
}

int send_msg(int32_t h, wire::zuno_hdr hdr, std::span<const zuno_piece_t> pieces, bool may_wait = true) {
  outgoing out;
  if (prepare(h, hdr, pieces, out) != 0) return -1;
  return rt::send_dgram(tp().fd.get(), tp().router, out.iov, may_wait) < 0 ? -1 : 0;
}

int send_words(int32_t h, uint32_t opcode, std::span<const uint32_t> words) {
  std::vector<uint8_t> buf(words.size() * 4);
  bio::writer w(buf);
  for (uint32_t v : words) w.be32(v);
  wire::zuno_hdr hdr;
  hdr.opcode = opcode;
  hdr.dst = {ZUNO_NODE_LOCAL, wire::SVC_TRANSPORT};
  const zuno_piece_t piece{buf.data(), buf.size()};
  return send_msg(h, hdr, {&piece, 1});
}

// The payload is the count followed by the list: n = 2 with services 105 and 23 sends the words 2,
// 105, 23. A null list is accepted only with n = 0.
int send_done(int32_t h, uint32_t opcode, uint32_t n, const uint32_t* services) {
  if (n > k_max_done_services || (n != 0 && services == nullptr)) return fail(EINVAL);
  std::vector<uint32_t> words{n};
  words.insert(words.end(), services, services + n);
  return send_words(h, opcode, words);
}

}  // namespace

namespace rt {

int32_t zuno_endpoint_open() {
  transport& t = tp();
  if (t.fd) return t.fd.get();
  if (ensure_dir(run_dir()) != 0) return -1;
  t.path = run_path("fdmi.ep");
  t.router = peer_at(run_path("platform.sock"));
  t.fd = bind_dgram(t.path);
  return t.fd ? t.fd.get() : -1;
}

int32_t zuno_endpoint_fd() { return tp().fd ? tp().fd.get() : -1; }

// Kept messages have already left the socket and do not make the descriptor readable, so a caller
// about to poll has to ask this first.
bool zuno_has_kept() { return !tp().kept.empty(); }

// Searches kept first, because this answer may have been set aside during a wait for another
// token: a wait for 5 keeps the response to 4, and a later wait for 4 finds it here. After that it
// alternates between draining the socket and sleeping.
int zuno_wait_response(int32_t h, uint32_t token, int wait_ms, zuno_msg_t** out) {
  transport& t = tp();
  if (!t.fd || h != t.fd.get()) return fail(EBADF);
  for (auto it = t.kept.begin(); it != t.kept.end(); ++it) {
    if (!answers(**it, token)) continue;
    msg_ptr m = std::move(*it);
    t.kept.erase(it);
    *out = hand_out(std::move(m));
    return 0;
  }
  // The deadline is fixed once, so unrelated traffic cannot prolong the wait. A zero or negative
  // wait_ms still drains the socket once before ETIMEDOUT.
  const uint64_t deadline = plat_now_us() + static_cast<uint64_t>(wait_ms > 0 ? wait_ms : 0) * 1000u;
  for (;;) {
    int err = 0;
    while (msg_ptr m = read_one(err)) {
      if (answers(*m, token)) {
        *out = hand_out(std::move(m));
        return 0;
      }
      t.kept.push_back(std::move(m));
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return fail(err);
    const uint64_t now = plat_now_us();
    if (now >= deadline) return fail(ETIMEDOUT);
    const uint64_t left = deadline - now;
    // Splits microseconds into seconds and nanoseconds: 1,500,000 left becomes 1 s and 500,000,000
    // ns.
    const timespec ts{static_cast<time_t>(left / 1000000u), static_cast<long>(left % 1000000u) * 1000L};
    pollfd p{t.fd.get(), POLLIN, 0};
    // ppoll installs this mask and starts sleeping in one step, so a signal cannot slip in between
    // the two. When it times out, the loop reads the socket once more before giving up.
    sigset_t mask;
    wait_sigmask(&mask);
    // An installed signal (SIGTERM) may interrupt this wait: the caller is
    // told EINTR and decides whether to wait again.
    if (::ppoll(&p, 1, &ts, &mask) < 0) return -1;
  }
}

int zuno_send_nowait(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces) {
  if (dst == nullptr) return fail(EINVAL);
  wire::zuno_hdr hdr;
  hdr.opcode = opcode;
  hdr.dst = *dst;
  return send_msg(h, hdr, pieces, false);
}

// Frees every message still handed out, so pointers obtained earlier must not be used afterwards.
void zuno_reset() {
  transport& t = tp();
  t.close();
  t.kept.clear();
  t.owned.clear();
  t.service = ZUNO_SERVICE_FDMI;
  t.next_token = 1;
  t.discarded = 0;
  t.wait_ms = k_default_wait_ms;
}

void zuno_set_wait_ms(int ms) { tp().wait_ms = ms; }
uint64_t zuno_discarded() { return tp().discarded; }

}  // namespace rt

int32_t zuno_bind(uint32_t, uint32_t service, const uint32_t*, const char*) {
  // The bind parameters and queue name size a real platform's queue; a
  // datagram socket needs none of them.
  const int32_t h = rt::zuno_endpoint_open();
  // This number becomes the source of every later send. Binding again keeps the same handle but
  // replaces the number.
  if (h >= 0) tp().service = service;
  return h;
}

int zuno_options_set(int32_t h, uint32_t opcode, uint32_t option) {
  const uint32_t words[] = {opcode, option};
  if (send_words(h, wire::OPC_ZUNO_SUBSCRIBE, words) == 0) return 0;
  // Without a platform nobody can notify us; running alone is not an error.
  return h == rt::zuno_endpoint_fd() && rt::peer_absent(errno) ? 0 : -1;
}

int zuno_recv(int32_t h, zuno_msg_t** msg, const zuno_selector_t* sel) {
  transport& t = tp();
  if (msg == nullptr) return fail(EINVAL);
  *msg = nullptr;
  if (!t.fd || h != t.fd.get()) return fail(EBADF);
  if (sel != nullptr) {
    // Only words 0 and 2 are checked; word 1 is ignored and word 3 is the token.
    if (sel->w[0] != 1 || sel->w[2] != 4) return fail(EINVAL);
    return rt::zuno_wait_response(h, sel->w[3], t.wait_ms, msg);
  }
  // Kept messages arrived before anything still in the socket, so taking them first preserves
  // arrival order.
  if (!t.kept.empty()) {
    msg_ptr m = std::move(t.kept.front());
    t.kept.pop_front();
    *msg = hand_out(std::move(m));
    return 0;
  }
  int err = 0;
  msg_ptr m = read_one(err);
  // With no message waiting this returns at once with EAGAIN; only a receive with a selector
  // blocks.
  if (!m) return fail(err);
  *msg = hand_out(std::move(m));
  return 0;
}

int zuno_is_reject(const zuno_msg_t* m) { return m != nullptr && (m->hdr.flags & wire::ZUNO_F_REJECT) != 0 ? 1 : 0; }
int zuno_is_response(const zuno_msg_t* m) {
  return m != nullptr && (m->hdr.flags & wire::ZUNO_F_RESPONSE) != 0 ? 1 : 0;
}
uint32_t zuno_rr_token_get(const zuno_msg_t* m) { return m != nullptr ? m->hdr.token : 0; }
uint32_t zuno_opc_get(const zuno_msg_t* m) { return m != nullptr ? m->hdr.opcode : 0; }
const uint8_t* zuno_payload_get(const zuno_msg_t* m) { return m != nullptr ? m->payload.data() : nullptr; }
uint32_t zuno_payload_size(const zuno_msg_t* m) {
  return m != nullptr ? static_cast<uint32_t>(m->payload.size()) : 0;
}
zuno_addr_t zuno_src_get(const zuno_msg_t* m) { return m != nullptr ? m->hdr.src : zuno_addr_t{0, 0}; }

int zuno_drop(int32_t h, zuno_msg_t* m) {
  transport& t = tp();
  if (!t.fd || h != t.fd.get()) return fail(EBADF);
  // The lookup compares addresses without reading the message, so a pointer that is no longer
  // registered gives EINVAL instead of a second free.
  if (t.owned.erase(m) == 0) return fail(EINVAL);
  return 0;
}

int zuno_send(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces) {
  if (dst == nullptr) return fail(EINVAL);
  // Under systemd the store's trouble is what the service manager shows.
  if (opcode == k_opc_store_status && rt::sd_active()) store_status_line(pieces);
  wire::zuno_hdr hdr;
  hdr.opcode = opcode;
  hdr.dst = *dst;
  return send_msg(h, hdr, pieces);
}

int zuno_send_all(int32_t h, std::span<const zuno_out_t> msgs, std::span<int> results) {
  if (results.size() < msgs.size()) {
    errno = EINVAL;
    return static_cast<int>(msgs.size());
  }
  // Each message is checked as zuno_send would; the sound ones leave together.
  std::vector<outgoing> out(msgs.size());
  std::vector<mmsghdr> ready;
  std::vector<size_t> which;
  ready.reserve(msgs.size());
  which.reserve(msgs.size());
  int failed = 0;
  int err = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    results[i] = 0;
    if (msgs[i].opcode == k_opc_store_status && rt::sd_active()) store_status_line(msgs[i].pieces);
    wire::zuno_hdr hdr;
    hdr.opcode = msgs[i].opcode;
    hdr.dst = msgs[i].dst;
    if (prepare(h, hdr, msgs[i].pieces, out[i]) != 0) {
      results[i] = -1;
      ++failed;
      err = errno;
      continue;
    }
    mmsghdr m{};
    m.msg_hdr.msg_iov = out[i].iov.data();
    m.msg_hdr.msg_iovlen = out[i].iov.size();
    ready.push_back(m);
    which.push_back(i);
  }
  std::vector<int> codes(ready.size());
  if (!ready.empty()) rt::send_dgrams(tp().fd.get(), tp().router, ready, codes);
  for (size_t k = 0; k < ready.size(); ++k) {
    if (codes[k] == 0) continue;
    results[which[k]] = -1;
    ++failed;
    err = codes[k];
  }
  if (failed != 0) errno = err;
  return failed;
}

int zuno_reply(int32_t h, const zuno_msg_t* request, std::span<const zuno_piece_t> pieces) {
  if (request == nullptr || tp().owned.count(request) == 0) return fail(EINVAL);
  wire::zuno_hdr hdr;
  hdr.flags = wire::ZUNO_F_RESPONSE;
  hdr.opcode = request->hdr.opcode;
  hdr.token = request->hdr.token;
  hdr.dst = request->hdr.src;
  return send_msg(h, hdr, pieces);
}

zuno_msg_t* zuno_request(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces) {
  if (dst == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  transport& t = tp();
  wire::zuno_hdr hdr;
  hdr.flags = wire::ZUNO_F_REQUEST;
  hdr.opcode = opcode;
  hdr.token = t.next_token;
  hdr.dst = *dst;
  if (send_msg(h, hdr, pieces) != 0) return nullptr;
  t.next_token = t.next_token == UINT32_MAX ? 1 : t.next_token + 1;  // 0 is never a token

  auto m = std::make_unique<zuno_msg_t>();
  m->hdr = hdr;
  m->hdr.src = {ZUNO_NODE_LOCAL, t.service};
  for (const zuno_piece_t& p : pieces) {
    const auto* b = static_cast<const uint8_t*>(p.data);
    if (p.len != 0) m->payload.insert(m->payload.end(), b, b + p.len);
  }
  m->hdr.payload_len = static_cast<uint32_t>(m->payload.size());
  return hand_out(std::move(m));
}

int zuno_gsync_done(int32_t h, uint32_t n, const uint32_t* services) {
  return send_done(h, wire::OPC_ZUNO_GSYNC_DONE, n, services);
}

int zuno_varn_snapshot_done(int32_t h, uint32_t n, const uint32_t* services) {
  return send_done(h, wire::OPC_ZUNO_SNAPSHOT_DONE, n, services);
}
