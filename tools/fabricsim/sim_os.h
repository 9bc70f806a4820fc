// Operating-system plumbing of fabricsim: descriptors owned by RAII, Unix
// datagram and stream sockets, the clocks, and starting an fdmi process with
// its environment and log file. Nothing here knows about the fabric.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/unix_socket.h"

namespace sim {

using usock::unique_fd;

int64_t mono_ms();
uint64_t wall_us();

// mkdir -p with mode 0700; false with errno.
bool make_dirs(const std::string& path);
// What makes a folder unfit to hold our sockets and stores: it belongs to
// another user, or others may write in it (and so swap what we put there).
// Nothing when it is fit.
std::optional<std::string> unsafe_folder(const std::string& path);
// An exclusive lock on the file at path (created 0600 when missing, never
// through a symlink), held while the descriptor lives and shared with the
// children forked meanwhile (not with programs they execute). Empty with
// errno, EWOULDBLOCK when another process holds it.
unique_fd lock_file(const std::string& path);
// The process id written in a small file such as fabricsim.pid, or 0.
pid_t read_pid_file(const std::string& path);
// Whether pid is ancestor or one of its descendants (a wrapper may start
// the real program as its child).
bool descends_from(pid_t pid, pid_t ancestor);
// Longest path a Unix socket address holds (without the terminator).
size_t max_socket_path();

// Sockets are bound owner-only (0600), whatever the umask.
// A datagram socket bound at path (a stale file there is removed first),
// non-blocking; empty with errno on failure.
unique_fd bind_dgram(const std::string& path);
// Has the kernel attach the sender's credentials to every datagram the
// socket receives (received::pid below); false with errno.
bool pass_credentials(int fd);
// An unbound non-blocking datagram socket for sending.
unique_fd open_dgram();
// A listening non-blocking stream socket at path.
unique_fd listen_stream(const std::string& path);

// The user id of a connected Unix socket's peer.
std::optional<uid_t> peer_uid(int fd);

enum class send_result { sent, full, absent, failed };
send_result send_to(int fd, const std::string& path, std::span<const uint8_t> datagram);
// One datagram; the sender's path when it has one. nullopt when nothing
// is waiting; `len` is the datagram's real size (larger than buf when cut).
struct received {
  size_t len = 0;
  std::string from;
  pid_t pid = 0;  // the sending process, when the socket passes credentials
};
std::optional<received> recv_from(int fd, std::span<uint8_t> buf);

struct child_plan {
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
  std::string log_path;                                  // standard output and error, appended
};
// Starts the program with its parent-death signal set to SIGKILL, every
// signal unblocked and standard input from /dev/null. -1 with errno.
pid_t spawn(const child_plan& s);

}  // namespace sim
