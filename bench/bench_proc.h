// Shared by the figures that drive real processes (fabric_bench, snmp_bench,
// read_bench): a failure that unwinds to main, the build folder the binaries are found
// in, running a program to its end, and a fabric's temporary folder that is
// stopped and removed on the way out.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench_proc {

namespace fs = std::filesystem;

// Thrown rather than exiting on the spot, so that a fabric already started is
// stopped by its owner on the way out (its daemon runs detached).
struct bench_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] inline void die(const std::string& why) { throw bench_failure(why); }

// The build folder: bench/.. of this binary.
inline const fs::path& build_dir() {
  static const fs::path dir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  return dir;
}

// In a forked child: runs the program with env added to the environment;
// exit status 127 when it cannot.
[[noreturn]] inline void exec_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  execv(a[0], a.data());
  _exit(127);
}

// Runs a program, its standard output to out_file (or nowhere), with env
// added to the environment; its exit status, 128 when it did not exit.
// quiet sends its standard error nowhere too.
inline int run(const std::vector<std::string>& argv, const std::string& out_file = {},
               const std::vector<std::string>& env = {}, bool quiet = false) {
  std::fflush(stdout);  // else the child's copy of the buffer is written too
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (std::freopen(out_file.empty() ? "/dev/null" : out_file.c_str(), "w", stdout) == nullptr) _exit(127);
    if (quiet && std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    exec_child(argv, env);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The fabric's folder, stopped and removed on the way out; with keep, left
// in place and named on standard error after kept_note.
struct fabric {
  fs::path dir;
  bool started = false;
  bool keep = false;
  std::string kept_note;

  // tmpl: mkdtemp's template, short: the sockets' paths must stay under 108 bytes.
  fabric(bool keep_dir, std::string tmpl, std::string note) : keep(keep_dir), kept_note(std::move(note)) {
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  ~fabric() {
    if (started) (void)run({ctl(), "--dir", dir.string(), "stop"});
    if (keep) {
      std::fprintf(stderr, "%s%s\n", kept_note.c_str(), dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fabric(const fabric&) = delete;
  fabric& operator=(const fabric&) = delete;

  static std::string ctl() { return (build_dir() / "tools/fdmictl/fdmictl").string(); }
};

}  // namespace bench_proc
