#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cases of the device call trace, one per invocation, as a user runs it from a shell.
# usage: trace_test.sh CASE EMULATOR ZKBOARD ZKTRACE FIRST_PICTURE TRACE_CALLS CAPTURE
# EMULATOR is empty natively, or the command line that runs this build's programs
# under qemu (the launcher runs its children through ZKBOARD_EMULATOR).
set -u
case_name="$1"
emu="$2"
zkb="$3"
ztr="$4"
first_picture="$5"
calls="$6"
capture="$7"
. "$(dirname "$0")/../helpers/case_lib.sh"

# $emu is split into words on purpose.
zkboard() { $emu "$zkb" "$@"; }
zktrace() { $emu "$ztr" "$@"; }

# The line of the trace that matches the extended regular expression, or a failure.
line_of() { # file regex
    grep -E -m 1 -- "$2" "$1" || { cat "$1"; fail "no trace line matching '$2'"; }
}

# The value of KEY=VALUE in a line.
value_of() { # key line
    printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1
}

# Each event as DEVICE CALL [WHAT], without the polls that found no message and
# the probes of a chip not yet reachable, whose number depends on timing.
calls_of() { # file
    grep -v -e ' read count=1052 = -1 EAGAIN$' -e 'PROBE_TARGET .* = -\?[1-9][0-9]*\( [A-Z]*\)\?$' "$1" |
        awk '{ sub(/#.*/, "", $3); w = (index($5, "=") ? "" : " " $5); print $3 " " $4 w }'
}

# A trace without what differs from run to run: time, thread, mapping address, polls.
stable() { # file
    grep -v ' read count=1052 = -1 EAGAIN$' "$1" | cut -d ' ' -f 3- | sed 's/ mmap \(.*\) = 0x[0-9a-f]*$/ mmap \1 = ADDR/'
}

# The last line ends with its newline and has its result: nothing of it was lost.
expect_complete() { # file
    [ -s "$1" ] || fail "empty trace"
    [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "the last line is cut off"
    bad=$(grep -c -v -E '^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6} \[[0-9]+\] [a-z_]+(#[0-9]+)? [a-z][a-z0-9]*( .*)? = [^ ]+( E[A-Z0-9]+)?$' "$1")
    [ "$bad" = 0 ] || { cat "$1"; fail "$bad lines are not whole events"; }
}

# The mode of a file as four octal digits.
mode_of() { # path
    stat -c %04a "$1"
}

# Runs the rest of the case again as root in a mount namespace of its own, with
# $shared a sticky directory that everybody may write (as /tmp is), on a tmpfs that
# goes with the namespace. Another user's plants are made there with chown -h.
in_private_mounts() {
    if [ -z "${ZKT_PRIVATE_MOUNTS:-}" ]; then
        [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (another user's files are planted)"; exit 77; }
        unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
        ZKT_PRIVATE_MOUNTS=1 unshare -m --propagation private sh "$0" "$case_name" "$emu" "$zkb" "$ztr" \
            "$first_picture" "$calls" "$capture"
        exit $?
    fi
    shared="$tmp/shared"
    mkdir "$shared" && mount -t tmpfs -o mode=1777 zkt-shared "$shared" || fail "cannot mount the shared directory"
    trap 'umount "$shared" 2>/dev/null; rm -rf "$tmp"' EXIT
    printf 'secret\n' >"$tmp/secret"
    chmod 600 "$tmp/secret"
}

# The file another user's link pointed at is as it was.
expect_secret_kept() {
    [ "$(cat "$tmp/secret")" = secret ] && [ "$(mode_of "$tmp/secret")" = 0600 ] || fail "the link's target was changed"
}

case "$case_name" in
medialibinit)
    # The bring-up of MediaLibInit, a property and one picture, every request in order.
    zkboard run --trace "$tmp/t" -- "$first_picture" >"$tmp/out" 2>&1
    expect_status 0 $? "first_picture"
    expect_complete "$tmp/t"
    calls_of "$tmp/t" >"$tmp/calls"
    cat >"$tmp/want" <<'END'
mcc open /dev/mcc_userdev
mcc ioctl ZK_MCC_IOC_DEFAULT_ATTR
mcc ioctl ZK_MCC_IOC_QUERY_LOCAL
mcc ioctl ZK_MCC_IOC_QUERY_REMOTES
mcc close
mcc open /dev/mcc_userdev
mcc ioctl ZK_MCC_IOC_DEFAULT_ATTR
mcc ioctl ZK_MCC_IOC_PROBE_TARGET
mcc ioctl ZK_MCC_IOC_CONNECT
mcc close
mcc open /dev/mcc_userdev
mcc ioctl ZK_MCC_IOC_CONNECT
pcie_dma open /dev/pcie_dma
pcie_dma ioctl PCIE_DMA_IOC_GET_PHYADDR
pcie_dma mmap
mcc write SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY
mcc read SAMPLE_PCIV_MSG_ECHO
mcc write SAMPLE_PCIV_MSG_GETPIC_FROM_HOST
mcc read SAMPLE_PCIV_MSG_ECHO
END
    diff "$tmp/want" "$tmp/calls" || fail "the requests differ (- wanted, + traced)"
    line_of "$tmp/t" ' ioctl ZK_MCC_IOC_QUERY_REMOTES remotes=\[1\] = 0$' >/dev/null
    line_of "$tmp/t" ' ioctl ZK_MCC_IOC_PROBE_TARGET target=1 = 0$' >/dev/null
    line_of "$tmp/t" ' ioctl ZK_MCC_IOC_CONNECT target=1 port=1000 param=0 = 0$' >/dev/null
    line_of "$tmp/t" ' ioctl ZK_MCC_IOC_CONNECT target=1 port=100 param=2 = 0$' >/dev/null
    line_of "$tmp/t" ' mmap len=24883200 prot=PROT_READ\|PROT_WRITE flags=MAP_SHARED offset=0 = 0x[0-9a-f]+$' >/dev/null
    line_of "$tmp/t" ' write SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY chip=1 port=100 type=30 len=16 retval=0 camera=0 prop=1 value0=1280 value1=720 = 32$' >/dev/null
    # The picture request carries the bus address that the DMA buffer device gave.
    phy=$(value_of phyaddr "$(line_of "$tmp/t" 'PCIE_DMA_IOC_GET_PHYADDR phyaddr=0x[0-9a-f]+ = 0$')")
    grep -q "u64InPhyAddr:$phy," "$tmp/out" || fail "the trace's bus address $phy is not the library's"
    line_of "$tmp/t" " write SAMPLE_PCIV_MSG_GETPIC_FROM_HOST chip=1 port=100 type=28 len=16 retval=0 phyaddr=$phy camera=0 reserved=0 = 32\$" >/dev/null
    # Its echo: the pitch of the picture in the result field, at least the width.
    pitch=$(value_of retval "$(tail -n 1 "$tmp/t")")
    [ -n "$pitch" ] && [ "$pitch" -ge 1280 ] || fail "picture echo pitch '$pitch'"
    ;;
json_equals_text)
    zkboard run --trace "$tmp/t" -- "$first_picture" >/dev/null 2>&1
    expect_status 0 $? "text run"
    zkboard run --trace "$tmp/j" --trace-json -- "$first_picture" >/dev/null 2>&1
    expect_status 0 $? "JSON run"
    grep -q -v '^{"time_us":[0-9]*,"tid":[0-9]*,"dev":"[a-z_]*","fd":-\?[0-9]*,"call":"[a-z]*",' "$tmp/j" &&
        fail "a line of the JSON trace is not an event"
    zktrace show "$tmp/j" >"$tmp/shown"
    expect_status 0 $? "zktrace show"
    [ "$(wc -l <"$tmp/shown")" = "$(wc -l <"$tmp/j")" ] || fail "show printed another number of lines"
    expect_complete "$tmp/shown"
    stable "$tmp/t" >"$tmp/t.stable"
    stable "$tmp/shown" >"$tmp/shown.stable"
    diff "$tmp/t.stable" "$tmp/shown.stable" || fail "zktrace show of the JSON trace differs from the text trace"
    # A line that is not an event is named, and the status says so.
    printf '{"time_us":1,"tid":1,"dev":"mcc","fd":3,"call":"close","what":"","args":{},"ret":0,"errno":0}\nnot json\n' >"$tmp/bad"
    zktrace show "$tmp/bad" >"$tmp/out" 2>"$tmp/err"
    expect_status 1 $? "show of a damaged trace"
    grep -qx '00:00:00.000001 \[1\] mcc#3 close = 0' "$tmp/out" || fail "the good line was not shown"
    grep -q ":2: not an event" "$tmp/err" || fail "the bad line was not named"
    ;;
assertion_report)
    # MediaLibInit ends the process with the assertion report when /dev/pcie_dma is missing.
    for form in text json; do
        flag=""
        [ "$form" = json ] && flag=--trace-json
        ZKBOARD_FAULTS=pcie_dma:missing zkboard run --trace "$tmp/$form" $flag -- "$first_picture" >"$tmp/out" 2>&1
        expect_status 255 $? "first_picture without /dev/pcie_dma ($form)"
        grep -q 'ASSERT at:' "$tmp/out" || fail "no assertion report"
    done
    zktrace show "$tmp/json" >"$tmp/shown"
    expect_status 0 $? "zktrace show"
    for t in "$tmp/text" "$tmp/shown"; do
        expect_complete "$t"
        calls_of "$t" | tail -n 3 >"$tmp/last"
        printf 'mcc open /dev/mcc_userdev\nmcc ioctl ZK_MCC_IOC_CONNECT\npcie_dma open /dev/pcie_dma\n' | diff - "$tmp/last" ||
            fail "the trace does not end with the bring-up and the failed open"
        tail -n 1 "$t" | grep -q ' pcie_dma open /dev/pcie_dma flags=O_RDWR|O_CLOEXEC = -1 ENOENT$' || fail "last event"
    done
    ;;
