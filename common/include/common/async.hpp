// The async building blocks every daemon role uses: one io_context on a small
// thread pool (Runtime), coroutines (asio::awaitable, co_spawn), FIFO locks,
// bounded channels, the shutdown flag and its signal task, select and
// with_timeout.
#pragma once

#include "common/async_channel.hpp"
#include "common/async_flag.hpp"
#include "common/async_lock.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
