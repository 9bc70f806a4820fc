// Control surface of the test backend: tests inject frames and platform
// messages, script the system manager, move the clock, inject faults and
// read back everything the process sent. Deterministic; nothing sleeps.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/frame_sock.h"
#include "platform/zuno.h"

namespace fake {

// plat_exit throws this, so a test can observe an exit status.
struct process_exit {
  int status;
};

// Clears every queue, capture, script and fault; the clock returns to 0.
void reset();

// ---- clock -----------------------------------------------------------------
uint64_t now_us();
void set_now_us(uint64_t t);
void advance_us(uint64_t d);
// Total time plat_select let pass because nothing was ready (it jumps the
// clock to the time-out instead of sleeping).
uint64_t slept_us();
// plat_select calls without a time-out that found nothing ready. The real
// process would block for ever there; the fake returns 0 and counts it.
size_t unbounded_waits();

// ---- signals ---------------------------------------------------------------
// Delivers sig: the installed handler runs at the next plat_select, which
// then returns -1 with EINTR, as a blocked-then-delivered signal would.
void raise_signal(int sig);
bool handler_installed(int sig);
void fail_sigaction(bool fail);

// ---- message transport -----------------------------------------------------
struct msg_in {
  uint32_t opcode = 0;
  std::vector<uint8_t> payload;
  bool response = false;
  bool reject = false;
  uint32_t token = 0;
  zuno_addr_t src{ZUNO_NODE_LOCAL, 0};
};
// Queues a message on the endpoint; the endpoint becomes readable.
void inject_msg(const msg_in& m);
size_t pending_msgs();

struct msg_out {
  int32_t endpoint;
  zuno_addr_t dst;
  uint32_t opcode;
  std::vector<uint8_t> payload;
  uint32_t token;      // of a request or a reply
  bool is_request;     // sent through zuno_request
  bool is_reply;       // sent through zuno_reply
};
std::vector<msg_out>& sent_msgs();
// Messages received and not yet dropped; drops of an already released
// message (which zuno_drop refuses).
size_t outstanding_msgs();
size_t bad_drops();
std::vector<uint32_t>& subscriptions();  // opcodes, in subscription order
// Answer the next blocking receive for a token (zuno_recv with a selector).
// When no scripted response is there, the receive fails with errno ETIMEDOUT.
void script_response(uint32_t token, msg_in m);
// Make a receive for a token fail with -1/EINTR n times first.
void script_eintr(uint32_t n);
// Faults: bind returns -1; options_set fails at the n-th call (from 1);
// zuno_send / zuno_request fail at their n-th call from now; drop fails.
void fail_bind(bool fail);
void fail_options_set(uint32_t nth);
void fail_send(uint32_t nth);
void fail_request(uint32_t nth);
void fail_drop(uint32_t nth);
// Token the next zuno_request will carry (they count up from here).
void set_next_token(uint32_t t);
// zuno_reply fails at its n-th call from now (zuno_send has fail_send).
void fail_reply(uint32_t nth);
// The descriptor zuno_bind handed out last, or -1 before any bind.
int endpoint_fd();
// zuno_gsync_done and zuno_varn_snapshot_done land in completions() as
// "gsync_done" / "varn_snapshot_done" with status 0 and, as context, the one
// service number passed (0 unless exactly one was passed).

// ---- system manager --------------------------------------------------------
struct corvin_script {
  bool present = false;  // false: start-up behaves as without a system manager
  int heartbeat_ms = 0;
  int handshake = 1;
  int srv_type = 0;
  int conditional_handshake_done = 1;
  int condition_verified = 0;
  int stateless = 1;
  std::optional<std::string> startup_cfg_base;
  std::optional<std::string> running_cfg_base;
  std::optional<std::string> debug_cfg_base;
  std::string file_prefix = "fdmi_";
  // corvin_dispatch: by default every message is "not ours" (-1).
  std::function<int(zuno_msg_t*)> dispatch;
};
corvin_script& corvin();
// Arguments of every corvin_heartbeat call, in order.
std::vector<int>& heartbeats();
struct completion {
  std::string op;  // "cfg_action_done", "varn_shrink_done", ...
  uint32_t context;
  int status;
};
std::vector<completion>& completions();
std::vector<std::string>& corvin_calls();  // names of other corvin_ calls made

// ---- frame sockets ---------------------------------------------------------
// Operations on a descriptor that is not an open frame socket fail with
// EBADF; frames may be injected on socket n before it is created.
// Frame socket of the n-th successful frame_sock_create (1 or 2), or -1.
int frame_socket(int n);
// Queues a frame on frame socket n (1 = management server, 2 = domain
// controller); the socket becomes readable. The descriptor's length field is
// set to the payload size when fix_length is true.
void inject_frame(int n, const std::array<uint8_t, FRAME_DESC_LEN>& desc, const std::vector<uint8_t>& payload,
                  bool fix_length = true);
// Fields of a received frame's descriptor; the rest of the 128 bytes are 0.
// Defaults describe an unsolicited FC-4 TYPE 0x20 request to 0xFFFFFA.
struct rx_desc {
  uint32_t vsan = 1;
  uint32_t s_id = 0x010100;
  uint32_t d_id = 0xFFFFFA;
  uint32_t exchange = 0x1000;
  uint32_t context = 0;
  uint16_t ox_id = 0x1234;
  uint16_t rx_id = 0xFFFF;
  uint8_t type = 0x20;
  uint8_t r_ctl = FRAME_RCTL_UNSOL_CONTROL;
  uint32_t f_ctl = 0x00290000;
  uint32_t length = 0;  // inject_frame fixes it by default
};
frame_desc_t rx_desc_fields(const rx_desc& d = {});
std::array<uint8_t, FRAME_DESC_LEN> make_desc(const rx_desc& d = {});
struct frame_out {
  int sock_index;  // 1 or 2
  std::vector<std::vector<uint8_t>> pieces;  // as handed over, descriptor first
  std::array<uint8_t, FRAME_DESC_LEN> desc;
  std::vector<uint8_t> payload;  // the pieces after the descriptor, joined
};
std::vector<frame_out>& sent_frames();
struct abort_out {
  int sock_index;
  uint32_t vsan;
  uint32_t exchange;
};
std::vector<abort_out>& aborts();
std::array<uint8_t, FRAME_FILTER_LEN> bound_filter(int n);
int rcvbuf(int n);  // SO_RCVBUF set on socket n, 0 when never set
bool sock_open(int n);
// Faults: the n-th create / bind (from 1) fails; the n-th send fails.
void fail_sock_create(uint32_t nth);
void fail_sock_bind(uint32_t nth);
void fail_sock_send(uint32_t nth);

// ---- logs ------------------------------------------------------------------
struct log_line {
  int kind;  // 0 system log, 1 debug output
  uint32_t severity;
  std::string text;
};
std::vector<log_line>& logs();
std::vector<std::string> syslog_texts();
// Event-history trace texts (category, text) decoded from lumo's records.
// lumo's history belongs to the process, so reset() does not clear it: a case
// that reads traces runs in a process of its own (as ctest runs them).
struct trace_line {
  uint32_t category;
  std::string text;
};
std::vector<trace_line> traces();

// ---- backend internals (shared by the fake's own files; not for tests) -----
namespace detail {
// Fault countdown: arm(n) makes the n-th hit() from now return true, once.
struct countdown {
  uint32_t left = 0;
  void arm(uint32_t nth) { left = nth; }
  bool hit() { return left != 0 && --left == 0; }
};
int alloc_fd();  // a fresh small descriptor number, never a real one
bool endpoint_readable(int fd);
bool frame_readable(int fd);
void reset_zuno();
void reset_corvin();
void reset_frames();
}  // namespace detail

}  // namespace fake
