// The loop's serving clock, which the heartbeat watch is judged on: the
// waits and short passes count, a long pass counts only its credit (the
// running one too), and only the part of a stall after the moment asked
// about is taken off.
#include <gtest/gtest.h>

#include <vector>

#include "tools/fabricsim/sim_os.h"

namespace {

constexpr int64_t k_credit = 100;

// Passes of the loop as [woke, sleeps) pairs, at the given times.
struct pass {
  int64_t woke, sleeps;
};

sim::serving_clock run(const std::vector<pass>& passes) {
  sim::serving_clock c(k_credit, 600000);
  for (const pass& p : passes) {
    c.woke(p.woke);
    c.sleeps(p.sleeps);
  }
  return c;
}

TEST(ServingClock, TheLoopsOwnStallsDoNotCount) {
  struct row {
    const char* what;
    std::vector<pass> passes;
    int64_t since, now, served;
  };
  const row rows[] = {
      {"idle loop: all of it", {{0, 50}, {1000, 1010}, {2000, 2020}}, 0, 3000, 3000},
      {"a pass of 100 ms counts in full", {{1000, 1100}}, 0, 2000, 2000},
      {"a 29 s pass counts 100 ms", {{1000, 30000}}, 0, 31000, 31000 - 28900},
      {"the stall before the moment is not taken off", {{1000, 30000}}, 30000, 31000, 1000},
      {"the moment inside a stall: only its part after", {{1000, 30000}}, 20000, 31000, 1000},
      {"two stalls", {{1000, 2000}, {5000, 8000}}, 0, 9000, 9000 - 900 - 2900},
  };
  for (const row& r : rows) EXPECT_EQ(run(r.passes).since(r.since, r.now), r.served) << r.what;

  // The pass still running: a tick at its end, before the sockets are read
  // again, sees the same.
  sim::serving_clock c(k_credit, 600000);
  c.woke(1000);
  EXPECT_EQ(c.since(0, 30000), 30000 - 28900);
  EXPECT_EQ(c.since(0, 1050), 1050);
}

}  // namespace
