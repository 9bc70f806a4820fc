// The web view's server in-process, on a loopback port, over raw HTTP:
// what it refuses (methods, paths, tokens), how a slow event client is
// dropped without holding the others, and the answers its pages read
// (topology, table filters, sort and pages) from hand-written daemon
// answers. The browser tests against a running fabric are in
// tests/integration/it_web_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/fdmictl/web/web_assets.h"
#include "tools/fdmictl/web/web_feed.h"
#include "tools/fdmictl/web/web_http.h"
#include "tools/fdmictl/web/web_model.h"

namespace fdmictl::web {
namespace {

using namespace std::chrono_literals;

int connect_to(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, the deadline, or `until` appears.
std::string read_some(int fd, std::chrono::milliseconds limit, const std::string& until = {}) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

struct reply {
  int status = 0;
  std::string head, body;
};

reply http(int port, const std::string& method, const std::string& target, const std::string& headers = {}) {
  reply r;
  const int fd = connect_to(port);
  if (fd < 0) return r;
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                          (method == "POST" || method == "PUT" ? "Content-Length: 0\r\n" : "") + "\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string all = read_some(fd, 5s);
  ::close(fd);
  const size_t sp = all.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(all.c_str() + sp + 1);
  const size_t cut = all.find("\r\n\r\n");
  r.head = all.substr(0, cut);
  if (cut != std::string::npos) r.body = all.substr(cut + 4);
  return r;
}

// The server on its own thread, over a model filled by hand.
struct served {
  web_model model;
  web_feed feed;
  std::unique_ptr<http_server> server;
  std::thread thread;
  int port = 0;

  explicit served(http_options o = {}, size_t feed_limit = 256 * 1024) : feed(feed_limit) {
    server = std::make_unique<http_server>(model, feed, live_readers{}, o);
    std::string error;
    port = server->bind(error).value_or(0);
    thread = std::thread([this] { server->serve(); });
    // Serving once the health answer comes.
    for (int i = 0; i < 200 && http(port, "GET", "/api/health").status != 200; ++i) std::this_thread::sleep_for(10ms);
  }
  ~served() {
    server->stop();
    thread.join();
  }
};

TEST(WebHttp, RefusesWhatIsNotAReadOfItsOwnAssets) {
  served s;
  ASSERT_GT(s.port, 0);
  struct row {
    const char* method;
    const char* target;
    int status;
  };
  for (const row& r : {row{"POST", "/api/topology", 405}, row{"PUT", "/index.html", 405},
                       row{"DELETE", "/api/hbas", 405}, row{"PATCH", "/", 405}, row{"OPTIONS", "/", 405},
                       row{"GET", "/../etc/passwd", 400}, row{"GET", "/assets/../../etc/passwd", 400},
                       row{"GET", "/%2e%2e/etc/passwd", 400}, row{"GET", "/%2E%2E%2Fetc%2Fpasswd", 400},
                       row{"GET", "/.%2e/x", 400}, row{"GET", "/a/..", 400}, row{"GET", "/..%5cwin.ini", 400},
                       row{"GET", "/no-such-page.html", 404}, row{"GET", "/etc/passwd", 404},
                       row{"GET", "/", 200}, row{"GET", "/index.html", 200}, row{"GET", "/web.css", 200},
                       row{"HEAD", "/index.html", 200}}) {
    const reply got = http(s.port, r.method, r.target);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target;
    if (r.status == 405) {
      EXPECT_NE(got.head.find("Allow: GET, HEAD"), std::string::npos) << got.head;
    }
    EXPECT_NE(got.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << r.target;
  }
  // Every page names only assets the tool serves itself.
  for (const char* page : {"/index.html", "/hbas.html", "/hba.html", "/events.html", "/switches.html", "/consistency.html"}) {
    const reply got = http(s.port, "GET", page);
    for (size_t at = 0; (at = got.body.find("src=\"", at)) != std::string::npos; at += 5) {
      const std::string src = got.body.substr(at + 5, got.body.find('"', at + 5) - at - 5);
      EXPECT_EQ(src[0], '/') << page << " " << src;
      if (src != "/cytoscape.min.js" || drawing_library_built_in()) {
        EXPECT_EQ(http(s.port, "GET", src).status, 200) << page << " " << src;
      }
    }
    EXPECT_EQ(got.body.find("http"), std::string::npos) << page;
  }
}

TEST(WebHttp, TokenIsCheckedOnEveryRequestAndCarriedByItsCookie) {
  EXPECT_FALSE(needs_token("127.0.0.1"));
  EXPECT_FALSE(needs_token("::1"));
  EXPECT_TRUE(needs_token("127.0.0.2"));
  EXPECT_TRUE(needs_token("0.0.0.0"));
  http_options o;
  o.token = "s3cret-token";
  served s(o);
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(http(s.port, "GET", "/").status, 401);
  EXPECT_EQ(http(s.port, "GET", "/api/events").status, 401);
  EXPECT_EQ(http(s.port, "GET", "/?token=wrong").status, 403);
  EXPECT_EQ(http(s.port, "GET", "/?token=s3cret-tokeN").status, 403);
  EXPECT_EQ(http(s.port, "GET", "/api/topology", "Authorization: Bearer s3cret-token-and-more\r\n").status, 403);
  EXPECT_EQ(http(s.port, "GET", "/api/topology", "Cookie: fdmi_web_token=nope\r\n").status, 403);
  EXPECT_EQ(http(s.port, "GET", "/api/topology", "Authorization: Bearer s3cret-token\r\n").status, 200);
  const reply first = http(s.port, "GET", "/?token=s3cret-token");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.head.find("Set-Cookie: fdmi_web_token=s3cret-token; Path=/; HttpOnly; SameSite=Strict"), std::string::npos)
      << first.head;
  EXPECT_EQ(http(s.port, "GET", "/api/switches", "Cookie: a=b; fdmi_web_token=s3cret-token\r\n").status, 200);
  // The method is refused before the token is asked.
  EXPECT_EQ(http(s.port, "POST", "/api/topology").status, 405);
}

// A stream that is never read fills its queue and is dropped; the reading
// one gets every event, and publishing never waited for the slow one.
TEST(WebHttp, SlowEventClientIsDroppedWithoutHoldingTheOthers) {
  http_options o;
  o.write_timeout = 1s;
  served s(o, 256 * 1024);
  ASSERT_GT(s.port, 0);
  const std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int slow = connect_to(s.port, 4096);  // a small window, so its socket fills soon
  const int good = connect_to(s.port);
  ASSERT_GE(slow, 0);
  ASSERT_GE(good, 0);
  (void)!::send(slow, get.data(), get.size(), MSG_NOSIGNAL);
  (void)!::send(good, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_some(good, 5s, "event: hello").find("event: hello"), std::string::npos);
  for (int i = 0; i < 200 && s.feed.subscribers() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.feed.subscribers(), 2u);

  std::atomic<bool> done{false}, last_seen{false};
  std::thread reader([&] {
    std::string tail;  // only the end is searched: the stream is megabytes long
    while (!done && !last_seen) {
      tail += read_some(good, 100ms);
      last_seen = tail.find("\"n\":9999") != std::string::npos;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    }
  });
  const std::string pad(1000, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  // More than the loopback socket buffers hold, so the slow stream's
  // writer blocks and its queue fills; paced as a busy fabric is.
  for (int i = 0; i < 10000; ++i) {
    s.feed.publish_event({{"event", "update"}, {"n", i}, {"pad", pad}});
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  const auto publishing = std::chrono::steady_clock::now() - t0;
  for (int i = 0; i < 1000 && !last_seen; ++i) std::this_thread::sleep_for(10ms);
  done = true;
  reader.join();
  EXPECT_TRUE(last_seen) << "the reading client missed events";
  EXPECT_LT(publishing, 10s) << "publishing waited for a client";
  EXPECT_EQ(s.feed.dropped_count(), 1u);
  // The slow client's stream ends: its connection is closed.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ended = ::recv(slow, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(ended) << "the slow client's stream did not end";
  ::close(slow);
  ::close(good);
}

TEST(WebFeed, RemembersTheLastEventsAndNumbersThem) {
  web_feed f(1024, 3);
  for (int i = 0; i < 5; ++i) f.publish_event({{"event", "link"}, {"n", i}});
  const json all = f.recent(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["seq"], 3);
  EXPECT_EQ(all[2]["n"], 4);
  EXPECT_EQ(f.recent(4).size(), 1u);
  EXPECT_EQ(feed_message("watch", 7, {{"a", "x\ny"}}), "event: watch\nid: 7\ndata: {\"a\":\"x\\ny\"}\n\n");
  EXPECT_NE(f.subscribe(1), nullptr);
  EXPECT_EQ(f.subscribe(1), nullptr) << "more streams than allowed";
}

// The daemon's answers for three switches in a line, sw2 with two cards,
// the sw2-sw3 link down and carrying VSAN 1 only.
const json k_status = json::parse(R"({"switches":[
  {"name":"sw3","state":"running","up":true,"supervisors":[{"card":1,"role":"active","state":"active"}]},
  {"name":"sw1","state":"running","up":true,"supervisors":[{"card":1,"role":"active","state":"active"}]},
  {"name":"sw2","state":"running","up":true,"queued":4,"store":{"failing":false,"failed_writes":2,"last_error":"0a"},
   "supervisors":[{"card":2,"role":"active","state":"active","switchovers":1},
                  {"card":1,"role":"standby","state":"standby ready","in_sync":true,"mirrored_records":9}]}]})");
const json k_list = json::parse(R"({
  "vsans":[{"vsan":10,"interop":0,"members":[{"switch":"sw2","domain":12,"wwn":"w12"},{"switch":"sw1","domain":11,"wwn":"w11"}]},
           {"vsan":1,"interop":0,"members":[{"switch":"sw1","domain":1,"wwn":"w1"},{"switch":"sw2","domain":2,"wwn":"w2"},
                                            {"switch":"sw3","domain":3,"wwn":"w3"}]}],
  "links":[{"a":"sw3","b":"sw2","up":false,"vsans":[1]},{"a":"sw1","b":"sw2","up":true,"vsans":null}],
  "hbas":[{"name":"host-a","node_wwn":"n1","ports":[{"wwn":"p1","switch":"sw1","vsan":1,"logged_in":true},
                                                   {"wwn":"p2","switch":"sw1","vsan":1,"logged_in":true},
                                                   {"wwn":"p3","switch":"sw1","vsan":10,"logged_in":false}]},
          {"name":"host-b","node_wwn":"n2","ports":[{"wwn":"p4","switch":"sw3","vsan":1,"logged_in":true,
             "registration":[{"cmd":"RHBA","result":"reject","reason":9,"explanation":16},{"cmd":"RPRT","result":"accept"}]}]}]})");

TEST(WebModel, TopologyPerVsanInNameOrderWithCountsAndCards) {
  const json t = topology_json(k_status, k_list);
  ASSERT_EQ(t["vsans"].size(), 2u);
  const json& v1 = t["vsans"][0];
  EXPECT_EQ(v1["vsan"], 1);
  ASSERT_EQ(v1["switches"].size(), 3u);
  EXPECT_EQ(v1["switches"][0]["name"], "sw1");
  EXPECT_EQ(v1["switches"][0]["hbas"], 1);
  EXPECT_EQ(v1["switches"][0]["ports"], 2);
  EXPECT_EQ(v1["switches"][1]["supervisors"][0]["card"], 2);
  EXPECT_EQ(v1["switches"][1]["supervisors"][1]["in_sync"], true);
  ASSERT_EQ(v1["links"].size(), 2u);
  EXPECT_EQ(v1["links"][1], json::parse(R"({"a":"sw2","b":"sw3","up":false,"vsans":[1]})"));
  const json& v10 = t["vsans"][1];
  ASSERT_EQ(v10["links"].size(), 1u) << "sw2-sw3 does not carry VSAN 10, and sw3 is not a member";
  EXPECT_EQ(v10["switches"][0]["ports"], 0) << "a port logged out is not counted";
  EXPECT_EQ(topology_json(k_status, k_list), t) << "the same fabric, the same answer";

  const json sw = switches_json(k_status);
  EXPECT_EQ(sw[1]["name"], "sw2");
  EXPECT_EQ(sw[1]["queued"], 4);
  EXPECT_EQ(sw[1]["store_ok"], false);
  EXPECT_EQ(sw[1]["cards"][0]["switchovers"], 1);
  EXPECT_EQ(sw[1]["cards"][1]["mirrored_records"], 9);
  EXPECT_EQ(login_steps(k_list, "p4").size(), 2u);
  EXPECT_TRUE(login_steps(k_list, "nope").is_null());
  EXPECT_EQ(switch_hbas_json(k_list, "sw1", 1)[0]["ports"].size(), 2u);
}

TEST(WebModel, TablePagesFilterSortAndPage) {
  table_rows t;
  for (int i = 0; i < 7; ++i)
    table_add(t, {{"vsan", i < 5 ? 1 : 10},
                  {"hba_id", "10:00:00:00:00:00:00:0" + std::to_string(i)},
                  {"switch", i % 2 ? json("sw2") : json(nullptr)},
                  {"port_count", 7 - i},
                  {"attributes", {{"Model", i == 3 ? "Special-X" : "Plain"}}}});
  const auto page = [&](table_query q) { return table_page(t, q); };
  struct row {
    table_query q;
    size_t total, pages;
    std::vector<int> ids;  // last digit of hba_id, in order
  };
  table_query all, v10, sw2, text, sorted, desc, p2, past;
  all.per_page = 3;
  v10.vsan = 10;
  sw2.sw = "sw2";
  text.text = "special-x";  // lower case, as the query reader gives it
  sorted.sort = "port_count";
  desc.sort = "-switch";
  p2.per_page = 3;
  p2.page = 2;
  past.per_page = 3;
  past.page = 99;
  for (const row& r : {row{all, 7, 3, {0, 1, 2}}, row{v10, 2, 1, {5, 6}}, row{sw2, 3, 1, {1, 3, 5}},
                       row{text, 1, 1, {3}}, row{sorted, 7, 1, {6, 5, 4, 3, 2, 1, 0}},
                       row{desc, 7, 1, {1, 3, 5, 0, 2, 4, 6}}, row{p2, 7, 3, {3, 4, 5}}, row{past, 7, 3, {6}}}) {
    const json got = page(r.q);
    EXPECT_EQ(got["total"], r.total);
    EXPECT_EQ(got["pages"], r.pages);
    std::vector<int> ids;
    for (const auto& x : got["rows"]) ids.push_back(x["hba_id"].get<std::string>().back() - '0');
    EXPECT_EQ(ids, r.ids) << "query vsan " << r.q.vsan << " switch " << r.q.sw << " q " << r.q.text << " sort " << r.q.sort
                          << " page " << r.q.page;
  }
  std::string why;
  const auto from = [&](std::map<std::string, std::string> m) {
    return table_query_from([&](const char* k) { return m.count(k) ? m[k] : std::string(); }, why);
  };
  EXPECT_FALSE(from({{"vsan", "0"}}));
  EXPECT_FALSE(from({{"vsan", "4095"}}));
  EXPECT_FALSE(from({{"page", "x"}}));
  EXPECT_FALSE(from({{"per_page", "100000"}}));
  const auto ok = from({{"vsan", "10"}, {"q", "HOST-A"}, {"page", "2"}, {"per_page", "100"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "host-a");
  EXPECT_EQ(ok->per_page, 100u);
}

TEST(WebHttp, AnswersFromTheModel) {
  served s;
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(json::parse(http(s.port, "GET", "/api/hbas").body)["ready"], false) << "nothing read yet";
  EXPECT_TRUE(s.model.set_fabric(k_status, k_list));
  EXPECT_FALSE(s.model.set_fabric(k_status, k_list)) << "nothing shown changed";
  const json t = json::parse(http(s.port, "GET", "/api/topology").body);
  EXPECT_EQ(t["vsans"].size(), 2u);
  EXPECT_EQ(t["version"], 1);
  auto inv = std::make_shared<inventory_table>();
  table_add(inv->hbas, {{"vsan", 1}, {"hba_id", "h1"}, {"switch", "sw1"}});
  table_add(inv->hbas, {{"vsan", 10}, {"hba_id", "h2"}, {"switch", "sw2"}});
  s.model.set_inventory(inv);
  const json p = json::parse(http(s.port, "GET", "/api/hbas?vsan=10").body);
  EXPECT_EQ(p["total"], 1);
  EXPECT_EQ(p["rows"][0]["hba_id"], "h2");
  EXPECT_EQ(http(s.port, "GET", "/api/hbas?vsan=zero").status, 400);
  EXPECT_EQ(http(s.port, "GET", "/api/hba?vsan=1").status, 400);
  EXPECT_EQ(json::parse(http(s.port, "GET", "/api/switch-hbas?vsan=1&switch=sw3").body)["hbas"][0]["name"], "host-b");
}

}  // namespace
}  // namespace fdmictl::web
