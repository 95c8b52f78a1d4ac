# make test: build everything with warnings as errors and run every test (once
# with TMPDIR in a fresh folder), then every test but the packaging ones in the
# sanitizer build; where clang++ is installed, FUZZ_SECONDS of fuzzing for each
# fuzz target and a clang build with shared libraries, whose outputs are also
# compared with the g++ build's. make demo: build an optimised tolvane and run
# it on the bundled example. make package: build the Debian package in
# build-release. make demo and make test first install the Debian packages
# they need when missing (as root; otherwise they print the command and stop).
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CLANGXX := $(shell command -v clang++ 2>/dev/null)

# The Debian packages each target needs; the README's set-up lists the same.
# file: CPack's Debian package build; dpkg-dev: the package's Depends;
# lintian: the package test; util-linux: setpriv; clang-format: the layout
# test; python3-*, pybind11-dev: the Python module and its tests.
DEMO_PACKAGES = cmake g++ make
TEST_PACKAGES = $(DEMO_PACKAGES) libgtest-dev libgmock-dev clang libclang-rt-14-dev \
  clang-format groff-base dpkg-dev file lintian pkg-config binutils zlib1g-dev chromium util-linux \
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
NEED_PACKAGES = sh scripts/need-packages.sh

.PHONY: all test test-run demo package bench fuzz clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test:
	@$(NEED_PACKAGES) $(TEST_PACKAGES)
	@$(MAKE) --no-print-directory test-run

# The tests once the packages are there, in a make of its own, which looks for
# clang++ only after the check may have installed it.
test-run:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON -DTOLVANE_PYTHON=ON
	cmake --build $(BUILD) -j$(JOBS)
	rm -rf $(BUILD)/tmp && mkdir -p $(BUILD)/tmp
	TMPDIR=$(abspath $(BUILD)/tmp) ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -LE packaging
ifneq ($(CLANGXX),)
	CXX=$(CLANGXX) cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVANE_WERROR=ON -DBUILD_SHARED_LIBS=ON \
	  -DTOLVANE_COMPARE_WITH=$(abspath $(BUILD))/tests/support/tolvane-with
	$(MAKE) fuzz
	cmake --build $(CLANG_BUILD) -j$(JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j$(JOBS)
else
	@echo "clang++ not installed: clang build skipped"
endif

demo:
	@$(NEED_PACKAGES) $(DEMO_PACKAGES)
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j$(JOBS) --target tolvane
	@sh examples/demo.sh build-release/tool/tolvane

# The Python module's package beside the tool's (PACKAGE_PYTHON=OFF: the tool's alone).
PACKAGE_PYTHON ?= ON
package:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DTOLVANE_PYTHON=$(PACKAGE_PYTHON)
	cmake --build build-release -j$(JOBS) --target package
	@ls build-release/*.deb

bench:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON -DTOLVANE_PYTHON=ON
	cmake --build build-release -j$(JOBS)
	build-release/bench/krige_bench
	build-release/bench/io_bench
	sh bench/run_bench.sh build-release
	sh bench/one_cpu.sh build-release
	sh bench/report_bench.sh build-release/tool/tolvane build-release/report/tolvane-report
	sh bench/factors_bench.sh build-release
	sh bench/python_bench.sh build-release

# make fuzz: build the fuzz targets with clang and libFuzzer and fuzz them all
# side by side for FUZZ_SECONDS, each starting from its seeds; new inputs and
# findings stay in the build folder (a finding's input belongs in the seeds
# once it is fixed). Each target's summary follows once all have ended, and
# the end of the log of every target that failed; make fuzz fails if any did.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = list_read edited_read number tokens tool factors

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@echo "fuzzing $(FUZZ_TARGETS) side by side for $(FUZZ_SECONDS) s (logs: $(FUZZ_BUILD)/<target>.log)"
	@set -e; pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings/$$t; \
	  rm -f $(FUZZ_BUILD)/$$t.failed; \
	  { $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -close_fd_mask=3 \
	      -dict=fuzz/dict/$$t.dict -artifact_prefix=$(FUZZ_BUILD)/findings/$$t/ \
	      -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	      >$(FUZZ_BUILD)/$$t.log 2>&1 || touch $(FUZZ_BUILD)/$$t.failed; } & \
	  pids="$$pids $$!"; \
	done; \
	wait $$pids; \
	failed=""; for t in $(FUZZ_TARGETS); do \
	  echo "$$t:"; \
	  if [ -e $(FUZZ_BUILD)/$$t.failed ]; then \
	    tail -n 60 $(FUZZ_BUILD)/$$t.log; failed="$$failed $$t"; \
	  else \
	    grep -E '^stat::(number_of_executed_units|new_units_added)' $(FUZZ_BUILD)/$$t.log; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzzing failed:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) build-release $(FUZZ_BUILD)
