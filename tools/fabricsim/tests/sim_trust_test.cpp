// The daemon against clients and local processes that do not play along,
// over its real sockets with the stand-in server (fake_fdmi) on each switch:
// hostile and flooding control connections, a second daemon on a live
// folder, other users, a spoofed hello, a server that stops beating, a
// permissive umask; and fdmictl's refusals (VSAN numbers, registrations
// that were not accepted).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_standin.h"
#include "tools/fabricsim/tests/sim_test_support.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Heartbeats every 500 ms; a server silent for 3 s is reported lost, for
// 6 s it is killed.
const std::string k_fabric = sim::test::daemon_fabric(500, 6000);

using sim::test::wait_for;

struct run_result {
  int status = -1;  // exit status; -1 when killed at the deadline
  std::string output;
};

// Runs a program, its output and errors in one text, within a deadline.
run_result run(const std::vector<std::string>& args, const std::string& out_file,
               const std::vector<std::pair<std::string, std::string>>& env = {}, int limit_ms = 60000) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  run_result r;
  int st = 0;
  const bool ended = wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit_ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  } else if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  }
  std::ifstream in(out_file);
  std::stringstream text;
  text << in.rdbuf();
  r.output = text.str();
  return r;
}

// The resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One line from fd within the deadline; empty when none came.
std::string read_line(int fd, int timeout_ms) {
  std::string in;
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (in.find('\n') == std::string::npos && clock_type::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t cut = in.find('\n');
  return cut == std::string::npos ? std::string() : in.substr(0, cut);
}

void write_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    // A socket the daemon closed is an error here, not a SIGPIPE.
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Writes copies of line without blocking, for as long as asked each time,
// counting the bytes the daemon's side of the socket took.
struct flooder {
  int fd;
  std::string chunk;
  size_t at = 0;  // of chunk, already sent: lines stay whole across runs
  size_t sent = 0;

  flooder(int f, const std::string& line) : fd(f) {
    while (chunk.size() < (size_t{64} << 10)) chunk += line;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void run(int ms) {
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < until && sent < (size_t{256} << 20)) {
      const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN) return;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 20);
    }
  }
};

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fabricsim-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fab_ = dir_ + "/f";
    std::ofstream(dir_ + "/fabric.toml") << k_fabric;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_for([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The daemon in the foreground on fab_, with the umask given.
  void start(mode_t mask = 022) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::umask(mask);
      std::FILE* f = std::freopen((dir_ + "/daemon.log").c_str(), "w", stderr);
      (void)f;
      ::execl(FABRICSIM_BINARY, FABRICSIM_BINARY, "--config", (dir_ + "/fabric.toml").c_str(), "--dir", fab_.c_str(),
              "--fdmi", FAKE_FDMI_BINARY, "--foreground", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return fs::exists(fab_ + "/control.sock"); }, 5000));
    ASSERT_TRUE(wait_for([&] { return all_up(); }, 15000));
  }

  json call(const json& req, int timeout_ms = 5000) {
    const int fd = connect_to(fab_ + "/control.sock");
    if (fd < 0) return json{{"connect", "failed"}};
    write_all(fd, req.dump() + "\n");
    const std::string line = read_line(fd, timeout_ms);
    ::close(fd);
    return line.empty() ? json{{"read", "timeout"}} : json::parse(line);
  }

  json switch_status(size_t i) {
    const json s = call({{"cmd", "status"}});
    return s.value("ok", false) ? s["switches"][i] : json();
  }

  bool all_up() {
    const json s = call({{"cmd", "status"}});
    if (!s.value("ok", false)) return false;
    for (const json& sw : s["switches"])
      if (sw["state"] != "running" || !sw["up"].get<bool>() || !sw["registered"].get<bool>()) return false;
    return true;
  }

  std::string daemon_log() {
    std::ifstream in(dir_ + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, fab_;
  pid_t pid_ = -1;
};

TEST_F(TrustTest, DeepNestingIsRefusedAndTheDaemonLives) {
  start();
  const int fd = connect_to(fab_ + "/control.sock");
  ASSERT_GE(fd, 0);
  write_all(fd, "{\"cmd\":\"status\",\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n");
  const std::string refused = read_line(fd, 5000);
  ASSERT_FALSE(refused.empty()) << "no answer; the daemon is " << (::kill(pid_, 0) == 0 ? "alive" : "gone");
  EXPECT_EQ(json::parse(refused), (json{{"ok", false}, {"error", "request nested deeper than 64 levels"}}));
  // The same connection goes on; an id nested as deep as allowed comes back whole.
  const std::string id = std::string(63, '[') + "7" + std::string(63, ']');
  write_all(fd, "{\"cmd\":\"list\",\"id\":" + id + "}\n");
  const json listed = json::parse(read_line(fd, 5000));
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["id"], json::parse(id));
  ::close(fd);
  EXPECT_EQ(switch_status(0)["starts"], 1);
}

