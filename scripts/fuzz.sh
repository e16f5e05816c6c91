#!/usr/bin/env bash
# Runs each fuzz target briefly (FUZZ_SECONDS, default 60) from its seed corpus.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in toml_overlay:toml prefs:prefs; do
  name=${target%%:*}; seeds=${target##*:}
  mkdir -p "$work/$name"
  echo "== fuzz_$name for ${secs}s"
  "$build/fuzz/fuzz_$name" -max_total_time="$secs" -max_len=4096 "$work/$name" "$root/tests/fuzz/corpus/$seeds" 2>&1 | tail -n 3
done
