#!/usr/bin/env bash
# Builds the tool and reads the flash of the bundled simulated drive into a
# hex image: build/demo/flash.hex.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" tool
cmake -S "$root" -B "$root/build" -DVELDRUNE_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target veldrune
mkdir -p "$root/build/demo"
cd "$root/build/demo"
[ -f machine.toml ] || cp "$root/examples/default.toml" machine.toml
# The simulated drive's recovery state (journals, locks) stays beside it, out of /var/lib.
export VELDRUNE_STATE_DIR="$root/build/demo/state"
echo "+ VELDRUNE_MACHINE=build/demo/machine.toml VELDRUNE_STATE_DIR=build/demo/state build/veldrune 2 r flash.hex"
VELDRUNE_MACHINE=machine.toml ../veldrune 2 r flash.hex
echo "image written to build/demo/flash.hex"
