// The web view's live feed: what its event stream sends to every open page.
// One publisher (the reader of the fabric daemon's event feed and of its
// state) and any number of subscribers, each with its own bounded queue: a
// page that stops reading is dropped once its queue is full, and publishing
// never waits for a subscriber. The last events are kept for a page that
// opens later (the events page starts from them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fdmictl::web {

using json = nlohmann::json;

// One subscriber's queue of encoded event-stream messages.
struct feed_subscriber {
  std::string queued;      // bytes not yet taken
  bool dropped = false;    // its queue overflowed: the stream is to end
  uint64_t sent_events = 0;
};

class web_feed {
 public:
  // limit: bytes one subscriber may have waiting; keep: events remembered.
  explicit web_feed(size_t limit = 256 * 1024, size_t keep = 1000) : limit_(limit), keep_(keep) {}

  // A new subscriber, or none when max_subscribers are open already.
  std::shared_ptr<feed_subscriber> subscribe(size_t max_subscribers);
  void unsubscribe(const std::shared_ptr<feed_subscriber>& s);

  // Publishes one fabric event (the daemon's watch line, with the sequence
  // number given here as "seq") to every subscriber and remembers it.
  void publish_event(json event);
  // Publishes a notice of another kind ("fabric", "inventory") that is not
  // remembered: a page re-reads what it names.
  void publish_notice(const std::string& kind, const json& data);

  // Waits at most `wait` for bytes for s; empty when none came. Returns
  // false once s is dropped or the feed is closed.
  bool take(const std::shared_ptr<feed_subscriber>& s, std::string& out, std::chrono::milliseconds wait);

  // The remembered events after sequence number `after`, oldest first.
  json recent(uint64_t after) const;
  // Ends every subscriber's stream (the process stops).
  void close();

  size_t subscribers() const;
  uint64_t dropped_count() const;

 private:
  void fan_out(const std::string& message);

  const size_t limit_;
  const size_t keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<feed_subscriber>> subs_;
  std::deque<json> kept_;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

// One message of the event stream: "event: KIND\nid: ID\ndata: JSON\n\n"
// (no id line when id is 0).
std::string feed_message(const std::string& kind, uint64_t id, const json& data);

}  // namespace fdmictl::web
