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
stage_notes=()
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
  for i in "${!stage_notes[@]}"; do echo "${stage_notes[$i]}"; done
}
# A ThreadSanitizer build still running beside a failed stage ends with the run.
tsan_pid=""
trap 'print_stages; if [ -n "$tsan_pid" ]; then kill -- -"$tsan_pid" 2>/dev/null || true; fi' EXIT

# Where a stage's time went, printed after it. build_heaviest <build folder> <first line>:
# the build steps ninja logged from that line on, summed per target. ctest_heaviest <log>:
# the test times summed for the C++ programs and for the other suites (node, CLI), and the
# slowest tests.
log_lines() { if [ -f "$1/.ninja_log" ]; then wc -l <"$1/.ninja_log"; else echo 1; fi; }
build_heaviest() {
  awk -v first="$2" 'NR > first && !/^#/ {
         t = ($2 - $1) / 1000; total += t; steps++
         target = $4; sub(/\.dir\/.*/, "", target); sub(/.*CMakeFiles\//, "", target)
         per[target] += t
       }
       END {
         printf "%d steps, %.0f s summed over steps; heaviest:", steps, total
         for (n = 0; n < 6; n++) {
           best = ""; for (k in per) if (best == "" || per[k] > per[best]) best = k
           if (best == "") break
           printf " %s %.0f s", best, per[best]; delete per[best]
         }
         print ""
       }' "$1/.ninja_log"
}
ctest_heaviest() {
  awk '/Test +#[0-9]+: / && / sec$/ {
         name = $4; t = $(NF - 1); times[name] = t
         if (name ~ /_tests(_[0-9]+)?$/) cpp += t; else other += t
       }
       END {
         printf "C++ programs %.0f s, node and CLI suites %.0f s (summed); slowest:", cpp, other
         for (n = 0; n < 6; n++) {
           best = ""; for (k in times) if (best == "" || times[k] + 0 > times[best] + 0) best = k
           if (best == "") break
           printf " %s %.0f s", best, times[best]; delete times[best]
         }
         print ""
       }' "$1"
}

stage setup "$root/scripts/setup.sh"
# The compiler cache keys paths relative to the checkout, so a second run, or a fresh clone
# on the same machine, compiles only what changed.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
toolchain=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The sanitized builds are clang's: it compiles our coroutine, Asio and JSON code at -O0 in
# about half the time GCC takes. The programs people run are GCC's (scripts/run.sh); the
# code compiles with both.
toolchain+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
stage "configure (asan)" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMETTO_SANITIZE=ON -DLUMETTO_BENCHMARKS=OFF "${toolchain[@]}" >/dev/null
first=$(log_lines "$build")
stage "build (asan)" cmake --build "$build" -j "$jobs"
stage_notes+=("build (asan): $(build_heaviest "$build" "$first")")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# ThreadSanitizer over the test programs whose code runs on several threads; any report fails.
# Its build runs beside the ASan tests at the lowest priority: the page suites spend much of
# their time waiting on browsers, timers and child programs, and the build takes what they
# leave of the cores. Its tests follow as soon as it is built, at normal priority, beside
# what is left of the ASan tests.
tsan_build="${LUMETTO_TSAN_BUILD_DIR:-$root/build/tsan}"
stage "configure (tsan)" cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMETTO_TSAN=ON -DLUMETTO_BENCHMARKS=OFF "${toolchain[@]}" >/dev/null
tsan_folders=(core/edit/render core/library core/video platform/process core/http core/sources vesk mcp
              mcp/bridge engine app/shell app/commands core/media)
tsan_targets=()
for folder in "${tsan_folders[@]}"; do tsan_targets+=("$(basename "$folder")_tests"); done
tsan_names=$(IFS='|'; echo "${tsan_targets[*]}")
# The engine's MCP client talks to a tool server of this build, a program of its own.
tsan_targets+=(mcp_test_server)
tsan_first=$(log_lines "$tsan_build")
# The suppressions cover prebuilt system libraries and one GIO hand-off (see the file).
export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/base/testing/tsan.supp:${TSAN_OPTIONS:-}"
# The ThreadSanitizer of GCC 12 and clang 14 cannot place its shadow memory under the wider
# address randomisation of newer kernels; run without it where the machine allows (the
# setting passes on to every program ctest starts).
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
tsan_log="$tsan_build/build-and-tests-beside.log"
tsan_ctest_log="$tsan_build/ctest-times.log"
tsan_half() {
  local start=$EPOCHREALTIME
  nice -n 19 cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}" -- --quiet
  echo "build (tsan): $(elapsed "$start") s beside the ASan tests;" \
    "$(build_heaviest "$tsan_build" "$tsan_first")"
  start=$EPOCHREALTIME
  "${no_aslr[@]}" ctest --test-dir "$tsan_build" -R "^($tsan_names)(_[0-9]+)?\$" \
    --output-on-failure -j "$jobs" --timeout 600 | tee "$tsan_ctest_log"
  echo "ctest (tsan): $(elapsed "$start") s; $(ctest_heaviest "$tsan_ctest_log")"
}
# Its own process group (job control), so that a failed run stops all of it.
set -m
tsan_half >"$tsan_log" 2>&1 &
tsan_pid=$!
set +m
tsan_wait() {
  local status=0
  wait "$tsan_pid" || status=$?
  tsan_pid=""
  cat "$tsan_log"
  stage_notes+=("$(grep -E '^(build|ctest) \(tsan\): ' "$tsan_log" || true)")
  return "$status"
}

ctest_log="$build/ctest-times.log"
stage "ctest (asan, all suites; tsan build and tests beside)" \
  bash -o pipefail -c 'ctest --test-dir "$1" --output-on-failure -j "$2" --timeout 600 | tee "$3"' \
  _ "$build" "$jobs" "$ctest_log"
stage_notes+=("ctest: $(ctest_heaviest "$ctest_log")")
stage "tsan (what was left after the ASan tests)" tsan_wait
