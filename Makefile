# Entry points: `make run` builds everything and runs Sayloft, `make test` builds and runs every
# test suite twice, plainly and under AddressSanitizer + UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSAYLOFT_WERROR=ON

.PHONY: deps configure build run test test-plain test-asan bench format clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

SAMPLE = $(BUILD)/share/sayloft/samples/speech-16k-mono.wav

# Without a display there is no tray to show: the self-test transcribes the sample instead.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		echo "No display, so no tray: to start Sayloft, run $(BUILD)/bin/sayloft in a desktop session."; \
		echo "Self-test on the bundled sample:"; \
		$(BUILD)/bin/sayloft --selftest $(SAMPLE); \
	else \
		$(BUILD)/bin/sayloft; \
	fi

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DSAYLOFT_SANITIZE=ON -DSAYLOFT_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-asan

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	git ls-files '*.h' '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
