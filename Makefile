# make test: build everything with warnings as errors and run every test (once
# with TMPDIR in a fresh folder), then every test but the packaging ones in the
# sanitizer build, then a clang build with shared libraries where clang++ is
# installed, whose outputs are also compared with the g++ build's. make demo: build an optimised tolvane and run it on the bundled
# example. make package: build the Debian package in build-release.
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CLANGXX := $(shell command -v clang++ 2>/dev/null)

.PHONY: all test demo package bench clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)
	rm -rf $(BUILD)/tmp && mkdir -p $(BUILD)/tmp
	TMPDIR=$(abspath $(BUILD)/tmp) ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -LE packaging
ifneq ($(CLANGXX),)
	CXX=$(CLANGXX) cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVANE_WERROR=ON -DBUILD_SHARED_LIBS=ON \
	  -DTOLVANE_COMPARE_WITH=$(abspath $(BUILD))/bench/tolvane-with
	cmake --build $(CLANG_BUILD) -j$(JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j$(JOBS)
else
	@echo "clang++ not installed: clang build skipped"
endif

demo:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j$(JOBS) --target tolvane
	@sh examples/demo.sh build-release/tool/tolvane

package:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j$(JOBS) --target package
	@ls build-release/*.deb

bench:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON
	cmake --build build-release -j$(JOBS)
	build-release/bench/krige_bench
	sh bench/run_bench.sh build-release

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) build-release
