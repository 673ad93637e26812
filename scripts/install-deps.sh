#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# With the argument "tool": only what building the tool itself needs (the
# demo); with "package": that and what making its Debian package needs;
# neither installs the tests' packages, the fuzzers' clang or the QEMU test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# install_missing [apt-get options] -- packages...
install_missing() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}"
}

install_missing -- g++ make cmake libtomlplusplus-dev scdoc gzip
if [ "${1:-}" = "tool" ]; then exit 0; fi
if [ "${1:-}" = "package" ]; then
  install_missing --no-install-recommends -- dpkg-dev file binutils
  exit 0
fi

install_missing -- binutils libgtest-dev

# The tests also take images from srec_cat, build the Debian package (CPack
# with dpkg-shlibdeps), check it with lintian and read its manual page.
install_missing --no-install-recommends -- srecord dpkg-dev file man-db lintian

# The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and its sanitizers.
install_missing -- clang libclang-rt-dev

# The test on real ports runs the tool inside a QEMU PC: QEMU, a static busybox
# for its initramfs, cpio, and a Debian kernel that is only unpacked, never
# installed. Without them that test says why and is skipped.
install_missing --no-install-recommends -- qemu-system-x86 busybox-static cpio ||
  echo "install-deps: the QEMU packages could not be installed" >&2
bash "$root/tests/qemu/fetch-kernel.sh" "$root/.cache/qemu" ||
  echo "install-deps: no kernel for the QEMU test" >&2
