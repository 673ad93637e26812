#!/usr/bin/env bash
# Times a whole-process read of a 1 MB flash into an Intel-HEX image against
# the simulated PC (`veldrune 2 r flash.hex`), and `objcopy -I binary -O ihex`
# on the same 1 MB, in one run: the median of several runs of each, and the
# ratio. Builds a Release tool in build-bench first.
#
#   bash scripts/bench-read.sh [runs]           # default 11 runs of each
#   bash scripts/bench-read.sh --instructions   # instruction counts (valgrind)
#
# Wall time is what a user waits for; on a shared machine it swings with the
# load, so user+sys CPU time is printed too, and --instructions counts the
# instructions of one run of each (callgrind), which the load does not touch.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/bench-common.sh"
mode=time
runs=11
case "${1:-}" in
  --instructions) mode=instructions ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [runs | --instructions]" >&2; exit 2 ;;
  *) runs="$1" ;;
esac
[ "$runs" -ge 1 ] || { echo "runs must be at least 1" >&2; exit 2; }
command -v objcopy >/dev/null || { echo "objcopy is missing (Debian package binutils)" >&2; exit 1; }

buildBenchTool

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# A 1 MB JEDEC part on the primary slave, IDE-style controller; its content is
# made from the seed and kept in flash.bin, the input of objcopy.
cat > machine.toml <<'EOF'
[[drive]]
position = 2
dialect = "ide"
flash = "SST39VF080"
flash_seed = 7
flash_image = "flash.bin"
EOF
export VELDRUNE_MACHINE="$work/machine.toml"
export VELDRUNE_STATE_DIR="$work/state"
unset VELDRUNE_TRACE

readFlash() { "$tool" 2 r flash.hex >/dev/null </dev/null; }
convert() { objcopy -I binary -O ihex flash.bin objcopy.hex; }

# The read must be right before it is timed: the same read into a binary
# image gives back the flash, byte for byte.
"$tool" 2 r /B readback.bin >/dev/null </dev/null
[ "$(stat -c %s flash.bin)" -eq 1048576 ] || { echo "flash.bin is not 1 MB" >&2; exit 1; }
cmp -s readback.bin flash.bin || { echo "the binary image read does not hold the flash" >&2; exit 1; }
readFlash
[ -s flash.hex ] || { echo "no hex image was written" >&2; exit 1; }
accesses="$(countAccesses "$tool" 2 r flash.hex)"

if [ "$mode" = instructions ]; then
  command -v valgrind >/dev/null || { echo "valgrind is missing (Debian package valgrind)" >&2; exit 1; }
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
            sed -n 's/.*Collected : \([0-9]*\).*/\1/p'; }
  tool_ir="$(count "$tool" 2 r flash.hex </dev/null)"
  objcopy_ir="$(count objcopy -I binary -O ihex flash.bin objcopy.hex)"
  awk -v t="$tool_ir" -v o="$objcopy_ir" -v a="$accesses" 'BEGIN {
    printf "veldrune 2 r flash.hex (simulated 1 MB):  %.0f instructions\n", t
    printf "objcopy -I binary -O ihex (same 1 MB):    %.0f instructions\n", o
    printf "ratio: %.1f\n", t / o
    printf "instructions per port access of the read: %.1f (%.0f accesses)\n", t / a, a }'
  exit 0
fi

timeRuns readFlash > tool.times
timeRuns convert > objcopy.times
tool_wall="$(cut -d' ' -f1 tool.times | median)"
tool_cpu="$(cut -d' ' -f2 tool.times | median)"
objcopy_wall="$(cut -d' ' -f1 objcopy.times | median)"
objcopy_cpu="$(cut -d' ' -f2 objcopy.times | median)"
awk -v tw="$tool_wall" -v tc="$tool_cpu" -v ow="$objcopy_wall" -v oc="$objcopy_cpu" -v n="$runs" -v a="$accesses" 'BEGIN {
  printf "median of %d runs              wall     user+sys\n", n
  printf "veldrune 2 r flash.hex (sim)   %.3f s  %.3f s\n", tw, tc
  printf "objcopy -I binary -O ihex      %.3f s  %.3f s\n", ow, oc
  # The clock counts in milliseconds: a time below one counts as one.
  if (ow < 0.001) ow = 0.001
  if (oc < 0.001) oc = 0.001
  printf "ratio                          %.1f      %.1f\n", tw / ow, tc / oc
  printf "port accesses of the read      %.0f, %.1f ns of CPU time each\n", a, tc * 1e9 / a }'
