// The daemon as a whole, over its real sockets, with a stand-in server
// (fake_fdmi) on each switch that records what the platform sends it: the
// hello answer, the start notifications in order, the transport reject,
// the HBA's registration frames, route updates and the port logout, the
// control commands, a restart after SIGKILL and the exit statuses at stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "tools/fabricsim/tests/sim_test_support.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string k_fabric = sim::test::daemon_fabric(300, 3000);

using sim::test::wait_for;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fabricsim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/fabric.toml") << k_fabric;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Should this test die, the daemon stops its servers and goes too.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string log = dir_ + "/daemon.log";
      std::FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      ::execl(FABRICSIM_BINARY, FABRICSIM_BINARY, "--config", (dir_ + "/fabric.toml").c_str(), "--dir",
              (dir_ + "/f").c_str(), "--fdmi", FAKE_FDMI_BINARY, "--foreground", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/f/control.sock"); }, 5000));
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_for([&] { return reaped(); }, 10000)) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool reaped() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    pid_ = -1;
    return true;
  }

  json call(const json& req, int timeout_ms = 15000, int pass_fd = -1) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ + "/f/control.sock";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return json{{"connect", "failed"}};
    }
    const std::string line = req.dump() + "\n";
    if (pass_fd >= 0) (void)!usock::send_with_fd(fd, line.data(), line.size(), pass_fd);
    else (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (in.find('\n') == std::string::npos) return json{{"read", "timeout"}};
    return json::parse(in.substr(0, in.find('\n')));
  }

  // Lines of a switch's fake server that start with prefix.
  std::vector<std::string> lines(const std::string& sw, const std::string& prefix) {
    std::ifstream in(dir_ + "/f/" + sw + "/fake.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  bool both_registered() {
    const json s = call({{"cmd", "status"}});
    if (!s.value("ok", false)) return false;
    for (const json& sw : s["switches"])
      if (!sw["up"].get<bool>() || !sw["registered"].get<bool>()) return false;
    return true;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// "ep <flags> <opcode> <token> <from service> <payload hex>"
std::string ep(int flags, uint32_t opcode, uint32_t token, uint32_t service, const std::string& hex) {
  return "ep " + std::to_string(flags) + " " + std::to_string(opcode) + " " + std::to_string(token) + " " +
         std::to_string(service) + " " + hex;
}

TEST_F(DaemonTest, StartAnnouncesRegistersRoutesAndAnswersTheTool) {
  ASSERT_TRUE(wait_for([&] { return both_registered(); }, 15000));

  const std::vector<std::string> a = lines("a", "ep ");
  ASSERT_GE(a.size(), 4u);
  // Hello answer: 300 ms, active, stateless, the bases and the prefix.
  const std::string nv = "000d" "6e6f6e766f6c6174696c653a2f";  // "nonvolatile:/"
  const std::string v = "000a" "766f6c6174696c653a2f";          // "volatile:/"
  EXPECT_EQ(a[0], ep(1, 0xFFFF0101, 1, 1,
                     "0000012c" "00000001" "00000001" "00000000" "00000001" "00000000" + nv + v + nv +
                         "0005" "66646d695f"));
  EXPECT_EQ(a[1], ep(2, 4242, 2, 99, ""));  // no such service: transport reject
  // Start notifications of VSAN 1, in order: configured, domain valid, b reachable.
  EXPECT_EQ(a[2].rfind(ep(0, 145, 0, 23, "000000000000000100000000000000000000020002"), 0), 0u) << a[2];
  EXPECT_EQ(a[3], ep(0, 252, 0, 21, "000000010101"));
  const std::string reach_b = "00000001" "04" + std::string(62, '0') + std::string(64, '0');
  EXPECT_EQ(a[4], ep(0, 525, 0, 24, reach_b));

  // The HBA registered the way drivers do, from its FCID to the management server.
  const std::vector<std::string> f = lines("a", "fs1 ");
  ASSERT_EQ(f.size(), 4u);
  const char* const cmds[] = {"0300", "0310", "0200", "0211"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i].rfind("fs1 1 2 0x010100 0xfffffa 01000000fa100000" + std::string(cmds[i]), 0), 0u) << f[i];
  }
  EXPECT_NE(f[2].find("00000001" "1000000000000001"), std::string::npos);  // port list: itself
  const json list = call({{"cmd", "list"}});
  for (const json& s : list["hbas"][0]["ports"][0]["registration"]) EXPECT_EQ(s["result"], "accept");

  // A query from b's management port reaches b's server and its answer comes back.
  const json q = call({{"cmd", "send-fdmi"}, {"switch", "b"}, {"ct", "01000000fa1000000100000000000000"}, {"id", 3}});
  EXPECT_EQ(q["ok"], true) << q;
  EXPECT_EQ(q["id"], 3);
  EXPECT_EQ(q["ct"], "01000000fa1000008002000000000000");
  EXPECT_EQ(lines("b", "fs1 1 2 0x02fe00 0xfffffa").size(), 1u);

  EXPECT_EQ(call({{"cmd", "link-down"}, {"a", "a"}, {"b", "b"}})["changed"], true);
  const std::string lost_b = "00000001" + std::string(64, '0') + "04" + std::string(62, '0');
  EXPECT_TRUE(wait_for([&] { return !lines("a", ep(0, 525, 0, 24, lost_b)).empty(); }, 3000));
  const std::string lost_a = "00000001" + std::string(64, '0') + "02" + std::string(62, '0');
  EXPECT_TRUE(wait_for([&] { return !lines("b", ep(0, 525, 0, 24, lost_a)).empty(); }, 3000));
  EXPECT_EQ(call({{"cmd", "link-down"}, {"a", "b"}, {"b", "a"}})["changed"], false);

  EXPECT_EQ(call({{"cmd", "logout"}, {"port", "0x1000000000000001"}})["ok"], true);
  EXPECT_TRUE(wait_for([&] { return !lines("a", ep(0, 1207, 0, 22, "0000000100000000000100010100")).empty(); }, 3000));
  EXPECT_EQ(call({{"cmd", "logout"}, {"port", "10:00:00:00:00:00:00:01"}})["ok"], false);

  EXPECT_EQ(call({{"cmd", "kill"}, {"switch", "zz"}})["error"], "no switch named zz");
  EXPECT_EQ(call({{"cmd", "frobnicate"}})["ok"], false);
}

