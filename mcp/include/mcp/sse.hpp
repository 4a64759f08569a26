// A reader of server-sent events (the text/event-stream format) fed in
// chunks as they arrive: lines end in CRLF, LF or CR, a blank line ends an
// event, multi-line "data" is joined with "\n", comment lines and unknown
// fields are skipped. An event or line over the size limit is refused, so a
// peer cannot make the reader buffer without bound.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_mcp::sse {

struct Event {
  std::string type = "message";  // the "event" field, "message" when none
  std::string data;
  std::optional<std::string> id;
};

struct SseError {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::size_t max_event_bytes = 1u << 20) : max_(max_event_bytes) {}

  // Takes the next chunk; complete events become available from next().
  std::expected<void, SseError> feed(std::string_view chunk);
  std::optional<Event> next();
  // True when bytes of an unfinished line or event are held.
  bool pending() const { return !line_.empty() || has_data_ || event_type_.has_value(); }

 private:
  void line(std::string_view l);
  std::size_t max_;
  std::string line_;
  bool after_cr_ = false;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> event_type_;
  std::optional<std::string> last_id_;
  std::deque<Event> ready_;
};

}  // namespace vesk_mcp::sse
