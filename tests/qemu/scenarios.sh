#!/bin/busybox sh
# The scenarios of one guest boot, checked from the tool's own output, status
# and trace. Prints "PASS <name>" or "FAIL <name>: <reasons>" for each, with
# the tool's output indented below.
#   scenarios.sh GROUP     pc | menu | noide
V=/opt/veldrune/veldrune
group=$1
cd /tmp

problems=""
want() { problems="$problems $*;"; }
verdict() {
    if [ -z "$problems" ]; then echo "PASS $1"; else echo "FAIL $1:$problems"; fi
    problems=""
}
# The tool's output, indented; its last line may lack a line end (a prompt).
show() {
    sed 's/^/    | /' "$1"
    [ -z "$(tail -c 1 "$1")" ] || echo
}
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

    # The scan: the CD-ROM on the secondary master is the only drive (the ATA
    # disk on the primary master aborts DEVICE RESET), so no menu; C then waits
    # as above.
    interrupt_run scan.trace c
    show out.txt
    has out.txt "Port: 170, Master/Slave: a0" || want "the CD-ROM was not taken"
    has out.txt "Drive Scaned" && want "a menu for one drive"
    [ "$status" = 240 ] || want "status $status, not 240"
    grep -q ' out 1f7 8$' scan.trace || want "no DEVICE RESET to the primary master"
    grep -q ' out 177 8$' scan.trace || want "no DEVICE RESET to the secondary master"
    grep -q ' cli$' scan.trace && grep -q ' sti$' scan.trace || want "no interrupts-off stretch in the trace"
    verdict scan-finds-the-cdrom-and-not-the-disk

    # UR and UW: QEMU's CD-ROM has no READ BUFFER or WRITE BUFFER and answers
    # CHECK CONDITION, ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE (5/20/00).
    timeout 120 "$V" 3 ur flash.hex > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    has out.txt "Check Bit" || want "no Check Bit"
    grep -q "request sense:00f0 0005 0000 0a00 0000 0000 0020 " out.txt || want "no sense line with 5/20/00"
    has out.txt "packet rejected 3 times" || want "repeats not bounded at 3"
    has out.txt "ERR:fail to read flash!" || want "no read error"
    [ "$status" = 248 ] || want "status $status, not 248"
    verdict ur-meets-check-condition

    head -c 65536 /dev/zero | tr '\000' '\377' > fw.bin
    timeout 300 "$V" 3 uw fw.bin > out.txt 2>&1 < /dev/null
    status=$?
    show out.txt
    has out.txt "process HOST to DRAM" || want "no upload"
    has out.txt "Check Bit" || want "no Check Bit"
    grep -q "request sense:00f0 0005 0000 0a00 0000 0000 0020 " out.txt || want "no sense line with 5/20/00"
    [ "$(grep -c 'packet rejected 3 times' out.txt)" = 10 ] || want "not 10 failed passes"
    has out.txt "process DRAM to FLASH" && want "the DRAM was copied into the flash"
    has out.txt "ERR:fail to write flash!" || want "no write error"
    [ "$status" = 247 ] || want "status $status, not 247"
    verdict uw-meets-check-condition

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

    # The piped keys end in the menu: one line, status 2, nothing sent to a drive.
    rm -f m.trace
    printf '9' | VELDRUNE_TRACE=m.trace "$V" c > out.txt 2>&1
    status=$?
    show out.txt
    has out.txt "the input has ended while a key was awaited" || want "no line about the ended input"
    [ "$status" = 2 ] || want "status $status, not 2"
    grep -q ' out 173 ' m.trace && want "a drive was addressed after the menu"
    verdict menu-with-ended-input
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
*)
    echo "FAIL group: unknown group '$group'"
    ;;
esac
