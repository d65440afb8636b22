#!/bin/sh
# The library in a program whose standard streams are closed, on a board with
# the slave simulator (which names every request it gets): the same picture
# as with open streams, no console line sent to the slave, and no descriptor
# of the library held by a program started from it.
# usage: closed_streams_test.sh EMULATOR ZKBOARD CLOSED_STREAMS FIRST_PICTURE
set -u
emu="$1"
zkb="$2"
prog="$3"
first_picture="$4"
. "$(dirname "$0")/../common/case_lib.sh"

# $emu is split into words on purpose.
zkboard() { $emu "$zkb" "$@"; }

zkboard run -- "$first_picture" >"$tmp/open_streams" 2>&1
expect_status 0 $? "first_picture"
luma=$(sed -n 's/^first_picture: 1382400 bytes, luma starts //p' "$tmp/open_streams")
[ -n "$luma" ] || { cat "$tmp/open_streams"; fail "no picture line from first_picture"; }

zkboard run --slave-arg --verbose -- "$prog" "$tmp/report" >"$tmp/out" 2>"$tmp/err"
st=$?
[ -f "$tmp/report" ] || touch "$tmp/report"
[ $st -eq 0 ] || { cat "$tmp/report" "$tmp/out" "$tmp/err"; fail "exit status $st"; }
printf '%s\n' "init 1" "set size 1" "get size 1 1280x720" "picture 1: 1382400 bytes, luma starts $luma" \
    "local id 0" "kept at least 3" "exec: held none" "checker status 0" | diff - "$tmp/report" ||
    fail "the report differs (-want +got)"
# The slave got the three requests and nothing else: no console line reached it.
grep '^zk-slave: ' "$tmp/err" | cut -d ' ' -f 2,3 >"$tmp/requests"
printf '%s\n' "30 set-property," "31 get-property," "28 get-picture," | diff - "$tmp/requests" ||
    { cat "$tmp/err"; fail "the slave's requests differ (-want +got)"; }
