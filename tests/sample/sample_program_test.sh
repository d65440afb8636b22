#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# sample_pciv_host on a virtual board as an operator drives it, one case per call.
# Usage: sample_program_test.sh CASE EMULATOR BINDIR [SOURCE_DIR]
# EMULATOR is empty natively, or the command line that runs the board's programs
# (the launcher, and through ZKBOARD_EMULATOR its children) under qemu.
set -u
case_name=$1 emu=$2 bin=$3 src=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- $f:"; grep -v 'invalid pci msg port' "$tmp/$f" | tail -n 40; }; done
    exit 1
}
expect_status() { [ "$1" = "$2" ] || fail "$3: exit status $2, want $1"; }
has() { grep -qF -- "$2" "$tmp/$1" || fail "no '$2' in $1"; }
count() { grep -cF -- "$2" "$tmp/$1"; }

# $emu is split into words on purpose.
zkboard() { $emu "$bin/zkboard" "$@"; }
# The slave says what it was asked (on standard error).
run_zero_echo() { zkboard run --zero-echo --slave-arg --verbose --slave-arg --size --slave-arg 0=64x64 -- "$bin/sample_pciv_host"; }

# Waits up to $2 seconds for a fixed text in a file.
wait_for() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -qF -- "$1" "$tmp/out" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "'$1' did not appear within $2 s"
}

# Starts the program on a board in a process group of its own, reading the fifo
# $tmp/in that this shell holds open on descriptor 3; sets $pid (also the group).
start_interactive() {
    mkfifo "$tmp/in"
    # shellcheck disable=SC2086 # $emu is split into words on purpose
    setsid $emu "$bin/zkboard" run --zero-echo --slave-arg --verbose \
        --slave-arg --size --slave-arg 0=64x64 -- "$bin/sample_pciv_host" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    exec 3>"$tmp/in"
}

# What every interrupted run must show: the run finished and took its link down, the
# notice reached the slave after the run's last request, and the exit was the program's own.
expect_interrupted_cleanly() {
    local status=$1
    expect_status 130 "$status" "interrupted"
    has out "sample command 3 returned 0"
    has out "CTRL+C Send message to slave!"
    has out "Slave deal with ctrl+c succeed!"
    [ "$(count err 'zk-slave: 32 ')" = 1 ] || fail "the slave got $(count err 'zk-slave: 32 ') interrupt notices"
    [ "$(grep '^zk-slave: [0-9]' "$tmp/err" | tail -n 1 | cut -d' ' -f2)" = "32" ] ||
        fail "the notice is not the last request"
    [ "$(count err 'zk-slave: 28 ')" = 600 ] || fail "not 600 picture requests"
    [ "$(count err 'zk-slave: 29 ')" = 1 ] || fail "no stop request"
    grep -q 'Segmentation\|Aborted\|ASSERT' "$tmp/out" "$tmp/err" && fail "not a clean exit"
    return 0
}

case "$case_name" in
pipe)
    # The operator types 3, enter (at the run's wait) and q.
    printf '3\n\nq\n' | run_zero_echo >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "3, enter, q"
    [ "$(count out 'press sample command as follows!')" = 2 ] || fail "the menu is not shown before each choice"
    has out "sample command:3"
    has out "#################Press enter to exit########################"
    grep -qE '^~~[0-9]+-[0-9]+, [0-9]+-[0-9]+, [0-9]+-[0-9]+$' "$tmp/out" || fail "no time stamp line"
    has out "sample command 3 returned 0"
    has out "sample command:q"
    [ "$(count err 'zk-slave: 28 ')" = 600 ] || fail "the slave got $(count err 'zk-slave: 28 ') picture requests"
    [ "$(count err 'zk-slave: 29 ')" = 1 ] || fail "no stop request"
    [ "$(count err 'zk-slave: 23 ')" = 1 ] || fail "the port set was not withdrawn"
    [ "$(count err 'zk-slave: 32 ')" = 0 ] || fail "an interrupt notice without an interrupt"
    ;;
menu)
    # The other choices do nothing; an unknown one is named; the end of the input ends the program.
    printf '1\n2\n\n4\n5\n6\nx\n' | run_zero_echo >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "inert choices to the end of the input"
    for n in 1 2 4 5 6; do has out "sample command $n returned 0"; done
    has out "unknown sample command 'x'"
    [ "$(count out 'press sample command as follows!')" = 8 ] || fail "the menu is not shown before each read"
    grep -q '^zk-slave: [0-9]' "$tmp/err" && fail "the slave was asked something"
    $emu "$bin/sample_pciv_host" --help >"$tmp/out"
    expect_status 0 $? "--help"
    has out "zkboard run --zero-echo -- sample_pciv_host"
    $emu "$bin/sample_pciv_host" --bogus >/dev/null 2>&1
    expect_status 2 $? "an argument"
    ;;
