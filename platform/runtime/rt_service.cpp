// plat_service_init (platform/service.h): the command line, the choice of
// the run folder and the two store folders (option, variable, service
// manager's directories, default), their preparation and the locks held on
// them for the life of the process. The folders are handed to the rest of
// the backend and to the store through FDMI_RUN_DIR, FDMI_VOLATILE_DIR and
// FDMI_NONVOLATILE_DIR. docs/running.md describes all of it for operators.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/rt_service.h"
#include "platform/runtime/rt_sys.h"
#include "platform/service.h"

#ifndef FDMI_VERSION
#define FDMI_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using rt::say;

constexpr char k_help[] =
    "Usage: fdmi [OPTION]...\n"
    "The Fabric Device Management Interface server of one switch. It binds its\n"
    "message endpoint and its two frame sockets in the run folder, keeps its\n"
    "stores below the store folders and serves until SIGTERM (exit status 4).\n"
    "\n"
    "Options:\n"
    "  --run-dir DIR          folder of the endpoint and the frame sockets\n"
    "                         (also FDMI_RUN_DIR)\n"
    "  --volatile-dir DIR     base folder of the runtime stores\n"
    "                         (also FDMI_VOLATILE_DIR)\n"
    "  --nonvolatile-dir DIR  base folder of the saved (startup) stores\n"
    "                         (also FDMI_NONVOLATILE_DIR)\n"
    "  -h, --help             print this help and end\n"
    "  -V, --version          print the version and end\n"
    "\n"
    "Without an option or variable the folders are ${XDG_RUNTIME_DIR:-/tmp}/fdmi/run\n"
    "and .../fdmi/volatile, and ${XDG_STATE_HOME:-$HOME/.local/state}/fdmi/nonvolatile;\n"
    "under systemd, $RUNTIME_DIRECTORY/run, $RUNTIME_DIRECTORY/volatile and\n"
    "$STATE_DIRECTORY. fdmi creates missing folders for its owner alone and refuses\n"
    "a folder that another user owns or may write to. One fdmi at a time uses a\n"
    "folder: each is locked while the process lives.\n"
    "\n"
    "With NOTIFY_SOCKET set (systemd, Type=notify) fdmi reports READY=1 once it\n"
    "serves, WATCHDOG=1 within WATCHDOG_USEC, STOPPING=1 on SIGTERM, and starts\n"
    "with its runtime stores again after an end other than by SIGTERM.\n"
    "\n"
    "Exit statuses: 0 after --help or --version; 1 start-up failure (a folder\n"
    "that cannot be used included); 2 out of memory; 3 another process holds one\n"
    "of the folders; 4 ended by SIGTERM; 64 the command line cannot be used.\n"
    "docs/running.md tells what fdmi serves alone and how to talk to it.\n";

struct folder {
  folder(const char* w, const char* e, const char* o) : what(w), env(e), option(o) {}
  const char* what;    // "run folder", for the sentences
  const char* env;     // the variable that names it
  const char* option;  // the option that names it
  std::optional<std::string> given;  // by option
  std::string path;
  // Chosen by fdmi rather than by the operator: the part below a trusted
  // base is created and checked component by component, strictly.
  std::string base;
  std::string below;
  std::string named_by;  // for the sentences: where the path came from, if not the default
};

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The first of a colon-separated list, as the service manager passes one
// entry per RuntimeDirectory= or StateDirectory= name.
std::string first_of_list(std::string v) {
  if (const size_t c = v.find(':'); c != std::string::npos) v.resize(c);
  return v;
}