killed | own_handler)
    want=137
    mode=killed
    if [ "$case_name" = own_handler ]; then
        want=3
        mode=handler
    fi
    zkboard run --trace "$tmp/t" -- "$calls" "$mode" >"$tmp/out" 2>&1
    expect_status "$want" $? "trace_calls $mode"
    expect_complete "$tmp/t"
    if [ "$mode" = handler ]; then
        # The handler's own call, made on its alternate stack, is the last event.
        [ "$(wc -l <"$tmp/t")" = 4 ] || { cat "$tmp/t"; fail "not four events"; }
        tail -n 1 "$tmp/t" | grep -q ' mcc#[0-9]* write SAMPLE_PCIV_MSG_CTRL_C chip=1 port=100 type=32 len=0 retval=0 = 16$' ||
            { cat "$tmp/t"; fail "the handler's call is not the last event"; }
        sed -i '$d' "$tmp/t"
    fi
    [ "$(wc -l <"$tmp/t")" = 3 ] || { cat "$tmp/t"; fail "not three events"; }
    tail -n 1 "$tmp/t" | grep -q ' mcc#[0-9]* write SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY chip=1 port=100 type=31 len=16 retval=0 camera=0 prop=2 value0=0 value1=0 = 32$' ||
        { cat "$tmp/t"; fail "the last call is not the last event"; }
    ;;
unknown_raw)
    zkboard run --no-slave --trace "$tmp/t" -- "$calls" unknown >"$tmp/out" 2>&1
    expect_status 0 $? "trace_calls unknown"
    expect_complete "$tmp/t"
    line_of "$tmp/t" ' pciv#[0-9]+ ioctl 0x80044399 arg=0x[0-9a-f]+ = -1 ENOTTY$' >/dev/null
    line_of "$tmp/t" ' mcc#[0-9]+ ioctl 0x40884d77 arg=0x[0-9a-f]+ = -1 ENOTTY$' >/dev/null
    ;;
