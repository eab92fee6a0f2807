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

.PHONY: all deps build test test-cpp test-python demo bench sanitize test32 fuzz format clean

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


sanitize:
	@echo "make sanitize: not built yet"


test32:
	@echo "make test32: not built yet"


fuzz:
	@echo "make fuzz: not built yet"


format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
