# Thin driver over CMake: `make run` builds and starts the engine, `make test` runs every test.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: run test test-long deps release asan tsan build clean bench

deps:
	@bash tools/install-deps.sh

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
# Sanitizer builds: -O1 keeps them quick to compile and still fast enough to run.
build/asan/build.ninja: CMakeLists.txt
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 -DSANITIZE=address
build/tsan/build.ninja: CMakeLists.txt
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 -DSANITIZE=thread

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target threads_tests
build: release

run: release
	@./build/release/merrow

# Optimised build, then ASan+UBSan, then the threaded tests under TSan; long runs excluded.
test: release asan tsan
	cd build/release && ctest -LE long -j $(JOBS) --output-on-failure
	cd build/asan && ASAN_OPTIONS=detect_leaks=0 ctest -LE long -j $(JOBS) --output-on-failure
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L threads -LE long -j $(JOBS) --output-on-failure

test-long: release
	cd build/release && ctest -L long -j $(JOBS) --output-on-failure

bench: release

clean:
	rm -rf build
