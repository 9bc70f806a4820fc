// System manager (corvin.h, the corvin_* operations) over the message
// transport, and plat_init, which decides whether a system manager is there:
// one hello request answered within a second means present; otherwise the
// program's corvincb_no_corvin() is called and every query is answered here.
// Under systemd without a platform (rt_notify.cpp) the runtime answers as
// the system manager itself, from what systemd gives.
// Messages and payloads: docs/platform-messages.md. The corvincb_ callbacks
// belong to the server.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/plat.h"
#include "platform/runtime/rt_service.h"
#include "platform/runtime/rt_sys.h"
#include "platform/wire/wire.h"
#include "platform/zuno.h"

namespace {

constexpr int k_hello_wait_ms = 1000;
constexpr zuno_addr_t k_corvin_addr{ZUNO_NODE_LOCAL, wire::SVC_CORVIN};

// The server beats on every pass of its loop, many times a pass, which in a
// boot storm made most of the platform's datagrams heartbeats. The manager
// needs far fewer: "alive" goes out at most once per quarter interval;
// "about to block" goes out at once unless it is already what the manager
// last heard within that quarter (it is news, and the block may outlast the
// interval). So at most one of each per quarter interval. A beat held back
// is not lost: the wait sends "alive" half an interval after the last beat
// sent, so a process that runs its loop is heard at least twice per
// interval, however its calls fall.
struct beat_state {
  bool sent = false;     // a beat has gone out
  uint64_t last_us = 0;  // when the last one went out
  uint32_t last = 0;     // what it said
  bool held = false;     // one was held back since
};

struct corvin_state {
  bool decided = false;
  bool present = false;
  wire::corvin_hello hello;  // defaults are the answers without a system manager
  beat_state beat;
};

corvin_state& cs() {
  static corvin_state s;
  return s;
}

// The hello both probes for the system manager and collects every answer
// that start-up asks of it, so later queries never block.
bool say_hello(wire::corvin_hello& out) {
  if (::access(rt::run_path("platform.sock").c_str(), F_OK) != 0) return false;
  const int32_t h = rt::zuno_endpoint_open();
  if (h < 0) return false;
  uint8_t body[8];
  bio::writer w(body);
  w.be32(ZUNO_SERVICE_FDMI);
  w.be32(static_cast<uint32_t>(::getpid()));
  const zuno_piece_t piece{body, sizeof body};
  zuno_msg_t* sent = zuno_request(h, &k_corvin_addr, wire::OPC_CORVIN_HELLO, {&piece, 1});
  if (sent == nullptr) return false;
  const uint32_t token = zuno_rr_token_get(sent);
  (void)zuno_drop(h, sent);

  zuno_msg_t* answer = nullptr;
  if (rt::zuno_wait_response(h, token, k_hello_wait_ms, &answer) != 0) {
    rt::debug_line("The system manager at %s did not answer the hello within %d ms (%s).",
                   rt::run_path("platform.sock").c_str(), k_hello_wait_ms, std::strerror(errno));
    return false;
  }
  std::optional<wire::corvin_hello> hello;
  if (zuno_is_reject(answer) == 0)
    hello = wire::corvin_hello_decode({zuno_payload_get(answer), zuno_payload_size(answer)});
  if (!hello)
    rt::debug_line("The system manager refused the hello or answered it with a malformed message (%u bytes).",
                   zuno_payload_size(answer));
  (void)zuno_drop(h, answer);
  if (!hello) return false;
  out = std::move(*hello);
  return true;
}

// What a system manager would answer, played by the runtime under systemd:
// active, stateful only after an unclean end, the stores where running
// alone keeps them, heartbeats paced by the watchdog.
wire::corvin_hello service_hello() {
  wire::corvin_hello h;
  h.heartbeat_ms = rt::sd_heartbeat_ms();
  h.start_kind = 1;
  h.stateless = rt::sd_stateful_start() ? 0 : 1;
  h.srv_type = 0;
  h.handshake_done = 1;
  h.condition_verified = 0;
  h.startup_cfg_base = "nonvolatile:/kolva/tmp/";
  h.running_cfg_base = "volatile:/kolva/tmp/";
  h.debug_cfg_base = "nonvolatile:/kolva/tmp/";
  h.file_prefix = "fdmi_";
  return h;
}

void decide() {
  corvin_state& s = cs();
  if (s.decided) return;
  s.decided = true;
  wire::corvin_hello hello;
  s.present = say_hello(hello);
  if (s.present) {
    s.hello = std::move(hello);
    return;
  }
  if (rt::sd_wanted()) {
    rt::sd_begin();
    s.present = true;
    s.hello = service_hello();
    const int32_t beat = s.hello.heartbeat_ms;
    rt::debug_line("No platform system manager: systemd supervises fdmi, which starts as the active instance "
                   "with a %s start%s.",
                   rt::sd_stateful_start() ? "stateful" : "stateless",
                   beat > 0 ? " and feeds its watchdog" : "");
    return;
  }
  s.hello = wire::corvin_hello{};
  rt::debug_line("No system manager answers at %s: fdmi runs alone as the active instance, with a stateless "
                 "start.",
                 rt::run_path("platform.sock").c_str());
  corvincb_no_corvin();
}

int send_words(uint32_t opcode, std::initializer_list<uint32_t> words, bool may_wait = true) {
  decide();
  // Under systemd nobody waits for the completions: nothing is sent.
  if (!cs().present || rt::sd_active()) return 0;
  std::vector<uint8_t> buf(words.size() * 4);
  bio::writer w(buf);
  for (uint32_t v : words) w.be32(v);
  const zuno_piece_t piece{buf.data(), buf.size()};
  const int32_t h = rt::zuno_endpoint_fd();
  return may_wait ? zuno_send(h, &k_corvin_addr, opcode, {&piece, 1})
                  : rt::zuno_send_nowait(h, &k_corvin_addr, opcode, {&piece, 1});
}

const char* text_or_null(const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; }

// Without an interval there is no rhythm to keep: nothing is held back.
uint64_t beat_gap_us() {
  const int32_t ms = cs().hello.heartbeat_ms;
  return ms > 0 ? static_cast<uint64_t>(ms) * 250u : 0;
}

uint64_t since_last_beat(uint64_t now) {
  const beat_state& b = cs().beat;
  return now >= b.last_us ? now - b.last_us : 0;
}

// A failed send holds nothing back: the server's next beat tries again.
int send_beat(uint32_t value, uint64_t now) {
  beat_state& b = cs().beat;
  b.held = false;
  const int r = send_words(wire::OPC_CORVIN_HEARTBEAT, {value}, false);
  if (r == 0) {
    b.sent = true;
    b.last_us = now;
    b.last = value;
  }
  return r;
}

}  // namespace

