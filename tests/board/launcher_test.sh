#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cases of `zkboard run`, one per invocation, as a user runs them from a shell.
# usage: launcher_test.sh CASE EMULATOR ZKBOARD RAW_PROGRAM PEER_PROGRAM
# EMULATOR is empty natively, or the command line that runs the launcher (and
# the launcher's children, through ZKBOARD_EMULATOR) under qemu.
set -u
case_name="$1"
emu="$2"
zkb="$3"
raw="$4"
peer="$5"
. "$(dirname "$0")/../helpers/case_lib.sh"

# $emu is split into words on purpose.
zkboard() { $emu "$zkb" "$@"; }

bound() { # board name: is its socket still there?
    grep -q "@zkboard\.$(id -u)\.$1\$" /proc/net/unix
}

children() { # pid: the processes whose parent it is
    cat /proc/"$1"/task/*/children 2>/dev/null
}

running() { # pid: there and not a zombie waiting to be reaped
    [ -r "/proc/$1/stat" ] && ! awk '$3 == "Z" { found = 1 } END { exit !found }' "/proc/$1/stat" 2>/dev/null
}

case "$case_name" in
static_program)
    # A static program (no interpreter) gets no preload layer: zkboard says so and
    # runs it all the same (what it starts may be dynamic and get them).
    [ -z "$emu" ] || { echo "SKIP: the machine's static program is of another architecture"; exit 77; }
    prog=/sbin/ldconfig
    command -v readelf >/dev/null && [ -x "$prog" ] || { echo "SKIP: no readelf or $prog"; exit 77; }
    readelf -l "$prog" 2>/dev/null | grep -q 'LOAD' && ! readelf -l "$prog" | grep -q 'INTERP' ||
        { echo "SKIP: $prog is not a static program here"; exit 77; }
    zkboard run --no-slave -- "$prog" --version >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "zkboard run of a static program"
    expect_line "$tmp/err" "zkboard: $prog is a static program (it has no interpreter): preload layers cannot serve a static program, so its calls reach none of them (the programs it starts get them)"
    zkboard run --no-slave -- sh -c 'exit 0' >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "zkboard run of a dynamic program"
    grep -q 'static program' "$tmp/err" && fail "a dynamic program was called static"
    ;;
help)
    zkboard --help >"$tmp/out"
    expect_status 0 $? "--help"
    grep -q '^usage: zkboard run \[--no-slave\]' "$tmp/out" || fail "no usage line"
    ;;
usage_error)
    zkboard run --no-slave >/dev/null 2>"$tmp/err"
    expect_status 2 $? "no program"
    grep -q '^usage:' "$tmp/err" || fail "no usage on standard error"
    zkboard start -- /bin/true 2>/dev/null
    expect_status 2 $? "unknown command"
    # Each argument error names what is wrong before the usage text.
    # shellcheck disable=SC2089 # the quotes are in the expected messages, not in the options
    for args in "--chip 32 -- /bin/true|--chip wants a chip id 0..31, not '32'" \
                "--frobnicate -- /bin/true|unknown option '--frobnicate'" \
                "--chip|--chip needs a value" \
                "/bin/true|'/bin/true' is not an option; the program comes after --" \
                "--no-slave|no program to run after --" \
                "--chip 1 -- /bin/true|chip 1 is the slave simulator's; add --no-slave to run a program as it"; do
        line=${args#*|}
        # shellcheck disable=SC2086,SC2090 # the options are meant as words
        zkboard run ${args%%|*} >/dev/null 2>"$tmp/err"
        expect_status 2 $? "${args%%|*}"
        [ "$(head -n 1 "$tmp/err")" = "zkboard: $line" ] || { cat "$tmp/err"; fail "first line for ${args%%|*}"; }
        sed -n 2p "$tmp/err" | grep -q '^usage:' || fail "no usage after the reason for ${args%%|*}"
    done
    zkboard start -- /bin/true 2>"$tmp/err"
    [ "$(head -n 1 "$tmp/err")" = "zkboard: unknown command 'start'" ] || { cat "$tmp/err"; fail "unknown command named"; }
    ;;
runtime_dir)
    # the board's private directory: 0700, the user's, gone with the board
    zkboard run --no-slave -- /bin/sh -c 'echo "$ZKBOARD_RUNTIME_DIR"; stat -c %a:%u "$ZKBOARD_RUNTIME_DIR"; : >"$ZKBOARD_RUNTIME_DIR/kept"' >"$tmp/out"
    expect_status 0 $? "a program that writes into the board's directory"
    dir=$(sed -n 1p "$tmp/out")
    case $dir in /*/zkboard-*) ;; *) fail "no board directory: '$dir'" ;; esac
    expect_line "$tmp/out" "700:$(id -u)"
    [ ! -e "$dir" ] || fail "$dir outlived the board"
    ;;
