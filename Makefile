# One-command entry points. Each installs what is missing (a compiler and Python's headers when the system
# lacks them, a Python environment and its packages), builds the module into that environment, then runs.
# Safe to run again.
#
# Which environment: the one named by PYTHON=... on the command line (an environment per interpreter, made
# beside the checkout: .venv-pypy3 for PYTHON=pypy3), else the active one (VIRTUAL_ENV), else .venv in the
# checkout, made from the first python3 on PATH.
PYTHON ?= python3
ENV_NAME = $(if $(filter python3,$(notdir $(PYTHON))),.venv,.venv-$(notdir $(PYTHON)))
ifeq ($(origin PYTHON),command line)
  ENV_DIR := $(CURDIR)/$(ENV_NAME)
  ENV_WHY := PYTHON=$(PYTHON) given
else ifdef VIRTUAL_ENV
  ENV_DIR := $(VIRTUAL_ENV)
  ENV_WHY := the active environment is missing its python
else
  ENV_DIR := $(CURDIR)/$(ENV_NAME)
  ENV_WHY := no virtual environment active
endif
PY := $(ENV_DIR)/bin/python
# PyPy (an interpreter named pypy..., or an environment made from one): the setup installs the system's
# pypy3 packages, and the comparison packages without a PyPy build (scipy, scikit-learn, pandas, mlxtend,
# implicit) are left out; the tests that need them skip and say so.
IS_PYPY := $(or $(findstring pypy,$(notdir $(PYTHON))),$(shell [ -x "$(PY)" ] && "$(PY)" -c \
	'import sys; print("pypy" if sys.implementation.name == "pypy" else "")' 2>/dev/null))
SETUP := $(if $(IS_PYPY),TOLVEX_PYPY=1 )PYTHON=$(PYTHON) bash scripts/setup.sh
PEER_PKGS := $(if $(IS_PYPY),,scipy scikit-learn pandas mlxtend)
ifneq ($(IS_PYPY),)
  OPTIONAL_PEERS = @echo "make: PyPy: scipy, scikit-learn, pandas, mlxtend and implicit have no PyPy build; their tests skip"
else
  OPTIONAL_PEERS = $(PIP) install implicit || echo "make: implicit could not be installed; its comparison test is skipped"
