# make run   - install what is missing, build only the server and the page's chart library, start it on :8080 with ./data
# make test  - install what is missing, build, run every test (then again under ASan/UBSan)
# make test-tsan - the same in build-tsan under ThreadSanitizer (.ci/run runs it after make test)
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?= -DVANTORO_WERROR=ON

.PHONY: all deps configure build run test test-fast test-asan test-tsan format format-check bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what it runs: the tests and benchmarks are built by make build and make test.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target server web_vendor
	@mkdir -p data
	PORT=8080 DATA_DIR=$(CURDIR)/data $(abspath $(BUILD))/cmd/server/server

test-fast: build format-check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The sanitizer pass links the libraries shared: LeakSanitizer has reported
# TLS objects of the static gRPC copy at exit, which are not ours to check.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DVANTORO_SANITIZE=ON -DVANTORO_STATIC_DEPS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS) --timeout 900

# Shared libraries here too: the suppressions name the uninstrumented gRPC,
# Abseil and OpenSSL libraries, which only works while each is a library of
# its own.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DVANTORO_TSAN=ON -DVANTORO_STATIC_DEPS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1" \
		ctest --output-on-failure -j $(JOBS) --timeout 900

test: test-fast test-asan

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format --dry-run --Werror

bench: build
	@for b in $(BUILD)/bench/*/bench_* $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
