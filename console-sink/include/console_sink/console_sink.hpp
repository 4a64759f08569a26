// Best-effort batched upload of audit records to the management console.
//
// `record` never waits: it hands the record to a bounded queue (1,024) and
// returns. One upload task per enabled sink takes records from the queue,
// buffers them, and POSTs the whole buffer as {"events":[…]} with the ingest
// token header whenever 100 have gathered or the 5-second interval ticks.
// Records that can never reach the console (queue full or closed, a batch the
// console refuses, a retry buffer past 1,024) are counted in a shared total
// and logged, never returned to the caller: the decision a record describes
// has always taken effect already.
//
// A record type E needs `void write_json(vesk_json::Writer&, const E&)`,
// found by argument-dependent lookup, that writes one JSON object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_channel.hpp"
#include "common/async_select.hpp"
#include "common/env_snapshot.hpp"
#include "json/writer.hpp"

namespace vesk_mcp_attach_proxy::denial_sink {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "vesk_mcp_attach_proxy::denial_sink";
inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kFlushAt = 100;
inline constexpr std::size_t kRetryCapacity = 1024;
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kRequestTimeout{10};

// Where an enabled sink sends its batches.
struct SinkTarget {
  std::string url;
  std::string token;
  std::string token_var;  // named in the client-error refusal
};

// Checks the two variables as the daemon's entry read them and logs the
// outcome; nothing when the sink is to stay disabled. The URL must be
// https://, or plain http:// to a parsed loopback host: the token must never
// travel in the clear off the host.
std::optional<SinkTarget> target_from(const brelk::env::Snapshot& env, std::string_view url_var,
                                      std::string_view token_var, std::string_view label);

// The task's side of the upload, independent of the record type: records are
// kept as their JSON texts in arrival order.
class Uploader {
 public:
  Uploader(SinkTarget target, std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  Uploader(Uploader&&) noexcept;
  ~Uploader();

  // Appends one record's JSON object text.
  void push(std::string json) { buffer_.push_back(std::move(json)); }
  std::size_t buffered() const { return buffer_.size(); }
  // One POST of the whole buffer (nothing when empty), its outcome handled,
  // then the buffer trimmed to the newest 1,024.
  asio::awaitable<void> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::deque<std::string> buffer_;
};

// The warning of a record that could not be queued; `total` after the
// increment.
void log_queue_drop(std::uint64_t total);

template <class E>
class ConsoleSink {
 public:
  // A disabled sink: records are discarded without count or log.
  ConsoleSink() : dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Never fails. With a target (target_from), the upload task is started on
  // `ex`; without one the sink is disabled.
  static ConsoleSink start(const asio::any_io_executor& ex, std::optional<SinkTarget> target) {
    ConsoleSink sink;
    if (!target) return sink;
    auto channel = std::make_shared<brelk::async::Channel<E>>(ex, kQueueCapacity);
    sink.sender_ = std::make_shared<Sender>(channel);
    asio::co_spawn(ex, run(channel, Uploader(std::move(*target), sink.dropped_)), asio::detached);
    return sink;
  }

  bool enabled() const { return sender_ != nullptr; }
  std::uint64_t dropped_total() const { return dropped_->load(); }

  void record(E event) const {
    if (!sender_) return;
    if (sender_->channel->try_send(event)) return;
    log_queue_drop(dropped_->fetch_add(1) + 1);
  }

 private:
  // Shared by the copies of one handle; the last one gone closes the queue,
  // which ends the task after one last flush.
  struct Sender {
    explicit Sender(std::shared_ptr<brelk::async::Channel<E>> c) : channel(std::move(c)) {}
    ~Sender() { channel->close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<brelk::async::Channel<E>> channel;
  };

  static std::string json_of(const E& event) {
    vesk_json::Writer w;
    write_json(w, event);
    return std::move(w).take();
  }

  static asio::awaitable<void> run(std::shared_ptr<brelk::async::Channel<E>> channel, Uploader up) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();  // the first tick is due at once
    for (;;) {
      timer.expires_at(due);
      auto r = co_await brelk::async::select(channel->receive_or_cancelled(), brelk::async::expiry(timer));
      bool ticked = r.template get<1>().has_value();
      if (auto& got = r.template get<0>()) {
        if (!*got) {  // every handle is gone
          co_await up.flush();
          co_return;
        }
        up.push(json_of(**got));
        if (up.buffered() >= kFlushAt) co_await up.flush();
      }
      if (ticked) {
        // Missed ticks come one after another as soon as the task waits again.
        due += kTick;
        co_await up.flush();
      }
    }
  }

  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::shared_ptr<Sender> sender_;
};

}  // namespace vesk_mcp_attach_proxy::denial_sink