TEST_F(TrustTest, FloodBehindAWaitingCommandIsHeldBackAndTheLoopGoesOn) {
  start();
  const long rss_before = rss_kib(pid_);
  const int fd = connect_to(fab_ + "/control.sock");
  ASSERT_GE(fd, 0);
  // The stand-in never answers a CLI request: the connection waits a minute.
  write_all(fd, R"({"cmd":"cli","switch":"a","sub":10,"timeout_ms":60000})" "\n");
  flooder flood(fd, "{\"cmd\":\"status\"}\n");
  std::thread writer([&] { flood.run(4000); });
  // Meanwhile other clients are served at once and every server keeps beating.
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto t0 = clock_type::now();
    const json s = call({{"cmd", "status"}}, 2000);
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(1500));
    if (!s.value("ok", false)) continue;
    ++answered;
    for (const json& sw : s["switches"]) EXPECT_EQ(sw["state"], "running") << sw;
  }
  writer.join();
  EXPECT_EQ(answered, 8);
  // What the daemon took is one connection's bound plus the socket buffers,
  // not everything a client can write in 4 s.
  EXPECT_LT(flood.sent, size_t{8} << 20);
  EXPECT_LT(rss_kib(pid_) - rss_before, 32 * 1024);
  ::close(fd);
  const json s = call({{"cmd", "status"}});
  for (const json& sw : s["switches"]) {
    EXPECT_EQ(sw["starts"], 1) << sw;
    EXPECT_EQ(sw["state"], "running") << sw;
  }
}

TEST_F(TrustTest, AClientThatNeverReadsIsNoLongerServed) {
  start();
  const int fd = connect_to(fab_ + "/control.sock");
  ASSERT_GE(fd, 0);
  // Each small request has a long answer; none is read. Within a second the
  // daemon has answered all it will until the client reads: from then on it
  // takes nothing more and holds no more.
  flooder flood(fd, "{\"cmd\":\"list\"}\n");
  flood.run(1500);
  const size_t sent_first = flood.sent;
  const long rss_first = rss_kib(pid_);
  flood.run(2000);
  EXPECT_LT(flood.sent - sent_first, size_t{64} << 10);
  EXPECT_LT(rss_kib(pid_) - rss_first, 8 * 1024);
  EXPECT_EQ(call({{"cmd", "status"}})["ok"], true);
  // What it asked for is still answered, in order, once it reads.
  const std::string first = read_line(fd, 5000);
  EXPECT_EQ(json::parse(first)["ok"], true);
  ::close(fd);
}

