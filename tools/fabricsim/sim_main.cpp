// Entry point of fabricsim: the command line, the configuration check, the
// fabric folder and sockets, detaching from the terminal unless told to stay,
// then the daemon's loop. See docs/fabricsim.md.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "tools/fabricsim/sim_config.h"
#include "tools/fabricsim/sim_daemon.h"

namespace {

// The statuses of sysexits.h, as fdmi and fdmictl use them: a command line
// that cannot be used (EX_USAGE), a fabric file that cannot (EX_DATAERR).
constexpr int k_exit_usage = 64;
constexpr int k_exit_config = 65;
constexpr int k_exit_start = 1;

// Joins a relative path to the working directory without resolving "..": "run" in /tmp becomes
// "/tmp/run". When getcwd fails the path comes back as given.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return std::string(cwd) + "/" + p;
}

// Continues after short writes; on an error it gives up without telling the caller.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  sim::options o;
  CLI::App app{"Simulated switch platform: runs one fdmi per switch of a fabric and plays every service around them."};
  app.set_version_flag("--version", "fabricsim " FABRICSIM_VERSION);
  app.add_option("--config", o.config_path, "fabric description (TOML), required")->type_name("FILE");
  app.add_option("--dir", o.dir, "run and store folders, logs and control.sock of the fabric (created when missing), required")
      ->type_name("FOLDER");
  app.add_option("--fdmi", o.fdmi, "the fdmi binary started for each switch, required")->type_name("PATH");
  app.add_flag("--foreground", o.foreground, "stay attached and log to standard error");
  app.add_flag("--verbose", o.verbose, "also log every dropped frame and message");
  app.footer("Exit status: 0 stopped cleanly, 1 start-up failure, 64 bad usage, 65 a bad fabric file.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print and end with 0; a complaint is a usage error.
    return app.exit(e) == 0 ? 0 : k_exit_usage;
  }
  // Every missing option named at once, rather than one per attempt.
  std::string missing;
  for (const auto& [value, name] : {std::pair{&o.config_path, "--config FILE (the fabric description)"},
                                    std::pair{&o.dir, "--dir FOLDER (the fabric folder)"},
                                    std::pair{&o.fdmi, "--fdmi PATH (the fdmi binary)"}})
    if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty()) {
    std::fprintf(stderr, "fabricsim: missing %s; see fabricsim --help\n", missing.c_str());
    return k_exit_usage;
  }
  o.dir = absolute(o.dir);
  o.fdmi = absolute(o.fdmi);
  if (::access(o.fdmi.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "fabricsim: %s is not an executable: %s\n", o.fdmi.c_str(), std::strerror(errno));
    return k_exit_start;
  }

  sim::config cfg;
  try {
    cfg = sim::load_config(o.config_path);
  } catch (const sim::config_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return k_exit_config;
  }

  sim::daemon d(std::move(cfg), o);
  std::string why;
  if (!d.prepare(&why)) {
    std::fprintf(stderr, "fabricsim: %s\n", why.c_str());
    return k_exit_start;
  }

  int ready_fd = -1;
  if (!o.foreground) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "fabricsim: pipe: %s\n", std::strerror(errno));
      return k_exit_start;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "fabricsim: fork: %s\n", std::strerror(errno));
      return k_exit_start;
    }
    if (pid > 0) {
      // The parent returns once the daemon serves its control socket; it
      // must not run the daemon's destructor, which removes the sockets.
      ::close(p[1]);
      pollfd pf{p[0], POLLIN, 0};
      char c = 0;
      const bool ok = ::poll(&pf, 1, 30000) == 1 && ::read(p[0], &c, 1) == 1 && c == 'R';
      if (ok) std::printf("fabricsim: running, pid %d, control socket %s/control.sock\n", pid, o.dir.c_str());
      else std::fprintf(stderr, "fabricsim: the daemon did not start; see %s/fabricsim.log\n", o.dir.c_str());
      std::fflush(nullptr);
      ::_exit(ok ? 0 : k_exit_start);
    }
    ::close(p[0]);
    ready_fd = p[1];
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int logf = ::open((o.dir + "/fabricsim.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null >= 0) ::dup2(null, 0);
    if (logf >= 0) {
      ::dup2(logf, 1);
      ::dup2(logf, 2);
    }
    if (null > 2) ::close(null);
    if (logf > 2) ::close(logf);
  }
  {
    const std::string pidfile = o.dir + "/fabricsim.pid";
    const int fd = ::open(pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, std::to_string(::getpid()) + "\n");
      ::close(fd);
    }
  }
  if (ready_fd >= 0) {
    write_all(ready_fd, "R");
    ::close(ready_fd);
  }
  int status = k_exit_start;
  try {
    status = d.run();
  } catch (const std::exception& e) {
    // The daemon's destructor, run on the way out, still stops every server.
    std::fprintf(stderr, "fabricsim: %s\n", e.what());
  }
  ::unlink((o.dir + "/fabricsim.pid").c_str());
  return status;
}
