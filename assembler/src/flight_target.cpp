/*
 * Turns URL text into a connection target by parsing it, checking the scheme against the host, and
 * converting the result. The refusal's flag is true only for plain http to a non-loopback host,
 * which separates that rule from malformed input.
 */
#include "assembler/flight_target.hpp"

#include "url/url.hpp"

#include <fmt/format.h>

namespace vesk_assembler {

std::expected<vesk_http::Target, FlightTargetRefusal> flight_target(std::string_view url) {
  auto parsed = vesk_url::parse(url);
  if (!parsed) return std::unexpected(FlightTargetRefusal{false, "invalid URL: " + parsed.error().message});
  if (parsed->scheme == "http" && !vesk_url::is_loopback(parsed->host))
    return std::unexpected(FlightTargetRefusal{
        true, fmt::format("plain http:// to non-loopback host {} refused (use https://, or http:// on localhost for dev)",
                          parsed->hostname())});
  auto target = vesk_http::target_of(*parsed);
  if (!target) return std::unexpected(FlightTargetRefusal{false, target.error().message});
  return std::move(*target);
}

}  // namespace vesk_assembler
