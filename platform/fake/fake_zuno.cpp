// Test backend, message transport: one endpoint with a queue of injected
// messages, scripted responses for blocking receives, captured sends, and a
// registry that owns every message so that drops are checked exactly-once.
// Completions of the system manager are kept by the fake's corvin side.
#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/zuno.h"

// A received message, or a request this process sent: what was injected,
// with the token and response flag it is handed out under.
struct zuno_msg_t : fake::msg_in {};

namespace {

struct zuno_state {
  int endpoint = -1;
  bool fail_bind = false;
  fake::detail::countdown fail_options_set, fail_send, fail_reply, fail_request, fail_drop;
  std::deque<fake::msg_in> pending;
  // Scripted responses with their tokens, in the order scripted: a receive
  // takes the first for its token. Few are ever waiting, so a flat list.
  std::vector<std::pair<uint32_t, fake::msg_in>> responses;
  uint32_t eintr = 0;
  uint32_t next_token = 1;
  std::vector<uint32_t> subscriptions;
  std::vector<fake::msg_out> sent;
  // Found by address only: a pointer that is not here is never dereferenced.
  // Messages are dropped soon after they are handed out, so the list is short
  // and the newest is searched first.
  std::vector<std::unique_ptr<zuno_msg_t>> live;
  size_t bad_drops = 0;
};

zuno_state& st() {
  static zuno_state s;
  return s;
}

zuno_msg_t* hand_out(fake::msg_in&& in, bool response, uint32_t token) {
  auto m = std::make_unique<zuno_msg_t>(zuno_msg_t{std::move(in)});
  m->response = response;
  m->token = token;
  zuno_msg_t* p = m.get();
  st().live.push_back(std::move(m));
  return p;
}

// Joins the pieces; false when one claims bytes it does not point at.
bool join(std::span<const zuno_piece_t> pieces, std::vector<uint8_t>& out) {
  size_t total = out.size();
  for (const auto& pc : pieces) total += pc.len;
  out.reserve(total);
  for (const auto& pc : pieces) {
    if (pc.len == 0) continue;
    if (pc.data == nullptr) return false;
    const auto* b = static_cast<const uint8_t*>(pc.data);
    out.insert(out.end(), b, b + pc.len);
  }
  return true;
}

}  // namespace

namespace fake {

void inject_msg(const msg_in& m) { st().pending.push_back(m); }
size_t pending_msgs() { return st().pending.size(); }
std::vector<msg_out>& sent_msgs() { return st().sent; }
size_t outstanding_msgs() { return st().live.size(); }
size_t bad_drops() { return st().bad_drops; }
std::vector<uint32_t>& subscriptions() { return st().subscriptions; }
void script_response(uint32_t token, msg_in m) { st().responses.emplace_back(token, std::move(m)); }
void script_eintr(uint32_t n) { st().eintr = n; }
void fail_bind(bool fail) { st().fail_bind = fail; }
void fail_options_set(uint32_t nth) { st().fail_options_set.arm(nth); }
void fail_send(uint32_t nth) { st().fail_send.arm(nth); }
void fail_reply(uint32_t nth) { st().fail_reply.arm(nth); }
void fail_request(uint32_t nth) { st().fail_request.arm(nth); }
void fail_drop(uint32_t nth) { st().fail_drop.arm(nth); }
void set_next_token(uint32_t t) { st().next_token = t; }
int endpoint_fd() { return st().endpoint; }

namespace detail {
// The fd >= 0 test is needed because endpoint is -1 before any bind and would equal an fd of -1.
// Scripted responses do not make the endpoint readable, only pending messages do.
bool endpoint_readable(int fd) { return fd >= 0 && fd == st().endpoint && !st().pending.empty(); }
void reset_zuno() { st() = zuno_state{}; }
}  // namespace detail

}  // namespace fake

int32_t zuno_bind(uint32_t /*flags*/, uint32_t /*service*/, const uint32_t* /*params*/, const char* /*queue_name*/) {
  auto& s = st();
  // Unlike the countdown faults, this one stays on until it is switched off or reset.
  if (s.fail_bind) {
    errno = EIO;
    return -1;
  }
  // There is one endpoint: a second bind replaces the descriptor, and messages already pending
  // become readable on the new one.
  s.endpoint = fake::detail::alloc_fd();
  return s.endpoint;
}

int zuno_options_set(int32_t /*h*/, uint32_t opcode, uint32_t /*option*/) {
  auto& s = st();
  // A call that fails here is not recorded as a subscription; successful ones are, repeats
  // included.
  if (s.fail_options_set.hit()) {
    errno = EIO;
    return -1;
  }
  s.subscriptions.push_back(opcode);
  return 0;
}

