// fdmictl: the operator's and HBA's tool for a simulated fabric. Each
// sub-command is one request to the fabric daemon's control socket (or a few,
// for the database views); the CT units are built and read by the tools'
// shared FDMI codec (tools/common/fdmi_ct.h). The sub-commands live with
// their parsers, by group: cmd_fabric.cpp, cmd_fdmi.cpp, cmd_events.cpp,
// cmd_cli.cpp, cmd_store.cpp, cmd_inventory.cpp, web/cmd_web.cpp.
// Exit status: 0 done (an FDMI accept), 3 an FDMI reject, 1 any failure,
// 64 bad usage (EX_USAGE, as fdmi and fabricsim).
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/fdmictl/cmd_common.h"

#ifndef FDMICTL_VERSION
#define FDMICTL_VERSION "0"
#endif

using namespace fdmictl;

namespace {

const std::string k_globals = std::string(
    "Global options (before or after the sub-command):\n"
    "  --dir, -d FOLDER  the fabric folder holding control.sock (or FDMI_FABRIC_DIR)\n"
    "  --json            machine-readable output; errors too, as {\"ok\": false, \"error\": ...}\n") +
    k_exit_statuses;

// Sub-commands that read files only and need no fabric folder.
bool needs_fabric(const CLI::App& app) {
  for (const auto* sub : app.get_subcommands())
    if (sub->get_name() == "store") return false;
  return true;
}

std::vector<CLI::App*> subcommands_of(CLI::App* app) {
  return app->get_subcommands([](CLI::App*) { return true; });
}

// Each sub-command's own footer (the --attr names, ...) and then the global
// options, once: a footer is copied into the sub-commands made after it, so
// the globals are added last and never to a footer that has them already.
void add_footers(CLI::App* app) {
  for (auto* sub : subcommands_of(app)) {
    const std::string own = sub->get_footer();
    if (own.find(k_globals) == std::string::npos) sub->footer(own.empty() ? k_globals : own + "\n" + k_globals);
    add_footers(sub);
  }
}

// The sub-command chain the parser chose, as typed: "capture start".
std::string chosen_command(const CLI::App& app) {
  std::string name;
  for (const CLI::App* at = &app;;) {
    const auto subs = at->get_subcommands();
    if (subs.empty()) return name;
    at = subs.front();
    name += (name.empty() ? "" : " ") + at->get_name();
  }
}

// After a parse error: the word that stands where a sub-command must, when
// it names none ("shwo", "capture strat"). Options of the level reached and
// of the levels above it take their values; a level's own positionals
// (cli's switch) come before its sub-command.
struct unknown_word {
  const CLI::App* level = nullptr;
  std::string word;
};

std::optional<unknown_word> unknown_subcommand(CLI::App& app, int argc, char** argv) {
  CLI::App* level = &app;
  size_t positionals_seen = 0;
  const auto find_option = [&](const std::string& name) -> const CLI::Option* {
    for (CLI::App* at = level; at != nullptr; at = at->get_parent())
      if (const CLI::Option* o = at->get_option_no_throw(name)) return o;
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return std::nullopt;
    if (arg.size() > 1 && arg[0] == '-') {
      if (arg.find('=') != std::string::npos) continue;
      const CLI::Option* o = find_option(arg);
      if (o != nullptr && o->get_items_expected_max() > 0) ++i;
      continue;
    }
    CLI::App* sub = nullptr;
    for (CLI::App* s : subcommands_of(level))
      if (s->check_name(arg)) sub = s;
    if (sub != nullptr) {
      level = sub;
      positionals_seen = 0;
      continue;
    }
    size_t positionals = 0;
    for (const CLI::Option* o : level->get_options())
      if (o->get_positional() && !o->nonpositional()) ++positionals;
    if (positionals_seen < positionals) {
      ++positionals_seen;
      continue;
    }
    if (subcommands_of(level).empty()) return std::nullopt;
    return unknown_word{level, arg};
  }
  return std::nullopt;
}

int say_unknown(const unknown_word& u) {
  std::vector<std::string> names;
  for (const CLI::App* sub : u.level->get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  const std::vector<std::string> near = nearest_names(u.word, names);
  std::string path = u.level->get_parent() == nullptr ? "fdmictl" : "fdmictl " + u.level->get_name();
  std::string text = (u.level->get_parent() == nullptr ? "unknown sub-command '" : u.level->get_name() + " has no sub-command '") +
                     u.word + "'";
  if (!near.empty()) {
    text += "; did you mean ";
    for (size_t i = 0; i < near.size(); ++i)
      text += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
    text += "?";
  } else {
    text += "; " + path + " --help lists them";
  }
  return usage_fail(text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Operator and HBA tool for a simulated fabric of fdmi servers (talks to fabricsim)."};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("fdmictl ") + FDMICTL_VERSION);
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
  add_web_commands(app, c, run);
  add_footers(&app);
  app.footer(k_globals);

  // A usage error under --json is answered in JSON too, before the options
  // are known to be valid.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) set_json_errors(true);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are printed as they are; any complaint is a usage error.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    if (auto u = unknown_subcommand(app, argc, argv)) return say_unknown(*u);
    if (!json_errors()) {
      app.exit(e);
      return EXIT_USAGE;
    }
    return usage_fail(e.what());
  }
  set_json_errors(c.json_out);
  set_typed_command(chosen_command(app));
  if (c.dir.empty() && needs_fabric(app)) {
    if (json_errors()) return usage_fail("--dir is required (or FDMI_FABRIC_DIR)");
    std::cerr << "--dir is required (or FDMI_FABRIC_DIR)\nRun with --help for more information.\n";
    return EXIT_USAGE;
  }
  const int rc = run ? run() : EXIT_FAIL;
  // A bad argument is bad usage whichever sub-command met it.
  return usage_failed() ? EXIT_USAGE : rc;
}
