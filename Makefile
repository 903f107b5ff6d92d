# Entry points: `make run` builds the program, its tools and its resources and runs Sayloft;
# `make test` builds and runs the test suites three times: plainly, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and (the suites that run threads) under ThreadSanitizer;
# `make bench` builds and runs the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSAYLOFT_WERROR=ON
PROGRAM_TARGETS = sayloft convert-whisper-checkpoint make-whisper-model sayloft_resources

.PHONY: deps configure build run test test-plain test-asan test-tsan bench format clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

SAMPLE = $(BUILD)/share/sayloft/samples/speech-16k-mono.wav

# Without a display there is no tray to show: the self-test transcribes the sample instead.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		echo "No display, so no tray: to start Sayloft, run $(BUILD)/bin/sayloft in a desktop session."; \
		echo "Self-test on the bundled sample:"; \
		$(BUILD)/bin/sayloft --selftest $(SAMPLE); \
	else \
		$(BUILD)/bin/sayloft; \
	fi

test-plain: build
	scripts/run-tests $(BUILD) -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DSAYLOFT_SANITIZE=ON -DSAYLOFT_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-tests $(ASAN_BUILD) -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DSAYLOFT_SANITIZE_THREAD=ON -DSAYLOFT_BUILD_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	scripts/run-tests $(TSAN_BUILD) -j $(JOBS)

test: test-plain test-asan test-tsan

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	git ls-files '*.h' '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
