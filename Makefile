# Entry points. `make demo` and `make test` work on a fresh Debian machine:
# each installs what is missing, configures and builds first.
PYTHON := /usr/bin/python3.11
BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The built module and the package source, for the module tests and the demo.
PYTHON_PATH := $(CURDIR)/$(BUILD)/backends/c:$(CURDIR)/python
# TOOLS_BIN: the bin directory of a venv with ruff, mypy, pytest and the docs tools.
TOOLS_BIN ?= /work/devvenv/bin
# Options of the demo, e.g. make demo DEMO_ARGS="--variables 2 --elements 24".
DEMO_ARGS ?=

.PHONY: all deps build test test-cpp test-python test-package test-cluster demo bench bench-cluster \
        hardening-deps sanitize test32 fuzz format clean lint test-peers

all: build

deps:
	scripts/install-deps.sh build

# Each build directory is one configure preset of CMakePresets.json.
$(BUILD)/CMakeCache.txt:
	cmake --preset default $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build --preset default -j $(JOBS)

test-cpp: build
	ctest --preset default -j $(JOBS)

test-python: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) -m pytest -q tests/python

# The package as a user installs it: pip into a venv under $(BUILD) (offline,
# reusing the module of the CMake build above), then its tests run with the
# venv's interpreter from a directory outside the source tree.
VENV := $(BUILD)/venv
test-package: build
	scripts/install-deps.sh package
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	ZEL_CMAKE_BUILD_DIR=$(CURDIR)/$(BUILD) $(VENV)/bin/pip install -q --no-build-isolation \
	    --no-index --no-deps --force-reinstall .
	dir=$$(mktemp -d) && cd $$dir && ZEL_CMAKE_BUILD_DIR=$(CURDIR)/$(BUILD) \
	    $(CURDIR)/$(VENV)/bin/python -m pytest -q -p no:cacheprovider -c $(CURDIR)/pyproject.toml \
	    --rootdir $(CURDIR) $(CURDIR)/tests/package; status=$$?; rm -rf $$dir; exit $$status

# The package on a LocalCluster of two worker processes (dask.distributed);
# the workers inherit the module path.
test-cluster: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) -m pytest -q tests/cluster

# Independent libraries as oracles (magpylib, daceypy): test dependencies
# only, from the tools venv.
test-peers: build
	PYTHONPATH=$(PYTHON_PATH) $(TOOLS_BIN)/python -m pytest -q -p no:cacheprovider --timeout 300 \
	    tests/peers

test: test-cpp test-python test-package test-cluster test-peers lint
	$(MAKE) --no-print-directory sanitize test32 fuzz


# The field of a current loop expanded in displacements; the plot goes to
# $(BUILD)/demo/.
demo:
	scripts/install-deps.sh demo
	$(MAKE) --no-print-directory build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) examples/loop_field_demo.py $(DEMO_ARGS)


# Google Benchmark programs for the series operations and the kernel, then the
# summary tables (this project against the straightforward reference, and
# Fateman's product against FLINT's), each figure the median of
# BENCH_REPETITIONS runs; then peak resident memory against result size; then
# the field maps of plain points against NumPy, magpylib and SIMSOPT. FLINT
# comes with the bench group of the install script; configuring again lets a
# build directory made before it find it.
BENCH_REPETITIONS ?= 3
# The field-map table (benchmarks/maps_bench.py): the interpreter that has
# the peers (magpylib, SIMSOPT) where installed, and its options.
MAPS_PYTHON ?= $(PYTHON)
MAPS_ARGS ?=
bench: build
	scripts/install-deps.sh bench
	cmake --preset default $(CMAKE_FLAGS) > /dev/null
	cmake --build --preset default -j $(JOBS)
	$(PYTHON) benchmarks/summary.py $(BUILD)/benchmarks --benchmark_repetitions=$(BENCH_REPETITIONS)
	$(PYTHON) benchmarks/memory_bench.py $(BUILD)/backends/c
	PYTHONPATH=$(PYTHON_PATH) $(MAPS_PYTHON) benchmarks/maps_bench.py $(MAPS_ARGS)

# The field function in-process against a LocalCluster of 1 and 2 workers.
bench-cluster: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) benchmarks/cluster_bench.py


# Hardening: sanitizers, 32-bit x86, fuzzing; each in its own build directory.
SANITIZE_BUILD := build-sanitize
BUILD32 := build-32
FUZZ_BUILD := build-fuzz
# Seconds that `make fuzz` runs each target, e.g. make fuzz FUZZ_SECONDS=600.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_flat_batch fuzz_series_ops

hardening-deps:
	scripts/install-deps.sh hardening

# C++ tests and the Python tests with AddressSanitizer and
# UndefinedBehaviorSanitizer; every report fails.
$(SANITIZE_BUILD)/CMakeCache.txt:
	cmake --preset sanitize

sanitize: hardening-deps $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	$(PYTHON) scripts/sanitized_pytest.py $(SANITIZE_BUILD)

# The core and its C++ tests for 32-bit x86, run under qemu-i386.
$(BUILD32)/CMakeCache.txt:
	cmake --preset m32

test32: hardening-deps $(BUILD32)/CMakeCache.txt
	cmake --build --preset m32 -j $(JOBS)
	ctest --preset m32 -j $(JOBS)

# libFuzzer targets (clang, ASan + UBSan), FUZZ_SECONDS each, side by side.
$(FUZZ_BUILD)/CMakeCache.txt:
	cmake --preset fuzz

fuzz: hardening-deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)


format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Python lint, format check and strict typing (configured in pyproject.toml).
lint:
	$(TOOLS_BIN)/ruff check
	$(TOOLS_BIN)/ruff format --check
	$(TOOLS_BIN)/mypy

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BUILD32) $(FUZZ_BUILD)
