/*
 * Turns the bytes of a server-sent event stream into queued events. feed() gathers bytes into
 * line_ and passes each finished line to line(), which fills in the current event until a blank
 * line moves it to ready_, where next() takes events in arrival order. All state lives between
 * calls, so chunks may be cut anywhere.
 */
#include "mcp/sse.hpp"

#include <fmt/format.h>

namespace vesk_mcp::sse {

std::expected<void, SseError> Reader::feed(std::string_view chunk) {
  for (char c : chunk) {
    // The CR has already ended the line. Without this skip its LF, perhaps in the next chunk,
    // would count as a blank line and dispatch too early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(line_);
      line_.clear();
    } else {
      line_ += c;
    }
    if (line_.size() + data_.size() > max_)
      return std::unexpected(SseError{fmt::format("event stream: an event over {} bytes", max_)});
  }
  return {};
}

void Reader::line(std::string_view l) {
  if (l.empty()) {
    // Dispatch: an event without data is dropped, as a browser drops it.
    if (has_data_) {
      Event e;
      if (event_type_ && !event_type_->empty()) e.type = *event_type_;
      e.data = std::move(data_);
      e.id = last_id_;
      ready_.push_back(std::move(e));
    }
    // last_id_ is kept: later events carry it until another id arrives.
    data_.clear();
    has_data_ = false;
    event_type_.reset();
    return;
  }
  if (l.front() == ':') return;  // comment
  auto colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "event") {
    event_type_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  }
  // "retry" and unknown fields are ignored.
}

std::optional<Event> Reader::next() {
  if (ready_.empty()) return std::nullopt;
  Event e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

}  // namespace vesk_mcp::sse