pciv_decoded)
    zkboard run --no-slave --trace "$tmp/t" -- "$calls" pciv >"$tmp/out" 2>&1
    expect_status 0 $? "trace_calls pciv"
    expect_complete "$tmp/t"
    # What the program was told is what the trace says the driver answered.
    pf=$(sed -n 's/^base window 0 pf //p' "$tmp/out")
    a0=$(sed -n 's/^malloc 0 \(0x[0-9a-f]*\) .*/\1/p' "$tmp/out")
    a1=$(sed -n 's/^malloc 0 0x[0-9a-f]* //p' "$tmp/out")
    [ -n "$pf" ] && [ -n "$a0" ] && [ -n "$a1" ] || { cat "$tmp/out"; fail "the program's own lines"; }
    line_of "$tmp/t" ' pciv open /dev/pciv flags=O_RDONLY\|O_CLOEXEC = [0-9]+$' >/dev/null
    line_of "$tmp/t" ' ioctl PCIV_IOC_GET_LOCAL_ID id=0 = 0$' >/dev/null
    line_of "$tmp/t" " ioctl PCIV_IOC_GET_BASE_WINDOW chip=1 np=0x[0-9a-f]+ pf=$pf cfg=0x[0-9a-f]+ = 0\$" >/dev/null
    [ "$(grep -c ' ioctl PCIV_IOC_MALLOC size=4096 phyaddr=' "$tmp/t")" = 2 ] || fail "two buffers"
    line_of "$tmp/t" " ioctl PCIV_IOC_MALLOC size=4096 phyaddr=$a1 = 0\$" >/dev/null
    line_of "$tmp/t" " ioctl PCIV_IOC_DMA_TASK segs=1 flag=0x0 src0=$a0 dst0=$a1 len0=4096 = 0\$" >/dev/null
    grep ' ioctl PCIV_IOC_FREE ' "$tmp/t" | sed 's/.* phyaddr=//' | tr '\n' ' ' >"$tmp/freed"
    [ "$(cat "$tmp/freed")" = "$a0 = 0 $a1 = 0 " ] || fail "freed: $(cat "$tmp/freed")"
    # Channel 3's requests go on a descriptor of its own, with the attributes' bytes.
    create=$(line_of "$tmp/t" ' ioctl PCIV_IOC_CREATE record=5a0001 = 0$')
    start=$(line_of "$tmp/t" ' ioctl PCIV_IOC_START = 0$')
    [ "$(echo "$create" | cut -d ' ' -f 3)" = "$(echo "$start" | cut -d ' ' -f 3)" ] || fail "create and start on other descriptors"
    [ "$(echo "$create" | cut -d ' ' -f 3)" != "$(grep GET_LOCAL_ID "$tmp/t" | cut -d ' ' -f 3)" ] || fail "channel 3 on entry 0"
    ;;
fds)
    # The trace file is not the program's: numbers, and closes of high ones, as untraced.
    zkboard run --no-slave -- "$calls" fds >"$tmp/plain" 2>&1
    expect_status 0 $? "trace_calls fds untraced"
    zkboard run --no-slave --trace "$tmp/t" -- "$calls" fds >"$tmp/traced" 2>&1
    expect_status 0 $? "trace_calls fds traced"
    diff "$tmp/plain" "$tmp/traced" || fail "the traced program saw other descriptors"
    grep -q '^first free [0-9]*, closed 0 of 1000..1099$' "$tmp/traced" || fail "the program's line"
    expect_complete "$tmp/t"
    printf 'pciv open /dev/pciv\npciv ioctl PCIV_IOC_GET_LOCAL_ID\npciv close\n' | diff - "$(calls_of "$tmp/t" >"$tmp/c"; echo "$tmp/c")" ||
        fail "the trace did not go on after the program's closes"
    ;;
fork)
    # A parent and its child write to one trace at once: whole lines, every request.
    zkboard run --no-slave --trace "$tmp/t" -- "$calls" fork >"$tmp/out" 2>&1
    expect_status 0 $? "trace_calls fork"
    expect_complete "$tmp/t"
    [ "$(grep -c ' ioctl PCIV_IOC_GET_LOCAL_ID id=0 = 0$' "$tmp/t")" = 600 ] || fail "not 600 requests"
    [ "$(grep ' ioctl ' "$tmp/t" | cut -d ' ' -f 2 | sort | uniq -c | awk '$1 == 300' | wc -l)" = 2 ] ||
        fail "not 300 requests from each of two processes"
    ;;
host_without_devices)
    # zktrace on a host: the layer passes the calls to the C library, here without the devices.
    [ -z "$emu" ] || { echo "SKIP: zktrace starts PROGRAM itself; a program of the cross build needs the emulator"; exit 77; }
    [ ! -e /dev/pciv ] && [ ! -e /dev/mcc_userdev ] || { echo "SKIP: this machine has the devices"; exit 77; }
    zktrace -o "$tmp/t" -- "$calls" unknown >"$tmp/out" 2>&1
    expect_status 1 $? "trace_calls unknown without devices"
    grep -qx 'unknown requests: -1 -1' "$tmp/out" || fail "the program's own output"
    expect_complete "$tmp/t"
    printf 'pciv open /dev/pciv\nmcc open /dev/mcc_userdev\n' | diff - "$(calls_of "$tmp/t" >"$tmp/c"; echo "$tmp/c")" ||
        fail "not the two opens alone"
    [ "$(grep -c ' open /dev/[a-z_]* flags=O_RDWR = -1 ENOENT$' "$tmp/t")" = 2 ] || fail "the failures of the opens"
    zktrace -o "$tmp/j" --json -- "$calls" unknown >/dev/null 2>&1
    expect_status 1 $? "JSON run"
    zktrace show "$tmp/j" | cut -d ' ' -f 3- >"$tmp/shown"
    cut -d ' ' -f 3- "$tmp/t" | diff - "$tmp/shown" || fail "show differs from the text trace"
    # A recording on the host replays its failures: the same opens fail the same way.
    zktrace record -o "$tmp/rec" -- "$calls" unknown >"$tmp/recorded" 2>&1
    expect_status 1 $? "recording without devices"
    grep -q '"call":"open","what":"/dev/pciv","args":{"flags":"O_RDWR"},"ret":-1,"errno":2,"error":"ENOENT"' "$tmp/rec/trace.json" ||
        fail "the recording of the failed open"
    zkboard replay "$tmp/rec" -- "$calls" unknown >"$tmp/replayed" 2>&1
    expect_status 1 $? "the replay without devices"
    diff "$tmp/recorded" "$tmp/replayed" || fail "the replay answered otherwise"
    zktrace -o "$tmp/t" -- /nonexistent/program 2>"$tmp/err"
    expect_status 127 $? "missing program"
    zktrace 2>"$tmp/err"
    expect_status 2 $? "no arguments"
    grep -q '^usage: zktrace -o FILE' "$tmp/err" || fail "no usage"
    ;;
