// The precompute daemon's life: start-up, the one authenticator link, the
// JIT seats, and the loop that produces and deals partial tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"

namespace vesk_tqs_precompute_bin::runtime {

// The role entry: builds the runtime, runs run_inner on it and returns its
// exit status (0 an orderly end, 1 a refused start).
std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args);

// The start-up sequence and, once the authenticator has handed over its
// first session and the seats are bound, the main loop in place.
boost::asio::awaitable<std::uint8_t> run_inner(std::vector<std::string> args);

}  // namespace vesk_tqs_precompute_bin::runtime
