# Shared by the bench-*.sh scripts (sourced, not run): the Release build of
# the tool, timed runs, the median, and the port accesses of one run.

# Builds a Release tool in build-bench; sets tool.
buildBenchTool() {
  local build="$root/build-bench"
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELDRUNE_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target veldrune >/dev/null
  tool="$build/veldrune"
}

# Runs the command $runs times (before each run, the command in $prepare when
# set); one line per run: wall, user+sys (seconds).
timeRuns() {
  local i
  for ((i = 0; i < runs; i++)); do
    if [ -n "${prepare:-}" ]; then $prepare; fi
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" 2>/dev/null; } 2>&1 | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The port accesses of one run of the command: the lines of its run trace
# (VELDRUNE_TRACE) but the interrupt lines, counted as they come.
countAccesses() {
  local fifo
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  awk '$2 != "cli" && $2 != "sti" { n++ } END { print n + 0 }' "$fifo" > "$fifo.count" &
  local reader=$!
  # Held open for writing too, so that the count ends even when the run never
  # opens its trace.
  exec 3<>"$fifo"
  VELDRUNE_TRACE="$fifo" "$@" >/dev/null 2>&1 </dev/null || true
  exec 3>&-
  wait "$reader"
  cat "$fifo.count"
  rm -f "$fifo" "$fifo.count"
}
