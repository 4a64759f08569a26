/*
 * Gives the generic sink its denial-specific parts: the JSON form that json_of picks up by
 * argument-dependent lookup, the timestamp text and the upload settings.
 */
#include "console_sink/denial_event.hpp"

#include "common/rfc3339.hpp"

namespace vesk_mcp_attach_proxy::denial_sink {

namespace {
void optional_string(vesk_json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}
}  // namespace

void write_json(vesk_json::Writer& w, const DenialEvent& e) {
  w.begin_object();
  w.key("occurredAt");
  w.string(e.occurred_at);
  w.key("agentClass");
  w.string(e.agent_class);
  w.key("toolId");
  w.string(e.tool_id);
  w.key("actingForUser");
  optional_string(w, e.acting_for_user);
  w.key("reason");
  w.string(e.reason);
  w.key("entitledCount");
  // Presence is tested, not value: a count of 0 goes out as 0, not null.
  if (e.entitled_count) w.unsigned_int(*e.entitled_count);
  else w.null();
  w.key("detail");
  optional_string(w, e.detail);
  w.end_object();
}

std::string occurred_at_text(std::chrono::system_clock::time_point when) {
  // A whole second gets no fraction; 120 ms past it gives .120, and 5 ns past it .000000005.
  return brelk::rfc3339_utc(when, brelk::Fraction::Shortest, brelk::UtcMark::Offset);
}

std::optional<SinkTarget> target(const brelk::env::Snapshot& env) {
  // The label only fills target_from's log lines.
  return target_from(env, kUrlVar, kTokenVar, "tool-call denial");
}

}  // namespace vesk_mcp_attach_proxy::denial_sink
