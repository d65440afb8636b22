#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The camera library in programs started as a user starts them, one case per call.
# usage: programs_test.sh CASE EMULATOR ZKBOARD CLOSED_STREAMS FIRST_PICTURE FIRST_PICTURE_CPP
# EMULATOR is empty natively, or the command line that runs the build's programs.
set -u
case_name="$1"
emu="$2"
zkb="$3"
closed_streams="$4"
first_picture="$5"
first_picture_cpp="$6"
. "$(dirname "$0")/../helpers/case_lib.sh"

# $emu is split into words on purpose.
zkboard() { $emu "$zkb" "$@"; }

case "$case_name" in
closed_streams)
    # Standard streams closed, on a board with the slave simulator (which names every request
    # it gets): the same picture as with open streams, no console line sent to the slave,
    # and no descriptor of the library held by a program started from it.
    zkboard run -- "$first_picture" >"$tmp/open_streams" 2>&1
    expect_status 0 $? "first_picture"
    luma=$(sed -n 's/^first_picture: 1382400 bytes, luma starts //p' "$tmp/open_streams")
    [ -n "$luma" ] || { cat "$tmp/open_streams"; fail "no picture line from first_picture"; }

    zkboard run --slave-arg --verbose -- "$closed_streams" "$tmp/report" >"$tmp/out" 2>"$tmp/err"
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
    ;;
first_picture_without_devices)
    # Without the chip the library's own lines stay; the example adds on standard error
    # which devices are missing and how to run it on the virtual board.
    [ ! -e /dev/mcc_userdev ] && [ ! -e /dev/pcie_dma ] || { echo "SKIP: this machine has the devices"; exit 77; }
    for prog in "$first_picture" "$first_picture_cpp"; do
        name=$(basename "$prog")
        $emu "$prog" >"$tmp/out" 2>"$tmp/err"
        expect_status 1 $? "$name without devices"
        expect_line "$tmp/out" "open mcc dev fail"
        printf '%s\n' "$name: the media link did not come up" \
            "$name: /dev/mcc_userdev: No such file or directory" \
            "$name: /dev/pcie_dma: No such file or directory" \
            "$name: no slave chip here; to run on the virtual board: zkboard run -- $name" |
            diff - "$tmp/err" || fail "$name: standard error differs (-want +got)"
    done
    # On a board without a slave the devices are there: the start fails, naming none.
    zkboard run --no-slave -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 1 $? "first_picture without a slave"
    expect_line "$tmp/err" "first_picture: the media link did not come up"
    grep -q 'No such file\|zkboard run' "$tmp/err" && fail "devices named on the board"
    ;;
frame_copy_setting)
    # ZKPCIV_FRAME_COPY masks the copy's CPU features and forces streaming as a user asks,
    # with the same picture; "show" names what the copy then does, once, on standard error.
    zkboard run -- "$first_picture" >"$tmp/plain" 2>&1
    expect_status 0 $? "first_picture"
    want=$(grep '^first_picture: 1382400 bytes' "$tmp/plain")
    [ -n "$want" ] || { cat "$tmp/plain"; fail "no picture line from first_picture"; }
    ZKPCIV_FRAME_COPY=portable,show zkboard run -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "first_picture with the portable path"
    expect_line "$tmp/out" "$want"
    expect_line "$tmp/err" "zkpciv: frame copy portable (features: none), no streaming stores (the path has none)"
    ZKPCIV_FRAME_COPY="nostream noerms show" zkboard run -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "first_picture without streaming stores"
    expect_line "$tmp/out" "$want"
    [ "$(grep -c '^zkpciv: frame copy ' "$tmp/err")" = 1 ] || { cat "$tmp/err"; fail "not one line that shows the path"; }
    grep -q '^zkpciv: frame copy [a-z0-9-]* (features:.*), no streaming stores (as set)$' "$tmp/err" ||
        { cat "$tmp/err"; fail "the path is not shown as set"; }
    grep -q '^zkpciv: frame copy .*erms' "$tmp/err" && { cat "$tmp/err"; fail "ERMS was not masked"; }
    # On a path with rep movsb the line also says what the first copy measured of it at
    # 16 bytes past a page, and what the copy does there; other paths say nothing of it.
    ZKPCIV_FRAME_COPY=show zkboard run -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "first_picture with the chosen path shown"
    expect_line "$tmp/out" "$want"
    line=$(grep '^zkpciv: frame copy ' "$tmp/err")
    case "$line" in
    "zkpciv: frame copy erms ("* | "zkpciv: frame copy avx2-erms ("*)
        printf '%s\n' "$line" | grep -q ', \(rep movsb\|the vector loop\) at (dst - src) mod 4096 from 1 to 63 (measured: rep movsb [1-9][0-9]* ns, vector loop [1-9][0-9]* ns)$' ||
            { cat "$tmp/err"; fail "no measurement of rep movsb shown"; } ;;
    "zkpciv: frame copy "*)
        printf '%s\n' "$line" | grep -q 'mod 4096' && { cat "$tmp/err"; fail "rep movsb shown on a path without it"; } ;;
    *)
        cat "$tmp/err"
        fail "no line that shows the path" ;;
    esac
    ZKPCIV_FRAME_COPY=stream,fast zkboard run -- "$first_picture" >"$tmp/out" 2>"$tmp/err"
    expect_status 0 $? "first_picture with an unknown word"
    expect_line "$tmp/out" "$want"
    expect_line "$tmp/err" "zkpciv: ZKPCIV_FRAME_COPY=stream,fast: 1 unknown word ignored"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
