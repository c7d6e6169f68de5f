#!/usr/bin/env bash
# Sets up what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then runs the threaded test
# programs again under ThreadSanitizer. Ends with the time each stage took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${LUMETTO_BUILD_DIR:-$root/build/asan}"
jobs=$(nproc)

# stage <name> <command...>: runs the command and keeps its wall time for the table at
# the end, which is printed on failure too, with the stage that failed last.
stage_names=()
stage_times=()
run_start=$EPOCHREALTIME
stage() {
  local name=$1 start=$EPOCHREALTIME
  shift
  stage_names+=("$name")
  stage_times+=("failed")
  "$@"
  stage_times[-1]=$(elapsed "$start")
}
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
print_stages() {
  echo "== time per stage (s), $(nproc) cores =="
  local i
  for i in "${!stage_names[@]}"; do printf '%8s  %s\n' "${stage_times[$i]}" "${stage_names[$i]}"; done
  printf '%8s  %s\n' "$(elapsed "$run_start")" "whole run"
}
trap print_stages EXIT

# ctest_split <log>: the sum of the test times in a ctest log, for the C++ test programs
# and for the other suites (node, CLI), which run beside them.
ctest_split() {
  awk '/Test +#[0-9]+: / && / sec$/ {
         name = $4; t = $(NF - 1)
         if (name ~ /_tests$/) cpp += t; else other += t
       }
       END { printf "ctest: C++ programs %.1f s, node and CLI suites %.1f s (summed test times)\n", cpp, other }' "$1"
}

stage setup "$root/scripts/setup.sh"
stage "configure (asan)" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMETTO_SANITIZE=ON -DLUMETTO_BENCHMARKS=OFF >/dev/null
stage "build (asan)" cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest_log="$build/ctest-times.log"
stage "ctest (asan, all suites)" \
  bash -o pipefail -c 'ctest --test-dir "$1" --output-on-failure -j "$2" --timeout 600 | tee "$3"' \
  _ "$build" "$jobs" "$ctest_log"
ctest_split "$ctest_log"

# ThreadSanitizer over the test programs whose code runs on several threads; any report fails.
tsan_build="${LUMETTO_TSAN_BUILD_DIR:-$root/build/tsan}"
stage "configure (tsan)" cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMETTO_TSAN=ON -DLUMETTO_BENCHMARKS=OFF >/dev/null
tsan_folders=(core/edit/render core/library core/video platform/process core/http core/sources vesk mcp)
tsan_targets=()
for folder in "${tsan_folders[@]}"; do tsan_targets+=("$(basename "$folder")_tests"); done
stage "build (tsan)" cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}" -- --quiet
export TSAN_OPTIONS="halt_on_error=1:${TSAN_OPTIONS:-}"
# GCC 12's ThreadSanitizer cannot place its shadow memory under the wider address
# randomisation of newer kernels; run without it where the machine allows.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
tsan_run() {
  (cd "$root/$1" && "${no_aslr[@]}" "$tsan_build/$1/$(basename "$1")_tests" --gtest_brief=1)
}
for folder in "${tsan_folders[@]}"; do
  echo "ThreadSanitizer: $folder"
  stage "tsan run: $folder" tsan_run "$folder"
done
