// Read figures of `make bench`: `fdmictl inventory` and `fdmictl verify` over
// a boot-storm fabric (storm-fabric, real fdmi processes in a temporary
// folder), each beside its floor measured in the same run: the same switches
// read in the same order through the control socket's fastest path, the
// HBA record pages (CLI request 7801, sub-command 13) sent with the daemon's
// "cli" command, the bytes received counted and nothing else decoded than
// what the next page's key needs.
//
//   read_bench [--switches N] [--hbas M] [--repeat R] [--timeout S] [--keep]
//
// inventory reads one switch (the VSAN's first member), verify every
// switch. Each of the four is run R times (default 3), interleaved, and the
// fastest run counts. A tool run that fails or does not show every HBA fails
// the figure. Prints two rows of the bench table (tab-separated, as
// bench/run-bench.sh collects them); exits 1 when a figure failed.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "platform/byte_io.h"
#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"
#include "tools/fdmictl/ctl_client.h"

namespace fs = std::filesystem;
using fdmictl::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench_proc::die;
using bench_proc::run;
using fabric = bench_proc::fabric;

volatile std::sig_atomic_t g_stop = 0;

struct opts {
  uint32_t switches = 3;
  uint32_t hbas = 30000;
  int repeat = 3;
  double timeout = 300;
  bool keep = false;
};

std::string ctl_binary() { return fabric::ctl(); }

// One switch's VSAN read page by page: the HBA records received and the
// bytes of the replies. The data is walked only far enough to find the last
// identifier of the page, the next page's key.
struct page_walk {
  uint64_t hbas = 0;
  uint64_t bytes = 0;
};

page_walk read_pages(fdmictl::ctl_client& c, const std::string& sw, uint32_t vsan) {
  page_walk w;
  uint64_t key = 0;
  for (;;) {
    const json req = {{"cmd", "cli"}, {"switch", sw},           {"kind", 1},         {"sub", 13},
                      {"vsan", vsan}, {"name", codec::wwn_text(key)}, {"timeout_ms", 20000}};
    const auto r = c.call(req, 25s);
    if (!r.ok()) die(sw + ": page request failed: " + r.why());
    const std::string& hex = (*r.answer)["reply"].get_ref<const std::string&>();
    w.bytes += hex.size() / 2;
    const auto raw = codec::parse_hex(hex);
    if (!raw || raw->size() < codec::CLI_REPLY_HDR_LEN) die(sw + ": a page that does not decode");
    const std::span<const uint8_t> data = std::span(*raw).subspan(codec::CLI_REPLY_HDR_LEN);
    if (data.empty()) return w;  // no record of the VSAN
    if (data.size() < 12) die(sw + ": a page shorter than its header");
    const uint32_t flags = bio::get_be32(data, 4);
    const uint32_t n = bio::get_be32(data, 8);
    size_t at = 12;
    uint64_t last = key;
    auto need = [&](size_t len) {
      if (data.size() - at < len) die(sw + ": a page whose lengths run past its end");
    };
    for (uint32_t i = 0; i < n; ++i) {
      need(12);
      last = bio::get_be64(data, at);
      const uint32_t alen = bio::get_be32(data, at + 8);
      at += 12;
      need(size_t{alen} + 4);
      at += alen;
      const uint32_t ports = bio::get_be32(data, at);
      at += 4;
      for (uint32_t p = 0; p < ports; ++p) {
        need(12);
        const uint32_t plen = bio::get_be32(data, at + 8);
        at += 12;
        need(plen);
        at += plen;
      }
    }
    w.hbas += n;
    if ((flags & 1u) == 0 || n == 0) return w;
    key = last;
  }
}

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

