# Thin wrapper over CMake and CTest: `make run` and `make test` are the two
# set-up commands of the README. Both install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc)
# `make test` builds with warnings as errors; the other targets keep what the
# build folder was configured with (WERROR=ON or OFF sets it).
WERROR ?=
WERROR_OPTION = $(if $(WERROR),-DHARPWISE_WERROR=$(WERROR))

.PHONY: deps build run test test-checks test-all test-asan test-tsan fuzz bench clean

deps:
	./setup/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(WERROR_OPTION)
	cmake --build $(BUILD) -j $(JOBS)

# Starts harpwise against an emulated controller (tools/run-demo.sh).
run: build
	./tools/run-demo.sh $(BUILD)

# Sanitizer build of the Qt-free core: outside bytes given to the containers and
# parsers are checked for out-of-bounds access there.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHARPWISE_ASAN=ON -DHARPWISE_CORE_ONLY=ON $(WERROR_OPTION)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j$(JOBS)

# Thread sanitizer build of the whole core below the tests of values that the
# server's and the windows' threads share (tests/threads): only their target is
# built. Any report fails the test; address randomisation is turned off for the
# run, as the sanitizer's fixed memory layout needs on some kernels. Run by
# hand; `make test` runs the same test in the full build with the local client
# instrumented alone (label "tsan"), which costs no build of its own.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARPWISE_TSAN=ON -DHARPWISE_CORE_ONLY=ON -DHARPWISE_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_threads
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch $$(uname -m) -R ctest --output-on-failure -j$(JOBS) -L core

# Every libFuzzer target for a bounded time, from its seed corpus in tests/fuzz/.
fuzz: deps
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARPWISE_FUZZ=ON $(WERROR_OPTION)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./tools/fuzz/run-all.sh $(FUZZ_BUILD)/tools/fuzz $(FUZZ_SECONDS) $(JOBS)

# The core's tests ran under the sanitizers already; the normal build runs the
# rest (windows, the script extension, the command-line tools).
test: WERROR = ON
test: test-checks test-asan fuzz build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -LE '^core$$'

# Quick checks of the sources, first so that they fail fast: no status code
# written as a number outside its list, every include going down the folders'
# layers, and the lines changed since the recorded base formatted as
# .clang-format says.
test-checks: deps
	./tools/check-status-literals.sh
	./tools/check-layers.sh
	./tools/check-format.sh

# Every test of the normal build, the core's included.
test-all: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	./$(BUILD)/bench/harpwise_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
