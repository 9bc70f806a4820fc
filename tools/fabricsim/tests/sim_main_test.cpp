// fabricsim's command line: --help and --version end at once with status 0
// and start nothing; what is missing or unknown is said in words, status 64
// (EX_USAGE); a fabric file that cannot be read, status 65.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct outcome {
  int status = -1;
  std::string out;  // standard output and error
};

outcome run(const std::string& args) {
  outcome o;
  const std::string cmd = std::string(FABRICSIM_BINARY) + " " + args + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

TEST(CommandLine, HelpVersionAndWhatIsMissingOrUnknown) {
  struct row {
    const char* args;
    int status;
    const char* says;
  };
  for (const row& r : {row{"--help", 0, "--config FILE"}, row{"--version", 0, "fabricsim "},
                       row{"", 64, "missing --config FILE (the fabric description), --dir FOLDER (the fabric folder), "
                                  "--fdmi PATH (the fdmi binary)"},
                       row{"--config x.toml --dir /nonexistent/f", 64, "missing --fdmi PATH (the fdmi binary)"},
                       row{"--config", 64, "--config"}, row{"--bogus", 64, "--bogus"},
                       row{"--config /nonexistent/fabric.toml --dir /tmp --fdmi /bin/true", 65, "fabric.toml"}}) {
    const outcome o = run(r.args);
    EXPECT_EQ(o.status, r.status) << r.args << ": " << o.out;
    EXPECT_NE(o.out.find(r.says), std::string::npos) << r.args << ": " << o.out;
  }
}

}  // namespace