record_replay)
    # A capture of 30 pictures recorded over the board, replayed with neither board nor slave.
    zkboard run --record "$tmp/rec" --pictures -- "$capture" "$tmp/recorded" 30 640x360 >"$tmp/out" 2>&1
    expect_status 0 $? "recording the capture"
    [ -s "$tmp/rec/trace.json" ] && [ -s "$tmp/rec/pictures" ] || fail "the recording is not complete"
    raw=$(wc -c <"$tmp/recorded")
    packed=$(wc -c <"$tmp/rec/pictures")
    [ "$raw" = $((30 * 640 * 360 * 3 / 2)) ] || fail "the capture wrote $raw bytes"
    [ "$packed" -lt $((raw / 10)) ] || fail "the pictures take $packed bytes for $raw"
    zktrace show "$tmp/rec/trace.json" >"$tmp/shown"
    expect_status 0 $? "zktrace show of the recording"
    grep -q '_data\|_out\|_picture' "$tmp/shown" && fail "the text form shows a replay's data"
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/replayed" 30 640x360 >"$tmp/out" 2>&1
    expect_status 0 $? "the replay"
    cmp "$tmp/recorded" "$tmp/replayed" || fail "the replayed pictures differ"
    # Another size: stopped at the property request, with both forms of it.
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/other" 30 320x240 >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of another size"
    grep -qx 'zkboard replay: call [0-9]* differs from the recording' "$tmp/err" || { cat "$tmp/err"; fail "no report"; }
    grep -qx '  recorded: mcc write SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY chip=1 port=100 type=30 len=16 retval=0 camera=0 prop=1 value0=640 value1=360 = 32' "$tmp/err" ||
        { cat "$tmp/err"; fail "the recorded request"; }
    # The call as the program makes it: no result, since the replay gave it none.
    grep -qx '  now:      mcc write SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY chip=1 port=100 type=30 len=16 retval=0 camera=0 prop=1 value0=320 value1=240 = ?' "$tmp/err" ||
        { cat "$tmp/err"; fail "the request now"; }
    # One picture more than recorded: stopped at its request.
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/more" 31 640x360 >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of one picture more"
    grep -q '^zkboard replay: call [0-9]* is past the end of the recording$' "$tmp/err" || { cat "$tmp/err"; fail "no end report"; }
    grep -q '^  now:      mcc write SAMPLE_PCIV_MSG_GETPIC_FROM_HOST ' "$tmp/err" || { cat "$tmp/err"; fail "not the picture request"; }
    ;;
record_view)
    # A program that maps, unmaps and replaces a view of the frame buffer of its own:
    # the pictures are recorded from the library's mapping, and replay as they came.
    zkboard run --record "$tmp/rec" --pictures -- "$capture" "$tmp/recorded" 3 640x360 view >"$tmp/out" 2>&1
    expect_status 0 $? "recording the capture with a view of its own"
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/replayed" 3 640x360 view >"$tmp/out" 2>&1
    expect_status 0 $? "the replay"
    cmp "$tmp/recorded" "$tmp/replayed" || fail "the replayed pictures are not the recorded ones"
    ;;
replay_early_end)
    # A program that ends before the recording does is reported, unless that is accepted.
    zkboard run --record "$tmp/rec" --pictures -- "$capture" "$tmp/recorded" 5 640x360 >"$tmp/out" 2>&1
    expect_status 0 $? "recording the capture"
    n=$(wc -l <"$tmp/rec/trace.json")
    zkboard replay "$tmp/rec" -- true >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of true"
    grep -q "^zkboard replay: .* $n .*recording" "$tmp/err" || { cat "$tmp/err"; fail "no report for true"; }
    zkboard replay "$tmp/rec" -- "$calls" nothing >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of a program that makes no call"
    grep -qx "zkboard replay: the program ended before call 1 of $n of the recording (zkboard replay --early-end accepts that)" "$tmp/err" ||
        { cat "$tmp/err"; fail "no report of the end"; }
    grep -qx '  recorded: mcc open /dev/mcc_userdev flags=O_RDWR|O_CLOEXEC = [0-9]*' "$tmp/err" || { cat "$tmp/err"; fail "the first recorded call"; }
    grep -qx "  now:      the program's end" "$tmp/err" || { cat "$tmp/err"; fail "the program's end"; }
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/fewer" 2 640x360 >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of two pictures of five"
    grep -q "^zkboard replay: the program ended before call [0-9]* of $n of the recording" "$tmp/err" ||
        { cat "$tmp/err"; fail "no report of the early end"; }
    grep -q '^  recorded: mcc write SAMPLE_PCIV_MSG_GETPIC_FROM_HOST ' "$tmp/err" || { cat "$tmp/err"; fail "the third picture's request"; }
    zkboard replay --early-end "$tmp/rec" -- "$capture" "$tmp/fewer" 2 640x360 >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "the replay of two pictures of five, accepted"
    [ ! -s "$tmp/err" ] || { cat "$tmp/err"; fail "a report of an accepted end"; }
    head -c $((2 * 640 * 360 * 3 / 2)) "$tmp/recorded" | cmp - "$tmp/fewer" || fail "the two pictures differ"
    # A program run by a shell (which the layer enters too, natively): the shell's end
    # counts the program's calls.
    if [ -z "$emu" ]; then
        zkboard replay "$tmp/rec" -- sh -c '"$0" "$1" 5 640x360; true' "$capture" "$tmp/again" >"$tmp/out" 2>"$tmp/err"
        expect_status 0 $? "the replay through a shell"
    fi
    ;;
