# `make test`: set up .venv, build, run every test (including the emulated
# device's: C++ tests and `pytest -m gpu` in both thread orders).
# `make demo`: run the demo.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
# cmake and ninja come from the venv
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
JOBS ?= 2
# What the Python tests and examples use (the `test` extra of pyproject.toml).
TEST_DEPS := "pytest>=7" "gensim>=4.3" "scikit-learn>=1.2" "tqdm>=4.60" "pandas>=1.5" "mypy>=1.5"
# CUDA: auto (the cuda device backend when nvcc is found), ON or OFF.
CUDA ?= auto
WERROR ?= ON
# The emulated device's build tree; PYTHONPATH=$(EMU)/python imports its modules.
EMU := build/emu

ifeq ($(CUDA),auto)
CUDA_DEFINE :=
else ifeq ($(CUDA),ON)
CUDA_DEFINE := -DSTRELLIS_DEVICE=cuda
else
CUDA_DEFINE := -DSTRELLIS_DEVICE=off
endif
PIP_CUDA_DEFINE := $(if $(CUDA_DEFINE),-C cmake.define.$(patsubst -D%,%,$(CUDA_DEFINE)))
# GPU architectures of the cuda backend (CMake's CUDA_ARCHITECTURES syntax):
# SASS for Turing to Hopper plus compute_90 PTX. `make test` builds one, to
# stay quick; CI builds and checks the full list once (scripts/device_code_check.py).
CUDA_ARCHS ?= 75-real;80-real;86-real;89-real;90
TEST_CUDA_ARCHS ?= 80-real

.PHONY: all venv gtest clang install cpp-tests py-tests emu-build emu-cpp-tests emu-gpu-tests emu-deferred-tests test fuzz demo bench bench-env bench-distributed clean

all: install

# Re-run when this file changes, so new test dependencies reach existing environments.
$(VENV)/.stamp: Makefile
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "numpy>=1.23" "pytest>=7" "pybind11>=3.0" "scikit-build-core>=0.10" "cmake>=3.26" ninja
	$(PY) -m pip install --quiet $(TEST_DEPS)
	touch $@

# The engine behind strellis.distributed, which its tests start locally.
$(VENV)/.ray-stamp: $(VENV)/.stamp
	$(PY) -m pip install --quiet "ray>=2.9"
	touch $@

venv: $(VENV)/.stamp

# GoogleTest comes from Debian's packages when the machine lacks it.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing GoogleTest (libgtest-dev)"; \
	  apt-get update -qq && apt-get install -y -qq libgtest-dev; \
	fi

# The fuzzer needs clang with its libFuzzer runtime, also from Debian's packages.
clang:
	@if ! command -v clang++ >/dev/null; then \
	  echo "installing clang"; \
	  apt-get update -qq && apt-get install -y -qq clang; \
	fi

install: venv
	$(PY) -m pip install --quiet --no-build-isolation . -C build-dir=build/py \
	  -C cmake.define.STRELLIS_WERROR=$(WERROR) $(PIP_CUDA_DEFINE) \
	  -C "cmake.define.CMAKE_CUDA_ARCHITECTURES=$(CUDA_ARCHS)"

cpp-tests: venv gtest
	cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSTRELLIS_BUILD_TESTS=ON -DSTRELLIS_WERROR=$(WERROR) $(CUDA_DEFINE) \
	  "-DCMAKE_CUDA_ARCHITECTURES=$(CUDA_ARCHS)"
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS)

py-tests: install $(VENV)/.ray-stamp
	$(PY) -m pytest -q tests

# The emulated device: every device path on the CPU (C++ tests, the Python
# module and the test-only _strellis_testing module).
emu-build: venv gtest
	cmake -S . -B $(EMU) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRELLIS_DEVICE=emulated \
	  -DSTRELLIS_BUILD_TESTS=ON -DSTRELLIS_BUILD_PYTHON=ON -DSTRELLIS_BUILD_TESTING_MODULE=ON \
	  -DSTRELLIS_WERROR=$(WERROR) -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	cmake --build $(EMU) -j $(JOBS)

emu-cpp-tests: emu-build
	cd $(EMU) && ctest --output-on-failure -j $(JOBS)

# GPU tests against the emulated module, in index and in shuffled thread order;
# STRELLIS_GPU_TESTS=required turns a missing device into failures, and a run
# that selects no test exits with pytest's status 5.
emu-gpu-tests: emu-build install
	PYTHONPATH=$(EMU)/python STRELLIS_GPU_TESTS=required $(PY) -m pytest -q -m gpu tests
	PYTHONPATH=$(EMU)/python STRELLIS_GPU_TESTS=required STRELLIS_EMU_ORDER=shuffled \
	  $(PY) -m pytest -q -m gpu tests

