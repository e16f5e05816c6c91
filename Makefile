# Two entry points for a fresh Debian 12 machine:
#   make run   - install what is missing, build the launcher, the publisher and
#                the packager, publish and serve the demo release, open the
#                packaged launcher as a player sees it
#   make test  - install what is missing, build everything, run every test
# Every target installs the packages it needs (scripts/install-deps.sh).
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=
# make release: its own build directory, its output, the configuration the
# packaged launcher carries.
RELEASE_BUILD  ?= build-release
DIST           ?= dist
RELEASE_CONFIG ?= launcher/config.example.toml
# The demo (make demo-release, serve-demo, run, run-dev): a build directory of
# its own that holds the demo release and the launcher packaged with the demo
# key; it never writes $(DIST), whose launcher is the studio's.
DEMO_BUILD     ?= build-demo

.PHONY: all deps deps-release deps-windows build test test-asan test-tsan release run run-dev demo-release serve-demo bench bench-store-2g bench-network soak fuzz build-windows test-windows release-windows architecture window-picture clean

all: build

deps:
	@scripts/install-deps.sh

deps-release:
	@scripts/install-deps.sh --release

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The README's picture of the window, renewed from the window test that
# takes it (scripts/screenshot.sh).
window-picture: build
	scripts/screenshot.sh $(BUILD)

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

# The shipped artifacts in $(DIST): the packaged Linux launcher (stripped,
# carrying its Tcl/Tk runtime, debug information in a file of its own), the
# Linux player's tarball and Debian package, the plain launcher and the
# publisher. Built from $(RELEASE_BUILD), byte for byte the same from any
# checkout of the same commit (scripts/check-reproducible.sh proves it).
# It ends by printing what the packaged launcher trusts (server, channel, the
# key's first characters), with a WARNING block on stderr when it carries no
# key or a release server on the player's own machine; RELEASE_STRICT=1 makes
# that a failure.
RELEASE_STRICT ?=
release: deps-release
	JOBS=$(JOBS) scripts/release.sh $(RELEASE_BUILD) $(DIST) $(RELEASE_CONFIG)
	@python3 scripts/trust-summary.py $(if $(RELEASE_STRICT),--strict) $(DIST)/vintaro-launcher

# The demo game published with $(DEMO_BUILD)'s publisher, signed, with a
# launcher packaged with the demo key as its launcher download, all inside
# $(DEMO_BUILD): the studio's $(DIST) is left as it is.
demo-release: deps-release
	@case "$(abspath $(DEMO_BUILD))/" in "$(abspath $(DIST))/"*|"$(abspath $(RELEASE_BUILD))/"*) \
	  echo "demo-release: DEMO_BUILD must be a folder of its own, not in $(DIST) or $(RELEASE_BUILD)" >&2; exit 1;; esac
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINTARO_TESTS=OFF -DVINTARO_BENCH=OFF >/dev/null
	cmake --build $(DEMO_BUILD) -j$(JOBS) --target vintaro-launcher vintaro-publish vintaro-package vintaro-demo-game
	scripts/demo-release.sh $(DEMO_BUILD)

serve-demo: demo-release
	scripts/serve-demo.sh $(DEMO_BUILD)

# What a player sees: the packaged launcher, carrying the demo release's key,
# in its normal mode. The menu entry it adds after an install is put back as
# it was when the window closes (scripts/run.sh).
run: demo-release
	scripts/run.sh $(DEMO_BUILD)

# The development build of the launcher against the same demo release: it
# reads launcher/ from the source tree, never updates itself, and lets Play
# start several game clients side by side (the "DEV: n client(s)" line).
# It is a second build, in $(BUILD) beside $(DEMO_BUILD): the first run
# compiles the launcher again there.
run-dev: deps demo-release $(BUILD)/CMakeCache.txt
	@echo "run-dev: building the development launcher in $(BUILD)/, a second build beside $(DEMO_BUILD)/ (the first time takes as long as the demo's)"
	cmake --build $(BUILD) -j$(JOBS) --target vintaro-launcher
	scripts/run.sh $(DEMO_BUILD) --launcher $(BUILD)/vintaro-launcher

bench: build
	scripts/bench.sh $(BUILD)

# The store benchmark at game scale: a 2 GiB game with 16 000 small files
# against casync and zsync, then a 1 KiB insertion into a 4 GiB file (about
# 25 minutes and 30 GiB of free space under $TMPDIR; not part of make bench
# or CI).
bench-store-2g: build
	BENCH_STORE_MIB=2048 BENCH_STORE_FILES=16000 scripts/bench-store.sh $(BUILD)
	python3 bench/bench_insertion.py $(BUILD) --gib 4

# Installs over an emulated network (round trips, one shared link rate,
# HTTPS beside HTTP) against curl and the link's floor; part of make bench.
bench-network: build
	scripts/bench-network.sh $(BUILD)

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

$(WINBUILD)/Makefile: | deps-windows
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DVINTARO_BENCH=OFF >/dev/null

build-windows: deps-windows $(WINBUILD)/Makefile
	scripts/wine-session.sh start $(WINBUILD)
	cmake --build $(WINBUILD) -j$(JOBS) || { scripts/wine-session.sh stop $(WINBUILD); exit 1; }

# The end-to-end tests package launchers with the native vintaro-package.
test-windows: build build-windows
	cd $(WINBUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600; \
	  status=$$?; cd $(CURDIR) && scripts/wine-session.sh stop $(WINBUILD); exit $$status

# The Windows artifacts beside the Linux ones in $(DIST): the packaged
# launcher (stripped, carrying the Tcl/Tk runtime, its debug information in a
# file of its own) and the per-user installer players download,
# vintaro-launcher-setup-<version>.exe (NSIS, scripts/make-installer.sh).
# TCLTK=DIR names another Tcl/Tk runtime than the one install-deps builds;
# make release runs first, since its packager packs the executable.
# Signing (scripts/sign-windows.sh): SIGN_PKCS12=FILE with
# SIGN_PASSWORD_FILE=FILE, or SIGN_PKCS11_MODULE, SIGN_PKCS11_URI and
# SIGN_CERT for a key on a token; SIGN_TIMESTAMP_URL adds a timestamp. Then
# VintaroLauncher.exe, the installer and its uninstaller are signed.
WINRELEASE_BUILD ?= build-windows-release
TCLTK ?=

release-windows: deps-windows release
	JOBS=$(JOBS) scripts/release-windows.sh $(RELEASE_BUILD) $(WINRELEASE_BUILD) $(DIST) $(RELEASE_CONFIG) $(TCLTK)

# The layers and programs as CMake sees them, drawn into docs/architecture.svg.
architecture: deps
	scripts/architecture.sh

clean:
	rm -rf $(BUILD) $(WINBUILD) $(RELEASE_BUILD) $(WINRELEASE_BUILD) $(DIST) $(DEMO_BUILD) build-asan build-tsan build-fuzz build-graph
