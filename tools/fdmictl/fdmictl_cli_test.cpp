// fdmictl's command line as a person types it, through the real binary and
// without a fabric: every --help ends with the global options once; an
// unknown sub-command is named with the nearest ones; whatever cannot be
// used is refused with status 64 before anything is sent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct outcome {
  int status = -1;
  std::string out;  // standard output and error
};

// The arguments are the test's own words, never quoted.
outcome fdmictl(const std::string& args) {
  outcome o;
  const std::string cmd = std::string(FDMICTL_BINARY) + " " + args + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The names under "Subcommands:" of a help text.
std::vector<std::string> subcommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Subcommands:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ') break;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST(CommandLine, EveryHelpEndsWithTheGlobalOptionsOnce) {
  const outcome top = fdmictl("--help");
  ASSERT_EQ(top.status, 0) << top.out;
  EXPECT_EQ(count(top.out, "Global options"), 1u) << top.out;
  const std::vector<std::string> subs = subcommands(top.out);
  ASSERT_GE(subs.size(), 30u) << top.out;
  size_t seen = 0;
  for (const auto& sub : subs) {
    const outcome h = fdmictl(sub + " --help");
    ASSERT_EQ(h.status, 0) << sub << ": " << h.out;
    EXPECT_EQ(count(h.out, "Global options"), 1u) << sub << ":\n" << h.out;
    EXPECT_EQ(count(h.out, "64 bad usage"), 1u) << sub << ":\n" << h.out;
    ++seen;
    // The sub-commands below this one; cli takes its switch first.
    const std::string prefix = sub + (h.out.find("\n  switch TEXT REQUIRED") != std::string::npos ? " sw1 " : " ");
    for (const auto& inner : subcommands(h.out)) {
      const outcome ih = fdmictl(prefix + inner + " --help");
      ASSERT_EQ(ih.status, 0) << prefix << inner << ": " << ih.out;
      EXPECT_EQ(count(ih.out, "Global options"), 1u) << prefix << inner << ":\n" << ih.out;
      ++seen;
    }
  }
  EXPECT_GE(seen, subs.size() + 9);  // cli's six, capture's two, store's one at least
  // A sub-command's own footer stays before the global options.
  const outcome rhba = fdmictl("rhba --help");
  EXPECT_LT(rhba.out.find("maximum-ct-payload-length"), rhba.out.find("Global options")) << rhba.out;
}

TEST(CommandLine, AnUnknownSubCommandIsNamedWithTheNearest) {
  struct row {
    const char* args;
    const char* says;
  };
  for (const row& r : {
           row{"shwo", "fdmictl: unknown sub-command 'shwo'; did you mean show?"},
           row{"--dir /nonexistent stauts", "unknown sub-command 'stauts'; did you mean status?"},
           row{"Show", "unknown sub-command 'Show'; did you mean show?"},
           row{"run", "did you mean running-config?"},
           row{"vsan 10", "did you mean vsan-create or vsan-delete?"},
           row{"logging-levle sw1 5", "did you mean logging-level?"},
           row{"--json dhab 10:00:00:00:00:00:00:01", "did you mean dhba or dhat?"},
           row{"cli sw1 hbsa", "fdmictl: cli has no sub-command 'hbsa'; did you mean hbas or hba?"},
           row{"cli sw1 --timeout-ms 100 prot 10:00:00:00:00:00:00:01", "cli has no sub-command 'prot'; did you mean port?"},
           row{"capture strat x.pcapng", "capture has no sub-command 'strat'; did you mean start?"},
           row{"store dupm f", "store has no sub-command 'dupm'; did you mean dump?"},
           row{"frobnicate", "unknown sub-command 'frobnicate'; fdmictl --help lists them"},
       }) {
    const outcome o = fdmictl(r.args);
    EXPECT_EQ(o.status, 64) << r.args << ": " << o.out;
    EXPECT_NE(o.out.find(r.says), std::string::npos) << r.args << ": " << o.out;
  }
  // Under --json the complaint is JSON as well.
  const outcome j = fdmictl("--json shwo");
  EXPECT_EQ(j.out, "{\"error\":\"unknown sub-command 'shwo'; did you mean show?\",\"ok\":false}\n");
}

TEST(CommandLine, WhatCannotBeUsedIsRefusedWithStatus64BeforeAnythingIsSent) {
  // No daemon runs in /nonexistent: a refusal that got as far as sending
  // would say "no fabric daemon" with status 1.
  struct row {
    const char* args;
    const char* says;
  };
  for (const row& r : {
           row{"show", "--dir is required"},
           row{"--dir /nonexistent show --bogus", "--bogus"},
           row{"--dir /nonexistent", "A subcommand is required"},
           row{"--dir /nonexistent watch --event regster",
               "--event: regster not in {register,update,deregister,reject,link,vsan,server}"},
           row{"--dir /nonexistent logging-level sw1 8", "level: Value 8 not in range 0 to 7"},
           row{"--dir /nonexistent debug sw1 of", "state: of not in {on,off}"},
           row{"--dir /nonexistent debug sw1 on --category disk", "--category: disk not in"},
           row{"--dir /nonexistent rhba not-a-wwn --switch sw1", "HBA identifier 'not-a-wwn' is not a WWN"},
           row{"--dir /nonexistent rhba 10:00:00:00:00:00:00:01", "--switch is needed"},
           row{"--dir /nonexistent rpa 10:00:00:00:00:00:00:01 --switch sw1 --attr bogus=1", "bogus"},
           row{"--dir /nonexistent query gnn sw1", "query is one of grhl, ghat, grpl, gpat"},
           row{"--dir /nonexistent cli sw1 suppress 0", "the VSAN is 1 ... 4096"},
           row{"--dir /nonexistent vsan-create 10 --switch sw1:300", "domain '300' of member 'sw1:300'"},
           row{"--dir /nonexistent logout zz", "port 'zz' is not a WWN"},
           row{"--dir /nonexistent inventory --hba zz", "--hba 'zz' is not a WWN"},
       }) {
    const outcome o = fdmictl(r.args);
    EXPECT_EQ(o.status, 64) << r.args << ": " << o.out;
    EXPECT_NE(o.out.find(r.says), std::string::npos) << r.args << ": " << o.out;
    EXPECT_EQ(o.out.find("no fabric daemon"), std::string::npos) << r.args << ": " << o.out;
  }
  // What is typed right fails only on the missing daemon, named by the
  // sub-command typed rather than the control command behind it.
  for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
           {"running-config sw1", "fdmictl: running-config: no fabric daemon"},
           {"logging-level sw1 5", "fdmictl: logging-level: no fabric daemon"},
           {"debug sw1 on", "fdmictl: debug: no fabric daemon"},
           {"show", "fdmictl: show: no fabric daemon"},
           {"capture stop", "fdmictl: capture stop: no fabric daemon"}}) {
    const outcome o = fdmictl("--dir /nonexistent " + args);
    EXPECT_EQ(o.status, 1) << args << ": " << o.out;
    EXPECT_EQ(o.out.rfind(says, 0), 0u) << args << ": " << o.out;
  }
}

}  // namespace
