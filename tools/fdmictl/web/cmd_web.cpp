// fdmictl web: the fabric in a browser. A read-only front end on the
// fabric daemon's control socket: the readers (web_source.h) fill the
// model and the feed, the HTTP server (web_http.h) serves them; it runs
// until SIGINT or SIGTERM. docs/web.md.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/fdmictl/cmd_common.h"
#include "tools/fdmictl/web/web_http.h"
#include "tools/fdmictl/web/web_source.h"

namespace fdmictl {

namespace {

struct web_args {
  std::string listen = "127.0.0.1:8600";
  std::string port_file;
  std::string token;
  std::string token_file;
} wa;

// "HOST:PORT" or "[V6]:PORT".
bool split_listen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1) return false;
  } catch (const std::exception&) {
    return false;
  }
  return port >= 0 && port <= 65535;
}

int run_web(const common& c) {
  web::http_options o;
  if (!split_listen(wa.listen, o.host, o.port))
    return usage_fail("--listen '" + wa.listen + "' is not ADDRESS:PORT (PORT 0: any free port)");
  if (!wa.token_file.empty()) {
    std::ifstream in(wa.token_file);
    if (!in || !std::getline(in, o.token)) return fail("cannot read a token from " + wa.token_file);
  } else {
    o.token = wa.token;
  }
  if (o.token.empty() && web::needs_token(o.host))
    return usage_fail("listening on " + o.host + " needs --token or --token-file (only 127.0.0.1 and ::1 go without)");

  // Signals are taken by this thread alone, in sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  web::web_model model;
  web::web_feed feed;
  web::fabric_source source(c, model, feed);
  web::http_server server(model, feed, source.readers(), o);
  std::string error;
  const auto port = server.bind(error);
  if (!port) return fail(error);
  if (!wa.port_file.empty()) {
    // Written whole under another name first: a reader never sees half.
    const std::string tmp = wa.port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << *port << "\n";
      if (!out) return fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), wa.port_file.c_str()) != 0) return fail("cannot write " + wa.port_file);
  }
  const std::string shown_host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::cout << "fdmictl web: http://" << shown_host << ":" << *port << "/" << (o.token.empty() ? "" : "?token=...")
            << " for the fabric in " << c.dir << std::endl;
  // It waits for a daemon that is not there yet (or restarts): the pages
  // say so meanwhile.
  if (!ctl_client(control_path(c)).reachable())
    std::cerr << "fdmictl: no fabric daemon in " << c.dir << " yet; the pages say so until one answers\n";
  source.start();
  std::thread serving([&] { server.serve(); });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  serving.join();
  source.stop();
  return EXIT_OK;
}

}  // namespace

void add_web_commands(CLI::App& app, const common& c, runner& run) {
  auto* sub = app.add_subcommand("web", "serve a read-only web view of the fabric (topology, HBAs, events, switches)");
  sub->add_option("--listen", wa.listen, "ADDRESS:PORT to listen on; PORT 0: any free port")->capture_default_str();
  sub->add_option("--port-file", wa.port_file, "write the port listened on to this file once listening");
  auto* tok = sub->add_option("--token", wa.token, "a token every request must carry (needed off 127.0.0.1 and ::1)");
  sub->add_option("--token-file", wa.token_file, "the token, the first line of this file")->excludes(tok);
  sub->footer("Open the address in a browser; with a token, open it once as http://ADDRESS:PORT/?token=TOKEN.\n"
              "Runs until SIGINT or SIGTERM (exit status 0).");
  sub->callback([&] { run = [&] { return run_web(c); }; });
}

}  // namespace fdmictl
