// The half-lifetime refresh: every period, each grant past half its
// lifetime is refreshed at its provider, one at a time; a grant whose
// refresh token the provider refuses is deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async_flag.hpp"
#include "eib_bin/state.hpp"

namespace vesk_eib_bin::refresh {

// Due when expires_at <= obtained_at, or when now is strictly past the
// half-way point (saturating arithmetic).
bool is_due(std::int64_t obtained_at, std::int64_t expires_at, std::int64_t now);

// One pass. Once `stop` is set no further grant of the pass is sent to its
// provider; the one under way runs to its answer and is stored.
boost::asio::awaitable<void> refresh_due_grants_once(std::shared_ptr<state::EibRuntimeState> st,
                                                     std::optional<brelk::async::ShutdownFlag> stop = std::nullopt);

// The first (immediate) tick runs nothing; passes never overlap. The flag
// ends the task between passes, or after the refresh under way at the time
// (INFO "the refresh pass under way at the stop has finished; …"); the
// daemon's stop bounds how long it waits for that one.
boost::asio::awaitable<void> refresh_loop(std::shared_ptr<state::EibRuntimeState> st,
                                          std::chrono::steady_clock::duration period, brelk::async::ShutdownFlag flag);

}  // namespace vesk_eib_bin::refresh
