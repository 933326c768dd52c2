# Every target installs what is missing, configures and builds before it acts.
BUILD ?= build
# The same suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (the folder scripts/sanitize address uses too).
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test install bench fuzz soak tsan clean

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
	@SANITIZE_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/sanitize address

# The daemon and its stand-ins under $(PREFIX)/bin (DESTDIR is honoured).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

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
	rm -rf $(BUILD) $(ASAN_BUILD)
