// The attach proxy's record of a refused tool call, as the console sink
// uploads it: seven members in a fixed order, absent values written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/env_names.hpp"
#include "console_sink/console_sink.hpp"
#include "json/writer.hpp"

namespace vesk_mcp_attach_proxy::denial_sink {

struct DenialEvent {
  std::string occurred_at;  // RFC 3339, "+00:00", shortest exact fraction
  std::string agent_class;
  std::string tool_id;
  std::optional<std::string> acting_for_user;
  std::string reason;
  std::optional<std::uint64_t> entitled_count;
  std::optional<std::string> detail;
};

void write_json(vesk_json::Writer& w, const DenialEvent& e);

// The time as a DenialEvent carries it.
std::string occurred_at_text(std::chrono::system_clock::time_point when);

inline constexpr std::string_view kUrlVar = brelk::vars::VESK_DENIAL_SINK_URL;
inline constexpr std::string_view kTokenVar = brelk::vars::VESK_DENIAL_SINK_TOKEN;

// Where the denial sink uploads: VESK_DENIAL_SINK_URL and
// VESK_DENIAL_SINK_TOKEN as the entry read them (target_from's checks and
// log lines); nothing keeps the sink disabled.
std::optional<SinkTarget> target(const brelk::env::Snapshot& env);

}  // namespace vesk_mcp_attach_proxy::denial_sink