replay_no_pictures)
    # A recording without pictures says so at the first picture, not an empty one with status 0.
    zkboard run --record "$tmp/rec" -- "$capture" "$tmp/recorded" 2 640x360 >"$tmp/out" 2>&1
    expect_status 0 $? "recording the capture without pictures"
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/replayed" 2 640x360 >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of pictures that were not recorded"
    grep -q '^zkboard replay: call [0-9]* reads the echo of a picture request, and the recording holds no picture for it' "$tmp/err" ||
        { cat "$tmp/err"; fail "no report of the missing picture"; }
    grep -qx '  now:      mcc read chip=1 port=100 count=1052 = ?' "$tmp/err" || { cat "$tmp/err"; fail "the read as made"; }
    ;;
record_two_chips)
    # One recording per chip process, each replayed from its own.
    zkboard run --no-slave --also-chip 1 --record "$tmp/rec" -- "$calls" pciv >"$tmp/recorded" 2>&1
    expect_status 0 $? "recording trace_calls pciv on chips 0 and 1"
    [ -s "$tmp/rec/trace.json" ] && [ -s "$tmp/rec/chip-1/trace.json" ] || fail "not one trace per chip"
    for t in "$tmp/rec/trace.json" "$tmp/rec/chip-1/trace.json"; do
        [ "$(grep '"what":"PCIV_IOC_GET_LOCAL_ID"' "$t" | sed 's/.*"tid":\([0-9]*\).*/\1/' | sort -u | wc -l)" = 1 ] ||
            fail "$t holds the calls of more than one process"
    done
    grep -q '"PCIV_IOC_GET_LOCAL_ID","args":{"id":0[,}]' "$tmp/rec/trace.json" || fail "chip 0's trace"
    grep -q '"PCIV_IOC_GET_LOCAL_ID","args":{"id":1[,}]' "$tmp/rec/chip-1/trace.json" || fail "chip 1's trace"
    zkboard replay "$tmp/rec" -- "$calls" pciv >"$tmp/replayed" 2>&1
    expect_status 0 $? "the replay of both chips"
    sort "$tmp/recorded" >"$tmp/a"
    sort "$tmp/replayed" >"$tmp/b"
    diff "$tmp/a" "$tmp/b" || fail "the replayed programs saw other answers"
    # A recording of one chip again leaves no other chip's behind.
    zkboard run --no-slave --record "$tmp/rec" -- "$calls" pciv >/dev/null 2>&1
    expect_status 0 $? "recording chip 0 alone"
    [ ! -e "$tmp/rec/chip-1" ] || fail "chip 1's old recording is left"
    ;;
copies)
    # Requests on copies of a message descriptor are traced, in both layers.
    zkboard run --trace "$tmp/t" -- "$calls" dup >"$tmp/out" 2>&1
    expect_status 0 $? "trace_calls dup"
    expect_complete "$tmp/t"
    mcc=$(sed -n 's/.* mcc#\([0-9]*\) ioctl ZK_MCC_IOC_CONNECT .*/\1/p' "$tmp/t")
    [ -n "$mcc" ] || { cat "$tmp/t"; fail "no connect"; }
    line_of "$tmp/t" " mcc#$mcc dup = [0-9]+\$" >/dev/null
    line_of "$tmp/t" " mcc#$mcc dup2 = 50\$" >/dev/null
    line_of "$tmp/t" " mcc#$mcc dup3 flags=O_CLOEXEC = 51\$" >/dev/null
    line_of "$tmp/t" " mcc#$mcc fcntl F_DUPFD min=60 = 60\$" >/dev/null
    line_of "$tmp/t" " mcc#$mcc fcntl F_DUPFD_CLOEXEC min=70 = 70\$" >/dev/null
    # shellcheck disable=SC2013 # descriptor numbers, one a line
    for fd in $(sed -n 's/^copy //p' "$tmp/out"); do
        line_of "$tmp/t" " mcc#$fd write SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY chip=1 port=100 type=31 len=16 retval=0 camera=0 prop=2 value0=0 value1=0 = 32\$" >/dev/null
        line_of "$tmp/t" " mcc#$fd close = 0\$" >/dev/null
    done
    zkboard run --record "$tmp/rec" -- "$calls" dup >"$tmp/recorded" 2>&1
    expect_status 0 $? "recording trace_calls dup"
    zkboard replay "$tmp/rec" -- "$calls" dup >"$tmp/replayed" 2>&1
    expect_status 0 $? "the replay of the copies"
    # The lowest free number is the run's own (the board keeps descriptors of its own).
    sed '1s/^copy [0-9]*$/copy N/' "$tmp/recorded" >"$tmp/a"
    sed '1s/^copy [0-9]*$/copy N/' "$tmp/replayed" >"$tmp/b"
    diff "$tmp/a" "$tmp/b" || fail "the replayed program saw other answers"
    ;;
