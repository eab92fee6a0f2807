# Entry points. `make demo` and `make test` work on a fresh Debian machine:
# each installs what is missing, configures and builds first.
PYTHON := /usr/bin/python3.11
BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The built module and the example helpers, for the Python tests and the demo.
PYTHON_PATH := $(CURDIR)/$(BUILD)/backends/c:$(CURDIR)/examples
# Options of the demo, e.g. make demo DEMO_ARGS="--variables 2 --elements 24".
DEMO_ARGS ?=

.PHONY: all deps build test test-cpp test-python demo bench hardening-deps sanitize test32 fuzz format \
        clean

all: build

deps:
	scripts/install-deps.sh build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DZEL_PYTHON=$(PYTHON) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python
	$(MAKE) --no-print-directory sanitize test32 fuzz


# The field of a current loop expanded in displacements; the plot goes to
# $(BUILD)/demo/.
demo:
	scripts/install-deps.sh demo
	$(MAKE) --no-print-directory build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) examples/loop_field_demo.py $(DEMO_ARGS)


# Google Benchmark programs for the series operations and the kernel, then the
# summary table (this project against the straightforward reference), each
# figure the median of BENCH_REPETITIONS runs.
BENCH_REPETITIONS ?= 3
bench: build
	$(PYTHON) benchmarks/summary.py $(BUILD)/benchmarks --benchmark_repetitions=$(BENCH_REPETITIONS)


# Hardening: sanitizers, 32-bit x86, fuzzing; each in its own build directory.
SANITIZE_BUILD := build-sanitize
BUILD32 := build-32
FUZZ_BUILD := build-fuzz
# Seconds that `make fuzz` runs each target, e.g. make fuzz FUZZ_SECONDS=600.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_flat_batch fuzz_series_ops
HARDENING_CMAKE := -DZEL_BUILD_BENCHMARKS=OFF

hardening-deps:
	scripts/install-deps.sh hardening

# C++ tests and the Python tests with AddressSanitizer and
# UndefinedBehaviorSanitizer; every report fails.
$(SANITIZE_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE_BUILD) -DZEL_PYTHON=$(PYTHON) -DZEL_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo $(HARDENING_CMAKE)

sanitize: hardening-deps $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	$(PYTHON) scripts/sanitized_pytest.py $(SANITIZE_BUILD)

# The core and its C++ tests for 32-bit x86, run under qemu-i386.
$(BUILD32)/CMakeCache.txt:
	cmake -S . -B $(BUILD32) -DZEL_M32=ON -DZEL_BUILD_MODULE=OFF $(HARDENING_CMAKE)

test32: hardening-deps $(BUILD32)/CMakeCache.txt
	cmake --build $(BUILD32) -j $(JOBS)
	ctest --test-dir $(BUILD32) --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, ASan + UBSan), FUZZ_SECONDS each, side by side.
$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON \
	    -DZEL_BUILD_MODULE=OFF -DZEL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    $(HARDENING_CMAKE)

fuzz: hardening-deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)


format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BUILD32) $(FUZZ_BUILD)
