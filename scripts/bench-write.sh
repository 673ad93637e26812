#!/usr/bin/env bash
# Times a whole-process write of a 512 KB binary image into the simulated PC
# (`veldrune 2 w /B new.bin`, SST39SF040 on an IDE-style controller): the
# median user+sys CPU time of several runs, each from the same flash, and that
# time per simulated port access. No other program does this work, so there is
# no peer to compare with: the figure per access is the one to watch.
# Builds a Release tool in build-bench first.
#
#   bash scripts/bench-write.sh [runs]           # default 5 runs
#   bash scripts/bench-write.sh --instructions   # instruction count of one run (valgrind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/bench-common.sh"
mode=time
runs=5
case "${1:-}" in
  --instructions) mode=instructions ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [runs | --instructions]" >&2; exit 2 ;;
  *) runs="$1" ;;
esac
[ "$runs" -ge 1 ] || { echo "runs must be at least 1" >&2; exit 2; }
buildBenchTool

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The flash starts as the seed makes it (no flash image: nothing is kept from
# one run to the next); new.bin differs from it everywhere.
cat > machine.toml <<'TOML'
[[drive]]
position = 2
dialect = "ide"
flash = "SST39SF040"
flash_seed = 7
TOML
head -c 524288 /dev/zero | tr '\0' '\132' > new.bin
export VELDRUNE_MACHINE="$work/machine.toml"
unset VELDRUNE_TRACE
# Each run starts afresh: no backup or state file of an earlier one.
fresh() { rm -f backup-* machine.toml.state pwrcur.bin; }
writeFlash() { "$tool" 2 w /B new.bin >/dev/null </dev/null; }

# The write must succeed before it is timed.
fresh
writeFlash || { echo "the write failed" >&2; exit 1; }
fresh
accesses="$(countAccesses "$tool" 2 w /B new.bin)"
[ "$accesses" -gt 0 ] || { echo "no port access was counted" >&2; exit 1; }

if [ "$mode" = instructions ]; then
  command -v valgrind >/dev/null || { echo "valgrind is missing (Debian package valgrind)" >&2; exit 1; }
  fresh
  ir="$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tool" 2 w /B new.bin 2>&1 >/dev/null </dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p')"
  awk -v i="$ir" -v a="$accesses" 'BEGIN {
    printf "veldrune 2 w /B new.bin (simulated 512 KB):  %.0f instructions\n", i
    printf "port accesses:                               %.0f\n", a
    printf "instructions per access:                     %.1f\n", i / a }'
  exit 0
fi

prepare=fresh timeRuns writeFlash > write.times
wall="$(cut -d' ' -f1 write.times | median)"
cpu="$(cut -d' ' -f2 write.times | median)"
awk -v w="$wall" -v c="$cpu" -v a="$accesses" -v n="$runs" 'BEGIN {
  printf "median of %d runs                  wall     user+sys\n", n
  printf "veldrune 2 w /B new.bin (512 KB)   %.3f s  %.3f s\n", w, c
  printf "port accesses                      %.0f\n", a
  printf "CPU time per access                %.1f ns\n", c * 1e9 / a }'
