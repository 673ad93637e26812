#!/bin/busybox sh
# The scenarios of one guest boot, checked from the tool's own output, status
# and trace. Prints "PASS <name>" or "FAIL <name>: <reasons>" for each, with
# the tool's output indented below.
#   scenarios.sh GROUP     pc | menu | noide | kernel
V=/opt/veldrune/veldrune
group=$1
cd /tmp

problems=""
want() { problems="$problems $*;"; }
verdict() {
    if [ -z "$problems" ]; then echo "PASS $1"; else echo "FAIL $1:$problems"; fi
    problems=""
}
show() { sed 's/^/    | /' "$1"; }
has() { grep -qF -- "$2" "$1"; }

# Runs the tool in the background with input that never ends, waits until its
# trace has grown past a size (the run is in its status wait), sends SIGINT and
# gives its status in $status (999 when it did not end).
interrupt_run() {
    trace=$1; shift
    rm -f "$trace" in.fifo
    mkfifo in.fifo
    sleep 600 > in.fifo &
    feeder=$!
    VELDRUNE_TRACE=$trace "$V" "$@" < in.fifo > out.txt 2>&1 &
    pid=$!
    n=0
    while [ "$n" -lt 300 ]; do
        size=$(stat -c %s "$trace" 2>/dev/null || echo 0)
        [ "$size" -gt 300000 ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
        n=$((n + 1))
    done
    kill -INT "$pid" 2>/dev/null
    n=0
    while kill -0 "$pid" 2>/dev/null && [ "$n" -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
        status=999
    else
        wait "$pid"
        status=$?
    fi
    kill "$feeder" 2>/dev/null
}

# The last three writes of a trace are the release of the channel at base
# (IDE-style drive, flash not serial): 08 to +2, 00 to +1, 81 to +7.
released() {
    grep -E ' out ' "$1" | tail -n 3 | cut -d' ' -f2- | tr '\n' ' '
}

case "$group" in
pc)
    # C on a CD-ROM that knows no vendor debug mode: the drive aborts the entry
    # command, the status never becomes 70, and SIGINT ends the wait as Esc.
    interrupt_run c.trace 3 c
    show out.txt
    [ "$status" = 240 ] || want "status $status, not 240"
    has out.txt "Port: 170, Master/Slave: a0" || want "no port line"
    has out.txt "should be 70" || want "no status line of the wait"
    has out.txt "ERR:user break" || want "no user-break line"
    rel=$(released c.trace)
    [ "$rel" = "out 172 8 out 171 0 out 177 81 " ] || want "last writes are [$rel], not the release"
    grep -q ' out 173 5e' c.trace || want "no debug-mode key in the trace"
    verdict c-on-cdrom-ends-by-sigint

    # Input that has ended (no one can press Esc): the endless wait is ended as
    # with Esc once it has gone on for 30 s (and ends as a break does, above).
    start=$(cut -d. -f1 /proc/uptime)
    timeout 120 "$V" 3 c > out.txt 2>&1 < /dev/null
    status=$?
    took=$(( $(cut -d. -f1 /proc/uptime) - start ))
    show out.txt
    [ "$status" = 240 ] || want "status $status, not 240"
    has out.txt "input has ended" || want "no line about the ended input"
    [ "$took" -ge 29 ] || want "ended after $took s, before the 30 s"
    verdict wait-with-ended-input-ends-after-30-s

    # Without the right to the ports: one line that says what is needed, status 6,
    # and not one port in the trace.
    rm -f np.trace
    su -s /bin/sh nobody -c "VELDRUNE_TRACE=/tmp/np.trace $V 3 c" > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 6 ] || want "status $status, not 6"
    has out.txt "run veldrune as root" || want "no line saying root is needed"
    [ ! -s np.trace ] || want "ports in the trace"
    verdict no-port-access-without-root
    ;;
menu)
    # An ATA disk and two CD-ROMs: the disk is never listed, the piped key 2
    # picks the second CD-ROM; the Esc behind it ends the status wait.
    printf '2\033' | "$V" c > out.txt 2>&1
    status=$?
    show out.txt
    has out.txt "Drive Scaned:" || want "no drive list"
    has out.txt "1: IDE Pri Slave" || want "first CD-ROM not listed as 1: IDE Pri Slave"
    has out.txt "2: IDE Sec Master" || want "second CD-ROM not listed as 2: IDE Sec Master"
    has out.txt "Pri Master" && want "the ATA disk is listed"
    has out.txt "Port: 170, Master/Slave: a0" || want "the second drive was not taken"
    [ "$status" = 240 ] || want "status $status, not 240"
    verdict menu-from-piped-keys-picks-the-second
    ;;
