# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds Release and starts the program
#   make test  installs what is missing, builds the test configuration and runs ctest
JOBS ?= $(shell nproc)
BUILD_DIR ?= build/release
TEST_DIR ?= build/test
TSAN_DIR ?= build/tsan
ASAN_DIR ?= build/asan
FUZZ_DIR ?= build/fuzz
# Many tests wait on child processes and sockets rather than the processor.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CTEST_ARGS ?=

.PHONY: deps build run test test-asan test-tsan fuzz bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

# The test configuration: Debug without sanitizers, so a two-core machine builds and runs it quickly.
# It builds the benchmarks too (without running them): a change that breaks one fails here.
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_BUILD_TESTS=ON -DPELLORO_BUILD_BENCH=ON \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# Everything again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_BUILD_TESTS=ON -DPELLORO_SANITIZE=address \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The concurrency suites under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_BUILD_TESTS=ON -DPELLORO_SANITIZE=thread \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The fuzz targets (tests/fuzz) with clang's libFuzzer under ASan and UBSan; run them with
# scripts/fuzz.sh SECONDS.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz

# Builds the benchmarks in Release and runs them all, one after another, into one table.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all.sh build/bench

clean:
	rm -rf build
