// Entry point of the fdmi binary: reads the command line and prepares the
// folders, binds the platform, runs start-up, then the event loop for ever.
// Everything it calls lives in the server library or the platform so the
// tests can drive start-up and the loop themselves.
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/plat.h"
#include "platform/service.h"

int main(int argc, char** argv) {
  if (const int status = plat_service_init(argc, argv); status >= 0) {
    // Help, version and a bad command line are no failed start-up.
    if (status != 0 && status != PLAT_EXIT_USAGE)
      fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, status == PLAT_EXIT_FOLDER_HELD
                                                   ? "another fdmi process holds its folders"
                                                   : "its folders cannot be used");
    return status;
  }
  if (plat_init() != 0) {
    fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "platform init failed");
    return FDMI_EXIT_INIT_FAILED;
  }
  if (const int status = fdmi_proc_start(); status != 0) return status;
  for (;;) fdmi_proc_loop_pass();
}
