#!/usr/bin/env bash
# Builds everything and runs every test. With VELDRUNE_SANITIZE=ON in the
# environment, builds in build-sanitize with AddressSanitizer and UBSan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
sanitize="${VELDRUNE_SANITIZE:-OFF}"
build="$root/build"
if [ "$sanitize" = "ON" ]; then build="$root/build-sanitize"; fi
cmake -S "$root" -B "$build" -DVELDRUNE_TESTS=ON -DVELDRUNE_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
