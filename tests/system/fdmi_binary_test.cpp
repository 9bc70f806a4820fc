// The real fdmi binary in a fresh temporary folder: alone (no system
// manager) it creates its stores, serves its loop and exits 4 on SIGTERM; a
// volatile store folder that cannot be used ends it with status 1 and an
// FDMI_INIT_FAILED line; beside a platform and a fabric played by this test
// it takes its store locations from the system manager's hello answer,
// subscribes, beats and announces its frame sockets. Every wait is bounded;
// the child is killed and the folder removed whatever happens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each case forks the real program with a private environment and then observes it only from
// outside: files that appear, datagrams on its sockets, its stderr log and its exit status. The
// Binary fixture owns the folder and the child process, while listener plays a peer the child
// talks to. Peers must be bound before spawn, because the child tries to reach them while it
// starts. Once wait_exit has collected the child it clears pid, which tells TearDown that nothing
// is left to kill.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// Reads a big-endian word: FF FF 01 01 gives 0xFFFF0101. There is no bounds check, so callers
// first make sure that at + 4 bytes are present.
uint32_t be32_at(const bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Text is preceded by a two-byte length and has no terminator: "fdmi_" becomes 00 05 and five
// characters. Text over 65535 bytes would not fit that length.
void put_text(bytes& b, const std::string& t) {
  b.push_back(static_cast<uint8_t>(t.size() >> 8));
  b.push_back(static_cast<uint8_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}

// A datagram socket bound at path, standing in for the platform or the fabric.
class listener {
 public:
  explicit listener(const std::string& path) : path_(path) {
    // Close-on-exec keeps the spawned program from inheriting the test's own sockets.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = addr(path);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // A failed bind leaves the same state as a failed socket call, so ok() covers both and the
      // destructor does not unlink a path this object never bound.
      fd_ = -1;
    }
  }
  ~listener() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  std::optional<bytes> recv(int wait_ms, std::string* from = nullptr) {
    // The poll bounds the wait; a time-out and a poll error both come back as no datagram.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    // Larger than the datagrams these cases expect; anything longer would be cut to this size.
    bytes b(70000);
    sockaddr_un a{};
    socklen_t len = sizeof a;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    // Trimmed to the received length, so callers can test size() before reading fields. An empty
    // datagram yields an empty vector, not nullopt.
    b.resize(static_cast<size_t>(n));
    // The path the sender's socket is bound to, which lets a case tell the program's two frame
    // sockets apart.
    if (from != nullptr) *from = a.sun_path;
    return b;
  }

  bool send_to(const std::string& path, const bytes& b) {
    sockaddr_un a = addr(path);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
  }

 private:
  static sockaddr_un addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, so the zero from a{} always ends the path. A
    // longer path would be cut, which is why the test folder has a short name.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  std::string path_;
  int fd_ = -1;
};

class Binary : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fdmi_sys_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/vol");
    fs::create_directories(root + "/nonvol");
  }
  void TearDown() override {
    // Reached with a child still uncollected when a case stops early. Waiting after the kill
    // ensures the child is gone before its folder is removed.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void spawn(const std::string& volatile_dir) {
    std::vector<std::string> env;
    // Settings that start with FDMI_ are left out of the copied environment, so the developer's
    // own shell cannot influence the run or duplicate the three set below.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "FDMI_", 5) != 0) env.emplace_back(*e);
    env.push_back("FDMI_RUN_DIR=" + root + "/run");
    env.push_back("FDMI_VOLATILE_DIR=" + volatile_dir);
    env.push_back("FDMI_NONVOLATILE_DIR=" + root + "/nonvol");
    // Holds pointers into the strings of env, so it is built only once env is complete; a later
    // push_back there could move them. execve needs the closing null.
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string err = root + "/stderr.log";

    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      // If the program cannot be started, the child leaves through _exit with 127, without running
      // the test framework's clean-up a second time. wait_exit then reports 127, which none of the
      // cases expects.
      char* argv[] = {const_cast<char*>(FDMI_BINARY), nullptr};
      ::execve(FDMI_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }

  // Exit status (128 + signal when killed), or none within wait_ms.
  std::optional<int> wait_exit(int wait_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      int st = 0;
      // WNOHANG makes this return 0 while the child runs, so the loop keeps control of the
      // deadline. The child is checked before the clock, so even a wait of 0 looks once.
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        // A child killed by SIGKILL (9) gives 137, so a crash cannot be mistaken for the expected
        // 4 or 1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (clock_type::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool alive() {
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
  }

  // Polls until every path exists or wait_ms passes.
  static bool appear(const std::vector<std::string>& paths, int wait_ms) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      bool all = true;
      for (const std::string& p : paths) all = all && fs::exists(p);
      if (all) return true;
      if (clock_type::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Reads the log afresh on each call, so a failure message shows what the child had written by
  // then.
  std::string stderr_text() const {
    std::ifstream in(root + "/stderr.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root;
  pid_t pid = -1;
};

TEST_F(Binary, AloneItCreatesItsStoresServesAndStopsWithStatusFour) {
  spawn(root + "/vol");
  const std::string stores = root + "/vol/kolva/tmp/";
  // Without a system manager to name locations, the stores land under the program's own default
  // path inside the volatile folder.
  ASSERT_TRUE(appear({stores + "fdmi_runtime_cfg.varn", stores + "fdmi_runtime_db.varn",
                      stores + "fdmi_runtime_dbg.varn"},
                     5000))
      << stderr_text();
  // The stores exist before start-up is necessarily over; the pause lets a late start-up failure
  // show as a dead child.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(alive()) << stderr_text();
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.ep"));
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.fs1"));
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.fs2"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(5000), 4) << stderr_text();
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.fs1"));  // frame sockets closed on the way out
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.fs2"));
  EXPECT_EQ(stderr_text().find("FDMI_INIT_FAILED"), std::string::npos);
}

TEST_F(Binary, UnusableVolatileStoreFolderEndsStartUpWithStatusOne) {
  // A regular file where a folder is needed fails even for root, which a folder with permissions
  // removed would not.
  const std::string file = root + "/not_a_folder";
  std::ofstream(file) << "x";
  spawn(file);
  EXPECT_EQ(wait_exit(5000), 1) << stderr_text();
  EXPECT_NE(stderr_text().find("%FDMI-2-FDMI_INIT_FAILED"), std::string::npos) << stderr_text();
}

TEST_F(Binary, BesideAPlatformItTakesItsLocationsSubscribesAndBeats) {
  listener platform(root + "/run/platform.sock");
  listener fabric(root + "/run/fabric.sock");
  ASSERT_TRUE(platform.ok());
  ASSERT_TRUE(fabric.ok());
  spawn(root + "/vol");

  // The hello must be the first datagram; its 36-byte minimum makes the reads at offsets 8
  // (opcode) and 12 (token) valid.
  const auto hello = platform.recv(3000);
  ASSERT_TRUE(hello && hello->size() >= 36) << stderr_text();
  ASSERT_EQ(be32_at(*hello, 8), 0xFFFF0101u);
  // Answer: heartbeat 100 ms, active, stateless, plain service, the
  // system manager's own base locations and file prefix.
  bytes answer = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x01};
  put32(answer, 0xFFFF0101);
  put32(answer, be32_at(*hello, 12));
  // Source is service 1 and destination service 105, both on node 0xFE000000.
  put32(answer, 0xFE000000);
  put32(answer, 1);
  put32(answer, 0xFE000000);
  put32(answer, 105);
  bytes payload;
  // Six words take 24 bytes; the texts add 18, 15, 18 and 7 with their lengths, so the length word
  // below is 82.
  for (uint32_t v : {100u, 1u, 1u, 0u, 1u, 0u}) put32(payload, v);
  put_text(payload, "nonvolatile:/sm/");
  put_text(payload, "volatile:/sm/");
  put_text(payload, "nonvolatile:/sm/");
  put_text(payload, "fdmi_");
  put32(answer, static_cast<uint32_t>(payload.size()));
  answer.insert(answer.end(), payload.begin(), payload.end());
  ASSERT_TRUE(platform.send_to(root + "/run/fdmi.ep", answer));

  std::vector<uint32_t> subscribed;
  int heartbeats = 0;
  // Collects for the full window instead of stopping at the sixth subscription, so a surplus one
  // would be noticed too.
  const auto until = clock_type::now() + std::chrono::milliseconds(1500);
  while (clock_type::now() < until) {
    const auto m = platform.recv(100);
    if (!m || m->size() < 36) continue;
    // A subscription has 8 payload bytes, hence the 44; the subscribed opcode is the first word
    // after the header.
    if (be32_at(*m, 8) == 0xFFFF0001 && m->size() >= 44) subscribed.push_back(be32_at(*m, 36));
    if (be32_at(*m, 8) == 0xFFFF0102) ++heartbeats;
  }
  // Order counts as well as content, since the vectors are compared element by element.
  EXPECT_EQ(subscribed, (std::vector<uint32_t>{252, 253, 525, 1207, 7663, 145}));
  // At 100 ms each, about 15 beats fit the window; asking for 3 leaves room for a slow machine.
  EXPECT_GE(heartbeats, 3);

  std::string from[2];
  // Both announcements were queued during the window above and are read in sending order: fs1
  // first, then fs2.
  const auto b1 = fabric.recv(1000, &from[0]);
  const auto b2 = fabric.recv(1000, &from[1]);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(from[0], root + "/run/fdmi.fs1");
  EXPECT_EQ(from[1], root + "/run/fdmi.fs2");
  EXPECT_EQ(be32_at(*b1, 8), 0xFFFFFAu);
  EXPECT_EQ(be32_at(*b2, 8), 0xFFFC00u);
  EXPECT_EQ(be32_at(*b2, 12), 0xFFFF00u);

  // The answer's base "volatile:/sm/" maps to sm inside the volatile folder, and its "fdmi_"
  // starts the file names.
  EXPECT_TRUE(appear({root + "/vol/sm/fdmi_runtime_cfg.varn", root + "/vol/sm/fdmi_runtime_db.varn",
                      root + "/vol/sm/fdmi_runtime_dbg.varn"},
                     2000))
      << stderr_text();
  // The default location used when running alone must stay untouched once the manager has named
  // another.
  EXPECT_FALSE(fs::exists(root + "/vol/kolva"));
  ASSERT_TRUE(alive()) << stderr_text();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(5000), 4) << stderr_text();
}

}  // namespace
