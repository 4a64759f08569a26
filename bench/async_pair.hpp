// Pairs whose subject is an asynchronous operation: the rounds run inside
// one coroutine on an io_context driven by the benchmark's own thread, so
// the measurement holds the operation as a caller awaits it and no hand-over
// between threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ratio_reporter.hpp"

namespace bench_support {

// `subject()` returns an awaitable<bool>, `floor()` a bool; each does one
// unit of the work. Rounds as in run_pair.
template <class Subject, class Floor>
void run_async_pair(benchmark::State& state, const PairSpec& spec, Subject subject, Floor floor) {
  namespace asio = boost::asio;
  asio::io_context ioc(1);
  double t_subject = 0, t_floor = 0;
  bool failed = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < spec.batch; ++i)
          if (!co_await subject() || !floor()) {
            failed = true;
            co_return;
          }
        bool subject_first = true;
        for (auto _ : state) {
          for (int k = 0; k < 2; ++k) {
            const bool on_subject = subject_first == (k == 0);
            const double start = now_ns(spec.timing);
            for (int i = 0; i < spec.batch; ++i) {
              const bool ok = on_subject ? co_await subject() : floor();
              if (!ok) {
                failed = true;
                co_return;
              }
            }
            (on_subject ? t_subject : t_floor) += now_ns(spec.timing) - start;
          }
          subject_first = !subject_first;
        }
      },
      asio::detached);
  ioc.run();
  if (failed) {
    state.SkipWithError("a call failed");
    return;
  }
  finish_pair(state, spec, t_subject, t_floor, static_cast<double>(state.iterations()) * spec.batch);
}

}  // namespace bench_support
