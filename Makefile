# Two entry points for a fresh Debian 12 machine:
#   make run   - install what is missing, build, publish and serve the demo release, open the launcher
#   make test  - install what is missing, build, run every test
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=

.PHONY: all deps deps-windows build test test-asan test-tsan run demo-release serve-demo bench fuzz build-windows test-windows architecture clean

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

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVINTARO_FUZZ=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j$(JOBS) --target fuzz_toml_overlay fuzz_prefs
	scripts/fuzz.sh build-fuzz

# The Windows build: cross-compiled with MinGW-w64 into build-windows/, its
# tests run under Wine (scripts/wine-session.sh holds the Wine session).
WINBUILD ?= build-windows

deps-windows:
	@scripts/install-deps.sh --windows

$(WINBUILD)/CMakeCache.txt:
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DVINTARO_BENCH=OFF >/dev/null

build-windows: deps-windows $(WINBUILD)/CMakeCache.txt
	scripts/wine-session.sh start $(WINBUILD)
	cmake --build $(WINBUILD) -j$(JOBS) || { scripts/wine-session.sh stop $(WINBUILD); exit 1; }

test-windows: build-windows
	cd $(WINBUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600; \
	  status=$$?; cd $(CURDIR) && scripts/wine-session.sh stop $(WINBUILD); exit $$status

# The layers and programs as CMake sees them, drawn into docs/architecture.svg.
architecture: deps
	scripts/architecture.sh

clean:
	rm -rf $(BUILD) $(WINBUILD) build-asan build-tsan build-fuzz build-graph
