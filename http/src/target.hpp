// What the client reads from a URL and the small text helpers every part of
// the client shares. Internal to http/.
#pragma once

#include "common/durations.hpp"
#include "http/client.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_http::detail {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s);
bool has_line_break(std::string_view s);
// A header value that may be sent as given: visible ASCII, obs-text (0x80
// and up), SP and HTAB; no other control character and no DEL.
bool is_field_value(std::string_view s);
inline HttpError err(HttpErrorKind k, std::string m) { return HttpError{k, std::move(m)}; }

// The shared saturating deadline: a timeout longer than the clock holds
// waits as long as it can instead of wrapping into a deadline that has
// already passed.
using brelk::durations::deadline_after;

// A URL as error texts may show it: scheme, host and port only.
std::string shown_origin(const vesk_url::Url& url);
std::string shown_url(std::string_view url);
std::expected<Target, HttpError> parse_target(std::string_view url);

// The host to dial as the resolver takes it: a name in its ASCII form, or an
// IP literal without brackets. Nothing for a host kind no socket can reach.
struct DialHost {
  std::string host;
  bool is_ip = false;
};
std::optional<DialHost> dial_host_of(const vesk_url::Host& host);
// The plain-http rule: https always; http:// only when the caller allows it
// and the target is a loopback host.
std::expected<void, HttpError> check_scheme(const Target& t, bool allow_plain_loopback);

// One exchange (resolve, connect, TLS when asked, request, response) without
// following redirects.
boost::asio::awaitable<std::expected<Response, HttpError>> exchange(const ClientOptions& o, const Request& req,
                                                                    Clock::time_point deadline);

}  // namespace vesk_http::detail