void row(const std::string& figure, const std::string& value, const std::string& floor, const std::string& ratio,
         const std::string& goal, const std::string& met, const std::string& notes) {
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), floor.c_str(), ratio.c_str(),
              goal.c_str(), met.c_str(), notes.c_str());
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every switch's VSAN 1 as `show` (list, and sw1 with --detail) and
// `cli SW hbas` print it in JSON: empty when each lists every HBA, complete;
// otherwise what was wrong.
std::string check_views(const fabric& f, const std::vector<std::string>& sws, uint32_t hbas, const fs::path& out) {
  auto count = [&](const json& sw_view, bool detail) -> std::string {
    for (const auto& v : sw_view.at("vsans")) {
      if (v.value("vsan", 0) != 1) continue;
      const auto& list = v.at("hbas");
      if (!v.value("complete", false) || list.size() != hbas) return "lists " + std::to_string(list.size());
      if (detail)
        for (const auto& h : list)
          if (!h.contains("ports") || h.at("ports").empty()) return "an HBA without its ports";
      return {};
    }
    return "no VSAN 1";
  };
  auto run_json = [&](std::vector<std::string> args, json& j) -> std::string {
    std::vector<std::string> all = {ctl_binary(), "--dir", f.dir.string(), "--json"};
    all.insert(all.end(), args.begin(), args.end());
    if (const int st = run(all, out.string()); st != 0) return "exit " + std::to_string(st);
    try {
      j = json::parse(slurp(out));
    } catch (const std::exception& e) {
      return std::string("unreadable JSON: ") + e.what();
    }
    return {};
  };
  json j;
  if (auto bad = run_json({"show", "--vsan", "1"}, j); !bad.empty()) return "show: " + bad;
  if (!j.is_array() || j.size() != sws.size()) return "show: not one view per switch";
  for (const auto& sv : j)
    if (auto bad = count(sv, false); !bad.empty()) return "show " + sv.value("switch", "?") + ": " + bad;
  if (auto bad = run_json({"show", sws[0], "--vsan", "1", "--detail", "--timeout-ms", "10000"}, j); !bad.empty())
    return "show --detail: " + bad;
  if (auto bad = count(j, true); !bad.empty()) return "show " + sws[0] + " --detail: " + bad;
  for (const auto& sw : sws) {
    if (auto bad = run_json({"cli", sw, "hbas", "--vsan", "1"}, j); !bad.empty()) return "cli " + sw + " hbas: " + bad;
    if (auto bad = count(j, false); !bad.empty()) return "cli " + sw + " hbas: " + bad;
  }
  return {};
}

