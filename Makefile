# The two set-up commands of the README:
#   make test   install what is needed, build, run every test (then the
#               ThreadSanitizer flavour's few: test-tsan below)
#   make run    install what is needed, build, run the program's main job
# `make test` first checks that every file compiles on its own (see the
# self-contained target below).
# Both flavours treat warnings as errors. The default one (optimised, with
# debug information) is the one that shows GCC's inlining-based warnings;
# the compiler's known false positives there are turned off per file in
# cmake/GccFalsePositives.cmake.
# CI=true builds the tests and the benchmarks (not run) with AddressSanitizer
# and UBSan, each target's files compiled in batches and with line tables
# only as debug information, the fuzz replays as one program and the
# benchmarks as one unit that is not linked, for build time (see
# cmake/Component.cmake and bench/CMakeLists.txt).
# The tests and `make run` need Node.js and the test peers (test-deps): the
# example host's stand-ins and clients are Node programs. A Node.js that
# install-deps put in tools/node/ comes first on PATH.

CI ?=
JOBS ?= $(shell nproc)
# Tests run two per core (TEST_JOBS): many of them wait on processes and
# sockets rather than compute. On two pinned cores of a loaded machine the
# sanitized suite kept 1.94 cores busy on average at -j4 against 1.49-1.57
# at -j2, and stayed green.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
ifeq ($(CI),true)
BUILD_DIR ?= build-ci
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DBRELK_SANITIZE=ON -DBRELK_WERROR=ON -DBRELK_BENCH=ON \
               -DBRELK_UNITY=ON -DBRELK_LINE_TABLES=ON
else
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_WERROR=ON
endif

NODE_BIN := $(CURDIR)/tools/node/node_modules/.bin

.PHONY: deps test-deps configure build program example-agent test test-tsan self-contained run bench bench-host fuzz clean \
        install uninstall

deps:
	scripts/install-deps

# The test peers come from the npm registry only when tests/node_modules is
# missing or tests/package-lock.json changed since they were installed (the
# lock's hash is kept beside them), so a second `make run` needs no network.
PEERS_STAMP := tests/node_modules/.package-lock.sha256

test-deps: deps
	scripts/install-deps --test
	@if [ -f tests/package-lock.json ]; then \
	  want=$$(sha256sum tests/package-lock.json | cut -d' ' -f1); \
	  if [ "$$(cat $(PEERS_STAMP) 2>/dev/null)" != "$$want" ]; then \
	    (cd tests && PATH="$(NODE_BIN):$$PATH" npm ci --no-audit --no-fund --loglevel=error) && \
	    echo "$$want" > $(PEERS_STAMP); \
	  fi; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brelk-manager

# Every file compiles on its own: the CI flavour's one-unit-per-target build
# would hide a missing #include (scripts/check-self-contained compiles alone
# each file and header not yet recorded in .ci/self-contained.txt).
test: build test-deps
	JOBS=$(JOBS) scripts/check-self-contained $(BUILD_DIR)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
	$(MAKE) --no-print-directory test-tsan

# The ThreadSanitizer flavour, run by `make test`: the common library alone
# with the tests of its hand-overs between threads (name lookups answered
# into event loops that shut down, channels), in its own build directory.
# A report ends the process at once (halt_on_error), so a report inside a
# test's child process fails that test too. Address randomisation is turned
# off for the run where the system allows it: on a kernel with more random
# bits than ThreadSanitizer's memory layout expects it cannot start.
TSAN_BUILD_DIR ?= build-tsan
ifeq ($(CI),true)
TSAN_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TSAN=ON -DBRELK_WERROR=ON -DBRELK_BENCH=OFF \
                    -DBRELK_UNITY=ON -DBRELK_LINE_TABLES=ON
else
TSAN_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TSAN=ON -DBRELK_WERROR=ON -DBRELK_BENCH=OFF
endif
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja $(TSAN_CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && \
	  norandom=$$(setarch "$$(uname -m)" -R true 2>/dev/null && echo "setarch $$(uname -m) -R"); \
	  TSAN_OPTIONS="$${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
	  $$norandom ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Records every file that compiles alone, so later checks compile only what
# changed since (commit .ci/self-contained.txt with the change).
self-contained: build
	JOBS=$(JOBS) scripts/check-self-contained $(BUILD_DIR) --record

example-agent: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brelk-demo-agent

# The example agent host (examples/agent-host/), brought up whole against
# stand-ins on 127.0.0.1 with a tour of tool calls: see the README. It runs
# until Ctrl-C; BRELK_RUN_ONCE=1 stops it after the tour and exits 0 only
# when every step passed. BRELK_RUN_DIR names the run directory.
run: program example-agent test-deps
	PATH="$(NODE_BIN):$$PATH" node tests/host/host.mjs --build $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

# The whole example host under load (bench/host_load/), outside the tests.
bench-host: program example-agent test-deps
	PATH="$(NODE_BIN):$$PATH" node bench/host_load/host_load.mjs --build $(BUILD_DIR) $(BENCH_HOST_FLAGS)

# Optional, not part of `make test`: every fuzz target for FUZZ_SECONDS
# (default 60) each; see fuzz/ and scripts/fuzz.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/install-deps --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# The program, its vesk-<role> links and the directories the example
# configuration names, under PREFIX (below DESTDIR when given): see
# cmake/Install.cmake. With the prefix /usr the configuration and state
# directories are /etc/brelk and /var/lib/brelk, the paths the example
# names. uninstall removes exactly what install made (its record is
# PREFIX/share/brelk-manager/install-manifest.txt) and keeps a directory that
# holds anything else.
# The sanitizer build (CI=true) is a test build, never installed.
PREFIX ?= /usr
ifeq ($(CI),true)
install:
	@echo "make install: the CI=true build is a sanitizer test build and is never installed; run make install without CI=true" >&2
	@exit 1
else
install: program
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
endif

uninstall:
	DESTDIR="$(DESTDIR)" scripts/uninstall "$(PREFIX)"

clean:
	rm -rf build build-ci build-tsan build-fuzz build-fuzz-afl
