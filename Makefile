# Thin driver over CMake: `make run` builds and starts the engine, `make test` runs every test.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: run run-i386 test test-long deps release asan tsan i386 build clean bench

deps:
	@bash tools/install-deps.sh

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
# Sanitizer builds: -O1 keeps them quick to compile and still fast enough to run.
build/asan/build.ninja: CMakeLists.txt
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 -DSANITIZE=address
build/tsan/build.ninja: CMakeLists.txt
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 -DSANITIZE=thread
# The i386 deliverables (merrow, skellan.w32.so), tools and tests: the same sources with -m32.
build/i386/build.ninja: CMakeLists.txt cmake/i386-toolchain.cmake
	cmake -S . -B build/i386 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target threads_tests
i386: deps build/i386/build.ninja
	cmake --build build/i386 -j $(JOBS)
build: release

run: release
	@./build/release/merrow
run-i386: i386
	@./build/i386/merrow

# Optimised build, then ASan+UBSan, then the threaded tests under TSan, then the i386 build
# (all but the match games and the tests that need large tablebase files; it also compares its
# results with the optimised build's); long runs excluded.
test: release asan tsan i386
	bash tools/install-test-deps.sh
	cd build/release && ctest -LE long -j $(JOBS) --output-on-failure
	cd build/asan && ASAN_OPTIONS=detect_leaks=0 ctest -LE long -j $(JOBS) --output-on-failure
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L threads -LE long -j $(JOBS) --output-on-failure
	cd build/i386 && ctest -LE 'long|tbfiles|games' -j $(JOBS) --output-on-failure

test-long: release
	bash tools/install-test-deps.sh
	cd build/release && ctest -L long -j $(JOBS) --output-on-failure

# Builds both and prints their perft and search speed side by side.
bench: release i386
	bash bench/compare_builds.sh

clean:
	rm -rf build