unfinished)
    # A call in progress when the program is killed is the trace's last line, unfinished.
    for form in text json; do
        flag=""
        [ "$form" = json ] && flag=--trace-json
        zkboard run --trace "$tmp/$form" $flag -- "$calls" blocked >"$tmp/out" 2>&1
        expect_status 137 $? "trace_calls blocked ($form)"
    done
    zktrace show "$tmp/json" >"$tmp/shown"
    expect_status 0 $? "zktrace show"
    for t in "$tmp/text" "$tmp/shown"; do
        [ "$(grep -c ' <unfinished \.\.\.>$' "$t")" = 1 ] || { tail -n 3 "$t"; fail "not one unfinished call"; }
        tail -n 1 "$t" | grep -q ' mcc#[0-9]* read chip=1 port=200 count=1052 = ? <unfinished \.\.\.>$' ||
            { tail -n 3 "$t"; fail "the read in progress is not the last line"; }
        sed '$d' "$t" >"$tmp/finished"
        expect_complete "$tmp/finished"
        tail -n 1 "$tmp/finished" | grep -q ' mcc#[0-9]* ioctl ZK_MCC_IOC_CONNECT target=1 port=200 param=2 = 0$' ||
            { tail -n 3 "$t"; fail "the connect before it"; }
    done
    grep -q '"ret":"?","errno":0,"unfinished":1}$' "$tmp/json" || fail "the JSON form of the unfinished call"
    [ ! -e "$tmp/text.pending" ] || fail "the calls in progress are left beside the trace"
    # A replay of such a recording stops where the recording does, and says why.
    zkboard run --record "$tmp/rec" -- "$calls" blocked >"$tmp/out" 2>&1
    expect_status 137 $? "recording trace_calls blocked"
    zkboard replay "$tmp/rec" -- "$calls" blocked >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of a recording that ends in a call"
    grep -qx 'zkboard replay: call [0-9]* was still in progress when the recorded program ended; the recording ends there' "$tmp/err" ||
        { cat "$tmp/err"; fail "no report of the unfinished call"; }
    ;;
show_escapes)
    # A JSON line's control characters reach the terminal escaped.
    printf '{"time_us":1,"tid":1,"dev":"mcc","fd":3,"call":"read\\u001b[2J","what":"\\u001b]0;x\\u0007","args":{"k\\u0001":"\\u001b[31mred\\u007f"},"ret":0,"errno":0}\n' >"$tmp/j"
    zktrace show "$tmp/j" >"$tmp/shown"
    expect_status 0 $? "zktrace show"
    LC_ALL=C grep -q '[[:cntrl:]]' "$tmp/shown" && { od -c "$tmp/shown"; fail "a control character is shown raw"; }
    printf '%s\n' '00:00:00.000001 [1] mcc#3 read\x1b[2J \x1b]0;x\x07 k\x01=\x1b[31mred\x7f = 0' | diff - "$tmp/shown" ||
        fail "not the line with its control characters escaped"
    ;;
show_full)
    # A result that cannot be written is a failure with the reason, not a silent success.
    printf '{"time_us":1,"tid":1,"dev":"mcc","fd":3,"call":"read","ret":0,"errno":0}\n' >"$tmp/j"
    zktrace show "$tmp/j" >/dev/full 2>"$tmp/err"
    expect_status 1 $? "zktrace show to a full disk"
    grep -qx 'zktrace: standard output: No space left on device' "$tmp/err" || { cat "$tmp/err"; fail "no reason given"; }
    zktrace --help >/dev/full 2>"$tmp/err"
    expect_status 1 $? "zktrace --help to a full disk"
    ;;
replay_pciv)
    # The driver's records come back as recorded: the program prints the same addresses.
    zkboard run --no-slave --record "$tmp/rec" -- "$calls" pciv >"$tmp/recorded" 2>&1
    expect_status 0 $? "recording trace_calls pciv"
    grep -q '^dma 0$' "$tmp/recorded" || { cat "$tmp/recorded"; fail "no DMA task"; }
    zkboard replay "$tmp/rec" -- "$calls" pciv >"$tmp/replayed" 2>&1
    expect_status 0 $? "the replay"
    diff "$tmp/recorded" "$tmp/replayed" || fail "the replayed program saw other answers"
    ;;
