#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan) in
# build-fuzz and runs each one for a bounded time, starting from the seed
# corpus in fuzz/corpus/<target>. Any finding fails the run; its input is left
# in build-fuzz/findings/<target>/.
#
#   bash scripts/fuzz.sh                  # every target, 30 s each (as CI does)
#   bash scripts/fuzz.sh 3600 hex_image   # one target for an hour
#
# New inputs the fuzzer finds worth keeping go into build-fuzz/corpus/<target>,
# never into the seed corpus of the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(hex_image binary_image type_file command_line dsp_dump machine_file)
fi

bash "$root/scripts/install-deps.sh"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVELDRUNE_FUZZ=ON -DVELDRUNE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=0
passed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "fuzz_$target: ${seconds} s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$target" \
    >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target: FINDING (input in $findings, log in $build/fuzz_$target.log)"
    tail -n 40 "$build/fuzz_$target.log"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
  grep -E "^stat::number_of_executed_units" "$build/fuzz_$target.log" || true
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
