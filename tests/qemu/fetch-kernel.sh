#!/usr/bin/env bash
# Unpacks the kernel of Debian's linux-image-amd64 into a cache folder for the
# QEMU test: the package is fetched with apt-get download and only unpacked,
# never installed, so /boot of this machine stays as it is.
#   fetch-kernel.sh CACHE_DIR
# Leaves CACHE_DIR/vmlinuz and CACHE_DIR/kernel-version. Exit 0 when the kernel
# is there (already or now); otherwise one line on stderr that says why, exit 1.
set -uo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR}
mkdir -p "$cache" || exit 1
[ -s "$cache/vmlinuz" ] && exit 0
if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "fetch-kernel: no apt-get/dpkg-deb on this machine: no Debian kernel package to be had" >&2
    exit 1
fi
find_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'; }
package=$(find_package)
if [ -z "$package" ]; then
    apt-get update -qq >/dev/null 2>&1
    package=$(find_package)
fi
if [ -z "$package" ]; then
    echo "fetch-kernel: the package lists name no kernel for linux-image-amd64: no kernel package to be had" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download -q "$package" >/dev/null 2>"$work/apt.err"); then
    echo "fetch-kernel: apt-get download $package failed: $(grep -v '^W:' "$work/apt.err" | tail -1)" >&2
    exit 1
fi
deb=$(ls "$work"/linux-image-*.deb 2>/dev/null | head -1)
if [ -z "$deb" ] || ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./boot; then
    echo "fetch-kernel: could not unpack the kernel from $package" >&2
    exit 1
fi
cp "$work"/boot/vmlinuz-* "$cache/vmlinuz.tmp" && mv "$cache/vmlinuz.tmp" "$cache/vmlinuz"
echo "$package $(dpkg-deb -f "$deb" Version)" > "$cache/kernel-version"
