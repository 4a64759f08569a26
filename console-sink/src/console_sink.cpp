#include "console_sink/console_sink.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "http/client.hpp"
#include "url/url.hpp"

namespace vesk_mcp_attach_proxy::denial_sink {

namespace log = brelk::log;
using log::field;

namespace {

// Unset, not UTF-8, empty or blank all count as unset; a set value is kept
// exactly as written.
std::optional<std::string> setting(const brelk::env::Snapshot& env, std::string_view name) {
  auto v = env.utf8(name);
  if (!v || brelk::env::trim_whitespace(*v).empty()) return std::nullopt;
  return v;
}

// "https://" as written; or else a URL whose parsed host is a loopback
// host, its scheme http or https in any case (the parser lowers it). A text
// test ("contains localhost") would send the token in the clear to
// http://collector.example/?localhost.
bool url_accepted(const std::string& url) {
  if (url.starts_with("https://")) return true;
  auto parsed = vesk_url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && vesk_url::is_loopback(parsed->host);
}

}  // namespace

std::optional<SinkTarget> target_from(const brelk::env::Snapshot& env, std::string_view url_var,
                                      std::string_view token_var, std::string_view label) {
  auto url = setting(env, url_var);
  auto token = setting(env, token_var);
  if (!url && !token) {
    log::info(kLogTarget, fmt::format("{} sink not configured; records are logged locally only (set {} + {} to "
                                      "forward them)",
                                      label, url_var, token_var));
    return std::nullopt;
  }
  if (!url || !token) {
    log::warn(kLogTarget, fmt::format("{} sink DISABLED: {} and {} must be set together; records will be logged "
                                      "locally only",
                                      label, url_var, token_var));
    return std::nullopt;
  }
  if (!url_accepted(*url)) {
    log::error(log::kAuditTarget,
               fmt::format("{} sink DISABLED: {} is not https. Records will be logged locally only.", label, url_var),
               {field("url", *url)});
    return std::nullopt;
  }
  return SinkTarget{std::move(*url), std::move(*token), std::string(token_var)};
}

void log_queue_drop(std::uint64_t total) {
  log::warn(log::kAuditTarget,
            "denial sink queue full — a denial record was DROPPED and will not reach the console (the denial itself "
            "still took effect)",
            {field("dropped_total", total)});
}

struct Uploader::Impl {
  SinkTarget target;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  vesk_http::Client client;
};

namespace {
vesk_http::ClientOptions client_options() {
  vesk_http::ClientOptions o;
  o.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  o.allow_plain_loopback = true;
  return o;
}
}  // namespace

Uploader::Uploader(SinkTarget target, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : impl_(std::make_unique<Impl>(Impl{std::move(target), std::move(dropped), vesk_http::Client(client_options())})) {}
Uploader::Uploader(Uploader&&) noexcept = default;
Uploader::~Uploader() = default;

asio::awaitable<void> Uploader::flush() {
  if (!buffer_.empty()) {
    vesk_http::Request req;
    req.method = "POST";
    req.url = impl_->target.url;
    req.headers = {{"x-brelk-ingest-token", impl_->target.token}, {"content-type", "application/json"}};
    std::size_t size = 12;
    for (const auto& e : buffer_) size += e.size() + 1;
    req.body.reserve(size);
    req.body = "{\"events\":[";
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      if (i > 0) req.body += ',';
      req.body += buffer_[i];
    }
    req.body += "]}";
    // The status decides, and it comes with the head: the body is not read,
    // so a console that holds it back never holds up the next batch.
    req.watch_body = [](const vesk_http::Response&, std::string_view) { return vesk_http::BodyRead::Enough; };
    auto resp = co_await impl_->client.send(std::move(req));
    const std::uint64_t queued = buffer_.size();
    // An answer that came with its status counts as answered, whatever
    // became of it after: records the console took are not sent again nor
    // records it refused retried.
    const std::optional<unsigned> status = resp ? std::optional(resp->status) : resp.error().answered_status();
    if (!status) {
      log::warn(log::kAuditTarget, "denial sink: could not reach the console; retrying on the next flush",
                {field("error", resp.error().message), field("queued", queued)});
    } else if (*status >= 200 && *status <= 299) {
      buffer_.clear();
    } else if (*status == 408 || *status == 429) {
      // "Later", not "never": the batch is kept, and the line says so rather
      // than blaming the console with a server error it did not report.
      log::warn(log::kAuditTarget,
                "denial sink: console asked to send again later (request timeout or too many requests); retrying on "
                "the next flush",
                {field("status", *status), field("queued", queued)});
    } else if (*status >= 400 && *status <= 499) {
      const std::uint64_t total = impl_->dropped->fetch_add(queued) + queued;
      buffer_.clear();
      log::error(log::kAuditTarget,
                 fmt::format("denial sink: console rejected the batch (client error) — discarding it, since a retry "
                             "cannot succeed. Check {}.",
                             impl_->target.token_var),
                 {field("status", *status), field("discarded", queued), field("dropped_total", total)});
    } else {
      log::warn(log::kAuditTarget, "denial sink: console returned a server error; retrying on the next flush",
                {field("status", *status), field("queued", queued)});
    }
  }
  if (buffer_.size() > kRetryCapacity) {
    const std::uint64_t excess = buffer_.size() - kRetryCapacity;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(excess));
    const std::uint64_t total = impl_->dropped->fetch_add(excess) + excess;
    log::error(log::kAuditTarget, "denial sink: retry buffer exceeded capacity — discarded the OLDEST records",
               {field("discarded", excess), field("dropped_total", total)});
  }
}

}  // namespace vesk_mcp_attach_proxy::denial_sink
