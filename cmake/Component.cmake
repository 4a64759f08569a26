# brelk_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the static library of the component in the current directory from
# src/*.cpp with include/ as its public headers, and one GoogleTest program
# from tests/*.cpp (label "unit"). Targets are named after the directory with
# '-' turned into '_': crypto-core -> crypto_core, crypto_core_tests. The
# archive is prefixed: crypto/libbrelk_crypto.a.
function(brelk_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target ${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # libbrelk_<target>.a: a bare libcrypto.a (or libjwt.a, libjson.a) would
    # sit on the link line beside a system library of the same name.
    set_target_properties(${target} PROPERTIES OUTPUT_NAME brelk_${target})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()
  brelk_register_lib(${target})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                  ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(${target}_tests PRIVATE ${target} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      BRELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Every component library, for the programs that may use any of them (the
# e2e tests and the benchmarks link them all; static linking keeps only what
# they use).
function(brelk_register_lib target)
  set_property(GLOBAL APPEND PROPERTY BRELK_LIBS ${target})
endfunction()
