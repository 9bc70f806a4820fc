// FDMI request service: CT headers, code names and attribute blocks, plus
// frame reception. Frame validation and dispatch are not served yet: the
// receive handler only drains the socket.
#include "feature/fdmi/server/fdmi_req.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/frame_sock.h"

namespace {

// One receive buffer, reused for every frame; the largest CT payload fits.
std::array<uint8_t, FRAME_MAX_PAYLOAD> rx_buf;
std::array<uint8_t, FRAME_DESC_LEN> rx_desc;

}  // namespace

void proc_net_event_handler(int32_t fd, uint32_t /*context*/) {
  // Take the frame off the socket so it does not stay readable.
  int len = frame_sock_recv(fd, rx_desc, rx_buf, FRAME_RECV_DONTWAIT);
  fdmi_trace(FDMI_TRC_TRACE, 0, "frame of %d bytes on socket %d not served yet", len, fd);
}
