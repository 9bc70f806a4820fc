// The web view against a running fabric, in a headless Chromium: the
// topology holds the fabric file's switches and links and shows a link
// going down within 2 s from the event stream (no reload), a switchover
// shows the other card active, a rejected registration appears on the
// events page, the HBA and port tables agree with inventory --json
// filtered the same way, and every asset comes from the tool itself with
// every other host unreachable. The server's refusals are checked on the
// real process. Screenshots stay in the build folder (web-artefacts/).
#include "tests/integration/fabric_fixture.h"
#include "tests/integration/web_driver.h"

namespace fdmi_it {
namespace {

// Every host but 127.0.0.1 unreachable: names resolve to nothing and any
// other address goes to a proxy that is not there.
const std::vector<std::string> k_offline = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                            "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=127.0.0.1"};

class WebView : public Fabric {
 protected:
  void start_default() {
    std::ifstream in(fs::path(FDMI_SOURCE_DIR) / "tools/fabricsim/default-fabric.toml");
    std::stringstream toml;
    toml << in.rdbuf();
    start_fabric(toml.str());
  }

  // fdmictl web on a free loopback port; its port from the port file.
  void start_web() {
    const fs::path port_file = dir / "web.port";
    web = background({FDMICTL_BINARY, "--dir", dir.string(), "web", "--listen", "127.0.0.1:0", "--port-file",
                      port_file.string()},
                     dir / "web.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }, 20s)) << "fdmictl web did not listen";
    std::ifstream(port_file) >> port;
    ASSERT_GT(port, 0);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  fs::path artefact(const std::string& name) const {
    const fs::path d = fs::current_path() / "web-artefacts";
    fs::create_directories(d);
    return d / name;
  }

  // What the page says: the value of a script once truthy.
  static json shown(web_driver& b, const std::string& script, std::chrono::milliseconds limit = 15s) {
    return b.wait_for(script, limit).value_or(json());
  }

  void TearDown() override {
    web.end();
    Fabric::TearDown();
  }

  background web;
  int port = 0;
};

TEST_F(WebView, TopologyLinkDownSwitchoverAndRejectsLive) {
  start_default();
  ASSERT_NO_FATAL_FAILURE(start_web());
  web_driver b(dir / "browser", k_offline);
  ASSERT_TRUE(b.ok()) << b.error();

  ASSERT_TRUE(b.open(url("/")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1' && document.getElementById('stream').dataset.stream === 'open'"), true)
      << b.dom();
  const json fabric = ctl_json({"list"});
  size_t switches = 0, links = 0;
  for (const auto& v : fabric["vsans"])
    if (v["vsan"] == 1) switches = v["members"].size();
  for (const auto& l : fabric["links"]) links += l["vsans"].is_null() || l["vsans"].dump().find('1') != std::string::npos;
  EXPECT_EQ(switches, 3u);
  EXPECT_EQ(b.run("return document.querySelectorAll('#switch-table tr[data-switch]').length"), switches);
  EXPECT_EQ(b.run("return document.querySelectorAll('#link-table tr[data-link]').length"), links);
  EXPECT_EQ(b.run("return document.querySelector('tr[data-link=\"sw2-sw3\"]').dataset.linkState"), "up");
  EXPECT_EQ(b.run("const g = document.getElementById('graph').dataset; return [g.drawn, g.nodes, g.edges]"),
            json({"cytoscape", std::to_string(switches), std::to_string(links)}));
  EXPECT_EQ(b.run("return document.querySelector('tr[data-switch=\"sw2\"]').dataset.activeCard"), "1");
  EXPECT_EQ(b.run("return document.querySelector('tr[data-switch=\"sw1\"]').dataset.hbas"), "2");
  // Offline: every asset the page loaded came from the tool.
  EXPECT_EQ(b.run("return performance.getEntriesByType('resource').map(e => e.name).filter(n => !n.startsWith(location.origin))"),
            json::array());
  EXPECT_TRUE(b.screenshot(artefact("topology.png")));

  // The link goes down: the page shows it from the stream, not by a reload.
  ASSERT_TRUE(b.run("window.notReloaded = true; return true;"));
  ASSERT_EQ(ctl({"link-down", "sw2", "sw3"}).status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(b, "const r = document.querySelector('tr[data-link=\"sw2-sw3\"]'); return r && r.dataset.linkState === 'down'", 5s), true);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s) << "the link showed down after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(b.run("return window.notReloaded === true"), true);
  EXPECT_EQ(b.run("return document.body.dataset.linksDown"), "1");
  EXPECT_TRUE(b.screenshot(artefact("topology-link-down.png")));
  ASSERT_EQ(ctl({"link-up", "sw2", "sw3"}).status, 0);

  // A switchover: the other card active, on the topology and the switches page.
  ASSERT_EQ(ctl({"switchover", "sw2"}, 120s).status, 0);
  EXPECT_EQ(shown(b, "return document.querySelector('tr[data-switch=\"sw2\"]').dataset.activeCard === '2'"), true)
      << b.dom();
  ASSERT_TRUE(b.open(url("/switches.html")));
  EXPECT_EQ(shown(b, "return document.body.dataset.ready === '1' && "
                     "document.querySelector('#cards tr[data-switch=\"sw2\"][data-role=\"active\"]').dataset.card"),
            "2");
  EXPECT_EQ(b.run("return document.querySelectorAll('#switches tr[data-switch]').length"), switches);
  EXPECT_TRUE(b.screenshot(artefact("switches.png")));

  // A registration the server rejects (no node name) shows on the events page.
  ASSERT_TRUE(b.open(url("/events.html")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1' && document.getElementById('stream').dataset.stream === 'open'"), true);
  EXPECT_EQ(ctl({"rhba", "-s", "sw1", "10:00:00:00:00:0e:00:01", "-p", "10:00:00:00:00:0e:00:01"}).status, 3);
  EXPECT_EQ(shown(b, "const r = document.querySelector('tr[data-event=\"reject\"][data-switch=\"sw1\"]'); "
                     "return r && r.textContent.includes('10:00:00:00:00:0e:00:01')", 10s),
            true)
      << b.dom();
  // The earlier link events are there too, from before the page opened.
  EXPECT_GE(b.run("return document.querySelectorAll('tr[data-event=\"link\"]').length")->get<int>(), 2);
  EXPECT_TRUE(b.screenshot(artefact("events.png")));
}

TEST_F(WebView, TablesAgreeWithInventoryAndTheServerRefuses) {
  start_default();
  ASSERT_NO_FATAL_FAILURE(start_web());
  web_driver b(dir / "browser", k_offline);
  ASSERT_TRUE(b.ok()) << b.error();

  const json inv = ctl_json({"inventory", "--vsan", "1"}, 60s);
  std::vector<std::string> ports;
  for (const auto& r : inv["ports"]) ports.push_back(r["port_name"].get<std::string>());
  ASSERT_GE(ports.size(), 4u);
  const auto page_ports = [&] {
    json v = b.run("return [...document.querySelectorAll('#table tbody tr')].map(r => r.dataset.port)").value_or(json());
    return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
  };
  // Page 2 of two rows, VSAN 1: the inventory's third and fourth ports.
  ASSERT_TRUE(b.open(url("/hbas.html?table=ports&vsan=1&per_page=2&page=2")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1'"), true) << b.dom();
  EXPECT_EQ(b.run("return document.body.dataset.total"), std::to_string(ports.size()));
  EXPECT_EQ(page_ports(), std::vector<std::string>(ports.begin() + 2, ports.begin() + 4));
  EXPECT_TRUE(b.screenshot(artefact("ports.png")));

  // The free text over every attribute, against the inventory's host filter.
  const json host = ctl_json({"inventory", "--host", "host-a"}, 60s);
  std::set<std::string> want;
  for (const auto& r : host["ports"]) want.insert(r["port_name"].get<std::string>());
  ASSERT_FALSE(want.empty());
  ASSERT_TRUE(b.open(url("/hbas.html?table=ports&q=HOST-A&per_page=100")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1'"), true);
  const auto got = page_ports();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);

  // The HBA table by switch, then one HBA's detail with its login steps.
  ASSERT_TRUE(b.open(url("/hbas.html?switch=sw1&vsan=1")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1'"), true);
  size_t at_sw1 = 0;
  std::string hba_a;
  for (const auto& r : inv["ports"])
    if (r["switch"] == "sw1") ++at_sw1, hba_a = r["hba_id"].get<std::string>();
  EXPECT_EQ(b.run("return document.querySelectorAll('#table tbody tr[data-switch=\"sw1\"]').length"), at_sw1);
  ASSERT_TRUE(b.open(url("/hba.html?vsan=1&id=" + hba_a)));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1'"), true);
  EXPECT_EQ(b.run("return document.body.dataset.found"), "1") << b.dom();
  EXPECT_EQ(b.run("return [...document.querySelectorAll('tr[data-cmd=\"RHBA\"]')].map(r => r.dataset.result)"),
            json({"accept"}));
  EXPECT_TRUE(b.screenshot(artefact("hba.png")));

  // Consistency: verify per VSAN, the switches agreeing.
  ASSERT_TRUE(b.open(url("/consistency.html")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1' && document.body.dataset.agree", 60s), "1") << b.dom();
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#report section')].map(s => s.dataset.vsan + ':' + s.dataset.agree)"),
            json({"1:1", "10:1"}));

  // Offline renders what online renders: the topology's lists and drawing
  // read the same in a browser that may reach every host.
  const std::string summary =
      "return [document.getElementById('summary').textContent, document.getElementById('switch-table').outerHTML, "
      "document.getElementById('link-table').outerHTML, JSON.stringify(Object.assign({}, document.getElementById('graph').dataset))].join(' | ')";
  ASSERT_TRUE(b.open(url("/")));
  ASSERT_EQ(shown(b, "return document.body.dataset.ready === '1'"), true);
  const json offline = b.run(summary).value_or(json());
  web_driver online(dir / "browser-online");
  ASSERT_TRUE(online.ok()) << online.error();
  ASSERT_TRUE(online.open(url("/")));
  ASSERT_EQ(shown(online, "return document.body.dataset.ready === '1'"), true);
  EXPECT_EQ(online.run(summary).value_or(json()), offline);
  EXPECT_NE(offline.dump().find("cytoscape"), std::string::npos) << offline.dump();

  // Read-only, its own assets only.
  EXPECT_EQ(http_request(port, "POST", "/api/topology").status, 405);
  EXPECT_EQ(http_request(port, "DELETE", "/").status, 405);
  EXPECT_EQ(http_request(port, "GET", "/../etc/passwd").status, 400);
  EXPECT_EQ(http_request(port, "GET", "/%2e%2e/%2e%2e/etc/passwd").status, 400);
  const http_reply index = http_request(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);

  // Off 127.0.0.1 a token is required: refused without one at the start,
  // and on every request that lacks it or has another.
  EXPECT_EQ(ctl({"web", "--listen", "127.0.0.2:0"}, 20s).status, 64);
  std::ofstream(dir / "token") << "a-token-for-the-test\n";
  const fs::path port_file = dir / "web2.port";
  background web2({FDMICTL_BINARY, "--dir", dir.string(), "web", "--listen", "127.0.0.2:0", "--port-file", port_file.string(),
                   "--token-file", (dir / "token").string()},
                  dir / "web2.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }, 20s));
  int port2 = 0;
  std::ifstream(port_file) >> port2;
  const auto get2 = [&](const std::string& target, const std::string& headers = {}) {
    // 127.0.0.2 is loopback too; http_request speaks to 127.0.0.1 only, so by hand.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port2));
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return ::close(fd), 0;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256] = {};
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return n > 9 ? std::atoi(buf + 9) : 0;
  };
  EXPECT_EQ(get2("/"), 401);
  EXPECT_EQ(get2("/api/topology"), 401);
  EXPECT_EQ(get2("/?token=another"), 403);
  EXPECT_EQ(get2("/api/topology", "Authorization: Bearer another\r\n"), 403);
  EXPECT_EQ(get2("/?token=a-token-for-the-test"), 200);
  EXPECT_EQ(get2("/api/topology", "Authorization: Bearer a-token-for-the-test\r\n"), 200);
  EXPECT_EQ(web2.end(), 0) << "SIGTERM ends fdmictl web with status 0";
}

}  // namespace
}  // namespace fdmi_it
