# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds Release and starts the program
#   make test  installs what is missing, builds the test configuration and runs ctest
JOBS ?= $(shell nproc)
BUILD_DIR ?= build/release
TEST_DIR ?= build/test
TSAN_DIR ?= build/tsan
CTEST_ARGS ?=

.PHONY: deps build run test test-asan test-tsan bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

test: deps
	$(MAKE) test-tsan
	$(MAKE) test-asan

test-asan:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_BUILD_TESTS=ON -DPELLORO_SANITIZE=address
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The concurrency suites again under ThreadSanitizer (run first, so the main summary ends the log).
test-tsan:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORO_BUILD_TESTS=ON -DPELLORO_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
