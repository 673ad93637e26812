#!/usr/bin/env bash
# Builds the Debian package of the tool: build-deb/veldrune_<version>_<arch>.deb
# (a release build of its own, without the tests; its dependencies are found
# from the binary by dpkg-shlibdeps). Install it with: sudo apt install ./build-deb/veldrune_*.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" package
build="$root/build-deb"
cmake -S "$root" -B "$build" -DVELDRUNE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
cpack -G DEB
ls "$build"/veldrune_*.deb