record_planted)
    # A recording goes into a new directory or one of the user's own that no one else
    # may write; nothing another user planted in a shared directory steers it.
    in_private_mounts
    nobody=65534
    mkdir -m 777 "$shared/theirs" && chown $nobody "$shared/theirs"
    mkdir -m 777 "$shared/open"
    mkdir -m 700 "$tmp/mine"
    ln -s "$tmp/mine" "$shared/link" && chown -h $nobody "$shared/link"
    mkdir -m 700 "$shared/linked"
    ln -s "$tmp/secret" "$shared/linked/trace.json"
    for c in "theirs|belongs to another user (uid $nobody)" "open|may be written by others (mode 0777)" \
        "link|is a link that another user (uid $nobody) made in the shared directory"; do
        dir=${c%%|*}
        why=${c#*|}
        zkboard run --no-slave --record "$shared/$dir" -- true >"$tmp/out" 2>"$tmp/err"
        expect_status 127 $? "zkboard run --record into $dir"
        grep -qF "$why" "$tmp/err" || { cat "$tmp/err"; fail "$dir: no reason '$why'"; }
        zktrace record -o "$shared/$dir" -- true >"$tmp/out" 2>"$tmp/err"
        expect_status 127 $? "zktrace record into $dir"
        grep -qF "$why" "$tmp/err" || { cat "$tmp/err"; fail "$dir (zktrace): no reason '$why'"; }
    done
    left=$(find "$shared/theirs" "$shared/open" "$tmp/mine" -mindepth 1)
    [ -z "$left" ] || fail "a file was written where it was refused: $left"
    # A link planted in a directory of the user's own is replaced, not followed; and
    # whatever the umask, the recording is the user's alone.
    for tool in zkboard zktrace; do
        rm -rf "$shared/new"
        if [ $tool = zkboard ]; then
            (umask 0; zkboard run --record "$shared/linked" --pictures -- "$capture" "$tmp/a" 1 320x240) >"$tmp/out" 2>&1
            expect_status 0 $? "zkboard run --record over a planted trace.json"
            (umask 0; zkboard run --record "$shared/new" --pictures -- "$capture" "$tmp/b" 1 320x240) >"$tmp/out" 2>&1
        elif [ -z "$emu" ]; then
            (umask 0; zktrace record -o "$shared/new" --pictures -- "$calls" unknown) >"$tmp/out" 2>&1
        else
            # zktrace starts programs of the machine's own architecture: the files are made all the same.
            (umask 0; zktrace record -o "$shared/new" --pictures -- true) >"$tmp/out" 2>&1
        fi
        [ -f "$shared/new/trace.json" ] || { cat "$tmp/out"; fail "$tool: no recording"; }
        { [ $tool = zktrace ] && [ -n "$emu" ]; } || [ -s "$shared/new/trace.json" ] ||
            { cat "$tmp/out"; fail "$tool: an empty recording"; }
        [ "$(mode_of "$shared/new")" = 0700 ] || fail "$tool: the recording's directory is $(mode_of "$shared/new")"
        for f in trace.json pictures; do
            [ "$(mode_of "$shared/new/$f")" = 0600 ] || fail "$tool: $f is $(mode_of "$shared/new/$f")"
        done
        [ ! -e "$shared/new/trace.json.pending" ] || fail "$tool: the calls in progress are left"
    done
    [ -f "$shared/linked/trace.json" ] && [ ! -L "$shared/linked/trace.json" ] || fail "the planted link is still there"
    grep -q '"call":"open"' "$shared/linked/trace.json" || fail "the recording did not go into its own file"
    expect_secret_kept
    ;;
path_planted)
    # Every link on the way to a trace, its calls in progress or a recording is held to
    # the kernel's protected_symlinks rule, a link to a directory as one at the end; the
    # reason comes before anything is made. nobody plants with setpriv in $shared.
    in_private_mounts
    command -v setpriv >/dev/null || { echo "SKIP: no setpriv"; exit 77; }
    nobody=$(id -u nobody)
    as_nobody() { (cd "$shared" && setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"); }
    as_nobody mkdir -m 755 nd
    as_nobody ln -s "$tmp/secret" nd/t.txt
    as_nobody ln -s nd cams
    as_nobody mkfifo -m 622 f.txt
    ln -s cams "$shared/mine" # root's own link, on to nobody's
    through="$shared/cams is a link that another user (uid $nobody) made in the shared directory $shared: not followed"
    # the launcher's words before the reason | the launcher | its arguments | the reason
    while IFS='|' read -r words launcher args why; do
        # shellcheck disable=SC2086
        $launcher $args -- true >"$tmp/out" 2>"$tmp/err"
        expect_status 127 $? "$launcher $args"
        grep -qxF -- "${launcher%% *}: $words$why" "$tmp/err" || { cat "$tmp/err"; fail "$launcher $args: no reason '$why'"; }
        expect_secret_kept
        [ "$(ls -A "$shared/nd")" = t.txt ] || fail "$launcher $args: made $(ls -A "$shared/nd")"
        [ -p "$shared/f.txt" ] && [ -L "$shared/cams" ] || fail "$launcher $args: a plant was replaced"
    done <<END
cannot write the trace: |zkboard run --no-slave|--trace $shared/cams/t.txt|$through
cannot write the trace: |zktrace|-o $shared/mine/t.txt|$through
|zkboard run --no-slave|--record $shared/cams/rec|$through
|zktrace record|-o $shared/mine/rec|$through
cannot write the trace: |zkboard run --no-slave|--trace $shared/f.txt|$shared/f.txt is not a regular file
END
    # The user's own link to a directory there is followed, for the trace and the
    # recording alike; the calls in progress go beside the trace and away again.
    mkdir -m 700 "$tmp/own"
    ln -s "$tmp/own" "$shared/own"
    zkboard run --trace "$shared/own/t.txt" -- "$first_picture" >"$tmp/out" 2>&1
    expect_status 0 $? "zkboard run --trace through root's own link"
    grep -q ' = ' "$tmp/own/t.txt" || fail "no trace through root's own link"
    [ ! -e "$tmp/own/t.txt.pending" ] || fail "the calls in progress are left"
    zkboard run --record "$shared/own/rec" --pictures -- "$first_picture" >"$tmp/out" 2>&1
    expect_status 0 $? "zkboard run --record through root's own link"
    [ -s "$tmp/own/rec/trace.json" ] || fail "no recording through root's own link"
    # A replay keeps how far it came in a file of its own in TMPDIR, reached the same way.
    TMPDIR="$shared/cams" zkboard replay "$tmp/own/rec" -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zkboard replay with TMPDIR through nobody's link"
    expect_line "$tmp/err" "zkboard: $through"
    [ "$(ls -A "$shared/nd")" = t.txt ] || fail "the replay made $(ls -A "$shared/nd")"
    TMPDIR="$shared/own" zkboard replay "$tmp/own/rec" -- "$first_picture" >"$tmp/out" 2>&1
    expect_status 0 $? "zkboard replay with TMPDIR through root's own link"
    # shellcheck disable=SC2012 # the names the case made, none with a newline
    [ "$(ls -A "$tmp/own" | tr '\n' ' ')" = "rec t.txt " ] || fail "the replay left $(ls -A "$tmp/own")"
    ;;
pending_full)
    # A trace on a file system without room for the calls in progress: each launcher
    # says so, runs nothing and leaves no such file, where the traced program used to
    # die of SIGBUS as its layer first wrote to a page the file system could not give.
    # (The recording and the replay's program are of this machine's own: TMPDIR is
    # the launcher's.)
    in_private_mounts
    small="$tmp/small"
    mkdir "$small" && mount -t tmpfs -o size=128k zkt-small "$small" || fail "cannot mount a small file system"
    trap 'umount "$small" "$shared" 2>/dev/null; rm -rf "$tmp"' EXIT
    head -c 80k /dev/zero >"$small/fill"
    zkboard run --trace "$small/t" -- "$calls" pciv >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zkboard run --trace on a full file system"
    expect_line "$tmp/err" "zkboard: cannot keep the calls in progress: cannot make room for $small/t.pending (256 KiB): No space left on device"
    zktrace -o "$small/t" -- "$calls" pciv >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zktrace on a full file system"
    expect_line "$tmp/err" "zktrace: cannot keep the calls in progress: cannot make room for $small/t.pending (256 KiB): No space left on device"
    [ -e "$small/t.pending" ] && fail "the file of calls in progress was left behind"
    # The same for the file in which a replay keeps how far it came (in TMPDIR).
    zkboard run --record "$tmp/rec" -- "$calls" pciv >"$tmp/out" 2>&1
    expect_status 0 $? "the recording"
    head -c 1M /dev/zero >>"$small/fill" 2>/dev/null
    TMPDIR=$small zkboard replay "$tmp/rec" -- "$calls" pciv >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "a replay with a full TMPDIR"
    expect_line "$tmp/err" "zkboard: cannot make a file in $small: No space left on device"
    left=$(find "$small" -mindepth 1 ! -name fill ! -name t)
    [ -z "$left" ] || fail "files were left in TMPDIR: $left"
    ;;
pending_planted)
    # The file of calls in progress beside a trace in a shared directory is a new file:
    # another user's link there stops the run with the reason, and is not followed.
    in_private_mounts
    ln -s "$tmp/secret" "$shared/t.pending" && chown -h 65534 "$shared/t.pending"
    zkboard run --no-slave --trace "$shared/t" -- true >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zkboard run --trace beside a planted link"
    grep -qxF "zkboard: cannot keep the calls in progress: $shared/t.pending is in the way: a link of another user (uid 65534)" "$tmp/err" ||
        { cat "$tmp/err"; fail "no reason"; }
    zktrace -o "$shared/t" -- true >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zktrace beside a planted link"
    grep -qxF "zktrace: cannot keep the calls in progress: $shared/t.pending is in the way: a link of another user (uid 65534)" "$tmp/err" ||
        { cat "$tmp/err"; fail "no reason (zktrace)"; }
    expect_secret_kept
    # Nor does the trace go into a file another user made there, which they could read.
    printf 'theirs\n' >"$shared/theirs.t"
    chown 65534 "$shared/theirs.t"
    chmod 666 "$shared/theirs.t"
    zkboard run --no-slave --trace "$shared/theirs.t" -- true >"$tmp/out" 2>"$tmp/err"
    expect_status 127 $? "zkboard run --trace into another user's file"
    grep -qxF "zkboard: cannot write the trace: $shared/theirs.t is a file of another user (uid 65534) in the shared directory $shared: not written" "$tmp/err" ||
        { cat "$tmp/err"; fail "no reason for another user's file"; }
    [ "$(cat "$shared/theirs.t")" = theirs ] || fail "another user's file was written"
    # A stale one of the user's own (a launcher killed before it cleaned up) is replaced;
    # the trace is made 0600 whatever the umask.
    rm "$shared/t.pending" "$shared/t"
    printf 'stale' >"$shared/t.pending"
    (umask 0; zkboard run --trace "$shared/t" -- "$calls" blocked) >"$tmp/out" 2>&1
    expect_status 137 $? "trace_calls blocked beside a stale file"
    [ "$(mode_of "$shared/t")" = 0600 ] || fail "the trace is $(mode_of "$shared/t")"
    tail -n 1 "$shared/t" | grep -q ' = ? <unfinished \.\.\.>$' || { tail -n 2 "$shared/t"; fail "no unfinished call"; }
    [ ! -e "$shared/t.pending" ] || fail "the calls in progress are left"
    ;;
