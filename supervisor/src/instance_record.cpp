/*
 * Reports an enrolled agent instance to a configured URL as one JSON POST, without making the
 * caller wait or telling it the outcome. record_enrolled_instance() takes the URL, token and proxy
 * from the settings, builds the body and moves it all into send_record(), which runs detached on
 * the given executor. Request failures end as a warning in the log and are not tried again here.
 * Without a URL the whole step is skipped silently.
 */
#include "supervisor/instance_record.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/wiping.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "json/writer.hpp"

namespace vesk_supervisor::graph {

namespace instance_record {
namespace {

namespace log = brelk::log;
constexpr std::string_view kTarget = "vesk_supervisor::graph";

// Everything the detached task owns; the token and the body (which holds the
// session id) are wiped when it ends.
struct Post {
  std::string url;
  std::string token;
  std::string body;
  std::string agent_instance_id;
  // The proxy settings of the environment, or why they cannot be used.
  std::expected<std::shared_ptr<const vesk_http::ProxySettings>, vesk_http::HttpError> proxy;
  // The destructor below would suppress the implicit moves, so they are declared; declaring them
  // also deletes copying, which keeps the struct's secrets from being duplicated by accident. A
  // default Post has a null proxy pointer, which means no proxy rather than an error.
  Post() = default;
  Post(Post&&) = default;
  Post& operator=(Post&&) = default;
  ~Post() {
    brelk::wipe_string(token);
    brelk::wipe_string(body);
  }
};

// A client error as the record's log line shows it.
std::string error_text(const vesk_http::HttpError& e) {
  if (e.kind == vesk_http::HttpErrorKind::SchemeRefused && !e.host.empty())
    return fmt::format("plain http:// to non-loopback host {} refused (use https://, or http:// on localhost for dev)",
                       e.host);
  return e.message;
}

// Takes the Post by value so that it lives in the coroutine's frame, across the wait for the
// answer and after the caller has returned.
boost::asio::awaitable<void> send_record(Post post) {
  // A proxy setting that could not be used stops the report before any request is made, instead of
  // going out without the proxy.
  if (!post.proxy) {
    log::warn(kTarget, "agent-instance record: building the HTTP client failed (best-effort, skipping)",
              {log::field("error", post.proxy.error().message)});
    co_return;
  }
  vesk_http::ClientOptions options;
  options.proxy = *post.proxy;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRecordTimeout);
  options.max_redirects = kRecordMaxRedirects;
  // The bearer and the session id may travel in the clear only to this host.
  options.allow_plain_loopback = true;
  const vesk_http::Client client(std::move(options));
  vesk_http::Request request;
  request.method = "POST";
  request.url = post.url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("authorization", "Bearer " + post.token);
  request.body = post.body;
  auto response = co_await client.send(std::move(request));
  // The status decides; the answer's body is not looked at, so one that
  // could not be read changes nothing.
  const std::optional<unsigned> status =
      response ? std::optional(response->status) : response.error().answered_status();
  // Status is empty only when response holds an error, so reading response.error() below is valid.
  // An error that still carries an answered status goes on to the range check.
  if (!status) {
    log::warn(kTarget, "agent-instance record: POST failed (best-effort)",
              {log::field("agent_instance_id", post.agent_instance_id),
               log::field("error", error_text(response.error()))});
    co_return;
  }
  if (response) brelk::wipe_string(response->body);
  // Any 2xx counts as recorded, so 204 is as good as 200; a 409 or 500 gets the warning below.
  if (*status >= 200 && *status <= 299) {
    log::info(kTarget, "recorded enrolled agent instance to console",
              {log::field("agent_instance_id", post.agent_instance_id)});
    co_return;
  }
  log::warn(kTarget, "agent-instance record: console returned non-2xx (best-effort)",
            {log::field("agent_instance_id", post.agent_instance_id), log::field("status", *status)});
}

}  // namespace
}  // namespace instance_record

void record_enrolled_instance(const boost::asio::any_io_executor& executor, const brelk::env::Snapshot& settings,
                              std::string_view org_id, std::string_view subject_user_id, std::string_view agent_class,
                              std::string_view agent_instance_id, std::string session_id) {
  namespace log = brelk::log;
  auto url = settings.utf8(kRecordUrlVar);
  // A value of blanks alone counts as unset. Each early return wipes the session id, which this
  // function owns.
  if (!url || brelk::env::trim_whitespace(*url).empty()) {
    brelk::wipe_string(session_id);
    return;
  }
  auto token = settings.utf8(kRecordTokenVar);
  // A URL without a token is a half-made setting, so unlike a missing URL it is logged.
  if (!token || brelk::env::trim_whitespace(*token).empty()) {
    log::warn(instance_record::kTarget,
              "VESK_AGENT_RECORD_URL is set but VESK_AGENT_RECORD_TOKEN is missing/empty — not recording the enrolled "
              "instance");
    brelk::wipe_string(session_id);
    return;
  }
  vesk_json::Writer w;
  w.begin_object();
  w.key("org_id");
  w.string(org_id);
  w.key("subject_user_id");
  w.string(subject_user_id);
  w.key("agent_class");
  w.string(agent_class);
  w.key("agent_instance_id");
  w.string(agent_instance_id);
  w.key("session_id");
  w.string(session_id);
  w.end_object();
  // The writer has the id in its body by now, so the separate copy is no longer needed.
  brelk::wipe_string(session_id);
  instance_record::Post post;
  post.url = std::move(*url);
  post.token = std::move(*token);
  post.body = std::move(w).take();
  // The argument is only a view, and the detached task can outlive what it points to.
  post.agent_instance_id = std::string(agent_instance_id);
  // Three outcomes: an error is stored for send_record() to log, settings with an https proxy are
  // shared with the client, and settings without one leave the pointer null.
  if (auto proxy = vesk_http::proxy_settings_from(settings); !proxy)
    post.proxy = std::unexpected(std::move(proxy.error()));
  else if (proxy->https)
    post.proxy = std::make_shared<const vesk_http::ProxySettings>(std::move(*proxy));
  // Returns without waiting for the request; detached drops the completion, so the log is the only
  // trace of the result.
  boost::asio::co_spawn(executor, instance_record::send_record(std::move(post)), boost::asio::detached);
}

}  // namespace vesk_supervisor::graph
