// The egress broker's decision records: rationed per agent, logged on the
// security target and handed to the process's console sink.
#include <chrono>
#include <map>
#include <mutex>

#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "console_sink/console_sink.hpp"
#include "supervisor/egress_broker.hpp"

namespace vesk_supervisor::egress_broker {
namespace {

using Sink = vesk_mcp_attach_proxy::denial_sink::ConsoleSink<EgressDecisionEvent>;
namespace log = brelk::log;

struct AuditWindow {
  std::chrono::steady_clock::time_point start;
  std::uint32_t count = 0;
  std::uint32_t suppressed = 0;
};

struct Windows {
  std::mutex mu;
  std::map<std::string, AuditWindow, std::less<>> by_agent;
};

Windows& windows() {
  static Windows* w = new Windows();  // lives as long as the process
  return *w;
}

struct InstalledSink {
  std::mutex mu;
  std::optional<Sink> sink;
};

InstalledSink& installed_sink() {
  static InstalledSink* s = new InstalledSink();
  return *s;
}

// Whether this record may go on; the budget warning is written here, under
// the lock, when a new window opens after a suppressing one.
bool within_budget(std::string_view agent_id) {
  auto& w = windows();
  std::lock_guard lock(w.mu);
  const auto now = std::chrono::steady_clock::now();
  auto it = w.by_agent.find(agent_id);
  if (it == w.by_agent.end()) it = w.by_agent.emplace(std::string(agent_id), AuditWindow{now, 0, 0}).first;
  AuditWindow& win = it->second;
  if (now - win.start >= std::chrono::seconds(1)) {
    if (win.suppressed != 0)
      log::warn(log::kAuditTarget,
                "audit record budget exceeded in the last window — records suppressed, not individually logged",
                {log::field("event", "egress_broker.audit_budget_exceeded"), log::field("agent_id", agent_id),
                 log::field("suppressed", win.suppressed), log::field("budget", kAuditBudget)});
    win = AuditWindow{now, 1, 0};
    return true;
  }
  if (win.count < kAuditBudget) {
    ++win.count;
    return true;
  }
  ++win.suppressed;
  return false;
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

void write_json(vesk_json::Writer& w, const EgressDecisionEvent& e) {
  w.begin_object();
  w.key("occurredAtMs");
  w.unsigned_int(e.occurred_at_ms);
  w.key("agentId");
  w.string(e.agent_id);
  w.key("credUid");
  w.unsigned_int(e.cred_uid);
  w.key("requestedHost");
  w.string(e.requested_host);
  w.key("port");
  w.unsigned_int(e.port);
  w.key("atyp");
  w.unsigned_int(e.atyp);
  w.key("decision");
  w.string(e.decision);
  w.key("reason");
  w.string(e.reason);
  w.key("resolvedIp");
  if (e.resolved_ip) w.string(*e.resolved_ip);
  else w.null();
  w.end_object();
}

std::string sanitize_for_audit(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < limit && i < text.size(); ++taken) {
    // One code point at a time; a byte that starts no valid sequence counts
    // as one character of its own.
    auto cp = brelk::utf8_decode_at(text, i);
    const std::size_t width = cp ? cp->second : 1;
    const char32_t c = cp ? cp->first : 0xFFFD;
    out.push_back(c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : '?');
    i += width;
  }
  return out;
}

void init_console_sink(const asio::any_io_executor& ex, const brelk::env::Snapshot& settings) {
  Sink sink = Sink::start(
      ex, vesk_mcp_attach_proxy::denial_sink::target_from(settings, kSinkUrlVar, kSinkTokenVar, kSinkLabel));
  auto& s = installed_sink();
  std::lock_guard lock(s.mu);
  // Only the first broker's sink is used; a later one is dropped here, which
  // closes its queue and ends its upload task with nothing sent.
  if (!s.sink) s.sink = std::move(sink);
}

bool console_sink_installed() {
  auto& s = installed_sink();
  std::lock_guard lock(s.mu);
  return s.sink.has_value();
}

void audit(std::string_view agent_id, std::uint32_t cred_uid, std::string_view requested_host, std::uint16_t port,
           std::uint8_t atyp, std::string_view decision, std::string_view reason,
           const std::optional<IpAddress>& resolved) {
  if (!within_budget(agent_id)) return;
  const std::string ip = resolved ? resolved->to_string() : std::string();
  log::warn(log::kAuditTarget, "egress broker decision",
            {log::field("event", "egress_broker.decision"), log::field("agent_id", agent_id),
             log::field("cred_uid", cred_uid), log::field("requested_host", requested_host),
             log::field("port", static_cast<unsigned>(port)), log::field("atyp", static_cast<unsigned>(atyp)),
             log::field("decision", decision), log::field("reason", reason), log::field("resolved_ip", ip)});
  std::optional<Sink> sink;
  {
    auto& s = installed_sink();
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (!sink || !sink->enabled()) return;
  sink->record(EgressDecisionEvent{now_unix_ms(), std::string(agent_id), cred_uid, std::string(requested_host), port,
                                   atyp, std::string(decision), std::string(reason),
                                   resolved ? std::optional<std::string>(ip) : std::nullopt});
}

}  // namespace vesk_supervisor::egress_broker
