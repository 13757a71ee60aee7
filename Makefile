# The README's commands. Both set up .venv on a fresh machine, then run.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
PIP_FLAGS ?= --disable-pip-version-check --progress-bar off -q
# A build folder of its own, apart from the one a plain `pip install .` uses (pyproject.toml).
MAKE_BUILD := --config-settings=build-dir=build/{wheel_tag}
PYTEST_ARGS ?=
# One test worker per core, as many as memory holds: a worker with the libraries loaded, its own
# Spark JVM and the JVMs and daemon workers its tests start reach about 2.9 GB at their peak, so each
# is given 3 GiB; more workers than that on a large machine end in the kernel killing JVMs mid-test.
TEST_WORKERS ?= $(shell $(PYTHON) -c "import os; \
  cores = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.cpu_count() or 1; \
  memory = os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES'); \
  print(max(1, min(cores, memory // (3 << 30))))")
NATIVE_SOURCES := $(shell find native -type f 2>/dev/null) CMakeLists.txt
# The editable install maps the packages it saw when installed: a new subpackage needs a reinstall.
PACKAGE_INITS := $(shell find ovix_vantrel -name __init__.py 2>/dev/null)

.PHONY: test demo bench build sanitize clean

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install $(PIP_FLAGS) -U pip

# Dependencies are reinstalled only when the pins or the declared extras change.
$(VENV)/.deps: $(VENV)/bin/python constraints.txt pyproject.toml
	$(PIP) install $(PIP_FLAGS) -c constraints.txt scikit-build-core nanobind setuptools wheel
	$(PIP) install $(PIP_FLAGS) -c constraints.txt --no-build-isolation $(MAKE_BUILD) -e '.[all,test,build]'
	touch $@

# Incremental native rebuild; the lock keeps concurrent builds from sharing a half-written tree.
$(VENV)/.native: $(VENV)/.deps $(NATIVE_SOURCES) $(PACKAGE_INITS)
	flock build.lock $(PIP) install $(PIP_FLAGS) --no-build-isolation --no-deps $(MAKE_BUILD) -e .
	touch $@

build: $(VENV)/.native

# The text rules' tests again on the machine's own Python where it is another release of the venv's
# (its `re` may read patterns otherwise), borrowing the venv's libraries: a few seconds.
SYSTEM_PYTHON ?= /usr/bin/python3
SYSTEM_PYTHON_TESTS ?= tests/core/algorithms/test_segment_rules.py tests/core/algorithms/test_frame_tree.py \
  tests/core/algorithms/test_dataset_tree.py tests/core/datasets/test_conditions.py \
  tests/core/datasets/test_condition_and_rule_semantics.py tests/core/datasets/test_rules.py

test: build
	@$(PY) -m pytest -n $(TEST_WORKERS) $(PYTEST_ARGS); rc=$$?; \
	if [ $$rc -eq 5 ]; then echo "no tests collected"; rc=0; fi; [ $$rc -eq 0 ] || exit $$rc; \
	$(PY) tools/system_python_tests.py $(SYSTEM_PYTHON) $(SYSTEM_PYTHON_TESTS)

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) -m bench

# The native tests, and every test that drives the kernels or the tracer, against an
# address- and undefined-behaviour-sanitized build of the module. Not part of `make test`.
ASAN_DIR := build/sanitize
SANITIZE_TESTS ?= tests/native tests/core tests/engine/scanner
sanitize: $(VENV)/.deps
	cmake -S . -B $(ASAN_DIR)/cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVIX_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(ASAN_DIR)/cmake
	rm -rf $(ASAN_DIR)/pkg && mkdir -p $(ASAN_DIR)/pkg && cp -r ovix_vantrel $(ASAN_DIR)/pkg/
	cp $(ASAN_DIR)/cmake/_native*.so $(ASAN_DIR)/pkg/ovix_vantrel/
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(PY) tools/run_sanitized_tests.py $(abspath $(ASAN_DIR)/pkg) -q -p no:xdist $(SANITIZE_TESTS)

clean:
	rm -rf build $(VENV) build.lock
