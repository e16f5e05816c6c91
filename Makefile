# Two entry points for a fresh Debian 12 machine:
#   make run   - install what is missing, build, publish and serve the demo release, open the launcher
#   make test  - install what is missing, build, run every test
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=

.PHONY: all deps build test test-asan test-tsan run demo-release serve-demo bench soak fuzz check-windows architecture clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVINTARO_SANITIZE=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS) -L unit

# Controller and threading tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVINTARO_TSAN=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-tsan -j$(JOBS) --target test_app_controller
	cd build-tsan && ctest --output-on-failure -j$(JOBS) -L tsan

demo-release: build
	scripts/demo-release.sh $(BUILD)

serve-demo: demo-release
	scripts/serve-demo.sh $(BUILD)

run: demo-release
	scripts/run.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

# Kills --update-game with SIGKILL at 200 moments spread over an update and
# right before each of its file operations, and checks the install after
# each kill (about seven minutes; not part of CI).
soak: build
	python3 scripts/crash-soak.py $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVINTARO_FUZZ=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j$(JOBS) --target fuzz_toml_overlay fuzz_prefs
	scripts/fuzz.sh build-fuzz

# The _WIN32 branches, compiled with the MinGW-w64 cross compiler (syntax and types).
check-windows:
	scripts/check-windows.sh

# The layers and programs as CMake sees them, drawn into docs/architecture.svg.
architecture: deps
	scripts/architecture.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-graph
