// The JIT daemon's life: start-up, the precompute link, the main loop that
// applies what the precompute sends and accepts assembler connections, and
// the orderly end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async_flag.hpp"
#include "common/error.hpp"
#include "tqs_common/session.hpp"

namespace vesk_tqs_jit_bin::runtime {

// The role entry: builds the runtime, runs run_inner on it and returns its
// exit status (0 an orderly end, 1 a refused start). Arguments are ignored.
std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args);

// The local session of a seeded (development) JIT: the session id from
// VESK_TQS_SESSION_ID (12345 by default), epoch 5, audience "test-rs",
// client "test-agent", and every key drawn from the operating system's
// random source at each start.
std::expected<vesk_tqs_common::session::TqsSessionMaterial, brelk::Error> build_session_material_seeded();

boost::asio::awaitable<std::uint8_t> run_inner(std::vector<std::string> args);

// Makes the signal task from the shutdown flag's writer it is to hold; empty
// means brelk::async::signal_task for SIGTERM and SIGINT.
using SignalTaskMaker = std::function<std::expected<boost::asio::awaitable<void>, brelk::Error>(
    const boost::asio::any_io_executor&, brelk::async::ShutdownFlag::Writer)>;

// The daemon's shutdown flag, with the signal task spawned on `ex` holding
// its only writer. A task that cannot be made is reported on standard error
// ("failed to register SIGTERM handler" or the SIGINT form; the system's
// error goes to the log); its writer went with it, so the flag is closed at
// once and the main loop takes that as a shutdown request.
brelk::async::ShutdownFlag start_signal_task(const boost::asio::any_io_executor& ex, const SignalTaskMaker& make = {});

}  // namespace vesk_tqs_jit_bin::runtime
