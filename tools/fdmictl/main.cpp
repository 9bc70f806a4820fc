// fdmictl: the operator's and HBA's tool for a simulated fabric. Each
// sub-command is one request to the fabric daemon's control socket (or a few,
// for the database views); the CT units are built and read by the tools'
// shared FDMI codec (tools/common/fdmi_ct.h). The sub-commands live with
// their parsers, by group: cmd_fabric.cpp, cmd_fdmi.cpp, cmd_events.cpp,
// cmd_cli.cpp.
// Exit status: 0 done (an FDMI accept), 3 an FDMI reject, 1 any failure,
// 2 bad usage.
#include <CLI/CLI.hpp>

#include "tools/fdmictl/cmd_common.h"

using namespace fdmictl;

int main(int argc, char** argv) {
  CLI::App app{"Operator and HBA tool for a simulated fabric of fdmi servers (talks to fabricsim)."};
  app.require_subcommand(1);
  app.fallthrough();
  common c;
  app.add_option("--dir,-d", c.dir, "fabric folder (holds control.sock)")->envname("FDMI_FABRIC_DIR")->required();
  app.add_flag("--json", c.json_out, "machine-readable output");

  runner run;
  add_fabric_commands(app, c, run);
  add_fdmi_commands(app, c, run);
  add_event_commands(app, c, run);
  add_cli_commands(app, c, run);
  add_watch_commands(app, c, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the complaint; any complaint is a usage error.
    return app.exit(e) == 0 ? EXIT_OK : 2;
  }
  return run ? run() : EXIT_FAIL;
}