needs_zero_echo)
    # A slave that echoes the pitch breaks the throughput test's protocol: the report ends the program.
    printf '3\n\nq\n' | zkboard run -- "$bin/sample_pciv_host" >"$tmp/out" 2>"$tmp/err"
    expect_status 255 $? "throughput test against a slave in its pitch mode"
    has out "  >Function : SampleTestMode"
    has out "  >Condition: stRMsg.stMsgHead.s32RetVal == ZK_SUCCESS"
    ;;
without_devices)
    # On a machine without the chip the library says what failed; the program adds which
    # devices are missing and how to run it on the virtual board, once.
    [ ! -e /dev/mcc_userdev ] && [ ! -e /dev/pciv ] && [ ! -e /dev/pcie_dma ] || { echo "SKIP: this machine has the devices"; exit 77; }
    printf '3\n3\nq\n' | $emu "$bin/sample_pciv_host" >"$tmp/out" 2>"$tmp/err"
    expect_status 1 $? "the throughput test without devices"
    has out "open mcc dev fail"
    [ "$(count out 'sample command 3 returned -1')" = 2 ] || fail "not two failed runs"
    printf '%s\n' "sample_pciv_host: /dev/mcc_userdev: No such file or directory" \
        "sample_pciv_host: /dev/pciv: No such file or directory" \
        "sample_pciv_host: /dev/pcie_dma: No such file or directory" \
        "sample_pciv_host: no slave chip here; to run on the virtual board: zkboard run --zero-echo -- sample_pciv_host" |
        diff - "$tmp/err" || fail "standard error differs (-want +got)"
    # On the board a failing run has every device: nothing is said of them.
    printf '3\nq\n' | zkboard run --no-slave -- "$bin/sample_pciv_host" >"$tmp/out" 2>"$tmp/err"
    expect_status 1 $? "the throughput test without a slave"
    has out "sample command 3 returned -1"
    grep -q 'sample_pciv_host:' "$tmp/err" && fail "devices named on the board"
    ;;
sigint_at_wait)
    # Ctrl+C while the run waits for the operator: the wait ends and the run stops the slave.
    start_interactive
    echo 3 >&3
    wait_for "Press enter to exit" 120
    sleep 0.2
    kill -INT -- "-$pid"
    wait "$pid"
    status=$?
    exec 3>&-
    expect_interrupted_cleanly $status
    ;;
sigint_during_pictures)
    # Ctrl+C while pictures are asked for: the run finishes its pictures, the operator presses
    # enter, and then the notice goes out.
    start_interactive
    echo 3 >&3
    wait_for "u64InPhyAddr:" 60
    kill -INT -- "-$pid"
    wait_for "Press enter to exit" 120
    echo >&3
    wait "$pid"
    status=$?
    exec 3>&-
    expect_interrupted_cleanly $status
    ;;
demo)
    # The session of `make demo`: zkcam finds the chips, lists the cameras, sets camera 0 to
    # 1920x1080, reads 60 pictures with the rate and the CPU time per picture and keeps a
    # 1920x1080 PNG; then the throughput test's time stamps are read out. It ends with 0.
    "$src/tools/demo.sh" "$bin" "$tmp" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "the demo"
    has out "host chip 0, slave chip 1: link up"
    grep -qE '^0 +closed +1280x720$' "$tmp/out" || fail "camera 0 is not listed"
    has out "zkcam: camera 0 set to 1920x1080"
    has out "camera 0: 60 pictures of 1920x1080 in "
    grep -qE '^  pictures per second +[0-9]+\.[0-9]$' "$tmp/out" || fail "no rate"
    grep -qE '^  CPU time per picture +[0-9]+\.[0-9]+ ms$' "$tmp/out" || fail "no CPU time per picture"
    has out "zkcam: 1 picture of 1920x1080 from camera 0 written to $tmp/demo-snapshot.png as PNG"
    grep -qE '^600 pictures in [0-9]+ ms, [0-9.]+ pictures per second, [0-9.]+ MB/s copied' "$tmp/out" ||
        fail "no line that reads out the time stamps"
    # The test closes the stream ports it never opened: each close is refused, and the demo says why.
    has out "The 258 lines \"invalid pci msg port(1,0)!\" are the library's own and harmless"
    has out "Snapshot of camera 0: $tmp/demo-snapshot.png"
    size=$("$bin/zk_png_size" "$tmp/demo-snapshot.png") || fail "the snapshot does not decode: $size"
    [ "$size" = 1920x1080 ] || fail "the snapshot is $size"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
