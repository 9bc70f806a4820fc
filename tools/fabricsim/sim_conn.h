// One control connection's byte streams and the bounds that keep it small:
// the requests it sent that are not served yet, the answers it has not read,
// and how deep a request may nest. The socket handling and the commands are
// in sim_control.cpp; this knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// A request line longer than this is refused and its connection closed.
constexpr size_t k_max_request_line = size_t{1} << 20;
// Unserved input kept per connection: one whole line and one read more.
// Past it the daemon stops reading, so a client that pipelines behind a
// waiting command is held back by its own socket, not by our memory.
constexpr size_t k_max_unserved = k_max_request_line + (size_t{64} << 10);
// Unread answers per connection past which no further line is served (nor
// read): a client that never reads costs at most this and one answer more.
constexpr size_t k_max_unread = size_t{1} << 20;
// Arrays and objects inside one another in a request. Real requests nest
// three deep; a bound keeps every later copy and dump of it shallow.
constexpr size_t k_max_request_depth = 64;
// Connections served at once. One more, the reserve connection, is kept for
// the owner's status and stop, so that connections of its own that do
// nothing never lock it out; beyond that a newcomer is told so and closed.
constexpr size_t k_max_connections = 64;
// A reserve connection that has not sent its request this long after it was
// accepted gives its place to the next one.
constexpr int64_t k_reserve_grace_ms = 1000;
// A connection whose answers wait unread this long is closed.
constexpr int64_t k_unread_limit_ms = 60000;

// Bytes appended at the back and consumed from the front. The consumed part
// is only counted and dropped when it outweighs the rest, so a stream of
// many small lines costs linear time however many are queued at once.
class byte_stream {
 public:
  void append(std::string_view s);
  [[nodiscard]] std::string_view pending() const { return std::string_view(data_).substr(at_); }
  [[nodiscard]] size_t size() const { return data_.size() - at_; }
  [[nodiscard]] bool empty() const { return at_ == data_.size(); }
  void consume(size_t n);
  void clear();
  // The next whole line without its '\n', consumed; nothing while no '\n'
  // is there. The search resumes where the last one stopped.
  std::optional<std::string> take_line();
  // Bytes held, consumed ones included (for the tests of compaction).
  [[nodiscard]] size_t held() const { return data_.size(); }

 private:
  void compact();
  std::string data_;
  size_t at_ = 0;       // first byte not consumed
  size_t scanned_ = 0;  // bytes from at_ known to hold no '\n'
};

// How deeply arrays and objects nest in a JSON text, strings skipped; it
// stops counting once past `limit` (so a hostile text costs one scan).
size_t json_depth(std::string_view text, size_t limit);

}  // namespace sim