namespace rt {

void corvin_reset() { cs() = corvin_state{}; }

bool corvin_present() {
  decide();
  return cs().present;
}

int64_t corvin_held_beat_us() {
  const corvin_state& s = cs();
  if (!s.present || !s.beat.held) return -1;
  const uint64_t due = beat_gap_us() * 2;
  const uint64_t since = since_last_beat(now_us());
  return since >= due ? 0 : static_cast<int64_t>(due - since);
}

void corvin_flush_beat() {
  if (corvin_held_beat_us() == 0) (void)send_beat(0, now_us());
}

}  // namespace rt

int plat_init() {
  if (rt::ensure_dir(rt::run_dir()) != 0 || rt::zuno_endpoint_open() < 0) {
    rt::debug_line("The message endpoint cannot be bound in the run folder %s: %s.", rt::run_dir().c_str(),
                   std::strerror(errno));
    return -1;
  }
  decide();
  return 0;
}

int corvin_heartbeat_timeout_get() {
  decide();
  return cs().hello.heartbeat_ms;
}

// Throttled (beat_state above); a busy manager loses beats rather than
// stalling the process. A beat held back counts as success.
int corvin_heartbeat(int blocking) {
  decide();
  corvin_state& s = cs();
  if (!s.present) return 0;
  if (rt::sd_active()) {
    rt::sd_beat(rt::now_us());
    return 0;
  }
  const auto value = static_cast<uint32_t>(blocking);
  const uint64_t now = rt::now_us();
  const bool news = value != 0 && (!s.beat.sent || s.beat.last == 0);
  if (!news && s.beat.sent && since_last_beat(now) < beat_gap_us()) {
    s.beat.held = true;
    return 0;
  }
  return send_beat(value, now);
}

