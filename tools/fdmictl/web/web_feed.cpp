// The web view's live feed: bounded per-subscriber queues, fan-out under one
// lock, the last events remembered.
#include "tools/fdmictl/web/web_feed.h"

#include <algorithm>

namespace fdmictl::web {

std::string feed_message(const std::string& kind, uint64_t id, const json& data) {
  std::string m = "event: " + kind + "\n";
  if (id != 0) m += "id: " + std::to_string(id) + "\n";
  // A dump has no newline, so the data is one line.
  m += "data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
  return m;
}

std::shared_ptr<feed_subscriber> web_feed::subscribe(size_t max_subscribers) {
  std::lock_guard lock(mu_);
  if (closed_ || subs_.size() >= max_subscribers) return nullptr;
  auto s = std::make_shared<feed_subscriber>();
  subs_.push_back(s);
  return s;
}

void web_feed::unsubscribe(const std::shared_ptr<feed_subscriber>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

void web_feed::fan_out(const std::string& message) {
  for (auto& s : subs_) {
    if (s->dropped) continue;
    if (s->queued.size() + message.size() > limit_) {
      // The page is not reading: free what it holds and end its stream; a
      // page that reconnects starts again from the remembered events.
      s->dropped = true;
      s->queued.clear();
      s->queued.shrink_to_fit();
      ++dropped_;
      continue;
    }
    s->queued += message;
    ++s->sent_events;
  }
  cv_.notify_all();
}

void web_feed::publish_event(json event) {
  std::lock_guard lock(mu_);
  event["seq"] = ++seq_;
  fan_out(feed_message("watch", seq_, event));
  kept_.push_back(std::move(event));
  while (kept_.size() > keep_) kept_.pop_front();
}

void web_feed::publish_notice(const std::string& kind, const json& data) {
  std::lock_guard lock(mu_);
  fan_out(feed_message(kind, 0, data));
}

bool web_feed::take(const std::shared_ptr<feed_subscriber>& s, std::string& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || s->dropped || !s->queued.empty(); });
  if (closed_ || s->dropped) return false;
  out.swap(s->queued);
  s->queued.clear();
  return true;
}

json web_feed::recent(uint64_t after) const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& e : kept_)
    if (e.value("seq", uint64_t{0}) > after) out.push_back(e);
  return out;
}

void web_feed::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t web_feed::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

uint64_t web_feed::dropped_count() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace fdmictl::web
