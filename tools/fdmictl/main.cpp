// fdmictl: the operator's and HBA's tool for a simulated fabric. Each
// sub-command is one request to the fabric daemon's control socket (or a few,
// for the database views); the CT units are built and read by the tools'
// shared FDMI codec (tools/common/fdmi_ct.h). The sub-commands live with
// their parsers, by group: cmd_fabric.cpp, cmd_fdmi.cpp, cmd_events.cpp,
// cmd_cli.cpp, cmd_store.cpp, cmd_inventory.cpp.
// Exit status: 0 done (an FDMI accept), 3 an FDMI reject, 1 any failure,
// 2 bad usage.
#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/fdmictl/cmd_common.h"

#ifndef FDMICTL_VERSION
#define FDMICTL_VERSION "0"
#endif

using namespace fdmictl;

namespace {

constexpr const char* k_globals =
    "Global options (before or after the sub-command):\n"
    "  --dir, -d FOLDER  the fabric folder holding control.sock (or FDMI_FABRIC_DIR)\n"
    "  --json            machine-readable output; errors too, as {\"ok\": false, \"error\": ...}\n"
    "Exit status: 0 done (an FDMI accept), 1 failure, 2 bad usage, 3 an FDMI reject.";

// Sub-commands that read files only and need no fabric folder.
bool needs_fabric(const CLI::App& app) {
  for (const auto* sub : app.get_subcommands())
    if (sub->get_name() == "store") return false;
  return true;
}

void add_footers(CLI::App& app) {
  for (auto* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    const std::string own = sub->get_footer();
    sub->footer(own.empty() ? std::string(k_globals) : own + "\n" + k_globals);
    for (auto* inner : sub->get_subcommands([](CLI::App*) { return true; })) {
      const std::string inner_own = inner->get_footer();
      inner->footer(inner_own.empty() ? std::string(k_globals) : inner_own + "\n" + k_globals);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Operator and HBA tool for a simulated fabric of fdmi servers (talks to fabricsim)."};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("fdmictl ") + FDMICTL_VERSION);
  app.footer(k_globals);
  common c;
  app.add_option("--dir,-d", c.dir, "fabric folder (holds control.sock)")->envname("FDMI_FABRIC_DIR");
  app.add_flag("--json", c.json_out, "machine-readable output");

  runner run;
  add_fabric_commands(app, c, run);
  add_fdmi_commands(app, c, run);
  add_event_commands(app, c, run);
  add_cli_commands(app, c, run);
  add_store_commands(app, c, run);
  add_inventory_commands(app, c, run);
  add_watch_commands(app, c, run);
  add_footers(app);

  // A usage error under --json is answered in JSON too, before the options
  // are known to be valid.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) set_json_errors(true);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are printed as they are; any complaint is a usage error.
    if (e.get_exit_code() == 0 || !json_errors()) return app.exit(e) == 0 ? EXIT_OK : 2;
    fail(e.what());
    return 2;
  }
  set_json_errors(c.json_out);
  if (c.dir.empty() && needs_fabric(app)) {
    if (json_errors()) {
      fail("--dir is required (or FDMI_FABRIC_DIR)");
    } else {
      std::cerr << "--dir is required (or FDMI_FABRIC_DIR)\nRun with --help for more information.\n";
    }
    return 2;
  }
  return run ? run() : EXIT_FAIL;
}