int corvin_dispatch(zuno_msg_t* m) {
  if (m == nullptr) return -1;
  wire::corvin_cmd c;
  const uint32_t opcode = zuno_opc_get(m);
  switch (wire::corvin_cmd_decode(opcode, {zuno_payload_get(m), zuno_payload_size(m)}, c)) {
    case wire::cmd_result::not_command:
      return -1;
    case wire::cmd_result::short_payload:
      // Ours but unusable: handled, so the caller releases it.
      rt::debug_line("A system-manager command 0x%x came with a short payload (%u bytes) and was ignored.", opcode,
                     zuno_payload_size(m));
      return 0;
    case wire::cmd_result::ok:
      break;
  }
  switch (opcode) {
    case wire::OPC_CMD_CFG_WRITE:
      (void)corvincb_cfg_write(c.context, text_or_null(c.texts[0]), text_or_null(c.texts[1]));
      break;
    case wire::OPC_CMD_VARN_SHRINK:
      (void)corvincb_varn_shrink(c.context, static_cast<int32_t>(c.words[0]));
      break;
    case wire::OPC_CMD_GSYNC_SNAPSHOT:
      (void)corvincb_gsync_snapshot(c.context, text_or_null(c.texts[0]));
      break;
    case wire::OPC_CMD_GSYNC_READY:
      (void)corvincb_gsync_ready(c.context, text_or_null(c.texts[0]));
      break;
    case wire::OPC_CMD_GSYNC_FAILED:
      (void)corvincb_gsync_failed(c.context);
      break;
    case wire::OPC_CMD_SWITCHOVER:
      (void)corvincb_switchover(c.context, c.words[0], c.words[1], c.words[2], c.words[3]);
      break;
    case wire::OPC_CMD_SWITCHOVER_DONE:
      (void)corvincb_switchover_done();
      break;
    case wire::OPC_CMD_ACTIVE_MARKER:
      (void)corvincb_switchover_active_marker();
      break;
    default:
      return -1;
  }
  return 0;
}

int corvin_handshake(int32_t, uint32_t) {
  decide();
  return static_cast<int>(cs().hello.start_kind);
}

int corvin_srv_type_get() {
  decide();
  return static_cast<int>(cs().hello.srv_type);
}

int corvin_conditional_srv_was_handshake_done() {
  decide();
  return static_cast<int>(cs().hello.handshake_done);
}

int corvin_condition_verified(int, int) {
  decide();
  return static_cast<int>(cs().hello.condition_verified);
}

int corvin_is_stateless_restart() {
  decide();
  return static_cast<int>(cs().hello.stateless);
}

int corvin_seqno_table_alloc(int) { return 0; }

int corvin_gsync_get(int flags) { return send_words(wire::OPC_CORVIN_GSYNC_GET, {static_cast<uint32_t>(flags)}); }

const char* corvin_startup_cfg_uri_get() {
  decide();
  return text_or_null(cs().hello.startup_cfg_base);
}

const char* corvin_running_cfg_uri_get() {
  decide();
  return text_or_null(cs().hello.running_cfg_base);
}

const char* corvin_debug_cfg_uri_get() {
  decide();
  return text_or_null(cs().hello.debug_cfg_base);
}

const char* corvin_file_prefix_get() {
  decide();
  return cs().hello.file_prefix.c_str();
}

const char* corvin_uri_complete(const char* base, const char* prefix, const char* name) {
  static char uri[1024];
  if (base == nullptr || name == nullptr) return nullptr;
  if (prefix == nullptr) prefix = "";
  const size_t nb = std::strlen(base);
  const size_t np = std::strlen(prefix);
  const size_t nn = std::strlen(name);
  constexpr char k_ext[] = ".varn";
  // A location cut short would name another store: refuse instead.
  if (nb + np + nn + sizeof k_ext > sizeof uri) return nullptr;
  char* p = uri;
  std::memcpy(p, base, nb);
  p += nb;
  std::memcpy(p, prefix, np);
  p += np;
  std::memcpy(p, name, nn);
  p += nn;
  std::memcpy(p, k_ext, sizeof k_ext);
  return uri;
}

int corvin_cfg_action_done(uint32_t context, int status) {
  return send_words(wire::OPC_CORVIN_CFG_ACTION_DONE, {context, static_cast<uint32_t>(status)});
}

int corvin_varn_shrink_done(uint32_t context, int status) {
  return send_words(wire::OPC_CORVIN_SHRINK_DONE, {context, static_cast<uint32_t>(status)});
}

int corvin_gsync_snapshot_done(uint32_t context, int status, int flags) {
  return send_words(wire::OPC_CORVIN_SNAPSHOT_DONE,
                    {context, static_cast<uint32_t>(status), static_cast<uint32_t>(flags)});
}

int corvin_gsync_ready_done(uint32_t context, int status) {
  return send_words(wire::OPC_CORVIN_READY_DONE, {context, static_cast<uint32_t>(status)});
}

int corvin_switchover_done(uint32_t context, int status) {
  return send_words(wire::OPC_CORVIN_SWITCHOVER_DONE, {context, static_cast<uint32_t>(status)});
}
