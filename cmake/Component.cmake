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
  # The test programs have no precompiled header, on measurement: with GCC 12
  # and -g a shared one of GoogleTest, nlohmann::json and Asio's core is
  # 175 MB, and loading it made the sanitizer build's test files about 11%
  # slower to compile; one of GoogleTest alone saved nothing. Measured again
  # with whole-target units and -g1 (BRELK_UNITY, BRELK_LINE_TABLES): the
  # header is 198 MB and takes 17 CPU-seconds to build, and four test units
  # went from 103.5 to 97.9 CPU-seconds (json -17%, mcp -6%, keystore +5%,
  # crypto +19%): too little to pay for it and for ccache's sloppiness.
  # The CI flavour compiles each target as one unit instead (BRELK_UNITY,
  # with BRELK_LINE_TABLES; see CMakeLists.txt), on measurement with GCC 12
  # on a loaded machine: eleven targets of 37 files took 947 CPU-seconds one
  # file at a time with -g and 497 as one unit each with -g1 (-47%; -g1
  # alone saves 8-13% of a file); the whole cold build then took 40
  # CPU-minutes to compile and 3 to link. The largest unit (ipc/'s 18 test
  # files) takes 150 CPU-seconds and 1.9 GB of compiler memory, so batches
  # (BRELK_UNITY_BATCH_SIZE) are not needed yet. lld instead of ld.bfd links
  # a sanitized test program in about 11 CPU-seconds instead of 45.
  # Sections per function with --gc-sections were tried and dropped:
  # AddressSanitizer's table of globals keeps UBSan's check records alive,
  # so the program's data stayed the same size and it started no faster.
  # One unit per target did shrink that data (90 to 68 MB in brelk-manager),
  # so each sanitized start of the program costs about a fifth less CPU.
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  # The ThreadSanitizer flavour builds its own few tests (common/).
  if(tests AND NOT BRELK_TSAN)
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

# brelk_forbid_deps(<target> <forbidden targets>...)
#
# Fails the configuration when <target> reaches any of the forbidden targets
# through its link libraries, directly or through another component, naming
# the chain. Call it after every component has been added.
function(brelk_forbid_deps target)
  set(forbidden ${ARGN})
  set(seen "")
  set(queue ${target})
  set(via_${target} ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(aliased ${dep} ALIASED_TARGET)
      if(aliased)
        set(dep ${aliased})
      endif()
      if(dep IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dep})
      set(via_${dep} "${via_${t}} -> ${dep}")
      if(dep IN_LIST forbidden)
        message(FATAL_ERROR
          "${target} depends on ${dep} (${via_${dep}}): a dependency on a higher layer. "
          "Move what ${target} needs below both, as policy-api/ is for the policy engine.")
      endif()
      list(APPEND queue ${dep})
    endforeach()
  endwhile()
endfunction()

# brelk_fuzz_target(<name> DEPS <targets>... [INTERNAL <components>...])
#
# One fuzz target from fuzz/<name>.cpp, which defines its entry point with
# BRELK_FUZZ_ENTRY(<name>) and keeps its helpers in the namespace
# <name>_fuzz (fuzz/fuzz.hpp). INTERNAL names components whose src/ headers
# it reads, as their own tests do, to reach a decoding step that has no
# public header.
# With BRELK_FUZZ (the clang build of `make fuzz`) it becomes the libFuzzer
# program fuzz_<name>; with BRELK_FUZZ_DRIVER (AFL++'s driver library) the
# AFL++ program of that name. Otherwise it joins the one program fuzz_replay
# (with fuzz/replay_main.cpp), and CTest runs `fuzz_replay <name>` on every
# file of the committed corpus (fuzz/corpus/<name>/) and of the generated
# seeds as the test fuzz_replay.<name> (label "fuzz"), so an input that once
# failed stays fixed under the CI's sanitizers. One program rather than one
# per target, on measurement: the targets share their heaviest headers
# (Asio, Beast, nlohmann::json), so in the CI flavour's unity build the 22
# targets compile in 69 CPU-seconds as one unit instead of 245 as 22, and
# link once instead of 22 times; the larger program costs each replay about
# a quarter of a CPU-second more to start under the sanitizers.
function(brelk_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS;INTERNAL" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(BRELK_FUZZ)
    add_executable(fuzz_${name} ${name}.cpp)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${name})
    set(program fuzz_${name})
  elseif(BRELK_FUZZ_DRIVER)
    # AFL++: the same entry point behind AFL's own driver.
    add_executable(fuzz_${name} ${name}.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${BRELK_FUZZ_DRIVER})
    add_dependencies(fuzz_targets fuzz_${name})
    set(program fuzz_${name})
  else()
    if(NOT TARGET fuzz_replay)
      add_executable(fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
      target_compile_definitions(fuzz_replay PRIVATE BRELK_FUZZ_REPLAY)
    endif()
    target_sources(fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    add_test(NAME fuzz_replay.${name}
             COMMAND fuzz_replay ${name} ${corpus} ${BRELK_FUZZ_SEEDS}/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_seeds)
    set(program fuzz_replay)
  endif()
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(component ${F_INTERNAL})
    target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/${component}/src)
  endforeach()
  target_link_libraries(${program} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY BRELK_FUZZ_TARGETS ${name})
endfunction()
