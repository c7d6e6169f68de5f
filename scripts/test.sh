#!/usr/bin/env bash
# Sets up what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then runs the threaded test
# programs again under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${LUMETTO_BUILD_DIR:-$root/build/asan}"
jobs=$(nproc)

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETTO_SANITIZE=ON \
  -DLUMETTO_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# ThreadSanitizer over the test programs whose code runs on several threads; any report fails.
tsan_build="${LUMETTO_TSAN_BUILD_DIR:-$root/build/tsan}"
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETTO_TSAN=ON \
  -DLUMETTO_BENCHMARKS=OFF >/dev/null
tsan_folders=(core/edit/render core/library core/video platform/process core/http core/sources vesk mcp)
tsan_targets=()
for folder in "${tsan_folders[@]}"; do tsan_targets+=("$(basename "$folder")_tests"); done
cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}" -- --quiet
export TSAN_OPTIONS="halt_on_error=1:${TSAN_OPTIONS:-}"
# GCC 12's ThreadSanitizer cannot place its shadow memory under the wider address
# randomisation of newer kernels; run without it where the machine allows.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
for folder in "${tsan_folders[@]}"; do
  echo "ThreadSanitizer: $folder"
  (cd "$root/$folder" && "${no_aslr[@]}" "$tsan_build/$folder/$(basename "$folder")_tests" --gtest_brief=1)
done
