#!/bin/sh
# Kills a running plan application at many more moments than the CI test
# does and checks the install directory after each kill.
#
#   bench/crash_soak.sh BUILD_DIR [KILLS]
set -eu
BUILD_DIR=${1:?usage: bench/crash_soak.sh BUILD_DIR [KILLS]}
KILLS=${2:-200}
VINTARO_CRASH_EXTRA=$KILLS exec "$BUILD_DIR/tests/test_updater_crash"