// 0 on success, else the status to end with.
int parse(int argc, char** argv, folder* run, folder* vol, folder* nv) {
  folder* const all[] = {run, vol, nv};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i] != nullptr ? argv[i] : "");
    if (a == "-h" || a == "--help") {
      std::fputs(k_help, stdout);
      std::fflush(stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::printf("fdmi %s\n", FDMI_VERSION);
      std::fflush(stdout);
      return 0;
    }
    folder* target = nullptr;
    std::optional<std::string> value;
    for (folder* f : all) {
      const std::string_view opt(f->option);
      if (a == opt) {
        target = f;
        if (i + 1 >= argc) {
          say("the option " + std::string(opt) + " needs a folder after it. Run 'fdmi --help' for the options.");
          return PLAT_EXIT_USAGE;
        }
        value = argv[++i];
      } else if (a.starts_with(opt) && a.size() > opt.size() && a[opt.size()] == '=') {
        target = f;
        value = std::string(a.substr(opt.size() + 1));
      }
      if (target != nullptr) break;
    }
    if (target == nullptr) {
      say((a.starts_with("-") ? "unknown option '" : "unexpected argument '") + std::string(a) +
          "'. Run 'fdmi --help' for the options.");
      return PLAT_EXIT_USAGE;
    }
    if (value->empty()) {
      say("the option " + std::string(target->option) + " needs a folder, not an empty text.");
      return PLAT_EXIT_USAGE;
    }
    target->given = *value;
  }
  return -1;
}

// Option, variable, the service manager's directory, the default.
void choose(folder& f, const char* sd_var, const std::string& sd_base, const char* sd_below,
            const std::string& def_base, const char* def_below) {
  if (f.given) {
    f.path = *f.given;
    f.named_by = std::string("given with ") + f.option;
  } else if (const std::string v = env_text(f.env); !v.empty()) {
    f.path = v;
    f.named_by = std::string("named by ") + f.env;
  } else if (!sd_base.empty() && *sd_below == '\0') {
    // The service manager made this directory for the unit: it is the folder.
    f.path = sd_base;
    f.named_by = std::string("named by ") + sd_var;
  } else if (!sd_base.empty()) {
    f.base = sd_base;
    f.below = sd_below;
    f.named_by = std::string("below ") + sd_var;
  } else {
    f.base = def_base;
    f.below = def_below;
  }
  if (!f.base.empty()) f.path = f.base + "/" + f.below;
  std::error_code ec;
  const fs::path abs = fs::absolute(f.path, ec);
  if (!ec) f.path = abs.lexically_normal().string();
  if (f.path.size() > 1 && f.path.back() == '/') f.path.pop_back();
}

std::string where(const folder& f) {
  std::string s = std::string("the ") + f.what + " " + f.path;
  if (!f.named_by.empty()) s += " (" + f.named_by + ")";
  return s;
}

std::string mode_text(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// Empty when a folder with this status may hold fdmi's sockets and stores;
// otherwise why not. strict: fdmi made the folder itself (or should have),
// so it must be owner-only in the write sense too.
std::string unsafe(const struct stat& st, bool strict) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid())
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" + std::to_string(::geteuid()) + ")";
  if ((st.st_mode & S_IWOTH) != 0) return "may be written by every user (mode " + mode_text(st.st_mode) + ")";
  if (strict && (st.st_mode & S_IWGRP) != 0)
    return "may be written by its group (mode " + mode_text(st.st_mode) + ")";
  return {};
}

bool refuse(const folder& f, const std::string& path, const std::string& why) {
  std::string text = where(f);
  if (path != f.path) text += ": its part " + path;
  text += " " + why + ". fdmi refuses it: remove it or make it this user's alone, or name another folder with " +
          f.option + " or " + f.env + ".";
  say(text);
  return false;
}

bool cannot(const folder& f, const std::string& path, int err) {
  std::string text = where(f);
  if (path != f.path) text += ": its part " + path;
  say(text + " cannot be created or used: " + std::strerror(err) + ".");
  return false;
}

