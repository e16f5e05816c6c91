# Two entry points for a fresh Debian 12 machine:
#   make run   - install what is missing, build, publish and serve the demo release, open the launcher
#   make test  - install what is missing, build, run every test
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=

.PHONY: all deps deps-windows build test test-asan test-tsan run demo-release serve-demo bench soak fuzz build-windows test-windows release-windows architecture clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# Every test under AddressSanitizer + UndefinedBehaviorSanitizer. The child
# processes the tests start (the launcher, the publisher) are built the same
# way and inherit the options.
SAN_DIR := $(CURDIR)/tests/sanitizers
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVINTARO_SANITIZE=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1 \
	  LSAN_OPTIONS=suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS) --timeout 900

# Every test that starts threads (label tsan: the download pipeline, the
# controller, the window) under ThreadSanitizer; the launcher they start as a
# child is built the same way. A report fails the test when it ends (exit
# status 66), so that the test still stops the servers and displays it started.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVINTARO_TSAN=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && \
	  TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(SAN_DIR)/tsan.supp \
	  ctest --output-on-failure -j$(JOBS) --timeout 900 -L tsan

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

# Every libFuzzer target for FUZZ_SECONDS each (default 600), one line per target.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVINTARO_FUZZ=ON -DVINTARO_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j$(JOBS) --target fuzzers
	scripts/fuzz.sh build-fuzz

# The Windows build: cross-compiled with MinGW-w64 into build-windows/, its
# tests run under Wine (scripts/wine-session.sh holds the Wine session).
WINBUILD ?= build-windows

deps-windows:
	@scripts/install-deps.sh --windows

$(WINBUILD)/Makefile:
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DVINTARO_BENCH=OFF >/dev/null

build-windows: deps-windows $(WINBUILD)/Makefile
	scripts/wine-session.sh start $(WINBUILD)
	cmake --build $(WINBUILD) -j$(JOBS) || { scripts/wine-session.sh stop $(WINBUILD); exit 1; }

# The end-to-end tests package launchers with the native vintaro-package.
test-windows: build build-windows
	cd $(WINBUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600; \
	  status=$$?; cd $(CURDIR) && scripts/wine-session.sh stop $(WINBUILD); exit $$status

# The installer players download: dist/vintaro-launcher-setup-<version>.exe
# (NSIS), holding the launcher packaged with RELEASE_CONFIG_WINDOWS and the
# Tcl/Tk runtime. Builds only the two programs it needs.
DIST_WINDOWS ?= dist
RELEASE_CONFIG_WINDOWS ?= launcher/config.example.toml
release-windows: deps-windows $(WINBUILD)/Makefile $(BUILD)/CMakeCache.txt
	cmake --build $(WINBUILD) -j$(JOBS) --target vintaro-launcher
	cmake --build $(BUILD) -j$(JOBS) --target vintaro-package
	scripts/release-windows.sh $(WINBUILD) $(BUILD) $(DIST_WINDOWS) $(RELEASE_CONFIG_WINDOWS)

# The layers and programs as CMake sees them, drawn into docs/architecture.svg.
architecture: deps
	scripts/architecture.sh

clean:
	rm -rf $(BUILD) $(WINBUILD) build-asan build-tsan build-fuzz build-graph
