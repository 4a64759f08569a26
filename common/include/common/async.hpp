// The async building blocks every daemon role uses: one io_context on a small
// thread pool (Runtime), coroutines (asio::awaitable, co_spawn), FIFO locks,
// bounded channels, one-shot replies, the shutdown flag and its signal task,
// task groups, permits, select and with_timeout, and the containment of one
// task's failure to that task.
#pragma once

#include "common/async_channel.hpp"
#include "common/async_contain.hpp"
#include "common/async_flag.hpp"
#include "common/async_lock.hpp"
#include "common/async_oneshot.hpp"
#include "common/async_permits.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/async_task_group.hpp"
