// The real fdmi binary as an operator's service, in a fresh temporary folder:
// its command line, the lock that keeps a second instance off its folders,
// the notify protocol of a service manager played here by a datagram
// socket (READY, WATCHDOG cadence, STOPPING, STATUS), the stateful start
// after an unclean end, the refusal of folders and store files that are not
// safely its own, and the journal's priority prefixes. Every wait is
// bounded; children are killed and the folder removed whatever happens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// base_env walks this list to build a child's environment; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using env_map = std::map<std::string, std::string>;

constexpr const char* k_stores[] = {"fdmi_runtime_cfg.varn", "fdmi_runtime_db.varn", "fdmi_runtime_dbg.varn"};

// A file that cannot be opened gives an empty string, so a search for some text in a missing log
// fails as a test expectation instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until every path exists or wait_ms passes.
bool appear(const std::vector<std::string>& paths, int wait_ms) {
  // The steady clock keeps a change of the wall time from cutting the wait short or stretching it.
  const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    bool all = true;
    for (const std::string& p : paths) all = all && fs::exists(p);
    if (all) return true;
    // The deadline is tested after the look at the paths, so even a wait of 0 ms checks them once.
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// lstat reports a symbolic link itself, not its target. The fallback 0xFFFF has bits outside the
// 07777 mask, so a missing path cannot equal a real mode.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// One child process of the binary, with its own environment and streams.
struct child {
  // -1 means there is no process left to wait for. wait_exit and kill_now set it once they have
  // reaped the child, so a later kill_now cannot hit a process that got the same number.
  pid_t pid = -1;
  std::string out, err;  // files of its standard output and error

  // Exit status (128 + signal when killed), or none within wait_ms.
  std::optional<int> wait_exit(int wait_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        // A child ended by SIGKILL yields 137 (128 + 9), which no test expects, so a killed
        // process does not pass for an orderly exit.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // On a timeout pid is kept, so TearDown can still kill and reap the child.
      if (clock_type::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool alive() {
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
  }
  // The blocking waitpid ends soon because SIGKILL cannot be caught. Once it returns, the process
  // and its descriptors are gone, so a test may start a successor or open the stores.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  // The file is read anew at each call, so a running child shows what it has written so far; read
  // it after wait_exit for the whole text.
  [[nodiscard]] std::string err_text() const { return slurp(err); }
  [[nodiscard]] std::string out_text() const { return slurp(out); }
};

// The service manager's notify socket.
class notify_listener {
 public:
  // bind creates the socket file, so the listener has to exist before the child that is told its
  // path. A failed socket or bind leaves fd_ at -1, which ok() reports.
  explicit notify_listener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed address and the limit of one byte less than the field keep the path terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~notify_listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice.
  notify_listener(const notify_listener&) = delete;
  notify_listener& operator=(const notify_listener&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // One call takes one datagram, so lines sent together, such as READY and STATUS, come back as
  // one string. A timeout or an error gives nothing, while an empty datagram gives an empty
  // string.
  std::optional<std::string> recv(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return std::string(b, static_cast<size_t>(n));
  }
  // The first message containing text, within wait_ms; the ones before it
  // are appended to skipped.
  std::optional<std::string> until(const std::string& text, int wait_ms, std::vector<std::string>* skipped = nullptr) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    while (clock_type::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      // The floor of 1 ms matters twice: 0.4 ms left would round down to 0 and make the loop spin,
      // and a deadline that has just passed would give a negative number, which poll takes as a
      // wait without end.
      const auto m = recv(static_cast<int>(std::max<int64_t>(1, left.count())));
      // Running out of time here is no failure in itself; the loop condition decides whether the
      // deadline has passed.
      if (!m) continue;
      if (m->find(text) != std::string::npos) return m;
      if (skipped != nullptr) skipped->push_back(*m);
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Each test gets a fresh root. base_env points the three fdmi folders below it, spawn records its
// child in children, and TearDown works from these two members, so a test may stop at a failed
// ASSERT without cleaning up after itself.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/fdmi_svc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    // The children go first, because a running one could still create files while the tree is
    // being removed.
    for (child& c : children) c.kill_now();
    std::error_code ec;
    // Folders that a test gave to another user are taken back before the removal. The chown result
    // is dropped on purpose, and the negation is there because GCC warns about some ignored
    // results even behind a plain void cast.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
      (void)!::chown(it->path().c_str(), ::geteuid(), ::getegid());
    fs::remove_all(root, ec);
  }

  // The environment of every child: ours without fdmi's and the service
  // manager's variables, plus the folders of this test, plus extra ("" as a
  // value removes a variable).
  env_map base_env() const {
    env_map env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      // The split is at the first equals sign, so "A=b=c" becomes the key A with the value "b=c".
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = kv.substr(0, eq);
      // Left in, these would let the machine that runs the tests decide the outcome: a real
      // NOTIFY_SOCKET, for example, would send the child's messages to the actual service manager
      // instead of a test's listener.
      if (k.starts_with("FDMI_") || k == "NOTIFY_SOCKET" || k.starts_with("WATCHDOG_") || k == "JOURNAL_STREAM" ||
          k == "RUNTIME_DIRECTORY" || k == "STATE_DIRECTORY" || k == "XDG_RUNTIME_DIR" || k == "XDG_STATE_HOME")
        continue;
      env[k] = kv.substr(eq + 1);
    }
    env["FDMI_RUN_DIR"] = root + "/run";
    env["FDMI_VOLATILE_DIR"] = root + "/vol";
    env["FDMI_NONVOLATILE_DIR"] = root + "/nonvol";
    return env;
  }

  // Returns right after the fork, so the caller must wait with appear, until or wait_exit before
  // it relies on anything the child does. All strings and pointer arrays are built beforehand,
  // which leaves the forked child just a few system calls to make before it becomes fdmi.
  child& spawn(const std::vector<std::string>& args, const env_map& extra = {}, bool umask_zero = false) {
    env_map env = base_env();
    for (const auto& [k, v] : extra) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    child c;
    // The number is the child's index in children: the first writes stdout0.log, the second
    // stdout1.log, so a later instance does not truncate the log of an earlier one.
    const std::string n = std::to_string(children.size());
    c.out = root + "/stdout" + n + ".log";
    c.err = root + "/stderr" + n + ".log";
    // Opened here, so a test can name the stream's inode (JOURNAL_STREAM).
    const int out_fd = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The close-on-exec flag drops these numbers at execve, while the copies made by dup2 do not
    // inherit it and stay open as streams 1 and 2.
    const int err_fd = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (journal_err) {
      // systemd names the journal stream as device:inode in JOURNAL_STREAM, and a service compares
      // that with its own standard error. Giving the numbers of the log file makes this file pass
      // for the journal.
      struct stat st{};
      ::fstat(err_fd, &st);
      env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into env_text, so it must be complete by now; a later push_back could
    // move the strings and leave them dangling.
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{FDMI_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child leaves through _exit if execve fails, so it neither runs the test program's exit
    // handlers nor flushes its buffered output a second time. Status 127 then tells a failed
    // launch from fdmi's own statuses.
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      // This changes the mask in the child alone; execve keeps it, so the modes of new files
      // depend on what fdmi itself asks for.
      if (umask_zero) ::umask(0);
      ::execve(FDMI_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    children.push_back(c);
    return children.back();
  }

  // vol is the volatile folder itself; the kolva/tmp part below it is made by fdmi, not by the
  // tests that wait for these files.
  std::vector<std::string> store_paths(const std::string& vol) const {
    std::vector<std::string> p;
    for (const char* s : k_stores) p.push_back(vol + "/kolva/tmp/" + s);
    return p;
  }

  std::string root;
  std::deque<child> children;  // references to its children stay valid
  // spawn reads this when it builds the environment, so it must be set before the child is started
  // and does not affect one already running.
  bool journal_err = false;
};

// ---- command line -----------------------------------------------------------

struct cli_case {
  // An empty out or err matches any output, since a search for an empty string succeeds at
  // position 0. Such a row leaves that stream unchecked rather than demanding silence.
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // expected in standard output
  const char* err;  // expected in standard error
};

TEST_F(Service, CommandLineAnswersAndRefusesWithoutStartingAServer) {
  const cli_case cases[] = {
      {"help", {"--help"}, 0, "Usage: fdmi [OPTION]", ""},
      {"short help", {"-h"}, 0, "--nonvolatile-dir DIR", ""},
      {"version", {"--version"}, 0, "fdmi 0.", ""},
      {"short version", {"-V"}, 0, "fdmi 0.", ""},
      {"help after a folder option", {"--run-dir", "/nowhere", "--help"}, 0, "Exit statuses", ""},
      {"unknown option", {"--frobnicate"}, 64, "", "unknown option '--frobnicate'. Run 'fdmi --help'"},
      {"unknown short option", {"-x"}, 64, "", "unknown option '-x'"},
      {"argument", {"start"}, 64, "", "unexpected argument 'start'"},
      {"option without its folder", {"--volatile-dir"}, 64, "", "--volatile-dir needs a folder after it"},
      {"empty folder", {"--run-dir="}, 64, "", "--run-dir needs a folder, not an empty text"},
  };
  for (const cli_case& c : cases) {
    SCOPED_TRACE(c.name);
    child& ch = spawn(c.args);
    // A timeout yields no value, which compares unequal to every status, so a process that starts
    // serving instead of answering fails here. Waiting first also makes the logs complete for the
    // next checks.
    EXPECT_EQ(ch.wait_exit(5000), c.status);
    EXPECT_NE(ch.out_text().find(c.out), std::string::npos) << ch.out_text();
    EXPECT_NE(ch.err_text().find(c.err), std::string::npos) << ch.err_text();
    // Nothing was created: no folder, no socket, no store.
    EXPECT_FALSE(fs::exists(root + "/run"));
    EXPECT_FALSE(fs::exists(root + "/vol"));
    EXPECT_FALSE(fs::exists(root + "/nonvol"));
  }
}

// base_env still names run, vol and nonvol, so both sources are present and compete. The options
// come in both spellings, with the folder as the next argument and after an equals sign.
TEST_F(Service, FolderOptionsWinOverTheVariables) {
  child& c = spawn({"--run-dir", root + "/o_run", "--volatile-dir=" + root + "/o_vol", "--nonvolatile-dir",
                    root + "/o_nv"});
  std::vector<std::string> want = store_paths(root + "/o_vol");
  want.push_back(root + "/o_run/fdmi.fs1");
  ASSERT_TRUE(appear(want, 5000)) << c.err_text();
  EXPECT_TRUE(fs::is_directory(root + "/o_nv"));
  // The folders named by the variables must not even be created, which shows that they were
  // overruled before any use.
  EXPECT_FALSE(fs::exists(root + "/run"));
  EXPECT_FALSE(fs::exists(root + "/vol"));
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  // These tests expect status 4 after SIGTERM. 143 (128 + 15) would mean the signal killed the
  // process instead of being handled.
  EXPECT_EQ(c.wait_exit(5000), 4) << c.err_text();
}

// ---- one instance per folder --------------------------------------------------

struct file_mark {
  // A changed inode reveals a file that was replaced, while size and time of modification reveal
  // one that was written in place.
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const file_mark&) const = default;
};

// Keyed by path, so an added or removed entry makes two maps differ just as a changed one does. An
// entry that vanishes between the listing and lstat is left out.
std::map<std::string, file_mark> marks(const std::string& dir) {
  std::map<std::string, file_mark> m;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes
    // before the product so that it is computed in 64 bits.
    m[it->path().string()] = {st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return m;
}

TEST_F(Service, SecondInstanceOnTheSameFoldersEndsWithStatusThreeAndTouchesNothing) {
  child& first = spawn({});
  std::vector<std::string> want = store_paths(root + "/vol");
  want.push_back(root + "/run/fdmi.ep");
  want.push_back(root + "/run/fdmi.fs2");
  ASSERT_TRUE(appear(want, 5000)) << first.err_text();
  // The pause lets the first instance finish its start-up writes; a late one would otherwise look
  // like the work of the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before_run = marks(root + "/run");
  const auto before_vol = marks(root + "/vol");

  // The same folders; then only the runtime store folder shared.
  const env_map same_store = {{"FDMI_RUN_DIR", root + "/run2"}};
  // In the second round just the run folder differs, as base_env goes on naming the same vol and
  // nonvol. A free run folder must not be enough to start.
  for (const env_map& extra : {env_map{}, same_store}) {
    child& second = spawn({}, extra);
    EXPECT_EQ(second.wait_exit(5000), 3) << second.err_text();
    EXPECT_NE(second.err_text().find("in use by another fdmi process"), std::string::npos) << second.err_text();
    EXPECT_FALSE(fs::exists(root + "/run2/fdmi.ep"));
  }
  // Compared while the first instance still runs, before its own shutdown can change the folders.
  EXPECT_EQ(marks(root + "/run"), before_run);
  EXPECT_EQ(marks(root + "/vol"), before_vol);

  ASSERT_TRUE(first.alive()) << first.err_text();
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(first.wait_exit(5000), 4) << first.err_text();
  // The lock went with the process: the folders serve again.
  child& again = spawn({});
  ASSERT_TRUE(appear({root + "/run/fdmi.fs2"}, 5000)) << again.err_text();
  ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
  EXPECT_EQ(again.wait_exit(5000), 4) << again.err_text();
}

// ---- the service manager's notify protocol -----------------------------------

TEST_F(Service, NotifySocketHearsReadyWatchdogWithinHalfIntervalsAndStopping) {
  notify_listener sm(root + "/notify.sock");
  ASSERT_TRUE(sm.ok());
  // The interval in milliseconds; the variable wants microseconds, so the child is given 800000.
  constexpr int64_t k_watchdog_ms = 800;
  child& c = spawn({}, {{"NOTIFY_SOCKET", root + "/notify.sock"},
                        {"WATCHDOG_USEC", std::to_string(k_watchdog_ms * 1000)}});

  std::vector<std::string> before;
  const auto ready = sm.until("READY=1", 5000, &before);
  ASSERT_TRUE(ready) << c.err_text();
  EXPECT_NE(ready->find("STATUS=Serving as the active instance after a stateless start"), std::string::npos)
      << *ready;
  // Serving means the stores are open and the sockets bound.
  for (const std::string& p : store_paths(root + "/vol")) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.fs1"));
  // This marker exists while an instance serves under a notify socket; what a later start finds of
  // it decides between stateful and stateless.
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.running"));

  // The watchdog: never twice within half the interval, never a whole
  // interval without one (a quarter's slack for this shared machine).
  std::vector<clock_type::time_point> beats;
  const auto until = clock_type::now() + std::chrono::milliseconds(4 * k_watchdog_ms);
  while (clock_type::now() < until) {
    // The short wait lets the loop end within about 50 ms of the window's close. Beats are timed
    // on receipt, not when they were sent.
    const auto m = sm.recv(50);
    if (m && *m == "WATCHDOG=1") beats.push_back(clock_type::now());
  }
  // The window is 3200 ms, so a beat every 400 ms gives about 8 and one every 800 ms about 4. The
  // minimum also keeps the loop below from passing with nothing to compare.
  ASSERT_GE(beats.size(), 4u);
  for (size_t i = 1; i < beats.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]).count();
    // For 800 ms a gap must lie between 360 and 800 ms. The 40 ms allow for a beat that was
    // received late followed by one received on time.
    EXPECT_GE(gap, k_watchdog_ms / 2 - 40) << "beat " << i;
    EXPECT_LE(gap, k_watchdog_ms) << "beat " << i;
  }

  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  // Watchdog messages still queued ahead of this one are read and passed over by until.
  const auto stopping = sm.until("STOPPING=1", 3000);
  ASSERT_TRUE(stopping) << c.err_text();
  EXPECT_EQ(c.wait_exit(5000), 4) << c.err_text();
  // A clean end: the next start is stateless.
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.running"));
}

// Marks a store's file with a row of its own, which a stateless start wipes
// and a stateful one keeps.
bool plant(const std::string& file) {
  // Without the create flag a missing store makes the open fail instead of leaving a new empty
  // database, so false also reports a store that was not there.
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "INSERT INTO meta(name, val) VALUES ('planted', 7)", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  // SQLite usually hands out a handle even when the open fails, so it is closed on that path too;
  // closing null does nothing.
  sqlite3_close(db);
  return ok;
}

// False means that the row was not read, whether the row, its table or the file is missing. The
// read-only open cannot create or alter the store.
bool planted(const std::string& file) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT val FROM meta WHERE name = 'planted'", -1, &st, nullptr) == SQLITE_OK)
      found = sqlite3_step(st) == SQLITE_ROW;
    // The statement has to go before the close, which would otherwise report the database as busy
    // and keep the handle open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

// Three instances run one after the other on the same folders and the same listener. The first is
// killed, the second must find its state, and the second's clean stop prepares the stateless start
// of the third.
TEST_F(Service, RestartAfterAnUncleanEndIsStatefulAndAfterSigtermStateless) {
  notify_listener sm(root + "/notify.sock");
  ASSERT_TRUE(sm.ok());
  const env_map notify = {{"NOTIFY_SOCKET", root + "/notify.sock"}};
  const std::string db = root + "/vol/kolva/tmp/fdmi_runtime_db.varn";

  child& first = spawn({}, notify);
  const auto r1 = sm.until("READY=1", 5000);
  ASSERT_TRUE(r1) << first.err_text();
  EXPECT_NE(r1->find("stateless start"), std::string::npos) << *r1;
  // SIGKILL gives the process no chance to remove its marker, and that leftover file is what
  // records the unclean end.
  first.kill_now();
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.running"));
  // Done after the kill has been reaped, so no other process has the store open while the row goes
  // in.
  ASSERT_TRUE(plant(db));

  child& second = spawn({}, notify);
  const auto r2 = sm.until("READY=1", 5000);
  ASSERT_TRUE(r2) << second.err_text();
  EXPECT_NE(r2->find("stateful start"), std::string::npos) << *r2;
  ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
  EXPECT_EQ(second.wait_exit(5000), 4) << second.err_text();
  EXPECT_TRUE(planted(db));  // the store was opened, not re-created
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.running"));

  child& third = spawn({}, notify);
  const auto r3 = sm.until("READY=1", 5000);
  ASSERT_TRUE(r3) << third.err_text();
  EXPECT_NE(r3->find("stateless start"), std::string::npos) << *r3;
  ASSERT_EQ(::kill(third.pid, SIGTERM), 0);
  EXPECT_EQ(third.wait_exit(5000), 4) << third.err_text();
  // The row survived the second instance and is gone after the third, so it was the stateless
  // start that wiped it.
  EXPECT_FALSE(planted(db));
}

TEST_F(Service, WithoutNotifySocketNoMarkerIsKept) {
  child& c = spawn({});
  ASSERT_TRUE(appear({root + "/run/fdmi.fs2"}, 5000)) << c.err_text();
  // A kill rather than SIGTERM: an orderly stop is expected to remove the marker, so its absence
  // afterwards would prove nothing here.
  c.kill_now();
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.running"));
}

// ---- folders that are not safely fdmi's own ------------------------------------

TEST_F(Service, DefaultFoldersAreMadeOwnerOnlyWhateverTheUmask) {
  // The empty values make spawn erase these variables, which forces fdmi onto its default folders;
  // the XDG ones keep those below the test's root.
  const env_map defaults = {{"FDMI_RUN_DIR", ""},
                            {"FDMI_VOLATILE_DIR", ""},
                            {"FDMI_NONVOLATILE_DIR", ""},
                            {"XDG_RUNTIME_DIR", root + "/xdg"},
                            {"XDG_STATE_HOME", root + "/state"}};
  child& c = spawn({}, defaults, true);
  const std::string base = root + "/xdg/fdmi";
  ASSERT_TRUE(appear({base + "/run/fdmi.fs2", base + "/volatile/kolva/tmp/fdmi_runtime_db.varn"}, 5000))
      << c.err_text();
  for (const std::string& d : {base, base + "/run", base + "/volatile", root + "/state/fdmi",
                               root + "/state/fdmi/nonvolatile"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const char* s : {"fdmi.ep", "fdmi.fs1", "fdmi.fs2"}) EXPECT_EQ(mode_of(base + "/run/" + s), 0600u) << s;
  // What the stores make below their folders is the owner's alone too.
  EXPECT_EQ(mode_of(base + "/volatile/kolva/tmp"), 0700u);
  // SQLite by itself creates files with mode 0644, and a zero umask would leave that unchanged, so
  // 0600 has to come from fdmi.
  EXPECT_EQ(mode_of(base + "/volatile/kolva/tmp/fdmi_runtime_db.varn"), 0600u);
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  EXPECT_EQ(c.wait_exit(5000), 4) << c.err_text();
}

struct folder_case {
  const char* name;
  const char* dir;  // below the test's root, made beforehand
  mode_t mode;
  bool foreign;     // owned by another user (needs root to set up)
  bool is_default;  // below XDG_RUNTIME_DIR rather than named by a variable
  const char* said;
};

TEST_F(Service, FoldersAnotherUserOwnsOrMayWriteAreRefusedBeforeAnythingIsBound) {
  const folder_case cases[] = {
      {"default folder of another user", "xdg/fdmi", 0777, true, true, "belongs to user 65534"},
      {"default folder writable by all", "xdg/fdmi", 0777, false, true, "may be written by every user (mode 0777)"},
      {"default folder writable by its group", "xdg/fdmi", 0770, false, true, "may be written by its group"},
      {"named folder of another user", "named", 0700, true, false, "belongs to user 65534"},
      {"named folder writable by all", "named", 0777, false, false, "may be written by every user"},
  };
  for (const folder_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    // Without root the two foreign rows are skipped and the other three still run.
    if (fc.foreign && ::geteuid() != 0) continue;  // only root can give a folder away
    const std::string dir = root + "/" + fc.dir;
    fs::create_directories(dir);
    // The mode is set separately because creating a folder applies the umask: 0777 under 022 would
    // come out as 0755 and miss the case.
    ASSERT_EQ(::chmod(dir.c_str(), fc.mode), 0);
    if (fc.foreign) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    env_map extra = {{"XDG_STATE_HOME", root + "/state"}};
    // For a default folder the variable is erased and XDG_RUNTIME_DIR points one level above dir,
    // so that the fdmi folder prepared here is the one chosen.
    if (fc.is_default) {
      extra["FDMI_RUN_DIR"] = "";
      extra["XDG_RUNTIME_DIR"] = root + "/xdg";
    } else {
      extra["FDMI_RUN_DIR"] = dir;
    }
    child& c = spawn({}, extra);
    EXPECT_EQ(c.wait_exit(5000), 1) << c.err_text();
    EXPECT_NE(c.err_text().find(fc.said), std::string::npos) << c.err_text();
    EXPECT_NE(c.err_text().find("fdmi refuses it"), std::string::npos) << c.err_text();
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing is made in a refused folder";
    (void)!::chown(dir.c_str(), ::geteuid(), ::getegid());
    // Several rows reuse the same path with another owner or mode, so each must start without the
    // folder of the one before.
    fs::remove_all(root + "/xdg");
    fs::remove_all(root + "/named");
  }
}

TEST_F(Service, LinkPlantedAmongTheDefaultFoldersIsRefused) {
  fs::create_directories(root + "/xdg/fdmi");
  // The parent gets an acceptable mode, so the link is the one thing left to object to.
  ASSERT_EQ(::chmod((root + "/xdg/fdmi").c_str(), 0700), 0);
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/xdg/fdmi/volatile");
  child& c = spawn({}, {{"FDMI_VOLATILE_DIR", ""}, {"XDG_RUNTIME_DIR", root + "/xdg"}});
  EXPECT_EQ(c.wait_exit(5000), 1) << c.err_text();
  EXPECT_NE(c.err_text().find("is a symbolic link"), std::string::npos) << c.err_text();
  // The link leads here, so an empty folder shows that nothing was written through it.
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  // The run folder itself is in order, yet no socket may appear there when another folder is
  // refused.
  EXPECT_FALSE(fs::exists(root + "/run/fdmi.ep"));
}

TEST_F(Service, SymlinkedStoreFileIsRefusedAndItsTargetLeftAlone) {
  fs::create_directories(root + "/vol/kolva/tmp");
  const std::string victim = root + "/precious";
  std::ofstream(victim) << "not a store";
  fs::create_symlink(victim, root + "/vol/kolva/tmp/fdmi_runtime_db.varn");
  child& c = spawn({});
  EXPECT_EQ(c.wait_exit(5000), 1) << c.err_text();
  EXPECT_NE(c.err_text().find("FDMI_INIT_FAILED"), std::string::npos) << c.err_text();
  EXPECT_EQ(slurp(victim), "not a store");
  // The link must still be there: replacing it with a fresh store would also spare the target, but
  // is not the refusal wanted here.
  EXPECT_TRUE(fs::is_symlink(root + "/vol/kolva/tmp/fdmi_runtime_db.varn"));
  // SQLite keeps its write-ahead log beside the database under this suffix, so such a file would
  // show that the target had been opened as one.
  EXPECT_FALSE(fs::exists(victim + "-wal"));
}

// ---- the journal ---------------------------------------------------------------

TEST_F(Service, LinesCarryPriorityPrefixesWhenStandardErrorIsTheJournal) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "file");
    journal_err = journal;
    child& c = spawn({});
    ASSERT_TRUE(appear({root + "/run/fdmi.fs2"}, 5000)) << c.err_text();
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(c.wait_exit(5000), 4) << c.err_text();
    std::istringstream lines(c.err_text());
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      // Lines that start with the program's name are left out of both the count and the format
      // check.
      if (line.starts_with("fdmi: ")) continue;
      ++seen;
      // The number in angle brackets is a syslog priority, as systemd reads it at the start of a
      // line; 7 is debug.
      if (journal) EXPECT_TRUE(line.starts_with("<7>debug 7 ")) << line;
      else EXPECT_TRUE(line.starts_with("20")) << line;
    }
    // Without a minimum an empty log would pass, because the loop would have checked nothing.
    EXPECT_GE(seen, 2);
  }
}

}  // namespace
