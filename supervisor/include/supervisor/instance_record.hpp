// The enrolled-instance record: once an auto-registering agent is enrolled,
// the operator console is told about it with one POST of a small JSON
// document, authorised by a bearer token. Best effort: the POST runs in a
// detached task, its failures are only logged, and the agent's group never
// waits for it.
//
// Settings, read from the environment at each call:
//   VESK_AGENT_RECORD_URL    the URL posted to, exactly as set
//   VESK_AGENT_RECORD_TOKEN  the bearer sent as `authorization`
// Proxy settings come from the same environment, as curl reads them
// (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy, NO_PROXY): an
// https:// record goes through the proxy in a CONNECT tunnel unless NO_PROXY
// names its host (or holds it in an address range, for an IP literal); a
// proxy variable that cannot be used is logged as the client not built,
// with none of its text. The record follows at most 10 redirects and travels in
// the clear only to a loopback host, always direct: plain http:// to any
// other host, first hop or redirect, is refused before a connection is made.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"

namespace vesk_supervisor::graph {

inline constexpr std::string_view kRecordUrlVar = brelk::vars::VESK_AGENT_RECORD_URL;
inline constexpr std::string_view kRecordTokenVar = brelk::vars::VESK_AGENT_RECORD_TOKEN;
inline constexpr std::chrono::seconds kRecordTimeout{10};
inline constexpr unsigned kRecordMaxRedirects = 10;

// Takes the URL and the token from `settings`; with both, starts the POST on
// `executor` and returns at once. No URL: nothing, silently; a URL without a
// token: one WARN. The session id is handed over and wiped once sent.
void record_enrolled_instance(const boost::asio::any_io_executor& executor, const brelk::env::Snapshot& settings,
                              std::string_view org_id, std::string_view subject_user_id, std::string_view agent_class,
                              std::string_view agent_instance_id, std::string session_id);

}  // namespace vesk_supervisor::graph
