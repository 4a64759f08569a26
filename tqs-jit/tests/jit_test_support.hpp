// A JIT's shared state over the known test session, on a private io_context,
// with the helpers the hold and mint-service tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tqs_common/pending.hpp"
#include "tqs_jit/shared_state.hpp"
#include "tqs_material.hpp"
#include "tqs_common/precompute.hpp"

namespace jit_test {

namespace asio = boost::asio;
namespace pt = vesk_tqs_common::partial_token;
using vesk_tqs_jit::state::JitSharedState;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline const std::string kReadScope = R"({"tool":"t","action":"read","resource":"r"})";

struct JitFixture : ::testing::Test {
  // Declared before st, whose constructor takes its executor; members are destroyed in reverse
  // order, so the context outlives the state built on it.
  asio::io_context io;
  brelk::log::Capture cap;
  std::shared_ptr<JitSharedState> st =
      std::make_shared<JitSharedState>(brelk_test::known_tqs_material(), 32, 0, io.get_executor());

  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // A context that has run out of work stays stopped, and run() would then return at once. The
    // restart lets one test call this helper repeatedly.
    io.restart();
    io.run();
    // Rethrows whatever exception left the coroutine, so it surfaces in the calling test.
    return f.get();
  }

  pt::PartialToken partial() {
    return std::move(*vesk_tqs_common::precompute::precompute_partial_token(st->material.value));
  }

  // Adds n tokens to whatever the pool already holds; it does not top it up to n.
  void fill_pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) st->pool.value->push(partial());
  }
  std::size_t pool_size() const { return st->pool.value->size(); }

  // Counts over everything captured so far, so repeated calls give running totals, not new events.
  std::size_t events(std::string_view tag) const {
    std::size_t n = 0;
    for (const auto& e : cap.events())
      for (const auto& f : e.fields)
        if (f.key == "event" && f.value == tag) ++n;
    return n;
  }
};

}  // namespace jit_test
