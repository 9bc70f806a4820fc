// What every group of fdmictl's sub-commands shares: the global options,
// the exit statuses, requests to the fabric daemon's control socket and the
// argument helpers. Each group (cmd_fabric.cpp, cmd_fdmi.cpp,
// cmd_events.cpp) adds its sub-commands, with their parsers beside them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/fdmictl/ctl_client.h"

namespace fdmictl {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_REJECT = 3;
// The command line cannot be used (EX_USAGE, as fdmi and fabricsim): an
// unknown sub-command or option, a missing or malformed argument. Nothing
// was sent.
constexpr int EXIT_USAGE = 64;
// The exit statuses as every --help ends with them.
extern const char* const k_exit_statuses;

// What every sub-command shares.
struct common {
  std::string dir;
  bool json_out = false;
};

// The sub-command the command line chose, set by its parser's callback.
using runner = std::function<int()>;

// Prints "fdmictl: what" to standard error, or under --json the object
// {"ok": false, "error": what} on standard output; EXIT_FAIL.
int fail(const std::string& what);
// Whether fail() speaks JSON; set once the command line is read.
void set_json_errors(bool on);
bool json_errors();
// The sub-command as the user typed it ("running-config", "capture start"),
// which names a request's failure rather than the control command behind it.
void set_typed_command(const std::string& name);
const std::string& typed_command();
// A bad argument found after parsing (a WWN, a level, a query name): printed
// as fail() prints, and the program ends with EXIT_USAGE whatever its caller
// returns after it. Returns EXIT_USAGE.
int usage_fail(const std::string& what);
bool usage_failed();
// The names among candidates nearest to word (optimal string alignment
// distance, a transposition costing one), or none when none is near.
std::vector<std::string> nearest_names(const std::string& word, const std::vector<std::string>& candidates);
std::string control_path(const common& c);
// One request; a refusal or a transport failure is printed and gives none.
std::optional<json> request(ctl_client& ctl, const json& req, std::chrono::milliseconds wait);
std::optional<json> request(const common& c, const json& req,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
// A WWN argument in one of the accepted forms; what names it in the complaint.
std::optional<uint64_t> wwn_arg(const std::string& text, const char* what);
// Adds a VSAN number option (--vsan or a positional): given values outside
// 1 ... 4094, the numbers a VSAN may have, are refused with the reason.
CLI::Option* add_vsan_option(CLI::App* sub, const std::string& name, int& vsan, const std::string& what);
// After the fabric reports every login registration finished: EXIT_OK when
// each logged-in port's RHBA and RPA were accepted, otherwise the counts are
// printed and EXIT_FAIL (a registration that timed out or was rejected is
// no registered HBA).
int check_registrations(const common& c);
// A port's login registration for a line of text: its profile (when not
// the default), each step as CMD:result (CMD(2) with the extended
// attributes) and how it ended.
std::string registration_text(const nlohmann::json& port);
// Progress of a long wait or read on a terminal: one line rewritten in
// place on standard error ("registered 812/10000"), from the second second
// on, erased at the end; nothing when standard error is not a terminal.
class progress_line {
 public:
  progress_line();
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  void show(const std::string& text);
  void clear();

 private:
  bool on_;
  std::chrono::steady_clock::time_point since_;
  std::string shown_;
};
// A view that could not read everything: each note on standard error as
// "fdmictl: note" (under --json too, where the output carries it as
// well); EXIT_FAIL when there is any, else EXIT_OK.
int incomplete(const std::vector<std::string>& notes);
// The folder of this binary.
std::string exe_dir();
// Commands that are one request and print a line or nothing.
int simple(const common& c, const json& req, const std::string& done,
           std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// The groups of sub-commands. The parsed options live as long as the program.
void add_fabric_commands(CLI::App& app, const common& c, runner& run);  // start, wait, stop, status, list
void add_fdmi_commands(CLI::App& app, const common& c, runner& run);    // show, query, registrations
void add_event_commands(CLI::App& app, const common& c, runner& run);  // links, ports, VSANs, servers, stores, capture
void add_store_commands(CLI::App& app, const common& c, runner& run);      // store dump
void add_inventory_commands(CLI::App& app, const common& c, runner& run);  // inventory, verify
// cli, running-config, startup-config, logging-level, debug
void add_cli_commands(CLI::App& app, const common& c, runner& run);
void add_watch_commands(CLI::App& app, const common& c, runner& run);      // watch

}  // namespace fdmictl
