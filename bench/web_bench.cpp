// The web view's figures: the topology page ready (data-ready, the
// switches drawn) for a large fabric in headless Chromium, and one page of
// 100 HBAs from a larger one, each beside the same data read by fdmictl
// --json in the same run (list and status for the topology, inventory for
// the HBAs). Prints table rows (bench/run-bench.sh); fails when the page
// does not show the fabric it reads.
//   web_bench topology --switches 64 --hbas 10000
//   web_bench page --switches 3 --hbas 30000
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_proc.h"
#include "tests/integration/web_driver.h"

namespace {

using namespace bench_proc;
using clock_type = std::chrono::steady_clock;
using fdmi_it::background;
using fdmi_it::web_driver;

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// Seconds a run of fdmictl with args takes, its output dropped; the fastest of three.
double timed_ctl(const fabric& f, std::vector<std::string> args) {
  args.insert(args.begin(), {fabric::ctl(), "--dir", f.dir.string(), "--json"});
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = clock_type::now();
    if (run(args, {}, {}, true) != 0) die("fdmictl " + args[4] + " failed");
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// v with `decimals` places and a unit: "1.234 s", "0.52x".
std::string fmt(double v, int decimals, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
  return buf;
}

void row(const std::string& figure, const std::string& value, const std::string& floor, const std::string& ratio,
         const std::string& goal, const std::string& met, const std::string& note) {
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), floor.c_str(), ratio.c_str(), goal.c_str(),
              met.c_str(), note.c_str());
}

int run_bench(const std::string& mode, unsigned switches, unsigned hbas) {
  fabric f(false, "/tmp/fdmi-wb.XXXXXX", "");
  const fs::path toml = f.dir / "storm.toml";
  if (run({(build_dir() / "tools/fabricsim/storm-fabric").string(), "--switches", std::to_string(switches), "--hbas",
           std::to_string(hbas)},
          toml.string()) != 0)
    die("storm-fabric failed");
  f.started = true;
  // The topology counts the ports logged in, which every port is from the
  // start: it needs the servers up, not every registration answered (a
  // long line of switches takes minutes to agree on 10,000 HBAs).
  if (run({fabric::ctl(), "--dir", f.dir.string(), "start", "--config", toml.string(), "--wait",
           mode == "topology" ? "up" : "registered", "--timeout", "300"},
          {}, {}, true) != 0)
    die("the fabric did not start");

  const fs::path port_file = f.dir / "web.port";
  const auto web_t0 = clock_type::now();
  background web({fabric::ctl(), "--dir", f.dir.string(), "web", "--listen", "127.0.0.1:0", "--port-file", port_file.string()},
                 f.dir / "web.log");
  int port = 0;
  for (int i = 0; i < 400 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(port_file) >> port;
  }
  if (port == 0) die("fdmictl web did not listen");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  web_driver b(f.dir / "browser");
  if (!b.ok()) die("no browser session: " + b.error());
  b.open("about:blank");

  if (mode == "topology") {
    // The first reading of the fabric is the web view's, not the page's.
    for (int i = 0; i < 600 && fdmi_it::http_request(port, "GET", "/api/topology").body.find("\"version\":0") != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double floor = timed_ctl(f, {"list"}) + timed_ctl(f, {"status"});
    double best = 1e9;
    std::string drawn;
    for (int i = 0; i < 3; ++i) {
      b.open("about:blank");
      const auto t0 = clock_type::now();
      b.open(base + "/");
      const auto v = b.wait_for("return document.body.dataset.ready === '1' && document.getElementById('graph').dataset.drawn === 'cytoscape' "
                                "&& [document.body.dataset.switches, document.body.dataset.hbas].join(' ')",
                                std::chrono::seconds(120));
      if (!v) die("the topology page was not ready within 120 s");
      best = std::min(best, seconds_since(t0));
      drawn = v->get<std::string>();
    }
    if (drawn != std::to_string(switches) + " " + std::to_string(hbas))
      die("the topology page shows " + drawn + " switches and HBAs, not " + std::to_string(switches) + " " + std::to_string(hbas));
    const double r = best / floor;
    row("web topology ready, " + std::to_string(switches) + " switches, " + std::to_string(hbas) + " HBAs",
        fmt(best, 3, " s"), fmt(floor, 3, " s"), fmt(r, 2, "x"), "<= 2 s", best <= 2 ? "yes" : "NO",
        "headless Chromium, open to data-ready with the switches drawn (page, scripts, drawing library and all), "
        "fastest of 3; floor: fdmictl --json list + status");
    return 0;
  }

  // page: the tool reads the switches once, then serves pages from memory.
  double cold = 0;
  for (int i = 0;; ++i) {
    const auto r = fdmi_it::http_request(port, "GET", "/api/hbas?per_page=1");
    if (r.body.find("\"ready\":true") != std::string::npos) break;
    if (i > 6000) die("the web view did not read the inventory within 300 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cold = seconds_since(web_t0);
  const double floor = timed_ctl(f, {"inventory"});
  double best = 1e9;
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    b.open("about:blank");
    const auto t0 = clock_type::now();
    b.open(base + "/hbas.html?per_page=100&page=" + std::to_string(100 + i));
    const auto v = b.wait_for("return document.body.dataset.ready === '1' && document.body.dataset.rows + ' ' + document.body.dataset.total",
                              std::chrono::seconds(60));
    if (!v) die("the HBA page was not ready within 60 s");
    best = std::min(best, seconds_since(t0));
    seen = v->get<std::string>();
  }
  if (seen != "100 " + std::to_string(hbas)) die("the HBA page shows " + seen + ", not 100 of " + std::to_string(hbas));
  const double r = best / floor;
  row("web page of 100 HBAs of " + std::to_string(hbas) + " at " + std::to_string(switches) + " switches", fmt(best, 3, " s"),
      fmt(floor, 3, " s"), fmt(r, 2, "x"), "<= 1x", r <= 1 ? "yes" : "NO",
      "headless Chromium, open to data-ready, fastest of 3, from the tool's memory; its first read of every HBA took " +
          fmt(cold, 1, " s") + " from its start; floor: fdmictl --json inventory");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: web_bench topology|page [--switches N] [--hbas N]\n");
    return 64;
  }
  const std::string mode = argv[1];
  unsigned switches = mode == "topology" ? 64 : 3, hbas = mode == "topology" ? 10000 : 30000;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--switches") == 0) switches = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (std::strcmp(argv[i], "--hbas") == 0) hbas = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  if (mode != "topology" && mode != "page") return 64;
  try {
    return run_bench(mode, switches, hbas);
  } catch (const bench_failure& e) {
    std::fprintf(stderr, "web_bench: %s\n", e.what());
    return 1;
  }
}