int zuno_recv(int32_t /*h*/, zuno_msg_t** msg, const zuno_selector_t* sel) {
  auto& s = st();
  if (msg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (sel == nullptr) {
    if (s.pending.empty()) {
      errno = EAGAIN;
      return -1;
    }
    fake::msg_in in = std::move(s.pending.front());
    s.pending.pop_front();
    const bool response = in.response;
    const uint32_t token = in.token;
    *msg = hand_out(std::move(in), response, token);
    return 0;
  }
  if (sel->w[0] != 1 || sel->w[1] != 0 || sel->w[2] != 4) {
    errno = EINVAL;
    return -1;
  }
  if (s.eintr > 0) {
    --s.eintr;
    errno = EINTR;
    return -1;
  }
  // Only the scripted response answers; ordinary messages stay queued.
  const auto it = std::find_if(s.responses.begin(), s.responses.end(),
                               [t = sel->w[3]](const auto& r) { return r.first == t; });
  if (it == s.responses.end()) {
    errno = ETIMEDOUT;
    return -1;
  }
  fake::msg_in in = std::move(it->second);
  s.responses.erase(it);
  *msg = hand_out(std::move(in), true, sel->w[3]);
  return 0;
}

// This and the accessors below accept null but otherwise read through the pointer without
// consulting live, so a message must not be queried after it has been dropped.
int zuno_is_reject(const zuno_msg_t* m) { return m != nullptr && m->reject ? 1 : 0; }
int zuno_is_response(const zuno_msg_t* m) { return m != nullptr && m->response ? 1 : 0; }
uint32_t zuno_rr_token_get(const zuno_msg_t* m) { return m != nullptr ? m->token : 0; }
uint32_t zuno_opc_get(const zuno_msg_t* m) { return m != nullptr ? m->opcode : 0; }
// The pointer refers to the message's own bytes and lasts as long as the message does; an empty
// payload gives null.
const uint8_t* zuno_payload_get(const zuno_msg_t* m) {
  return m != nullptr && !m->payload.empty() ? m->payload.data() : nullptr;
}
uint32_t zuno_payload_size(const zuno_msg_t* m) { return m != nullptr ? static_cast<uint32_t>(m->payload.size()) : 0; }
zuno_addr_t zuno_src_get(const zuno_msg_t* m) { return m != nullptr ? m->src : zuno_addr_t{0, 0}; }

int zuno_drop(int32_t /*h*/, zuno_msg_t* m) {
  auto& s = st();
  const auto it = std::find_if(s.live.rbegin(), s.live.rend(), [m](const auto& p) { return p.get() == m; });
  if (it == s.live.rend()) {
    ++s.bad_drops;
    errno = EINVAL;
    return -1;
  }
  // A failed release leaves the message with the transport.
  if (s.fail_drop.hit()) {
    errno = EIO;
    return -1;
  }
  s.live.erase(std::next(it).base());
  return 0;
}

int zuno_send(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces) {
  auto& s = st();
  // Counted before the pieces are checked, so a call with bad pieces also advances the countdown.
  if (s.fail_send.hit()) {
    errno = EIO;
    return -1;
  }
  // A missing destination is captured as address {0, 0}.
  fake::msg_out out{h, dst != nullptr ? *dst : zuno_addr_t{0, 0}, opcode, {}, 0, false, false};
  if (!join(pieces, out.payload)) {
    errno = EINVAL;
    return -1;
  }
  s.sent.push_back(std::move(out));
  return 0;
}

int zuno_send_all(int32_t h, std::span<const zuno_out_t> msgs, std::span<int> results) {
  if (results.size() < msgs.size()) {
    errno = EINVAL;
    return static_cast<int>(msgs.size());
  }
  int failed = 0;
  int err = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    results[i] = zuno_send(h, &msgs[i].dst, msgs[i].opcode, msgs[i].pieces);
    if (results[i] != 0) {
      ++failed;
      err = errno;
    }
  }
  if (failed != 0) errno = err;
  return failed;
}

int zuno_reply(int32_t h, const zuno_msg_t* request, std::span<const zuno_piece_t> pieces) {
  auto& s = st();
  if (request == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (s.fail_reply.hit()) {
    errno = EIO;
    return -1;
  }
  // Destination, opcode and token are all taken from the request, which must still be live.
  // Replying does not release it; the caller still has to drop it.
  fake::msg_out out{h, request->src, request->opcode, {}, request->token, false, true};
  if (!join(pieces, out.payload)) {
    errno = EINVAL;
    return -1;
  }
  s.sent.push_back(std::move(out));
  return 0;
}

zuno_msg_t* zuno_request(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces) {
  auto& s = st();
  if (s.fail_request.hit()) {
    errno = EIO;
    return nullptr;
  }
  fake::msg_out out{h, dst != nullptr ? *dst : zuno_addr_t{0, 0}, opcode, {}, s.next_token, true, false};
  if (!join(pieces, out.payload)) {
    errno = EINVAL;
    return nullptr;
  }
  const uint32_t token = s.next_token++;
  fake::msg_in sent_copy;
  sent_copy.opcode = opcode;
  sent_copy.payload = out.payload;
  s.sent.push_back(std::move(out));
  return hand_out(std::move(sent_copy), false, token);
}

namespace {
int record_done(const char* op, uint32_t n, const uint32_t* services) {
  // A null services pointer with n equal to 1 yields context 0 and is not read.
  const uint32_t context = n == 1 && services != nullptr ? services[0] : 0;
  fake::completions().push_back({op, context, 0});
  return 0;
}
}  // namespace

int zuno_gsync_done(int32_t /*h*/, uint32_t n, const uint32_t* services) { return record_done("gsync_done", n, services); }
int zuno_varn_snapshot_done(int32_t /*h*/, uint32_t n, const uint32_t* services) {
  return record_done("varn_snapshot_done", n, services);
}
