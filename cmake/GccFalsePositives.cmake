# Warnings GCC (12) gives in the optimised build (the default flavour,
# RelWithDebInfo) that are no fault of the code they name. Each is turned off
# only in the files that show it, so it still guards every other file; the
# Debug build (the CI flavour) does not inline enough to raise them and keeps
# its files in their unity batches (a file with options of its own leaves its
# batch). The default flavour treats warnings as errors, so a file that
# starts to show one of these after a change is added here once the warning
# is seen to be the same false positive; anything else is mended in the code.
#
# -Wmismatched-new-delete, at the closing brace of an Asio coroutine: the
#   coroutine's frame comes from awaitable_frame_base::operator new (Asio's
#   per-thread recycler, which falls back on aligned_alloc) and goes back
#   through the same class's operator delete (the recycler, or free). GCC
#   inlines the allocation, sees aligned_alloc, and takes the class's own
#   operator delete for a mismatch (GCC bug 109224). A pragma would have to
#   wrap every coroutine of these files.
# -Warray-bounds, -Wstringop-overread and -Wstringop-overflow, inside
#   libstdc++'s vector insert: a byte vector holding a few bytes, with a
#   range inserted at its end. GCC follows the reallocating branch of the
#   insert and reports the copy of the old bytes into the new buffer as out
#   of bounds, which it cannot be (the copy is the old size, the new buffer
#   larger). It reports one of the three per statement, so silencing one
#   shows the next. The warning points into <bits/stl_algobase.h>, where a
#   pragma in our file does not reach.
# -Wfree-nonheap-object, in a coroutine that returns what it awaited: the
#   awaited value, kept in the coroutine's frame, is destroyed after its
#   vector was moved out, and GCC takes that vector's heap buffer for a
#   pointer into the frame (at the value's offset in it).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  # brelk_gcc_false_positive(WARNINGS <name>... FILES <file>...): each file
  # path is relative to the source root; its options are set in the scope of
  # the directory whose target compiles it.
  function(brelk_gcc_false_positive)
    cmake_parse_arguments(F "" "" "WARNINGS;FILES" ${ARGN})
    list(TRANSFORM F_WARNINGS PREPEND -Wno-)
    foreach(file ${F_FILES})
      if(file MATCHES "^tests/e2e/")
        set(dir tests/e2e)
      else()
        string(REGEX REPLACE "/.*" "" dir ${file})
      endif()
      if(dir STREQUAL "bench" AND NOT BRELK_BENCH)
        continue()
      endif()
      set_property(SOURCE ${CMAKE_SOURCE_DIR}/${file} DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}
                   APPEND PROPERTY COMPILE_OPTIONS ${F_WARNINGS})
    endforeach()
  endfunction()

  brelk_gcc_false_positive(WARNINGS mismatched-new-delete FILES
    as-client/src/renewal.cpp
    assembler-bin/src/pipeline.cpp
    assembler-bin/src/runtime.cpp
    auth/src/agent_service.cpp
    auth/src/channel.cpp
    auth/src/renewal_loop.cpp
    auth-bin/src/control_socket.cpp
    auth-bin/src/eib_handoff.cpp
    auth-bin/src/runtime.cpp
    cedar/src/engine.cpp
    eib/src/client.cpp
    eib/src/persistence.cpp
    eib-bin/src/ipc_loop.cpp
    eib-bin/src/runtime.cpp
    http/src/client.cpp
    http/src/exchange.cpp
    http/src/plain_read.cpp
    http/src/tls_read.cpp
    http/src/tunnel.cpp
    http/tests/tls_wipe/tls_wipe_test.cpp
    idp-authn/src/jwks.cpp
    manager/src/mgr_control_exchange.cpp
    manager/src/mgr_device_flow.cpp
    mcp/src/client.cpp
    mcp-attach-proxy/src/seat.cpp
    supervisor/src/entry.cpp
    supervisor/src/graph_group.cpp
    supervisor/src/graph_launch.cpp
    supervisor/src/instance_record.cpp
    tqs-jit/src/holds.cpp
    tqs-jit/src/mint_service.cpp
    tqs-jit-bin/src/runtime.cpp
    tqs-precompute-bin/src/runtime.cpp
    unseal-orch/src/runtime.cpp)

  # The vectors: built by test_support::FakeRelay::status (fake_as.hpp) and
  # bench/raw_io.hpp's frame for most of these files, by a local helper of
  # the same shape for the others (renewal.cpp: the proof's transcript).
  brelk_gcc_false_positive(WARNINGS array-bounds stringop-overread stringop-overflow FILES
    as-client/src/renewal.cpp
    as-client/tests/registration_test.cpp
    as-client/tests/relay_test.cpp
    as-client/tests/renewal_test.cpp
    assembler/tests/flight_http_test.cpp
    assembler/tests/rsv_relay_client_test.cpp
    bench/assembler_pipeline.cpp
    bench/eib_bench.cpp
    bench/tqs_token_core.cpp
    core/tests/peers_test.cpp
    keystore/src/sealed_record.cpp
    supervisor/tests/as_relay_test.cpp
    tests/e2e/unseal_orch_test.cpp
    unseal-orch/tests/uds_server_test.cpp)
  brelk_gcc_false_positive(WARNINGS free-nonheap-object FILES as-client/src/relay.cpp)
endif()
