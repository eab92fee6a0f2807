# Entry points. `make demo` and `make test` work on a fresh Debian machine:
# each makes the project's venv (.venv: CPython 3.11 with the Python side's
# packages from PyPI, at the versions of constraints.txt), installs the
# missing Debian packages of the C++ toolchain and the native test tools,
# configures and builds first. Running them again redoes only what changed.
VENV := .venv
PYTHON := $(CURDIR)/$(VENV)/bin/python
BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The build's stage of the Python side: the built modules beside a copy of
# the package zel_field, for the module tests and the demo.
PYTHON_PATH := $(CURDIR)/$(BUILD)/python
# Options of the demo, e.g. make demo DEMO_ARGS="--variables 2 --elements 24".
DEMO_ARGS ?=
# pytest as make test runs it: the venv's interpreter, no cache in the tree.
PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider
# Every pip run of the tests takes the versions of constraints.txt, build
# requirements of a wheel included (pip 25.3 and later take those from
# PIP_BUILD_CONSTRAINT, earlier ones from PIP_CONSTRAINT).
export PIP_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_BUILD_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: all venv lock deps build test test-cpp test-python test-package test-cluster wheel demo bench \
        bench-cluster hardening-deps sanitize test32 fuzz format format-check lint checks clean distclean test-peers test-docs docs \
        test-geometry test-series bench-series

all: build

# The project's venv, brought up to date with pyproject.toml and
# constraints.txt (scripts/make-venv.sh does nothing when it is).
venv:
	scripts/make-venv.sh $(VENV)

# constraints.txt afresh from the newest releases on PyPI.
lock:
	scripts/make-venv.sh --lock

deps: venv
	scripts/install-deps.sh build

# Each build directory is one configure preset of CMakePresets.json, made
# afresh when the presets change.
$(BUILD)/CMakeCache.txt: CMakePresets.json
	cmake --preset default --fresh -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build --preset default -j $(JOBS)

test-cpp: build
	ctest --preset default -j $(JOBS)

test-python: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) tests/python

