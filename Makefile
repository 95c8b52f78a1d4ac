# make test: build everything and run every test (plus the sanitizer build of
# the record readers and writers). make demo: build an optimised tolvane and run
# it on the bundled example.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test demo bench clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -L sanitize

demo:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j$(JOBS) --target tolvane
	@sh examples/demo.sh build-release/tool/tolvane

bench:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON
	cmake --build build-release -j$(JOBS)
	build-release/bench/krige_bench
	sh bench/run_bench.sh build-release/tool/tolvane

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-release
