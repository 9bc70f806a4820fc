// The process as an operator's service: its command line, its folders and
// the service manager it may run under. Only the fdmi binary's main() calls
// this, before plat_init; the tests drive start-up without it.
#pragma once

// Exit statuses of the service layer, beside the server's own (1 start-up
// failure, 2 out of memory, 4 ended by SIGTERM).
constexpr int PLAT_EXIT_FOLDER_HELD = 3;  // another process holds one of the folders
constexpr int PLAT_EXIT_USAGE = 64;       // the command line could not be used

// Reads the command line and the environment, prepares the run folder and
// the store folders (created owner-only; a folder another user owns or may
// write to is refused) and locks them for the life of the process. -1 when
// start-up goes on; otherwise the status to end with at once: 0 after
// --help or --version, PLAT_EXIT_USAGE, PLAT_EXIT_FOLDER_HELD, or 1 when a
// folder cannot be used. Every refusal is said in a sentence on standard
// error before it returns.
int plat_service_init(int argc, char** argv);
