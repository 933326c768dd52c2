# Every target installs what is missing, configures and builds before it acts.
BUILD ?= build
# The same suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD ?= build-sanitize
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench fuzz soak tsan clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Runs the stand-in upstream and one proxy in the foreground under ./run.
run: build
	@scripts/run-demo

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVESK_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Benchmarks against nginx; needs the bench peers (nginx, h2load).
bench:
	@scripts/install-deps bench
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@BUILD=$(BUILD) scripts/bench $(BENCH_ARGS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, built with clang-14.
fuzz: deps
	@scripts/fuzz

# Ten minutes of mixed traffic; RSS and descriptors sampled throughout.
soak: build
	@scripts/soak --bin-dir $(BUILD)/bin

# The concurrency tests (server, sink, logging) under ThreadSanitizer.
tsan: deps
	@scripts/sanitize thread

clean:
	rm -rf $(BUILD)