exit_status)
    zkboard run --no-slave -- /bin/sh -c 'exit 7'
    expect_status 7 $? "sh -c 'exit 7'"
    zkboard run --no-slave -- true
    expect_status 0 $? "true found on PATH"
    ;;
signal_status)
    zkboard run --no-slave -- /bin/sh -c 'kill -TERM $$'
    expect_status 143 $? "a program ended by SIGTERM"
    ;;
missing_program)
    zkboard run --no-slave -- /nonexistent/program 2>"$tmp/err"
    expect_status 127 $? "a program that does not exist"
    grep -q 'cannot run /nonexistent/program' "$tmp/err" || fail "no message"
    ;;
raw_preload)
    zkboard run --no-slave -- "$raw" >"$tmp/out"
    expect_status 0 $? "raw program"
    expect_line "$tmp/out" "phyaddr 0x40000000 local 0 remotes"
    ;;
chip_option)
    zkboard run --no-slave --chip 3 -- "$raw" >"$tmp/out"
    expect_status 0 $? "raw program as chip 3"
    # chip 3 has a DMA buffer of its own, the first region after the host's
    expect_line "$tmp/out" "phyaddr 0x42000000 local 3 remotes"
    ;;
faults_env)
    ZKBOARD_FAULTS=pcie_dma:missing zkboard run --no-slave -- "$raw" >"$tmp/out"
    expect_status 1 $? "DMA device missing"
    expect_line "$tmp/out" "open /dev/pcie_dma failed: errno 2"
    ZKBOARD_FAULTS="dma:eintr=0,mcc:ioctl=0x40884D05:skip=0:errno=5" zkboard run --no-slave -- "$raw" >"$tmp/out"
    expect_status 1 $? "remote ids refused"
    expect_line "$tmp/out" "QUERY_REMOTES failed: errno 5"
    ZKBOARD_FAULTS="mcc:ioctl=0x40884D04:result=9" zkboard run --no-slave -- "$raw" >"$tmp/out"
    expect_status 0 $? "local id injected"
    expect_line "$tmp/out" "phyaddr 0x40000000 local 9 remotes"
    ZKBOARD_FAULTS="pciv:bogus" zkboard run --no-slave -- "$raw" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "an unreadable item"
    grep -q "ZKBOARD_FAULTS: cannot read 'pciv:bogus'" "$tmp/err" || fail "unreadable item not reported"
    ;;
peer_roundtrip)
    zkboard run --no-slave -- "$peer" >"$tmp/out"
    expect_status 0 $? "peer program"
    name=$(sed -n 's/^board \(.*\) ok$/\1/p' "$tmp/out")
    [ -n "$name" ] || { cat "$tmp/out"; fail "no board line"; }
    bound "$name" && fail "board $name still bound after the launcher ended"
    ;;
side_by_side)
    zkboard run --no-slave -- "$peer" >"$tmp/a" &
    a=$!
    zkboard run --no-slave -- "$peer" >"$tmp/b" &
    b=$!
    wait $a
    sa=$?
    wait $b
    sb=$?
    cat "$tmp/a" "$tmp/b"
    expect_status 0 $sa "first launcher"
    expect_status 0 $sb "second launcher"
    na=$(sed -n 's/^board \(.*\) ok$/\1/p' "$tmp/a")
    nb=$(sed -n 's/^board \(.*\) ok$/\1/p' "$tmp/b")
    [ -n "$na" ] && [ -n "$nb" ] && [ "$na" != "$nb" ] || fail "boards '$na' and '$nb'"
    ;;
with_slave)
    [ -x "$(dirname "$zkb")/zk-slave" ] || { echo "no zk-slave built"; exit 77; }
    zkboard run -- "$raw" >"$tmp/out"
    expect_status 0 $? "raw program with the slave"
    expect_line "$tmp/out" "phyaddr 0x40000000 local 0 remotes 1"
    ;;
slave_ends)
    # The slave leaves after two answers while the program waits for more: the launcher
    # says so, stops the program and exits with its own status.
    [ -x "$(dirname "$zkb")/zk-slave" ] || { echo "no zk-slave built"; exit 77; }
    start=$(date +%s)
    zkboard run --slave-arg --exit-after --slave-arg 0 -- /bin/sh -c 'sleep 60' >"$tmp/out" 2>"$tmp/err"
    expect_status 125 $? "slave ended first"
    grep -q "^zkboard: the slave simulator ended (status 0) while /bin/sh was still running; stopping it" "$tmp/err" ||
        { cat "$tmp/err"; fail "no line about the slave"; }
    [ $(( $(date +%s) - start )) -lt 30 ] || fail "the program was not stopped"
    # --keep-going: the program runs to its end, with its own status.
    zkboard run --keep-going --slave-arg --exit-after --slave-arg 0 -- /bin/sh -c 'sleep 1; exit 4' 2>"$tmp/err"
    expect_status 4 $? "--keep-going"
    grep -q "^zkboard: the slave simulator ended early (status 0)" "$tmp/err" || { cat "$tmp/err"; fail "keep-going line"; }
    ;;
