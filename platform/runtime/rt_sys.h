// Private plumbing of the runtime backend: the run folder, Unix datagram
// sockets with RAII ownership, the signal mask used while waiting, and the
// hooks the backend's files (and its own tests) use on one another. Nothing
// outside platform/runtime and tests/runtime includes this.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/unix_socket.h"
#include "platform/zuno.h"

namespace rt {

using usock::unique_fd;

// FDMI_RUN_DIR, else ${XDG_RUNTIME_DIR:-/tmp}/fdmi/run. Read on every call so
// a test can point it elsewhere.
std::string run_dir();
std::string run_path(const char* leaf);
// mkdir -p; 0 when the folder exists afterwards.
int ensure_dir(const std::string& path);

// A Unix datagram socket bound at path (a stale file there is removed first),
// blocking for sends with a bounded send wait; receives pass MSG_DONTWAIT.
// Empty on failure, errno set.
unique_fd bind_dgram(const std::string& path);
// The address of a peer's socket, made once from its path when the sending
// socket opens rather than at every datagram. Empty (ok false) when the path
// does not fit a socket address.
struct dgram_peer {
  sockaddr_un addr{};
  socklen_t len = 0;
  bool ok = false;
};
dgram_peer peer_at(const std::string& path);
// One datagram to the socket at peer (or path), gathered from iov without
// copying. -1 with errno (ENOENT / ECONNREFUSED when nobody listens there;
// ENAMETOOLONG for an empty peer). With may_wait false a full peer queue
// fails at once (EAGAIN) instead of waiting.
ssize_t send_dgram(int fd, const dgram_peer& peer, std::span<const iovec> iov, bool may_wait = true);
ssize_t send_dgram(int fd, const std::string& path, std::span<const iovec> iov, bool may_wait = true);
// Several datagrams to peer in as few system calls as the kernel takes them
// (sendmmsg), in order; each msgs[i] names its iovecs, its address is set
// here. results[i]: 0 sent, or the errno that refused datagram i (every
// later one is still tried, as separate sends would be).
void send_dgrams(int fd, const dgram_peer& peer, std::span<mmsghdr> msgs, std::span<int> results);
// True for the errors that mean "no socket is listening at that path".
bool peer_absent(int err);

// One debug-output line (kind 1); keeps errno.
void debug_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The mask to wait with: the current mask without the signals installed by
// plat_sigaction, so their handlers run only inside a wait.
void wait_sigmask(sigset_t* out);

// The clock of the backend's own throttles and ageing (heartbeats, open
// exchanges): plat_now_us unless a test set another. Null restores it.
uint64_t now_us();
void set_clock(uint64_t (*now)());

// ---- message transport, for the system manager and plat_select ----------
// The endpoint, bound on first use (plat_init binds it for the hello);
// negative on failure.
int32_t zuno_endpoint_open();
int32_t zuno_endpoint_fd();  // -1 when not bound
// Messages read from the socket and kept aside by a blocking receive.
bool zuno_has_kept();
// zuno_send for messages that are worth less than a stall: never waits for
// room in the platform's queue (heartbeats).
int zuno_send_nowait(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces);
// Blocks up to wait_ms for the response (or reject) carrying token; 0 with
// *out, or -1 with errno ETIMEDOUT / EINTR.
int zuno_wait_response(int32_t h, uint32_t token, int wait_ms, zuno_msg_t** out);
// Test hooks: close the endpoint and forget every message; change the bound
// of a blocking receive (default 5000 ms); datagrams discarded as malformed.
void zuno_reset();
void zuno_set_wait_ms(int ms);
uint64_t zuno_discarded();

// ---- system manager -------------------------------------------------------
// Forget the presence decision (and the heartbeat throttle) so the next
// call decides again.
void corvin_reset();
bool corvin_present();
// A heartbeat the throttle held back goes out from the wait: microseconds
// until it is due (0: now), or -1 when none is held.
int64_t corvin_held_beat_us();
// Sends the held-back heartbeat once it is due.
void corvin_flush_beat();

// ---- frame sockets --------------------------------------------------------
// Close every frame socket, forget every exchange, restart numbering at 1,
// restore the bound on open exchanges.
void frames_reset();
uint64_t frames_dropped();
size_t frames_open_exchanges();
// Test hook: another bound on open exchanges (until the next reset).
void frames_set_max_exchanges(size_t n);

}  // namespace rt
