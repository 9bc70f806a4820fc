// Process-level operations of the runtime backend: the standard-error log
// line, the wait's time-out, and an installed signal that stays blocked
// until the process waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>

#include "platform/plat.h"

namespace {

// Runs fn with standard error captured into a temporary file.
template <class F>
std::string capture_stderr(F fn) {
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

TEST(LogSink, OneStampedLinePerMessage) {
  const std::string out = capture_stderr([] {
    plat_log_write(0, 2, "<<%FDMI-2-FDMI_INIT_FAILED>> FDMI initialization failed : x\n");
    plat_log_write(1, 7, "two newlines\n\n");
    plat_log_write(1, 1, "");
  });
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z syslog 2 <<%FDMI-2-FDMI_INIT_FAILED>> FDMI initialization "
      "failed : x\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z debug 7 two newlines\n\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z debug 1 \n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Wait, TimeOutIsHonoured) {
  const uint64_t t0 = plat_now_us();
  const time_val_t wait{0, 60000};
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &wait), 0);
  const uint64_t waited = plat_now_us() - t0;
  EXPECT_GE(waited, 60000u);
  EXPECT_LT(waited, 2000000u);
}

std::atomic<int> g_hits{0};
void on_signal(int) { g_hits.fetch_add(1); }

TEST(Wait, InstalledSignalRunsOnlyInsideTheWait) {
  ASSERT_EQ(plat_sigaction(SIGUSR2, on_signal), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(g_hits.load(), 0);  // blocked: pending until the process waits

  const time_val_t wait{5, 0};
  const uint64_t t0 = plat_now_us();
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &wait), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_hits.load(), 1);
  EXPECT_LT(plat_now_us() - t0, 1000000u);

  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);  // blocked again after the wait
}

}  // namespace