closed_streams)
    # Standard output and error closed (standard input too): the launcher, the slave
    # simulator and the program all end, with the program's status (the raw
    # program's 0 says the slave answered it), with and without the V4L2 layer.
    # A launcher that would wait for ever is ended after 30 s.
    [ -x "$(dirname "$zkb")/zk-slave" ] || { echo "no zk-slave built"; exit 77; }
    # shellcheck disable=SC2086 # $emu is split into words on purpose
    bounded() { timeout -k 5 30 $emu "$zkb" "$@"; }
    bounded run -- "$raw" ask-slave >&- 2>&-
    expect_status 0 $? "output and error closed"
    bounded run -- "$raw" ask-slave <&- >&- 2>&-
    expect_status 0 $? "every stream closed"
    # (The V4L2 layer is not in every build: the cross build has no libyuv of its own.)
    if [ -e "$(dirname "$zkb")/../lib/libzkv4l2.so" ]; then
        bounded run --v4l2 -- "$raw" ask-slave >&- 2>&-
        expect_status 0 $? "--v4l2, output and error closed"
    fi
    # The program finds its streams as they were given: closed, not the launcher's own.
    bounded run -- /bin/sh -c 'if true 3>&1; then exit 4; fi; if true 3>&2; then exit 5; fi; exit 3' >&- 2>&-
    expect_status 3 $? "the program's own look at its streams"
    bounded run -- /bin/sh -c 'true 3>&1 && true 3>&2 && exit 3' </dev/null >/dev/null 2>&1
    expect_status 3 $? "the program's streams, all open"
    ;;
chip_moves_host)
    # The slave answers the chip the program plays: chip 3's request on control port 100 gets its echo.
    [ -x "$(dirname "$zkb")/zk-slave" ] || { echo "no zk-slave built"; exit 77; }
    zkboard run --chip 3 -- "$raw" ask-slave >"$tmp/out" 2>&1
    expect_status 0 $? "chip 3 asks the slave"
    expect_line "$tmp/out" "echo from chip 1 to chip 3"
    ;;
killed_board)
    # kill -9 of the board ends every process it started: the slave and the program.
    [ -x "$(dirname "$zkb")/zk-slave" ] || { echo "no zk-slave built"; exit 77; }
    # The board's own pid: the launcher is exec'd in the background subshell.
    (exec $emu "$zkb" run -- /bin/sh -c 'echo started >"$0"; exec sleep 120' "$tmp/started" 2>"$tmp/err") &
    board=$!
    i=0
    while [ ! -s "$tmp/started" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
    [ -s "$tmp/started" ] || { kill -9 $board; fail "the program did not start"; }
    kids=$(children $board)
    [ "$(echo "$kids" | wc -w)" = 2 ] || { kill -9 $board; fail "the board's processes: '$kids', want the slave and the program"; }
    kill -9 $board
    wait $board 2>/dev/null
    i=0
    left=$kids
    while [ -n "$left" ] && [ $i -lt 200 ]; do
        sleep 0.05
        i=$((i + 1))
        left=""
        for k in $kids; do running "$k" && left="$left $k"; done
    done
    for k in $left; do kill -9 "$k" 2>/dev/null; done
    [ -z "$left" ] || fail "processes left running after the board was killed:$left"
    ;;
wait_hint)
    # A program waits for chip 1 and nothing plays it: after a few seconds the board
    # says which chip is awaited and how to start it.
    (exec $emu "$zkb" run --no-slave -- "$raw" wait-chip 1 >"$tmp/out" 2>"$tmp/err") &
    board=$!
    want="zkboard: chip 0 waits for chip 1, which nothing plays on this board: add --also-chip 1 to run the program as chip 1 too, or leave out --no-slave to start the slave simulator"
    i=0
    while ! grep -qxF -- "$want" "$tmp/err" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
    kill $board
    wait $board
    expect_status 143 $? "the waiting program, stopped"
    grep -qxF -- "$want" "$tmp/err" || { cat "$tmp/err"; fail "no hint about chip 1"; }
    [ "$(grep -c 'waits for chip' "$tmp/err")" = 1 ] || { cat "$tmp/err"; fail "the hint said more than once"; }
    # Chip 1 played by a copy of the program: answered, and no hint.
    zkboard run --no-slave --also-chip 1 -- "$raw" wait-chip 1 >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "chip 1 played too"
    grep -q 'waits for chip' "$tmp/err" && { cat "$tmp/err"; fail "a hint for a chip that is played"; }
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
