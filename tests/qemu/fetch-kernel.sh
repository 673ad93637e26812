#!/usr/bin/env bash
# Unpacks the kernel of Debian's linux-image-amd64 into a cache folder for the
# QEMU test: the package is fetched with apt-get download and only unpacked,
# never installed, so /boot of this machine stays as it is.
#   fetch-kernel.sh CACHE_DIR
# Leaves CACHE_DIR/vmlinuz and CACHE_DIR/kernel-version, and in CACHE_DIR/modules
# the kernel's own ATA, SCSI CD-ROM and generic SCSI modules with the modules
# they need, listed in load order in CACHE_DIR/modules/load-order. Exit 0 when
# the kernel is there (already or now); otherwise one line on stderr that says
# why, exit 1.
set -uo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR}
modules="ahci ata_piix sr_mod sg xhci_pci usb_storage"
mkdir -p "$cache" || exit 1
[ -s "$cache/vmlinuz" ] && [ -s "$cache/modules/load-order" ] && exit 0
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
if [ -z "$deb" ] || ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./boot ./lib/modules; then
    echo "fetch-kernel: could not unpack the kernel from $package" >&2
    exit 1
fi

# The modules, each after the ones it depends on (its "depends=" field).
tree=$(ls -d "$work"/lib/modules/*/kernel | head -1)
rm -rf "$cache/modules" && mkdir -p "$cache/modules.tmp" || exit 1
: > "$cache/modules.tmp/load-order"
add_module() {
    local name=$1 file dep
    grep -qx "$name.ko" "$cache/modules.tmp/load-order" && return 0
    file=$(find "$tree" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" \) | head -1)
    if [ -z "$file" ]; then
        echo "fetch-kernel: $package has no module $name" >&2
        return 1
    fi
    case "$file" in
    *.ko) cp "$file" "$cache/modules.tmp/$name.ko" ;;
    *.ko.xz) xz -dc "$file" > "$cache/modules.tmp/$name.ko" ;;
    *.ko.zst) zstd -qdc "$file" > "$cache/modules.tmp/$name.ko" ;;
    *) echo "fetch-kernel: cannot unpack the module $file" >&2; return 1 ;;
    esac || return 1
    for dep in $(grep -a -o 'depends=[a-z0-9_,-]*' "$cache/modules.tmp/$name.ko" | head -1 | cut -d= -f2 | tr , ' '); do
        add_module "${dep//-/_}" || return 1
    done
    echo "$name.ko" >> "$cache/modules.tmp/load-order"
}
for name in $modules; do add_module "$name" || exit 1; done
mv "$cache/modules.tmp" "$cache/modules" || exit 1

cp "$work"/boot/vmlinuz-* "$cache/vmlinuz.tmp" && mv "$cache/vmlinuz.tmp" "$cache/vmlinuz"
echo "$package $(dpkg-deb -f "$deb" Version)" > "$cache/kernel-version"