// Whether the daemon closed fd: its end reads as EOF. What waits unread
// is left there, and means not yet.
bool closed_by_daemon(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

TEST_F(TrustTest, IdleConnectionsNeverLockTheOwnerOutAndAreClosedInTime) {
  std::string fabric = k_fabric;
  fabric.insert(fabric.find("[[switch]]"), "control_idle_ms = 10000\n");
  std::ofstream(dir_ + "/fabric.toml") << fabric;
  start();
  const std::string sock = fab_ + "/control.sock";
  const auto opened = clock_type::now();
  // Two connections that send nothing more for long, but are not idle: one
  // waits on a long answer (the stand-in never answers a CLI request), one
  // has the event feed.
  const int waiting = connect_to(sock);
  ASSERT_GE(waiting, 0);
  write_all(waiting, R"({"cmd":"cli","switch":"a","sub":10,"timeout_ms":16000})" "\n");
  const int watcher = connect_to(sock);
  ASSERT_GE(watcher, 0);
  write_all(watcher, "{\"cmd\":\"watch\"}\n");
  ASSERT_EQ(json::parse(read_line(watcher, 5000)), (json{{"ok", true}}));
  // 62 that send nothing at all: every place is taken.
  std::vector<int> idle;
  for (int i = 0; i < 62; ++i) {
    idle.push_back(connect_to(sock));
    ASSERT_GE(idle.back(), 0);
  }

  // The next one is the reserve connection: one status or stop, then closed.
  int r = connect_to(sock);
  write_all(r, "{\"cmd\":\"list\",\"id\":3}\n");
  EXPECT_EQ(json::parse(read_line(r, 5000)),
            (json{{"ok", false},
                  {"error", "all 64 control connections are in use; this one serves status and stop only"},
                  {"id", 3}}));
  EXPECT_TRUE(wait_for([&] { return closed_by_daemon(r); }, 3000));
  ::close(r);
  // While a reserve connection is new, a second newcomer is refused...
  r = connect_to(sock);
  const int refused = connect_to(sock);
  EXPECT_EQ(json::parse(read_line(refused, 5000)),
            (json{{"ok", false}, {"error", "too many control connections (64 at most, and the reserve one is in use)"}}));
  ::close(refused);
  // ...and once it has sent nothing for a second, it gives way: the tool's
  // status answers as the owner's always does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const run_result status = run({FDMICTL_BINARY, "--dir", fab_, "status"}, dir_ + "/status.out", {}, 10000);
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("fabricsim pid " + std::to_string(pid_)), std::string::npos) << status.output;
  EXPECT_TRUE(closed_by_daemon(r));
  ::close(r);
  EXPECT_NE(daemon_log().find("the reserve connection sent no request in 1 s; closed for connection"),
            std::string::npos);
  EXPECT_LT(clock_type::now() - opened, std::chrono::seconds(10)) << "too slow to see the places taken";
  EXPECT_FALSE(closed_by_daemon(idle.front()));

  // At the idle timeout every silent connection is closed, and logged; not before.
  for (const int fd : idle) EXPECT_TRUE(wait_for([&] { return closed_by_daemon(fd); }, 20000));
  EXPECT_GE(clock_type::now() - opened, std::chrono::seconds(10));
  for (const int fd : idle) ::close(fd);
  EXPECT_NE(daemon_log().find(": no request for 10 s; closed"), std::string::npos) << daemon_log();
  EXPECT_FALSE(closed_by_daemon(watcher));
  EXPECT_FALSE(closed_by_daemon(waiting));
  // The waiting one gets its answer in the end, on the connection it asked on.
  EXPECT_EQ(json::parse(read_line(waiting, 15000)), (json{{"ok", false}, {"error", "timeout"}}));
  ::close(waiting);
  ::close(watcher);
  // With places free again, every command is served.
  EXPECT_EQ(call({{"cmd", "list"}})["ok"], true);
}

