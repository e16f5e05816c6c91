#!/usr/bin/env bash
# Runs every fuzz target (build/fuzz/fuzz_<name>) for FUZZ_SECONDS each
# (default 600), one after the other, starting from its committed seed corpus
# tests/fuzz/corpus/<name>/. Inputs found on the way are kept in
# <build>/fuzz-corpus/<name>/, crashing inputs in <build>/fuzz-crashes/<name>/.
# Prints one line per target: executions and crashes. Fails when a target
# crashed (libFuzzer stops a target at its first crash).
set -uo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
only=${FUZZ_TARGETS:-}
failed=0
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp); name=${name#fuzz_}
  if [ -n "$only" ] && ! grep -qw "$name" <<<"$only"; then continue; fi
  exe=$build/fuzz/fuzz_$name
  corpus=$build/fuzz-corpus/$name
  crashes=$build/fuzz-crashes/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  if [ ! -x "$exe" ]; then
    echo "fuzz_$name: not built ($exe)"
    failed=1
    continue
  fi
  before=$(find "$crashes" -type f | wc -l)
  "$exe" -max_total_time="$secs" -max_len=4096 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -z "$runs" ] && runs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  found=$(( $(find "$crashes" -type f | wc -l) - before ))
  [ "$status" -ne 0 ] && [ "$found" -eq 0 ] && found=1
  printf 'fuzz_%-16s %12s executions in %ss, %d crashes\n' "$name" "${runs:-0}" "$secs" "$found"
  if [ "$found" -ne 0 ]; then
    failed=1
    grep -m 3 -E 'ERROR|SUMMARY|deadly signal' "$log" | sed 's/^/    /'
    echo "    log: $log; inputs: $crashes"
  fi
done
exit $failed
