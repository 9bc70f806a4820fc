// The web view's readers of the fabric, on the daemon's control socket:
// status every second and the list when an event calls for it (or every
// ten seconds), the event feed relayed as it comes, and the inventory of
// every VSAN read again after registrations change, at most every
// second. Each runs on its own thread with its own connection; they write
// the model and the feed, nothing else. The live reads (one HBA, verify)
// run on the asking request's thread, each with its own connection too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/fdmictl/cmd_common.h"
#include "tools/fdmictl/web/web_feed.h"
#include "tools/fdmictl/web/web_http.h"
#include "tools/fdmictl/web/web_model.h"

namespace fdmictl::web {

class fabric_source {
 public:
  fabric_source(const common& c, web_model& model, web_feed& feed);
  ~fabric_source();
  fabric_source(const fabric_source&) = delete;
  fabric_source& operator=(const fabric_source&) = delete;

  void start();
  void stop();
  live_readers readers();

 private:
  void state_loop();
  void watch_loop();
  void inventory_loop();
  void on_event(const json& e);
  bool sleep_for(std::chrono::milliseconds d, bool& flag);

  const common& c_;
  web_model& model_;
  web_feed& feed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool list_due_ = true;
  bool inventory_due_ = true;
  std::thread state_, watch_, inventory_;
};

}  // namespace fdmictl::web