TEST_F(TrustTest, ASecondDaemonOnALiveFolderLeavesItAlone) {
  start();
  struct stat control_before{}, platform_before{};
  ASSERT_EQ(::stat((fab_ + "/control.sock").c_str(), &control_before), 0);
  ASSERT_EQ(::stat((fab_ + "/a/run/platform.sock").c_str(), &platform_before), 0);

  const run_result second = run({FABRICSIM_BINARY, "--config", dir_ + "/fabric.toml", "--dir", fab_, "--fdmi",
                                 FAKE_FDMI_BINARY, "--foreground"},
                                dir_ + "/second.out", {}, 10000);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("another fabricsim (pid " + std::to_string(pid_) + ") runs in " + fab_),
            std::string::npos)
      << second.output;

  struct stat control_after{}, platform_after{};
  ASSERT_EQ(::stat((fab_ + "/control.sock").c_str(), &control_after), 0);
  ASSERT_EQ(::stat((fab_ + "/a/run/platform.sock").c_str(), &platform_after), 0);
  EXPECT_EQ(control_after.st_ino, control_before.st_ino);
  EXPECT_EQ(platform_after.st_ino, platform_before.st_ino);
  // The first daemon still serves, its servers untouched.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const json s = call({{"cmd", "status"}});
  EXPECT_EQ(s["pid"], pid_);
  for (const json& sw : s["switches"]) {
    EXPECT_EQ(sw["starts"], 1) << sw;
    EXPECT_EQ(sw["up"], true) << sw;
  }
}