# The package as a user gets it: `pip wheel .` (build isolation, build
# requirements from PyPI), `auditwheel repair`, the repaired wheel installed
# into a clean venv (no system site packages) whose interpreter runs
# tests/package from a directory outside the source tree. The tests install
# the same wheel into further venvs (the oldest NumPy supported) and run
# `pip install .` into one more.
DIST := $(BUILD)/dist
PACKAGE_VENV := $(BUILD)/venv-package
test-package: build wheel
	rm -rf $(PACKAGE_VENV)
	$(PYTHON) -m venv $(PACKAGE_VENV)
	$(PACKAGE_VENV)/bin/pip install -q "$$(ls $(DIST)/repaired/*.whl)[cluster]" pytest pytest-timeout
	dir=$$(mktemp -d) && cd $$dir && \
	    ZEL_WHEEL=$$(ls $(CURDIR)/$(DIST)/plain/*.whl) \
	    ZEL_REPAIRED_WHEEL=$$(ls $(CURDIR)/$(DIST)/repaired/*.whl) \
	    ZEL_AUDITWHEEL=$(CURDIR)/$(VENV)/bin/auditwheel ZEL_BASE_PYTHON=$(PYTHON) \
	    ZEL_CMAKE_BUILD_DIR=$(CURDIR)/$(BUILD) \
	    $(CURDIR)/$(PACKAGE_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	    -c $(CURDIR)/pyproject.toml --rootdir $(CURDIR) $(CURDIR)/tests/package; \
	    status=$$?; rm -rf $$dir; exit $$status

# The wheel: $(DIST)/plain/ as `pip wheel .` makes it, $(DIST)/repaired/ the
# manylinux wheel that `auditwheel repair` makes of it (with the OpenMP
# runtime inside).
wheel: venv
	rm -rf $(DIST)
	$(PYTHON) -m pip wheel -q --no-deps -w $(DIST)/plain .
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH auditwheel repair -w $(DIST)/repaired $(DIST)/plain/*.whl

# The package on a LocalCluster of two worker processes (dask.distributed);
# the workers inherit the module path.
test-cluster: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) tests/cluster

# Independent libraries as oracles (magpylib, daceypy): test dependencies
# only, from the project's venv.
test-peers: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) tests/peers

# Segments, circles and coils against magpylib and closed forms (test
# dependencies of the project's venv).
test-geometry: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) --timeout 300 tests/geometry

# zel_field.Series (module zel_field._series): identities, SymPy, mpmath and
# daceypy references, the field with Series inputs, the user-guide page.
test-series: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) --timeout 300 tests/series

# Every Python block of the docs pages and the README, run page by page,
# its printed output compared with the text block after it.
test-docs: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTEST) --timeout 900 tests/docs

# The documentation site (MkDocs), every warning an error, into $(BUILD)/docs.
docs: venv
	NO_MKDOCS_2_WARNING=1 $(VENV)/bin/mkdocs build --strict --clean -f mkdocs.yml -d $(CURDIR)/$(BUILD)/docs

# Checks of the sources that make test runs first: the C++ style, ruff and
# mypy on the Python side, the documentation site.
TEST_CHECKS ?= format-check lint docs
checks: $(TEST_CHECKS)

# The three hardening builds have build directories of their own and run two
# at a time (each build's output printed when it ends): the sanitized pytest
# run and the tests under qemu leave cores idle that another build fills.
test: checks test-cpp test-python test-package test-cluster test-peers test-geometry test-series test-docs
	$(MAKE) --no-print-directory -j2 --output-sync=recurse sanitize test32 fuzz


# The field of a current loop expanded in displacements, then a Helmholtz
# pair of ideal circles (series at the centre in a shift and a tilt of one
# coil, the map of the series against the direct field); the plots go to
# $(BUILD)/demo/.
demo: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) examples/loop_field_demo.py $(DEMO_ARGS)
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) examples/helmholtz_demo.py --output $(BUILD)/demo/helmholtz_map.png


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
	cmake --preset default -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS) > /dev/null
	cmake --build --preset default -j $(JOBS)
	$(PYTHON) benchmarks/summary.py $(BUILD)/benchmarks --benchmark_repetitions=$(BENCH_REPETITIONS)
	$(PYTHON) benchmarks/memory_bench.py $(BUILD)/python
	PYTHONPATH=$(PYTHON_PATH) $(MAPS_PYTHON) benchmarks/maps_bench.py $(MAPS_ARGS)
	$(BUILD)/benchmarks/segment_kernel_bench --benchmark_repetitions=$(BENCH_REPETITIONS) \
	    --benchmark_report_aggregates_only=true
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) benchmarks/segment_bench.py
	$(MAKE) --no-print-directory bench-series

# Series arrays against daceypy's loop over DA objects, side by side; then
# the graded layer alone per element on 1, 2 and 4 threads (medians).
bench-series: build
	PYTHONPATH=$(PYTHON_PATH) $(PYTHON) benchmarks/series_vs_daceypy.py
	$(BUILD)/benchmarks/graded_bench --benchmark_repetitions=$(BENCH_REPETITIONS) \
	    --benchmark_report_aggregates_only=true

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
$(SANITIZE_BUILD)/CMakeCache.txt: CMakePresets.json
	cmake --preset sanitize --fresh -DPython_EXECUTABLE=$(PYTHON)

sanitize: venv hardening-deps $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	$(PYTHON) scripts/sanitized_pytest.py $(SANITIZE_BUILD)

# The core and its C++ tests for 32-bit x86, run under qemu-i386.
$(BUILD32)/CMakeCache.txt: CMakePresets.json
	cmake --preset m32 --fresh

test32: hardening-deps $(BUILD32)/CMakeCache.txt
	cmake --build --preset m32 -j $(JOBS)
	ctest --preset m32 -j $(JOBS)

# libFuzzer targets (clang, ASan + UBSan), FUZZ_SECONDS each, side by side.
$(FUZZ_BUILD)/CMakeCache.txt: CMakePresets.json
	cmake --preset fuzz --fresh

fuzz: hardening-deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)


# The C++ sources in the repository's style (.clang-format), with the
# clang-format of the venv (its version pinned in constraints.txt):
# `format` rewrites them, `format-check` fails on any difference.
CLANG_FORMAT := $(VENV)/bin/clang-format
CXX_SOURCES = $$(git ls-files '*.cpp' '*.h')
format: venv
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

format-check: venv
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)

# Python lint, format check and strict typing (configured in pyproject.toml),
# with the venv's ruff and mypy.
lint: venv
	$(VENV)/bin/ruff check
	$(VENV)/bin/ruff format --check
	$(VENV)/bin/mypy

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BUILD32) $(FUZZ_BUILD)

# The venv too: the next target makes it anew.
distclean: clean
	rm -rf $(VENV)
