// Process frame: start-up, the event loop, descriptor registration, the
// heartbeat timer and platform message dispatch. It sits above every other
// part of the server, and nothing below it includes this header.
// Grouped by the file that defines them.
#pragma once

#include <cstdint>

#include "feature/fdmi/server/fdmi_base.h"
#include "platform/timer.h"

// ---- fdmi_proc.cpp: start-up, loop, registry, heartbeat, shutdown ----------

// Start-up steps 1 to 9; 0 when the loop may run, else the exit status after
// the FDMI_INIT_FAILED line was written. main() returns that status.
int fdmi_proc_start();
// One pass of the main loop (wait, timers, descriptors). Ends the process
// through plat_exit(4) once SIGTERM was delivered.
void fdmi_proc_loop_pass();

int fdmi_fd_id_register(int32_t fd, uint32_t event_type, uint32_t context, uint32_t interest);
int fdmi_fd_id_deregister(int32_t fd);
int fdmi_sock_init();
void proc_sigterm_handler(int sig);

// The corvin-present default that corvincb_no_corvin clears.
extern uint32_t proc_corvin_present_default;

// ---- fdmi_proc_msg.cpp: platform message dispatch

void proc_msg_event_handler();
