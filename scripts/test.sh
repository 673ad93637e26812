#!/usr/bin/env bash
# Builds everything and runs every test. With VELDRUNE_SANITIZE=ON in the
# environment, builds in build-sanitize with AddressSanitizer and UBSan; with
# VELDRUNE_BUILD_TYPE=Release, builds the release configuration (-O3, as the
# package is built) in build-release.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
sanitize="${VELDRUNE_SANITIZE:-OFF}"
build_type="${VELDRUNE_BUILD_TYPE:-RelWithDebInfo}"
build="$root/build"
if [ "$build_type" = "Release" ]; then build="$root/build-release"; fi
if [ "$sanitize" = "ON" ]; then build="$root/build-sanitize"; fi
cmake -S "$root" -B "$build" -DVELDRUNE_TESTS=ON -DVELDRUNE_SANITIZE="$sanitize" \
  -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
