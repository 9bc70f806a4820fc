// Entry point of the fdmi binary: binds the platform, runs start-up, then the
// event loop for ever. Everything it calls lives in the server library so the
// tests can drive start-up and the loop themselves.
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/plat.h"

int main() {
  if (plat_init() != 0) {
    fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "platform init failed");
    return FDMI_EXIT_INIT_FAILED;
  }
  if (const int status = fdmi_start(); status != 0) return status;
  for (;;) fdmi_loop_pass();
}
