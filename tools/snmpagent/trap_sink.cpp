// fdmi-snmp-trapsink: a notification receiver for tests and for a look by
// hand. It listens on one transport address and prints every SNMPv2
// notification it receives as one line on standard output: the varbinds
// with numeric OIDs, separated by " | ". No configuration file is read.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <sys/select.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

namespace {

// Receives SNMP notifications through a callback and prints them until a signal, a count or a
// deadline ends the loop. main configures the library, opens the transport and attaches on_message
// to a session; snmp_read then calls on_message from inside the loop, on the same thread. The two
// globals carry the results back: the signal handler sets g_stop and on_message raises g_seen, and
// the loop tests both before each wait.
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }
int g_seen = 0;

int on_message(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void*) {
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
  // SNMPv1 traps carry another command code, so they are neither printed nor counted.
  if (pdu->command != SNMP_MSG_TRAP2 && pdu->command != SNMP_MSG_INFORM) return 1;
  std::string line;
  for (netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
    char buf[2048];
    snprint_variable(buf, sizeof buf, v->name, v->name_length, v);
    if (!line.empty()) line += " | ";
    line += buf;
  }
  // The flush lets a reader on a pipe see the line at once. A notification without varbinds gives
  // a blank line and still counts.
  std::cout << line << std::endl;
  ++g_seen;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints the SNMP notifications received on one address, one line each."};
  std::string listen;
  int count = 0, timeout_ms = 0;
  app.add_option("--listen", listen, "transport address, e.g. udp:127.0.0.1:16162")->required();
  app.add_option("--count", count, "stop after this many notifications")->check(CLI::NonNegativeNumber);
  app.add_option("--timeout-ms", timeout_ms, "stop after this long")->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGTERM, on_term);
  std::signal(SIGINT, on_term);
  // These settings must precede init_snmp, which would otherwise read configuration files and load
  // persistent state.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OID_OUTPUT_FORMAT, NETSNMP_OID_OUTPUT_NUMERIC);
  ::setenv("MIBS", "", 1);  // numeric output: no MIB is needed
  init_snmp("fdmi-snmp-trapsink");

  netsnmp_transport* t = netsnmp_transport_open_server("fdmi-snmp-trapsink", listen.c_str());
  if (t == nullptr) {
    std::cerr << "fdmi-snmp-trapsink: cannot listen on " << listen << "\n";
    return 1;
  }
  netsnmp_session sess;
  snmp_sess_init(&sess);
  sess.peername = nullptr;
  // The default version makes the session accept messages of any SNMP version; on_message does the
  // filtering.
  sess.version = SNMP_DEFAULT_VERSION;
  sess.retries = 0;
  sess.timeout = 0;
  sess.callback = on_message;
  sess.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
  // The library copies sess, so later calls must use ss, the pointer returned here.
  netsnmp_session* ss = snmp_add(&sess, t, nullptr, nullptr);
  if (ss == nullptr) {
    std::cerr << "fdmi-snmp-trapsink: cannot open a session on " << listen << "\n";
    return 1;
  }
  // Told on standard error, so a caller may wait for it before it sends.
  std::cerr << "fdmi-snmp-trapsink: listening on " << listen << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A count of 0 means no limit; with 2, the loop ends once g_seen reaches 2.
  while (g_stop == 0 && (count == 0 || g_seen < count)) {
    if (timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline) break;
    int numfds = 0;
    fd_set fds;
    FD_ZERO(&fds);
    timeval tv{0, 200000};
    int block = 0;
    snmp_select_info(&numfds, &fds, &tv, &block);
    // snmp_select_info may change tv, so it is set again: each wait lasts at most 200 ms, which
    // bounds how late a stop or the deadline is noticed.
    tv = {0, 200000};
    const int n = ::select(numfds, &fds, nullptr, nullptr, &tv);
    // A signal interrupts select with EINTR, which must lead back to the loop condition so that
    // g_stop is seen.
    if (n < 0 && errno != EINTR) break;
    if (n > 0) snmp_read(&fds);
    else if (n == 0) snmp_timeout();
  }
  snmp_close(ss);
  snmp_shutdown("fdmi-snmp-trapsink");
  // Reaching the deadline also exits with 0, so a caller that needs a certain count must check the
  // lines printed.
  return 0;
}