endif
PIP := $(PY) -m pip --disable-pip-version-check
# Stamps live inside the environment they describe, so a second environment installs its own packages.
DEPS_STAMP := $(ENV_DIR)/.tolvex-deps
BUILD_STAMP := $(ENV_DIR)/.tolvex-built
SOURCES := $(shell find src cmake -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: setup build test demo demo-recommend bench clean distclean asan

$(PY):
	$(SETUP)
	@echo "make: $(ENV_WHY); creating $(ENV_DIR) from $$(command -v $(PYTHON)) ($$($(PYTHON) -V 2>&1))"
	$(PYTHON) -m venv $(ENV_DIR)

# The build requirements of pyproject.toml (every C++ library among them) go into the environment, which
# builds without pip's isolation, so that a rebuild compiles only what changed. Its pip is brought up to
# PIP_FLOOR first (a venv gets the interpreter's bundled pip: Debian 11's is 20.3, which lacks options
# the build gives it); Debian 12's 23.0 builds and tests the module.
PIP_FLOOR := 23.0
$(DEPS_STAMP): $(PY) scripts/setup.sh scripts/find_cxx.sh scripts/build_requires.py pyproject.toml
	$(SETUP)
	$(PIP) install 'pip>=$(PIP_FLOOR)'
	$(PIP) install $$($(PY) scripts/build_requires.py) cmake ninja pytest pytest-xdist $(PEER_PKGS)
	$(OPTIONAL_PEERS)
	touch $@

setup: $(DEPS_STAMP)

# -v shows CMake's configure lines and the compiler's step count; pip alone is silent while it builds.
# The compilers: CXX and CC when set, else the system's default, else a newer GCC that the setup
# installed beside it (scripts/find_cxx.sh).
WITH_CXX := cxx_env="$$(bash scripts/find_cxx.sh)" && eval "$$cxx_env" &&
$(BUILD_STAMP): $(DEPS_STAMP) $(SOURCES)
	$(WITH_CXX) $(PIP) install -v --no-build-isolation .
	touch $@

build: $(BUILD_STAMP)

# The suite in two runs: the files that measure time or cores (marker alone) with no other test beside
# them, after the rest, which runs in two processes (a file to a process: its children and fixtures
# are shared). Both run when the first fails.
TEST_SIDE_BY_SIDE := -n 2 --dist loadfile
test: build
	rc=0; \
	$(PY) -m pytest -q -rs $(TEST_SIDE_BY_SIDE) -m "not alone" tests || rc=1; \
	$(PY) -m pytest -q -rs -m alone tests || rc=1; \
	exit $$rc

demo: build
	$(PY) examples/demo.py $(ARGS)

demo-recommend: build
	$(PY) examples/recommend.py $(ARGS)

bench: build
	$(PY) bench/install_peers.py
	$(PY) bench/run_all.py $(ARGS)

clean:
	rm -rf build

distclean: clean
	rm -rf .venv .venv-*

# AddressSanitizer + UndefinedBehaviorSanitizer run of the tests (system allocator in that build). Every
# process of the run (the tests' children too) writes its sanitizer reports to build/asan/report.<pid>;
# any report fails the target. A failed allocation returns null (MemoryError), as without the sanitizer;
# freed memory is held back 32 MB at most (the memory-cgroup tests run processes close to their limit).
ASAN_REPORT := $(CURDIR)/build/asan/report
asan: setup
	$(WITH_CXX) $(ENV_DIR)/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(ENV_DIR)/bin/ninja \
		-DTOLVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(PY)
	$(ENV_DIR)/bin/cmake --build build/asan
	rm -f $(ASAN_REPORT).*
	$(WITH_CXX) LD_PRELOAD="$$($${CC:-gcc} -print-file-name=libasan.so) $$($${CC:-gcc} -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=32:log_path=$(ASAN_REPORT) \
	UBSAN_OPTIONS=print_stacktrace=1:log_path=$(ASAN_REPORT) PYTHONPATH=$(CURDIR)/build/asan \
	$(PY) -m pytest -q -rs -p no:cacheprovider tests $(ARGS); rc=$$?; \
	if ls $(ASAN_REPORT).* >/dev/null 2>&1; then cat $(ASAN_REPORT).*; echo "make: sanitizer reports above"; exit 1; fi; \
	exit $$rc

# ---------------------------------------------------------------------------------------------
# Kernel sets of the portable build `make build` made: the instruction check (on the module and its
# linker map in the build folder), then
# the tests that pin results bit for bit (marker kernel_sets) on each set below the best one, which
# `make test` already ran the whole suite on.
.PHONY: test-isa wheel wheels wheel-check

test-isa: build
	$(PY) scripts/check_isa.py "$$(ls -t build/*/_tolvex.cpython-*.so | head -1)"
	for s in $$($(PY) scripts/kernel_sets.py --below-best); do \
		echo "== TOLVEX_ISA=$$s"; \
		TOLVEX_ISA=$$s $(PY) -m pytest -q -p no:cacheprovider -m kernel_sets tests || exit 1; \
	done

# Wheels in dist/ (scripts/build_wheels.sh): one per interpreter of WHEEL_PYTHONS, each built by pip in
# its isolated environment for glibc 2.28 with the portable kernel sets, then repaired by auditwheel to
# manylinux_2_28 (libtbb comes with the `tbb` package they depend on). `make wheel` builds the one of PYTHON only.
WHEEL_PYTHONS ?= python3.9 python3.10 python3.11 python3.12 python3.13 pypy3

wheels:
	$(if $(findstring pypy,$(WHEEL_PYTHONS)),TOLVEX_PYPY=1 )bash scripts/setup.sh
	$(WITH_CXX) bash scripts/build_wheels.sh $(WHEEL_PYTHONS)

wheel:
	$(SETUP)
	$(WITH_CXX) bash scripts/build_wheels.sh $(PYTHON)

# Each wheel in dist/: auditwheel's tag, the glibc versions its shared objects ask for, and the suite
# in a new environment of the wheel's interpreter with every libtbb* of the system
# hidden (a private mount namespace; needs root).
wheel-check:
	bash scripts/wheel_check.sh dist/tolvex-*.whl