TEST_F(TrustTest, AFolderOthersMayWriteIsRefusedAndLeftAsItWas) {
  const std::string open_dir = dir_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const run_result r = run({FABRICSIM_BINARY, "--config", dir_ + "/fabric.toml", "--dir", open_dir, "--fdmi",
                            FAKE_FDMI_BINARY, "--foreground"},
                           dir_ + "/open.out", {}, 10000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("the folder " + open_dir + " may be written by other users"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_empty(open_dir));
}

TEST_F(TrustTest, FoldersAndSocketsAreOwnerOnlyWhateverTheUmask) {
  start(0);
  const struct {
    std::string path;
    mode_t mode;
  } expected[] = {
      {fab_, 0700},
      {fab_ + "/a", 0700},
      {fab_ + "/a/run", 0700},
      {fab_ + "/a/volatile", 0700},
      {fab_ + "/a/nonvolatile", 0700},
      {fab_ + "/control.sock", 0600},
      {fab_ + "/a/run/platform.sock", 0600},
      {fab_ + "/a/run/fabric.sock", 0600},
      {fab_ + "/b/run/platform.sock", 0600},
      {fab_ + "/fabricsim.lock", 0600},
      {fab_ + "/fabricsim.pid", 0600},
      {fab_ + "/a/fdmi.log", 0600},
  };
  for (const auto& e : expected) {
    struct stat st{};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

TEST_F(TrustTest, TheControlSocketServesItsOwnerAndRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Open the way by hand, as a careless chmod would.
  for (const std::string& p : {dir_, fab_}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((fab_ + "/control.sock").c_str(), 0666), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGPIPE, SIG_IGN);  // the daemon may close before the request is written
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = connect_to(fab_ + "/control.sock");
    if (fd < 0) ::_exit(3);
    write_all(fd, "{\"cmd\":\"status\"}\n");
    const std::string answer = read_line(fd, 5000);
    if (::write(pipe_fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(json::parse(answer),
            (json{{"ok", false}, {"error", "connections are accepted from user 0 and root only"}}));
  EXPECT_EQ(call({{"cmd", "status"}})["ok"], true);  // the owner still is
}

TEST_F(TrustTest, AHelloFromAnotherProcessIsIgnored) {
  start();
  const std::string run_dir = fab_ + "/a/run";
  sim::unique_fd fd = sim::open_dgram();
  ASSERT_TRUE(fd);
  sim::standin_to_platform(fd.get(), run_dir, sim::ZUNO_F_REQUEST, sim::OPC_CORVIN_HELLO, 1, sim::SVC_CORVIN,
                           sim::be32_words({105, static_cast<uint32_t>(::getpid())}));
  ASSERT_TRUE(wait_for([&] { return daemon_log().find("not from its server") != std::string::npos; }, 3000))
      << daemon_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const json a = switch_status(0);
  EXPECT_EQ(a["state"], "running") << a;
  EXPECT_EQ(a["up"], true) << a;
  // Its frame sockets are still known: a query reaches its server.
  const json q = call({{"cmd", "send-fdmi"}, {"switch", "a"}, {"ct", "01000000fa1000000100000000000000"}});
  EXPECT_EQ(q["ok"], true) << q;
}

TEST_F(TrustTest, AServerThatStopsBeatingIsReportedLostThenRunningAgain) {
  start();
  const json a = switch_status(0);
  const pid_t server = a["pid"].get<pid_t>();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const bool lost = wait_for([&] { return switch_status(0)["state"] == "lost"; }, 5500);
  ::kill(server, SIGCONT);
  EXPECT_TRUE(lost) << switch_status(0);
  EXPECT_EQ(switch_status(1)["state"], "running");  // the other switch beats on
  EXPECT_TRUE(wait_for([&] { return switch_status(0)["state"] == "running"; }, 3000)) << switch_status(0);
  EXPECT_EQ(switch_status(0)["starts"], 1);  // not killed: it came back in time
}

TEST_F(TrustTest, FdmictlRefusesVsanNumbersOutsideOneTo4094) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"show", "--vsan", "0"}, "not 0"},
      {{"show", "--vsan", "70000"}, "not 70000"},
      {{"show", "--vsan", "-1"}, "not -1"},
      {{"query", "grhl", "--switch", "a", "--vsan", "4095"}, "not 4095"},
      {{"cli", "a", "hbas", "--vsan", "0"}, "not 0"},
      {{"cli", "a", "hba", "10:00:00:00:00:00:00:01", "--vsan", "4095"}, "not 4095"},
      {{"cli", "a", "port", "10:00:00:00:00:00:00:01", "--vsan", "x"}, "not x"},
      {{"inventory", "--vsan", "0"}, "not 0"},
      {{"verify", "--vsan", "4095"}, "not 4095"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {FDMICTL_BINARY, "--dir", fab_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const run_result r = run(args, dir_ + "/ctl.out", {}, 10000);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.output.find("--vsan: VSAN numbers are 1 ... 4094, " + c.says), std::string::npos) << r.output;
  }
}

TEST_F(TrustTest, StartWaitRegisteredFailsWhenARegistrationIsRejected) {
  const std::vector<std::string> start_args = {FDMICTL_BINARY, "--dir", fab_, "start", "--config",
                                               dir_ + "/fabric.toml", "--fabricsim", FABRICSIM_BINARY, "--fdmi",
                                               FAKE_FDMI_BINARY, "--wait", "registered", "--timeout", "30"};
  const std::vector<std::string> stop_args = {FDMICTL_BINARY, "--dir", fab_, "stop"};
  const run_result rejected = run(start_args, dir_ + "/start.out", {{"FAKE_FDMI_REJECT", "1"}});
  EXPECT_EQ(rejected.status, 1) << rejected.output;
  EXPECT_NE(rejected.output.find("1 of 1 login registrations did not end in an accept (1 reject); 0 accepted"),
            std::string::npos)
      << rejected.output;
  // A start that failed leaves no daemon behind.
  EXPECT_FALSE(fs::exists(fab_ + "/control.sock"));

  // The same fabric with every request accepted starts cleanly.
  const run_result accepted = run(start_args, dir_ + "/start2.out");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_EQ(run(stop_args, dir_ + "/stop2.out").status, 0);
}

TEST_F(TrustTest, StartWaitThatTimesOutSaysHowFarItGot) {
  // Servers that never answer: the port's registration is still under way
  // when the wait ends.
  const run_result r = run({FDMICTL_BINARY, "--dir", fab_, "start", "--config", dir_ + "/fabric.toml", "--fabricsim",
                            FABRICSIM_BINARY, "--fdmi", FAKE_FDMI_BINARY, "--wait", "registered", "--timeout", "3"},
                           dir_ + "/start.out", {{"FAKE_FDMI_MUTE", "1"}});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("fdmictl: fabric not ready after 3 s: 0 of 1 registered (a registering)"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(fab_ + "/control.sock"));
}

}  // namespace