// Creates what is missing and checks what is there; false after saying why.
bool prepare(const folder& f) {
  if (f.base.empty()) {
    // The operator's own folder: made with its parents if missing, then the
    // folder itself is checked (it may be reached through a link).
    if (!usock::make_dirs(f.path)) return cannot(f, f.path, errno);
    struct stat st{};
    if (::stat(f.path.c_str(), &st) != 0) return cannot(f, f.path, errno);
    const std::string why = unsafe(st, false);
    return why.empty() || refuse(f, f.path, why);
  }
  // A base such as /tmp is trusted as it is; every part below it is fdmi's
  // own and must be a real folder of this user, never a link another user
  // planted there beforehand.
  if (!usock::make_dirs(f.base)) return cannot(f, f.base, errno);
  std::string path = f.base;
  std::string_view rest = f.below;
  while (!rest.empty()) {
    const size_t cut = rest.find('/');
    path += "/" + std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (::mkdir(path.c_str(), 0700) == 0) {
      // Whatever the umask: owner-only, and usable by its owner.
      if (::chmod(path.c_str(), 0700) != 0) return cannot(f, path, errno);
    } else if (errno != EEXIST) {
      return cannot(f, path, errno);
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return cannot(f, path, errno);
    if (const std::string why = unsafe(st, true); !why.empty()) return refuse(f, path, why);
  }
  return true;
}

struct held_lock {
  usock::unique_fd fd;
  dev_t dev;
  ino_t ino;
};

// The locks of this process, released only when it ends.
std::vector<held_lock>& locks() {
  static std::vector<held_lock> l;
  return l;
}

// -1 when locked (or already locked by this process through another name),
// else the status to end with.
int lock(const folder& f) {
  usock::unique_fd fd(::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    (void)cannot(f, f.path, errno);
    return 1;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    (void)cannot(f, f.path, errno);
    return 1;
  }
  for (const held_lock& h : locks())
    if (h.dev == st.st_dev && h.ino == st.st_ino) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      say(where(f) + " is in use by another fdmi process, which holds its lock. This one ends without "
                     "touching its sockets or stores.");
      return PLAT_EXIT_FOLDER_HELD;
    }
    (void)cannot(f, f.path, errno);
    return 1;
  }
  locks().push_back({std::move(fd), st.st_dev, st.st_ino});
  return -1;
}

}  // namespace

namespace rt {

void say(const std::string& text) {
  const std::string line = (stderr_is_journal() ? "<3>fdmi: " : "fdmi: ") + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace rt

int plat_service_init(int argc, char** argv) {
  // Whatever the umask it was given: every file and folder this process
  // makes (stores, their logs, scratch folders) is its owner's alone.
  ::umask(::umask(0) | 077);
  folder run{"run folder", "FDMI_RUN_DIR", "--run-dir"};
  folder vol{"runtime store folder", "FDMI_VOLATILE_DIR", "--volatile-dir"};
  folder nv{"saved store folder", "FDMI_NONVOLATILE_DIR", "--nonvolatile-dir"};
  if (const int rc = parse(argc, argv, &run, &vol, &nv); rc >= 0) return rc;

  const std::string xdg_run = env_text("XDG_RUNTIME_DIR");
  const std::string tmp_base = xdg_run.empty() ? "/tmp" : xdg_run;
  const std::string sd_run = first_of_list(env_text("RUNTIME_DIRECTORY"));
  const std::string sd_state = first_of_list(env_text("STATE_DIRECTORY"));
  std::string state_base = env_text("XDG_STATE_HOME");
  if (state_base.empty() && !env_text("HOME").empty()) state_base = env_text("HOME") + "/.local/state";
  if (state_base.empty()) state_base = "/tmp";

  choose(run, "RUNTIME_DIRECTORY", sd_run, "run", tmp_base, "fdmi/run");
  choose(vol, "RUNTIME_DIRECTORY", sd_run, "volatile", tmp_base, "fdmi/volatile");
  choose(nv, "STATE_DIRECTORY", sd_state, "", state_base, "fdmi/nonvolatile");

  for (const folder* f : {&run, &vol, &nv})
    if (!prepare(*f)) return 1;
  for (const folder* f : {&run, &vol, &nv})
    if (const int rc = lock(*f); rc >= 0) return rc;

  // One choice for every reader: the backend's sockets and the store.
  for (const folder* f : {&run, &vol, &nv}) ::setenv(f->env, f->path.c_str(), 1);
  if (!rt::sd_setup()) return 1;
  rt::debug_line("fdmi %s starts: its sockets go in %s, its runtime stores below %s and its saved stores below %s.",
                 FDMI_VERSION, run.path.c_str(), vol.path.c_str(), nv.path.c_str());
  return -1;
}