record_v4l2)
    # A recording through the V4L2 layer says so, and its replay puts the layer in front
    # again: the same pictures reach a V4L2 client with neither board nor slave.
    command -v v4l2-ctl >/dev/null || { echo "SKIP: no v4l2-ctl"; exit 77; }
    [ -z "$emu" ] || { echo "SKIP: v4l2-ctl is of another architecture than the layer"; exit 77; }
    grab() { # launcher args... -- output
        out=$1
        shift
        "$@" -- v4l2-ctl -d /dev/video0 --set-fmt-video=width=320,height=240 --stream-mmap --stream-count=3 \
            --stream-to="$out" >"$tmp/out" 2>&1
    }
    grab "$tmp/recorded" zkboard run --v4l2 --record "$tmp/rec" --pictures
    expect_status 0 $? "recording v4l2-ctl through the V4L2 layer"
    [ "$(cat "$tmp/rec/layers")" = v4l2 ] || fail "the recording does not say the V4L2 layer was on"
    [ "$(wc -c <"$tmp/recorded")" = $((3 * 320 * 240 * 3 / 2)) ] || { cat "$tmp/out"; fail "not three pictures"; }
    grab "$tmp/replayed" zkboard replay "$tmp/rec"
    expect_status 0 $? "the replay of v4l2-ctl"
    cmp "$tmp/recorded" "$tmp/replayed" || fail "the replayed pictures differ"
    # A recording without the layer leaves no such note behind.
    zkboard run --record "$tmp/rec" -- "$calls" pciv >/dev/null 2>&1
    [ ! -e "$tmp/rec/layers" ] || fail "an earlier recording's note is left"
    printf 'v4l2\nother\n' >"$tmp/rec/layers"
    zkboard replay "$tmp/rec" -- "$calls" pciv >"$tmp/out" 2>"$tmp/err"
    expect_status 2 $? "the replay of a recording with a layer unknown"
    expect_line "$tmp/err" "zkboard: $tmp/rec/layers names a layer this zkboard does not know: 'other'"
    ;;
replay_crafted_pictures)
    # A pictures file that claims a picture of 4 GiB (zeros, in five packed bytes) is
    # refused at its header, for what the trace says the picture holds.
    zkboard run --record "$tmp/rec" --pictures -- "$capture" "$tmp/recorded" 2 640x360 >"$tmp/out" 2>&1
    expect_status 0 $? "recording the capture"
    printf 'ZKPC\360\377\377\377\005\000\000\000\000\000\000\000\377\360\377\377\377' >"$tmp/rec/pictures"
    zkboard replay "$tmp/rec" -- "$capture" "$tmp/replayed" 2 640x360 >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "the replay of a crafted pictures file"
    grep -qx 'zkboard replay: call [0-9]* wants a picture of the recording, which the replay refuses: picture 1 says it holds 4294967280 bytes, where the trace has room for [0-9]*' "$tmp/err" ||
        { cat "$tmp/err"; fail "no reason"; }
    room=$(sed -n 's/.*has room for \([0-9]*\)$/\1/p' "$tmp/err")
    [ "$room" -ge $((640 * 360 * 3 / 2)) ] && [ "$room" -lt $((1024 * 360 * 3 / 2)) ] ||
        fail "the room $room is not the 640x360 picture's"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
