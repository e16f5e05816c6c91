#!/usr/bin/env bash
# Draws the build's target graph (layers, programs, libraries) into
# docs/architecture.svg with CMake's own --graphviz output and Graphviz.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/build-graph}
if ! command -v dot >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends graphviz >/dev/null
fi
mkdir -p "$OUT"
cp "$ROOT/cmake/CMakeGraphVizOptions.cmake" "$OUT/"
cmake -S "$ROOT" -B "$OUT" -DVINTARO_BENCH=OFF --graphviz="$OUT/targets.dot" >/dev/null
dot -Tsvg "$OUT/targets.dot" -o "$ROOT/docs/architecture.svg"
echo "wrote docs/architecture.svg"
