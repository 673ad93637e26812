#!/usr/bin/env bash
# Runs the tool on real ports: inside a QEMU PC (software emulation) whose IDE
# controller, ATA disk and ATAPI CD-ROMs are QEMU's. The guest boots a Debian
# kernel with a busybox initramfs holding the tool and its veldrune.typ; no
# kernel driver owns the IDE ports there. Nothing here touches the ports of
# this machine.
#
#   run-qemu-tests.sh VELDRUNE_BINARY WORK_DIR [KERNEL_CACHE]
#
# Exit 0 when every scenario passed, 1 when one failed, 77 (skipped) with a
# line saying why when the test cannot run here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: run-qemu-tests.sh VELDRUNE_BINARY WORK_DIR [KERNEL_CACHE]}
work=${2:?usage: run-qemu-tests.sh VELDRUNE_BINARY WORK_DIR [KERNEL_CACHE]}
cache=${3:-$(cd "$here/../.." && pwd)/.cache/qemu}
boot_limit=${VELDRUNE_QEMU_BOOT_TIMEOUT:-240}

skip() { echo "SKIP: $*"; exit 77; }
mkdir -p "$work" || exit 1

[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86-64 PC and this machine is $(uname -m)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/install-deps.sh installs qemu-system-x86)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 || skip "no static busybox (scripts/install-deps.sh installs busybox-static)"
command -v cpio >/dev/null || skip "cpio is not installed"
if ! "$here/fetch-kernel.sh" "$cache" 2>"$work.kernel-error"; then
    skip "no kernel to boot: $(cat "$work.kernel-error")"
fi
[ -x "$tool" ] || { echo "FAIL: $tool is not an executable"; exit 1; }

# The initramfs: busybox, the tool with the libraries it links, its flash-type file.
root=$work/rootfs
rm -rf "$root" && mkdir -p "$root"/{bin,proc,sys,dev,tmp,etc,opt/veldrune} || exit 1
cp "$busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$here/scenarios.sh" "$root/scenarios.sh"
cp "$tool" "$root/opt/veldrune/veldrune"
cp "$(dirname "$tool")/veldrune.typ" "$root/opt/veldrune/veldrune.typ" || { echo "FAIL: no veldrune.typ beside $tool"; exit 1; }
for lib in $(ldd "$tool" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
done
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' > "$root/etc/passwd"
printf 'root:x:0:\nnobody:x:65534:\n' > "$root/etc/group"
chmod 755 "$root/init" "$root/bin/busybox" "$root/opt/veldrune/veldrune"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 > "$work/initramfs.cpio.gz") || exit 1

# The CD-ROM medium and the disk: raw images, the disk taken through a snapshot.
head -c $((64 * 2048)) /dev/zero > "$work/cd.iso"
head -c $((1024 * 1024)) /dev/zero > "$work/disk.img"
disk=(-drive "file=$work/disk.img,format=raw,if=ide,index=0,media=disk,snapshot=on")
cd1=(-drive "file=$work/cd.iso,format=raw,if=ide,index=1,media=cdrom,readonly=on")
cd2=(-drive "file=$work/cd.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on")

passed=0
failed=0
# boot GROUP MACHINE EXPECTED-SCENARIOS QEMU-DRIVE-ARGS...
boot() {
    local group=$1 machine=$2 expected=$3
    shift 3
    local log=$work/$group.log
    local start=$SECONDS
    timeout -k 5 "$boot_limit" qemu-system-x86_64 -machine "$machine" -accel tcg -m 256 -nographic -no-reboot \
        -kernel "$cache/vmlinuz" -initrd "$work/initramfs.cpio.gz" \
        -append "console=ttyS0 panic=-1 rdinit=/init quiet veldrune.group=$group" "$@" </dev/null >"$log" 2>&1
    local rc=$?
    tr -d '\r' < "$log" > "$log.txt"
    echo "--- guest $group ($machine), $((SECONDS - start)) s, qemu status $rc"
    sed -n '/GUEST:/,$p' "$log.txt"
    if ! grep -q "^VELDRUNE-QEMU-DONE group=$group" "$log.txt"; then
        echo "FAIL $group: the guest did not finish (qemu status $rc; log $log)"
        failed=$((failed + 1))
    fi
    local name
    for name in $expected; do
        if grep -qx "PASS $name" "$log.txt"; then
            passed=$((passed + 1))
        else
            grep -q "^FAIL $name" "$log.txt" || echo "FAIL $name: no result from the guest"
            failed=$((failed + 1))
        fi
    done
}

boot pc pc "c-on-cdrom-ends-by-sigint scan-finds-the-cdrom-and-not-the-disk ur-meets-check-condition uw-meets-check-condition wait-with-ended-input-ends-after-30-s no-port-access-without-root" "${disk[@]}" "${cd2[@]}"
boot menu pc "menu-from-piped-keys-picks-the-second menu-with-ended-input" "${disk[@]}" "${cd1[@]}" "${cd2[@]}"
boot noide q35 "numbered-drive-on-no-channel-is-refused scan-finds-nothing"

echo "qemu scenarios: $passed passed, $failed failed"
[ "$failed" = 0 ]
