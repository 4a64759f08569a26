// Shared helpers of the proc-hardening tests: scoped environment changes and
// the private socket directory of every test (tests/support).
#pragma once

#include "env_guard.hpp"
#include "socket_root.hpp"

namespace test {

using test_support::as_uid;
using test_support::chain_is_private;
using test_support::connect_to;
using test_support::EnvGuard;
using test_support::SocketRoot;
using test_support::spawn_as_uid;
using test_support::wait_child;

}  // namespace test