# The emulated tests again with kernel faults reported at the next synchronising
# call instead of the launch check, as a GPU reports them (CI runs this).
emu-deferred-tests: emu-build install
	cd $(EMU) && STRELLIS_EMU_FAULTS=deferred ./strellis_tests --gtest_brief=1
	PYTHONPATH=$(EMU)/python STRELLIS_GPU_TESTS=required STRELLIS_EMU_FAULTS=deferred \
	  $(PY) -m pytest -q -m gpu tests

test: cpp-tests py-tests emu-cpp-tests emu-gpu-tests
# (and so for cpp-tests and install when they run as parts of `test`)
test: CUDA_ARCHS = $(TEST_CUDA_ARCHS)

# `make fuzz`: the C++ tests under clang's AddressSanitizer and UBSan (which
# also flag signed overflow in index arithmetic), then the libFuzzer harness for
# FUZZ_TIME seconds from the corpus kept in tests/fuzz/corpus (new inputs go to
# build/fuzz/work).
FUZZ_TIME ?= 120
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fuzz: venv gtest clang
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSTRELLIS_DEVICE=off -DSTRELLIS_BUILD_FUZZER=ON -DSTRELLIS_BUILD_TESTS=ON -DSTRELLIS_SANITIZE=ON \
	  -DSTRELLIS_WERROR=$(WERROR)
	cmake --build build/fuzz -j $(JOBS) --target strellis_tests strellis_fuzz
	cd build/fuzz && $(SANITIZER_ENV) ./strellis_tests --gtest_brief=1
	mkdir -p build/fuzz/work
	cd build/fuzz && $(SANITIZER_ENV) ./strellis_fuzz -max_total_time=$(FUZZ_TIME) -timeout=20 -rss_limit_mb=4096 \
	  -print_final_stats=1 work ../../tests/fuzz/corpus

# `make demo DEMO_ARGS=--gpu` walks on the GPU (see `python -m strellis demo --help`).
demo: install
	$(PY) -m strellis demo $(DEMO_ARGS)

# The benchmark's peers live in their own environment, never in .venv.
# PecanPy's code still uses NumPy 1 names (numpy.bool8), while Raphtory's
# pandas loader needs a pyarrow that needs NumPy 2: each peer has its own
# environment. The stamps' names change with the pins, so that an older
# environment is rebuilt.
BENCH_STAMP := bench/.venv/.stamp-numpy1
RAPHTORY_STAMP := bench/.venv-raphtory/.stamp
$(BENCH_STAMP):
	rm -rf bench/.venv
	$(PYTHON) -m venv bench/.venv
	bench/.venv/bin/python -m pip install --quiet --upgrade pip
	bench/.venv/bin/python -m pip install --quiet pecanpy "numpy<2" || echo "PecanPy could not be installed; the benchmark runs without it"
	touch $@
$(RAPHTORY_STAMP):
	rm -rf bench/.venv-raphtory
	$(PYTHON) -m venv bench/.venv-raphtory
	bench/.venv-raphtory/bin/python -m pip install --quiet --upgrade pip
	bench/.venv-raphtory/bin/python -m pip install --quiet raphtory pandas pyarrow || echo "Raphtory could not be installed; the benchmark runs without it"
	touch $@

bench-env: $(BENCH_STAMP) $(RAPHTORY_STAMP)

build/bench/pointer_chase: bench/pointer_chase.cpp
	mkdir -p build/bench
	$(CXX) -O2 -std=c++17 -Wall -Wextra -Werror -o $@ $<

bench: install bench-env build/bench/pointer_chase emu-build
	$(PY) bench/bench_walks.py $(BENCH_ARGS)
	$(PY) bench/bench_stream.py $(BENCH_ARGS)
	PYTHONPATH=$(EMU)/python $(PY) bench/bench_gpu_ledger.py
	PYTHONPATH=$(EMU)/python $(PY) bench/bench_gpu_batch.py
	PYTHONPATH=$(EMU)/python $(PY) bench/bench_gpu.py
	PYTHONPATH=$(EMU)/python $(PY) bench/bench_fast_check.py

bench-distributed: install $(VENV)/.ray-stamp
	$(PY) bench/bench_distributed.py

clean:
	rm -rf build $(VENV)