noide)
    # A PC without IDE controller (q35: AHCI only). Nothing decodes the legacy
    # channels: the numbered drive is refused before any port access, the scan
    # finds nothing.
    rm -f n.trace
    VELDRUNE_TRACE=n.trace "$V" 2 c > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 6 ] || want "status $status, not 6"
    has out.txt "no ATA controller decodes the ports 1f0-1f7" || want "no line saying nothing decodes the channel"
    [ ! -s n.trace ] || want "ports in the trace"
    verdict numbered-drive-on-no-channel-is-refused

    "$V" c > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    has out.txt "No Drive Detected" || want "no 'No Drive Detected'"
    [ "$status" = 1 ] || [ "$status" = 6 ] || want "status $status, not 1 or 6"
    verdict scan-finds-nothing
    ;;
kernel)
    # The kernel's own drivers (from the same Debian kernel package), in load
    # order: AHCI finds the CD-ROM and the disk; sr and sg make their devices.
    for m in $(cat /lib/modules/veldrune/load-order); do
        insmod "/lib/modules/veldrune/$m" || want "insmod $m failed"
    done
    cdsg=""
    disksg=""
    n=0
    while [ "$n" -lt 200 ]; do
        for d in /sys/class/scsi_generic/sg*; do
            [ -e "$d/device/type" ] || continue
            case $(cat "$d/device/type") in
            5) cdsg=/dev/${d##*/} ;;
            0) disksg=/dev/${d##*/} ;;
            esac
        done
        [ -e /dev/sr0 ] && [ -n "$cdsg" ] && [ -e "$cdsg" ] && [ -n "$disksg" ] && [ -e "$disksg" ] && break
        sleep 0.1
        n=$((n + 1))
    done
    ls -l /dev/sr* /dev/sg* 2>&1 | sed 's/^/    | /'
    [ -e /dev/sr0 ] || want "no /dev/sr0"
    [ -n "$cdsg" ] || want "no generic SCSI device of type 5 (the CD-ROM)"
    [ -n "$disksg" ] || want "no generic SCSI device of type 0 (the disk)"
    verdict kernel-modules-find-the-drives

    # UR through the CD-ROM device. QEMU's drive has no vendor buffer
    # commands: CHECK CONDITION, sense 5/20/00, three times, then the error.
    # An earlier out.hex (the user's backup) keeps its bytes.
    printf ':00000001FF\r\n' > out.hex
    cp out.hex earlier.hex
    "$V" /dev/sr0 ur out.hex > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 248 ] || want "status $status, not 248"
    has out.txt "Device: /dev/sr0" || want "no device line"
    has out.txt "Drive: QEMU QEMU DVD-ROM" || want "no INQUIRY identity of QEMU's drive"
    [ "$(grep -c '^Check Bit$' out.txt)" = 3 ] || want "not three Check Bit lines"
    sense='request sense:[0-9a-f]\{4\} 0005 [0-9a-f]\{4\} [0-9a-f]\{4\} [0-9a-f]\{4\} [0-9a-f]\{4\} 0020 [0-9a-f]\{4\} [0-9a-f]\{4\} $'
    [ "$(grep -c "$sense" out.txt)" = 3 ] || want "not three sense lines of 5/20/00"
    has out.txt "packet rejected 3 times" || want "no line about the rejected packet"
    has out.txt "ERR:fail to read flash!" || want "no error line"
    cmp -s out.hex earlier.hex || want "the earlier out.hex was changed by the failed read"
    [ -z "$(ls out.hex.* 2>/dev/null)" ] || want "a file was left beside out.hex: $(ls out.hex.*)"
    verdict ur-through-sr0-meets-a-standard-drive

    # UW through the generic device (the sg driver's write, poll and read):
    # the identity comes before the first packet; the backup read is refused
    # (three Check Bit lines) and /NOBACKUP goes on; every upload pass is
    # refused, so no commit is ever sent.
    head -c 65536 /dev/urandom > one.bin
    "$V" "$cdsg" uw /NOBACKUP one.bin > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt | head -n 12
    echo "    | ..."
    show out.txt | tail -n 4
    [ "$status" = 247 ] || want "status $status, not 247"
    drive_line=$(grep -n "^Drive: QEMU QEMU DVD-ROM" out.txt | cut -d: -f1)
    upload_line=$(grep -n "^process HOST to DRAM" out.txt | cut -d: -f1)
    [ -n "$drive_line" ] && [ -n "$upload_line" ] && [ "$drive_line" -lt "$upload_line" ] ||
        want "the drive is not shown before the upload"
    [ "$(grep -c 'Check Bit' out.txt)" = 33 ] || want "not the backup's and ten passes of three Check Bit lines"
    has out.txt "the update goes on without a backup (/NOBACKUP)" || want "no line about the backup"
    has out.txt "process DRAM to FLASH" && want "a commit was sent"
    has out.txt "ERR:fail to write flash!" || want "no error line"
    verdict uw-through-sg-meets-a-standard-drive

    # The debug-mode commands need task-file ports: refused, no port touched.
    rm -f k.trace
    VELDRUNE_TRACE=/tmp/k.trace "$V" /dev/sr0 c > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 4 ] || want "status $status, not 4"
    has out.txt "C needs the task-file ports of an IDE or native-mode channel" || want "no refusal line"
    [ ! -s k.trace ] || want "ports in the trace"
    verdict debug-command-refused-on-a-kernel-device

    "$V" "$disksg" ur out.hex > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 11 ] || want "status $status, not 11"
    has out.txt "is not an MMC drive: INQUIRY device type 00h, not 05h" || want "no line saying it is no MMC drive"
    verdict disk-is-no-mmc-drive

    # An ordinary user: first the device is not open to them, then (opened up)
    # the kernel refuses the buffer command; nothing is sent after.
    chmod 600 /dev/sr0
    su -s /bin/sh nobody -c "$V /dev/sr0 uw /tmp/one.bin" > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 10 ] || want "closed device: status $status, not 10"
    has out.txt "/dev/sr0: no permission to open the device" || want "no line about the closed device"
    chmod 666 /dev/sr0
    su -s /bin/sh nobody -c "$V /dev/sr0 uw /tmp/one.bin" > out.txt 2>&1 < /dev/null
    status=$?
    chmod 600 /dev/sr0
    show out.txt
    [ "$status" = 10 ] || want "buffer command: status $status, not 10"
    has out.txt "no permission to send command 3Bh" || want "no line about the refused buffer command"
    has out.txt "Check Bit" && want "a packet went on after the refusal"
    verdict kernel-device-without-permission

    "$V" /dev/sr7 ur out.hex > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 9 ] || want "status $status, not 9"
    has out.txt "/dev/sr7: no such device" || want "no line saying there is no such device"
    verdict kernel-device-missing

    # The CD-ROM behind the USB bridge (usb-storage): its sr device is the one
    # whose device lies under a USB controller.
    usbsr=""
    n=0
    while [ -z "$usbsr" ] && [ "$n" -lt 200 ]; do
        for d in /sys/block/sr*; do
            [ -e "$d" ] || continue
            case $(readlink -f "$d/device") in */usb*) usbsr=/dev/${d##*/} ;; esac
        done
        [ -n "$usbsr" ] && [ -e "$usbsr" ] && break
        usbsr=""
        sleep 0.1
        n=$((n + 1))
    done
    [ -n "$usbsr" ] || want "no sr device behind the USB bridge"
    "$V" "${usbsr:-/dev/sr1}" ur out.hex > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    [ "$status" = 248 ] || want "status $status, not 248"
    has out.txt "Drive: QEMU QEMU CD-ROM" || want "no INQUIRY identity of QEMU's USB drive"
    [ "$(grep -c '^Check Bit$' out.txt)" = 3 ] || want "not three Check Bit lines"
    [ "$(grep -c "$sense" out.txt)" = 3 ] || want "not three sense lines of 5/20/00"
    verdict ur-through-a-usb-drive
    ;;
*)
    echo "FAIL group: unknown group '$group'"
    ;;
esac
