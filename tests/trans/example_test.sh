#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The ring transfer example as a user runs it: one board, the same program on
# chips 0 and 1 (zkboard run --also-chip), a file and a generated stream.
# usage: example_test.sh CASE EMULATOR ZKBOARD RING_TRANSFER
set -u
case_name="$1"
emu="$2"
zkb="$3"
prog="$4"
. "$(dirname "$0")/../helpers/case_lib.sh"

# $emu is split into words on purpose.
zkboard() { $emu "$zkb" "$@"; }

case "$case_name" in
file)
    # An odd size, so that the last region is short.
    head -c 5000011 /dev/urandom >"$tmp/in"
    zkboard run --no-slave --also-chip 1 -- "$prog" "$tmp/in" >"$tmp/out" 2>&1
    st=$?
    [ $st -eq 0 ] || { cat "$tmp/out"; fail "exit status $st"; }
    expect_line "$tmp/out" "chip 1: 5 regions, 5000011 of 5000011 bytes match"
    expect_line "$tmp/out" "chip 0: sent 5000011 bytes in 5 regions; chip 1 says they match"
    ;;
generated)
    zkboard run --no-slave --also-chip 1 -- "$prog" -n 24 >"$tmp/out" 2>&1
    st=$?
    [ $st -eq 0 ] || { cat "$tmp/out"; fail "exit status $st"; }
    expect_line "$tmp/out" "chip 1: 24 regions, 25165824 of 25165824 bytes match"
    ;;
differs)
    # Each chip reads its own copy of the file: one byte differs, in the middle of a block
    # of the check, and chip 1 names it; then a generated stream against a file. The
    # program is started by a shell that picks the file, which in a cross build is not of
    # the board's architecture and would start the program without the board.
    [ -z "$emu" ] || { echo "SKIP: a shell of another architecture starts the program"; exit 77; }
    head -c 5000011 /dev/urandom >"$tmp/in0"
    cp "$tmp/in0" "$tmp/in1"
    printf '\252' | dd of="$tmp/in1" bs=1 seek=3000001 conv=notrunc 2>/dev/null
    cmp -s "$tmp/in0" "$tmp/in1" && { printf '\125' | dd of="$tmp/in1" bs=1 seek=3000001 conv=notrunc 2>/dev/null; }
    zkboard run --no-slave --also-chip 1 -- /bin/sh -c 'exec "$0" "$1$ZKBOARD_CHIP"' "$prog" "$tmp/in" \
        >"$tmp/out" 2>&1
    st=$?
    [ $st -eq 1 ] || { cat "$tmp/out"; fail "exit status $st, want 1"; }
    expect_line "$tmp/out" "ring_transfer: byte 3000001 differs"
    expect_line "$tmp/out" "chip 1: 5 regions, 3000001 of 5000011 bytes DIFFER"
    head -c 1048576 /dev/urandom >"$tmp/in0"
    zkboard run --no-slave --also-chip 1 -- /bin/sh -c \
        'if [ "$ZKBOARD_CHIP" = 0 ]; then exec "$0" "$1"; else exec "$0" -n 1; fi' "$prog" "$tmp/in0" \
        >"$tmp/out" 2>&1
    st=$?
    [ $st -eq 1 ] || { cat "$tmp/out"; fail "generated: exit status $st, want 1"; }
    grep -q '^ring_transfer: byte [0-9]* differs$' "$tmp/out" || { cat "$tmp/out"; fail "no byte named"; }
    grep -q '^chip 1: 1 regions, [0-9]* of 1048576 bytes DIFFER$' "$tmp/out" || { cat "$tmp/out"; fail "no verdict"; }
    ;;
no_devices)
    # Outside a board: the missing device is named, with the way to a board, on standard
    # error; no driver error code is taken for a chip id.
    $emu "$prog" -n 1 >"$tmp/out" 2>"$tmp/err"
    st=$?
    [ $st -eq 2 ] || { cat "$tmp/out" "$tmp/err"; fail "exit status $st, want 2"; }
    grep -q "ring_transfer: cannot open /dev/pciv (" "$tmp/err" || { cat "$tmp/err"; fail "the missing device is not named"; }
    grep -q "zkboard run --no-slave --also-chip 1 -- ring_transfer" "$tmp/err" || { cat "$tmp/err"; fail "no hint of zkboard run"; }
    if grep -q "not on chip" "$tmp/out" "$tmp/err"; then cat "$tmp/err"; fail "an error code shown as a chip id"; fi
    ;;
failing_chip)
    # When one chip's program fails, the launcher stops the other rather than wait for it.
    start=$(date +%s)
    zkboard run --no-slave --also-chip 1 -- /bin/sh -c '[ "$ZKBOARD_CHIP" = 1 ] && exit 3; sleep 60' >"$tmp/out" 2>&1
    st=$?
    [ $st -eq 3 ] || { cat "$tmp/out"; fail "exit status $st, want 3"; }
    [ $(( $(date +%s) - start )) -lt 30 ] || fail "the other chip was not stopped"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "ok"