TEST_F(DaemonTest, KilledServerComesBackStatefulAndStopReportsEveryExit) {
  ASSERT_TRUE(wait_for([&] { return both_registered(); }, 15000));
  const json save = call({{"cmd", "cfg-save"}, {"switch", "a"}});
  EXPECT_EQ(save, (json{{"ok", true}, {"status", 0}}));
  EXPECT_EQ(lines("a", "ep 0 4294902273 0 1 00000001000d6e6f6e766f6c6174696c653a2f000d").size(), 1u);

  ASSERT_EQ(call({{"cmd", "kill"}, {"switch", "a"}})["ok"], true);
  ASSERT_TRUE(wait_for(
      [&] {
        const json s = call({{"cmd", "status"}});
        return s["switches"][0]["starts"] == 2 && s["switches"][0]["up"] == true;
      },
      10000));
  const json s = call({{"cmd", "status"}});
  EXPECT_EQ(s["switches"][0]["stateful"], true);
  EXPECT_EQ(s["switches"][0]["last_exit"], (json{{"signal", 9}}));
  const std::vector<std::string> hellos = lines("a", "ep 1 4294902017 1 1 ");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].substr(20 + 16, 8), "00000001");  // first start: stateless
  EXPECT_EQ(hellos[1].substr(20 + 16, 8), "00000000");  // restart: stateful
  // The restarted server is told its VSAN again; the HBA does not register again.
  EXPECT_EQ(lines("a", ep(0, 252, 0, 21, "000000010101")).size(), 2u);
  // ... and, holding state from before, that b is reachable and no other domain is.
  std::string others = "f8";  // domains 3-7; 1 is its own, 2 is b
  for (int i = 1; i < 30; ++i) others += "ff";
  others += "0000";  // nothing above 239
  EXPECT_EQ(lines("a", ep(0, 525, 0, 24, "00000001" "04" + std::string(62, '0') + others)).size(), 1u);
  EXPECT_EQ(lines("a", "fs1 1 2 0x010100").size(), 4u);

  const json stop = call({{"cmd", "stop"}});
  EXPECT_EQ(stop, (json{{"ok", true},
                        {"exits", json::array({json{{"switch", "a"}, {"status", 4}}, json{{"switch", "b"}, {"status", 4}}})}}));
  ASSERT_TRUE(wait_for([&] { return reaped(); }, 5000));
  EXPECT_TRUE(WIFEXITED(status_));
  EXPECT_EQ(WEXITSTATUS(status_), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/f/control.sock"));
  std::ifstream log(dir_ + "/daemon.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("stopped: a exit status 4, b exit status 4"), std::string::npos) << text.str();
}

// The daemon opens a capture only inside its folder, never through a link
// and never over a file that is not a capture; anywhere else it writes
// only to a file the client opened and passed. The filter keeps the
// frames of the VSAN and switches asked for.
TEST_F(DaemonTest, CaptureStaysInItsFolderOrTakesThePassedFileAndFilters) {
  ASSERT_TRUE(wait_for([&] { return both_registered(); }, 15000));
  const std::string f = dir_ + "/f";
  std::ofstream(f + "/notes.txt") << "keep";
  fs::create_symlink(dir_ + "/victim", f + "/link.pcapng");
  std::ofstream(dir_ + "/victim") << "keep";
  struct row {
    json req;
    std::string error_part;
  };
  for (const row& r :
       {row{{{"path", "../x.pcapng"}}, "'..' would leave the fabric folder"},
        row{{{"path", dir_ + "/outside.pcapng"}}, "is outside the fabric folder"},
        row{{{"path", "link.pcapng"}}, "symbolic link"},
        row{{{"path", "notes.txt"}}, "not a capture of fabricsim"},
        row{{{"path", f + "/notes.txt"}}, "not a capture of fabricsim"},
        row{{{"path", dir_ + "/p.pcapng"}, {"fd", true}}, "no file descriptor came with the request"},
        row{{{"path", "c.pcapng"}, {"switches", {"zz"}}}, "no switch named zz"},
        row{{{"path", "c.pcapng"}, {"vsans", {0}}}, "VSAN 0 is not a number 1 ... 4094"},
        row{{{"path", ""}}, "non-empty"}}) {
    json req = r.req;
    req["cmd"] = "capture-start";
    const json a = call(req);
    EXPECT_EQ(a["ok"], false) << req;
    EXPECT_NE(a.value("error", "").find(r.error_part), std::string::npos) << req << " -> " << a;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/x.pcapng"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside.pcapng"));
  std::ifstream victim(dir_ + "/victim"), notes(f + "/notes.txt");
  std::string v, n;
  victim >> v;
  notes >> n;
  EXPECT_EQ(v, "keep");
  EXPECT_EQ(n, "keep");
  EXPECT_EQ(call({{"cmd", "status"}})["capture"], nullptr);

  // A file outside, opened here and passed: frames of VSAN 1 at switch b only.
  const std::string outside = dir_ + "/passed.pcapng";
  const int fd = ::open(outside.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const json started =
      call({{"cmd", "capture-start"}, {"path", outside}, {"fd", true}, {"switches", {"b"}}, {"vsans", {1}}}, 15000, fd);
  ::close(fd);
  EXPECT_EQ(started, (json{{"ok", true}, {"path", outside}, {"switches", {"b"}}, {"vsans", {1}}}));
  EXPECT_EQ(call({{"cmd", "status"}})["capture"], outside);
  // One query from each switch's management port: only b's is kept.
  for (const char* sw : {"a", "b"})
    EXPECT_EQ(call({{"cmd", "send-fdmi"}, {"switch", sw}, {"ct", "01000000fa1000000100000000000000"}})["ok"], true);
  const json stopped = call({{"cmd", "capture-stop"}});
  EXPECT_EQ(stopped, (json{{"ok", true}, {"path", outside}, {"frames", 2}}));  // b's GRHL and its answer

  // A capture of ours is overwritten when asked for again, inside the folder too.
  fs::copy_file(outside, f + "/again.pcapng");
  EXPECT_EQ(call({{"cmd", "capture-start"}, {"path", "again.pcapng"}})["path"], f + "/again.pcapng");
  EXPECT_EQ(call({{"cmd", "capture-start"}, {"path", "other.pcapng"}})["error"],
            "a capture is already running to " + f + "/again.pcapng");
  EXPECT_EQ(call({{"cmd", "capture-stop"}})["frames"], 0);
  EXPECT_LT(fs::file_size(f + "/again.pcapng"), fs::file_size(outside));
}

}  // namespace
