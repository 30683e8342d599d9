# Thin wrapper over CMake and CTest: `make run` and `make test` are the two
# set-up commands of the README. Both install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-checks test-all test-asan fuzz bench clean

deps:
	./setup/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts harpwise against an emulated controller (tools/run-demo.sh).
run: build
	./tools/run-demo.sh $(BUILD)

# Sanitizer build of the Qt-free core: outside bytes given to the containers and
# parsers are checked for out-of-bounds access there.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHARPWISE_ASAN=ON -DHARPWISE_CORE_ONLY=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j$(JOBS)

# Every libFuzzer target for a bounded time, from its seed corpus in tests/fuzz/.
fuzz: deps
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARPWISE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./tools/fuzz/run-all.sh $(FUZZ_BUILD)/tools/fuzz $(FUZZ_SECONDS)

# The core's tests ran under the sanitizers already; the normal build runs the
# rest (windows, the script extension, the command-line tools).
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