int bench_main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  opts o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--switches") o.switches = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--hbas") o.hbas = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(next()));
    else if (a == "--timeout") o.timeout = std::stod(next());
    else if (a == "--keep") o.keep = true;
    else die("unknown option " + std::string(a));
  }
  const std::string where = std::to_string(o.hbas) + " HBAs at " + std::to_string(o.switches) + " switches";
  const std::string inv_fig = "inventory, " + where;
  const std::string ver_fig = "verify, " + where;
  const std::string goal = "<= 1.5x";

  fabric f(o.keep, "/tmp/rb.XXXXXX", "read_bench: fabric folder kept: ");
  const fs::path cfg = f.dir / "fabric.toml";
  if (run({(bench_proc::build_dir() / "tools/fabricsim/storm-fabric").string(), "--switches", std::to_string(o.switches), "--hbas",
           std::to_string(o.hbas), "--topology", "line"},
          cfg.string()) != 0)
    die("storm-fabric failed");
  std::fprintf(stderr, "read_bench: a storm of %s\n", where.c_str());
  f.started = true;
  if (run({ctl_binary(), "--dir", f.dir.string(), "start", "--config", cfg.string(), "--wait", "registered",
           "--timeout", std::to_string(static_cast<int>(o.timeout))}) != 0)
    die("the fabric did not start and register");
  fdmictl::ctl_client c((f.dir / "control.sock").string());
  std::vector<std::string> sws;
  for (uint32_t s = 1; s <= o.switches; ++s) sws.push_back("sw" + std::to_string(s));

  // Distribution may still be under way: every switch must hold every HBA
  // before anything is timed.
  const auto deadline = clk::now() + std::chrono::duration<double>(o.timeout);
  for (;;) {
    bool all = true;
    for (const auto& sw : sws) all = all && read_pages(c, sw, 1).hbas == o.hbas;
    if (all) break;
    if (g_stop != 0) return 3;
    if (clk::now() > deadline) die("the switches did not converge on " + std::to_string(o.hbas) + " HBAs");
    std::this_thread::sleep_for(500ms);
  }

  const double inf = std::numeric_limits<double>::infinity();
  double inv_s = inf, inv_floor = inf, ver_s = inf, ver_floor = inf;
  uint64_t inv_bytes = 0, ver_bytes = 0;
  std::string inv_bad, ver_bad;
  const fs::path out = f.dir / "out.txt";
  for (int r = 0; r < o.repeat && g_stop == 0; ++r) {
    std::fprintf(stderr, "read_bench: round %d of %d\n", r + 1, o.repeat);
    auto t0 = clk::now();
    const page_walk one = read_pages(c, sws[0], 1);
    inv_floor = std::min(inv_floor, seconds_since(t0));
    inv_bytes = one.bytes;

    t0 = clk::now();
    int st = run({ctl_binary(), "--dir", f.dir.string(), "inventory"}, out.string());
    const double inv_t = seconds_since(t0);
    const std::string inv_out = slurp(out);
    const auto lines = static_cast<uint64_t>(std::count(inv_out.begin(), inv_out.end(), '\n'));
    if (st != 0 || lines != uint64_t{o.hbas} + 1)
      inv_bad = "exit " + std::to_string(st) + ", " + std::to_string(lines) + " lines for " + std::to_string(o.hbas) +
                " ports";
    inv_s = std::min(inv_s, inv_t);

    t0 = clk::now();
    uint64_t all_bytes = 0;
    for (const auto& sw : sws) all_bytes += read_pages(c, sw, 1).bytes;
    ver_floor = std::min(ver_floor, seconds_since(t0));
    ver_bytes = all_bytes;

    t0 = clk::now();
    st = run({ctl_binary(), "--dir", f.dir.string(), "verify"}, out.string());
    const double ver_t = seconds_since(t0);
    const std::string ver_out = slurp(out);
    if (st != 0 || ver_out.find("agree on " + std::to_string(o.hbas) + " HBAs") == std::string::npos)
      ver_bad = "exit " + std::to_string(st) + ": " + ver_out.substr(0, 200);
    ver_s = std::min(ver_s, ver_t);
  }
  if (g_stop != 0) return 3;

  // Untimed: the other views reach every HBA at this size too.
  const std::string views_bad = check_views(f, sws, o.hbas, out);
  if (!views_bad.empty()) std::fprintf(stderr, "read_bench: %s\n", views_bad.c_str());
  else std::fprintf(stderr, "read_bench: show, show --detail and cli hbas list all %u HBAs\n", o.hbas);

  auto report = [&](const std::string& fig, double s, double floor_s, uint64_t bytes, const std::string& bad,
                    const std::string& what, const std::string& whose) {
    const std::string how = what + ", fastest of " + std::to_string(o.repeat) + "; floor: " + whose + " " +
                            std::to_string(bytes / 1000) + " kB of record pages through the control socket";
    if (!bad.empty()) {
      row(fig, fixed(s, 3) + " s", fixed(floor_s, 3) + " s", "-", goal, "NO", "wrong output: " + bad);
      return false;
    }
    const double ratio = s / floor_s;
    row(fig, fixed(s, 3) + " s", fixed(floor_s, 3) + " s", fixed(ratio, 2) + "x", goal, ratio <= 1.5 ? "yes" : "NO",
        how);
    return true;
  };
  const bool ok_inv = report(inv_fig, inv_s, inv_floor, inv_bytes, inv_bad, "fdmictl inventory, one switch read",
                             "that switch's");
  const bool ok_ver = report(ver_fig, ver_s, ver_floor, ver_bytes, ver_bad, "fdmictl verify, every switch read",
                             "the same switches'");
  return ok_inv && ok_ver && views_bad.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read_bench: %s\n", e.what());
    return 1;
  }
}
