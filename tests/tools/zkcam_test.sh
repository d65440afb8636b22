#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# zkcam on virtual boards as a user runs it, one case per call; the files it writes
# are read back by zkcam_check (sizes, picture counts, the pattern's frame numbers).
# Usage: zkcam_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- $f:"; tail -n 20 "$tmp/$f"; }; done
    exit 1
}
board() { "$bin/zkboard" run "$@"; }
zkcam() { "$bin/zkcam" "$@"; }
check() { "$bin/zkcam_check" "$@" 2>&1; }
# The directory holds exactly these names (none when empty), temporary files included.
only() {
    local got want
    # shellcheck disable=SC2012 # the names the case made, none with a newline
    got=$(cd "$tmp/o" && ls -A | sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$1: files '$got', want '$want'"
}
fresh() { rm -rf "$tmp/o" && mkdir "$tmp/o"; }
# The slave (--verbose) was asked a request of this type.
asked_for() { grep -qE "^zk-slave: (type )?$1[ ,]" "$tmp/err"; }
# Waits (up to 20 s) until the slave (--verbose) has been asked for N pictures.
under_way() {
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$(grep -cE '^zk-slave: 28 ' "$tmp/err")" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
# The pid of the zkcam that the launcher $1 runs.
zkcam_pid() { ps -o pid=,comm= --ppid "$1" | awk '$2 == "zkcam" { print $1 }'; }
# Runs the case again as root in a mount namespace of its own, with a fresh /run and
# $S, a sticky directory that everyone may write, on a tmpfs that goes with the
# namespace: the machine's own are never touched. The other user is nobody, whose
# plants are made with setpriv.
in_private_mounts() {
    if [ -z "${ZKCAM_TEST_PRIVATE:-}" ]; then
        [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null && command -v setpriv >/dev/null ||
            { echo "SKIP: needs root, setpriv and a mount namespace of its own"; exit 77; }
        ZKCAM_TEST_PRIVATE=1 unshare -m --propagation private "$0" "$case_name" "$bin"
        exit $?
    fi
    mount -t tmpfs -o mode=0755 zkcam-run /run && mkdir -m 1777 /run/lock && chmod 1777 /run/lock || exit 1
    # nobody reaches $S through the case's own directory.
    chmod 0711 "$tmp" && mkdir "$tmp/S" && mount -t tmpfs -o mode=1777 zkcam-shared "$tmp/S" || exit 1
    trap 'umount "$tmp/S" 2>/dev/null; rm -rf "$tmp"' EXIT
    S=$tmp/S
    unset ZKBOARD_NAME XDG_RUNTIME_DIR
}
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

case "$case_name" in
formats)
    # camera | size | pictures | file | how zkcam_check reads it | what it must say
    while IFS='|' read -r cam size n file how want; do
        fresh
        board -- "$bin/zkcam" grab "$cam" --size "$size" -n "$n" -o "o/$file" >out 2>err ||
            fail "grab $cam $size $n $file exited $?"
        grep -qF "zkcam: $n picture" out || fail "no summary for $file"
        case $how in
        nv12) got=$(check nv12 "o/$file" "$size") ;;
        y4m) got=$(check y4m "o/$file") ;;
        esac
        [ "$got" = "$want" ] || fail "$file: '$got', want '$want'"
        only "$file"
    done <<'EOF'
0|640x480|5|five.nv12|nv12|5 pictures of 640x480, frames 0..4
1|320x240|3|three.YUV|nv12|3 pictures of 320x240, frames 0..2
0|640x480|4|four.y4m|y4m|4 pictures of 640x480, frames 0..3
1|1920x1080|2|two.Y4M|y4m|2 pictures of 1920x1080, frames 0..1
EOF
    # Numbered PNG files: names from 0001, each its own picture.
    fresh
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 3 -o 'o/pic-%04d.png' >out 2>err || fail "PNG grab exited $?"
    grep -qF "written to o/pic-0001.png .. o/pic-0003.png as PNG" out || fail "the PNG names are not printed"
    only pic-0001.png pic-0002.png pic-0003.png
    got=$(cd o && check png pic-0001.png pic-0002.png pic-0003.png | tr '\n' ';')
    [ "$got" = "320x240, frames 0..0;320x240, frames 1..1;320x240, frames 2..2;" ] || fail "PNG pictures: $got"
    # One PNG under a plain name, any case; a snapshot.
    fresh
    board -- "$bin/zkcam" grab 0 -o o/one.PNG >out 2>err || fail "grab to one.PNG exited $?"
    [ "$(check png o/one.PNG)" = "1280x720, frames 0..0" ] || fail "one.PNG: $(check png o/one.PNG)"
    board -- "$bin/zkcam" snapshot 1 --size=1920x1080 --output=o/snap.png >out 2>err || fail "snapshot exited $?"
    [ "$(check png o/snap.png)" = "1920x1080, frames 0..0" ] || fail "snapshot: $(check png o/snap.png)"
    grep -qF "written to o/snap.png as PNG" out || fail "the snapshot's path is not printed"
    only one.PNG snap.png
    # The Y4M stream holds the raw pictures in I420.
    fresh
    board -- "$bin/zkcam" grab 0 --size 640x480 -n 3 -o o/r.nv12 >out 2>err || fail "raw grab exited $?"
    board -- "$bin/zkcam" grab 0 --size 640x480 -n 3 -o o/r.y4m >out 2>err || fail "Y4M grab exited $?"
    [ "$(check same o/r.nv12 o/r.y4m)" = "same 3 pictures" ] || fail "Y4M against raw: $(check same o/r.nv12 o/r.y4m)"
    ;;
stdout)
    # -o - is the same byte stream as a file of the same pictures, and the library's
    # console lines are on standard error with -v, nowhere without.
    fresh
    for fmt in nv12 y4m; do
        board -- "$bin/zkcam" grab 0 --size 640x480 -n 4 -o "o/file.$fmt" >out 2>err || fail "file grab exited $?"
        board -- "$bin/zkcam" grab 0 --size 640x480 -n 4 --format "$fmt" -o - -v >"o/stream.$fmt" 2>err ||
            fail "stream grab exited $?"
        cmp -s "o/file.$fmt" "o/stream.$fmt" || fail "$fmt: the stream differs from the file"
        grep -qF "u64InPhyAddr:" err || fail "$fmt: the library's lines are not on standard error"
        grep -qF "written to standard output as" err || fail "$fmt: no summary on standard error"
        board -- "$bin/zkcam" grab 0 --size 640x480 -n 4 --format "$fmt" -o - 2>err | cmp -s - "o/file.$fmt" ||
            fail "$fmt: the stream without -v differs from the file"
        [ "$(cat err)" = "zkcam: 4 pictures of 640x480 from camera 0 written to standard output as $(
            [ $fmt = nv12 ] && echo raw NV12 || echo 'Y4M (I420)') ($(sed -n 's/.*(\(.*\)).*/\1/p' err))" ] ||
            fail "$fmt: without -v standard error holds more than the summary: $(head -n 3 err)"
    done
    [ "$(check nv12 o/stream.nv12 640x480)" = "4 pictures of 640x480, frames 0..3" ] ||
        fail "raw stream: $(check nv12 o/stream.nv12 640x480)"
    [ "$(check y4m o/stream.y4m)" = "4 pictures of 640x480, frames 0..3" ] || fail "Y4M stream: $(check y4m o/stream.y4m)"
    # Through a pipe as well.
    board -- "$bin/zkcam" grab 1 --size 320x240 -n 6 -o - 2>err | cat >o/piped.nv12
    [ "$(check nv12 o/piped.nv12 320x240)" = "6 pictures of 320x240, frames 0..5" ] ||
        fail "piped stream: $(check nv12 o/piped.nv12 320x240)"
    # -o /dev/stdout is standard output too: the stream alone, raw without --format.
    board -- "$bin/zkcam" grab 1 --size 320x240 -n 6 -o /dev/stdout 2>err | cat >o/dev-stdout.nv12
    cmp -s o/piped.nv12 o/dev-stdout.nv12 || fail "-o /dev/stdout differs from -o -: $(tail -n 2 err)"
    grep -qF "written to /dev/stdout as raw NV12" err || fail "-o /dev/stdout: no summary on standard error"
    only file.nv12 stream.nv12 file.y4m stream.y4m piped.nv12 dev-stdout.nv12
    ;;
properties)
    # set, then get and list in later runs on the same board: only the values on standard output.
    board -- sh -c '"$1" set 0 size 1920x1080 >set.out && "$1" set 1 value -7 >>set.out && "$1" -v get 0 size &&
        "$1" get 1 value && "$1" get 1 && "$1" list --json' sh "$bin/zkcam" >out 2>err || fail "set and get exited $?"
    want='1920x1080
-7
size 1280x720
value -7
{"host_chip": 0, "slave_chip": 1, "cameras": [{"camera": 0, "status": "closed", "width": 1920, "height": 1080}, {"camera": 1, "status": "closed", "width": 1280, "height": 720}]}'
    [ "$(cat out)" = "$want" ] || fail "get and list --json printed '$(cat out)'"
    grep -qxF "zkcam: camera 0 set to 1920x1080" set.out && grep -qxF "zkcam: camera 1 value set to -7" set.out ||
        fail "set printed: $(cat set.out)"
    grep -qF "u64InPhyAddr:" err || fail "get: the library's lines are not on standard error"
    board -- "$bin/zkcam" list >out 2>err || fail "list exited $?"
    grep -qE '^0 +closed +1280x720$' out && grep -qE '^1 +closed +1280x720$' out || fail "list has no camera rows"
    grep -qF "host chip 0, slave chip 1: link up" out || fail "list does not name the chips"
    # A size the slave refuses is refused when set, with the reason; nothing changes.
    board --slave-arg --refuse --slave-arg 30=5 -- "$bin/zkcam" set 0 size 640x480 >out 2>err
    [ $? = 1 ] || fail "a refused size must exit 1"
    grep -qF "camera 0 cannot take 640x480: the slave chip refused it" err || fail "no reason for the refusal"
    board --slave-arg --refuse --slave-arg 30=5 -- "$bin/zkcam" grab 0 --size 640x480 -o x.nv12 >out 2>err
    [ $? = 1 ] && [ ! -e x.nv12 ] || fail "a grab at a refused size must fail before its file"
    ;;
no_file)
    # A capture that fails leaves nothing behind, whatever ends it.
    # case | slave arguments | zkcam arguments
    while IFS='|' read -r what slave args; do
        fresh
        sargs=()
        for a in $slave; do sargs+=(--slave-arg "$a"); done
        # shellcheck disable=SC2086
        board "${sargs[@]}" -- "$bin/zkcam" grab 0 --timeout 2 $args >out 2>err
        status=$?
        [ "$status" != 0 ] || fail "$what: the grab succeeded"
        only
        echo "$what: exit $status, nothing left"
    done <<'EOF'
pictures refused|--refuse 28=5|-n 3 -o o/x.nv12
slave gone after two pictures, raw|--exit-after 3|-n 10 -o o/x.nv12
slave gone after two pictures, Y4M|--exit-after 3|-n 10 -o o/x.y4m
EOF
    # A numbered series keeps the pictures placed before the failure (here the launcher
    # stops zkcam when the slave is gone), says how many, and leaves nothing else.
    fresh
    board --slave-arg --exit-after --slave-arg 3 -- "$bin/zkcam" grab 0 --timeout 2 -n 10 -o 'o/x-%04d.png' >out 2>err
    status=$?
    [ "$status" != 0 ] || fail "a series whose slave is gone succeeded"
    placed=$(sed -n 's/^zkcam: the series stops: \([0-9]*\) of 10 pictures placed.*/\1/p' err)
    [ -n "$placed" ] && [ "$placed" -ge 1 ] || fail "the series does not say what it placed: $(tail -n 3 err)"
    # shellcheck disable=SC2046 # the names are meant as words
    only $(for ((i = 1; i <= placed; i++)); do printf 'x-%04d.png ' "$i"; done)
    [ "$(check png o/x-0001.png)" = "1280x720, frames 0..0" ] || fail "the first picture: $(check png o/x-0001.png)"
    # A place that cannot be written fails before the first picture.
    board --slave-arg --verbose -- "$bin/zkcam" grab 0 -n 2 -o "$tmp/none/x.nv12" >out 2>err
    [ $? = 1 ] || fail "an unwritable place must exit 1"
    grep -qF "$tmp/none/x.nv12: No such file or directory" err || fail "no reason for the unwritable place"
    asked_for 31 || fail "the slave's lines do not show the size request"
    asked_for 28 && fail "a picture was asked for before the file was opened"
    # Sizes a format cannot hold are refused before the first picture; raw NV12 takes them.
    for file_n in odd.y4m:2 odd.png:1 odd-%04d.png:2; do
        file=${file_n%:*}
        fresh
        board --slave-arg --size --slave-arg 0=641x481 --slave-arg --verbose -- \
            "$bin/zkcam" grab 0 -n "${file_n#*:}" -o "o/$file" >out 2>err
        status=$?
        [ "$status" = 1 ] || fail "$file at 641x481: exit status $status, want 1"
        grep -qF "camera 0 gives 641x481 pictures and " err && grep -qF "needs an even width and height" err ||
            fail "$file at 641x481: no reason"
        asked_for 28 && fail "$file at 641x481: a picture was asked for"
        only
    done
    board --slave-arg --size --slave-arg 0=641x481 -- "$bin/zkcam" grab 0 -n 2 -o o/odd.nv12 >out 2>err ||
        fail "raw NV12 at 641x481 exited $?"
    [ "$(check nv12 o/odd.nv12 641x481)" = "2 pictures of 641x481, frames 0..1" ] ||
        fail "raw NV12 at 641x481: $(check nv12 o/odd.nv12 641x481)"
    ;;
watchdog)
    # A slave that does not answer: the watchdog says so plainly and the run leaves nothing.
    # --timeout argument (empty: the default) | slave's delay in ms | the line
    while IFS='|' read -r timeout latency line; do
        fresh
        targs=()
        [ -n "$timeout" ] && targs=(--timeout "$timeout")
        board --slave-arg --latency-ms --slave-arg "$latency" -- "$bin/zkcam" grab 0 -n 3 -o o/x.y4m "${targs[@]}" \
            >out 2>err
        status=$?
        [ "$status" = 1 ] || fail "timeout '$timeout': exit status $status, want 1"
        grep -qxF "zkcam: $line" err || fail "timeout '$timeout': no line '$line'"
        only
    done <<'EOF'
1|4000|no reply from the slave chip in 1 s
0.5|3000|no reply from the slave chip in 0.5 s
|8000|no reply from the slave chip in 5 s
EOF
    # A slave that stops answering in the middle of a capture: a stream's pictures so far
    # go too; a series keeps the ones it placed, and the watchdog says how many.
    if "$bin/zkboard" --help | grep -q -- --keep-going; then
        for out in x.y4m 'x-%04d.png'; do
            fresh
            # shellcheck disable=SC2094 # "out" names the pattern, not the file
            board --keep-going --slave-arg --exit-after --slave-arg 3 -- "$bin/zkcam" grab 0 -n 10 -o "o/$out" \
                --timeout 1 >out 2>err
            status=$?
            [ "$status" = 1 ] || fail "$out: slave gone in the middle: exit status $status, want 1"
            grep -qxF "zkcam: no reply from the slave chip in 1 s" err || fail "$out: slave gone in the middle: no watchdog line"
            grep -qF "it was waiting for picture 3 of camera 0" err || fail "$out: the watchdog does not say what was asked"
            grep -qxF "zkcam: the library's last lines (--verbose shows them all):" err ||
                fail "$out: the watchdog does not show the library's last lines"
            if [ "$out" = x.y4m ]; then
                only
            else
                grep -qxF "zkcam: the series stops: 2 of 10 pictures placed (o/x-0001.png .. o/x-0002.png)" err ||
                    fail "the watchdog does not say what the series placed: $(tail -n 3 err)"
                only x-0001.png x-0002.png
            fi
        done
    fi
    # A slow slave within the timeout is no failure.
    board --slave-arg --latency-ms --slave-arg 200 -- "$bin/zkcam" stats 0 -n 3 --timeout 3 >out 2>err ||
        fail "a slow slave within the timeout failed"
    ;;
arguments)
    # Bad command lines exit 2 with the reason, before any device is touched.
    # arguments | part of the reason
    while IFS='|' read -r args reason; do
        # shellcheck disable=SC2086
        zkcam $args >out 2>err
        status=$?
        [ "$status" = 2 ] || fail "'zkcam $args': exit status $status, want 2"
        grep -qF -- "$reason" err || fail "'zkcam $args': no '$reason' in: $(cat err)"
        grep -qF "/dev/" err && fail "'zkcam $args' looked for the devices"
    done <<'EOF'
|no command given
bogus|unknown command 'bogus'
grab|grab needs a camera (0 or 1)
grab 2 -o x.nv12|camera '2' does not exist: cameras are 0 and 1
grab -1 -o x.nv12|camera '-1' does not exist
grab 0 -n 0 -o x.nv12|-n takes a number of pictures from 1 to
grab 0 -n x -o x.nv12|not 'x'
grab 0 -o x.nv12 -n|-n needs a value
grab 0 --count|--count needs a value
grab 0 -n 2|-o FILE is missing
grab 0 -o x.avi|cannot tell the format of 'x.avi'
grab 0 -o x --format tiff|unknown format 'tiff'
grab 0 -n 3 -o x.png|3 pictures as PNG need a number in the name
grab 0 -o x-%s.png|has a % that is not one picture number
grab 0 -o x-%d-%d.png|has a % that is not one picture number
grab 0 -o - --format png|PNG pictures go to files
grab 0 --size 641x480 -o x.nv12|641x480 is odd
grab 0 --size 640 -o x.nv12|bad size '640'
grab 0 --size 4096x4096 -o x.nv12|needs 25165824 bytes, more than the 24883200-byte host frame buffer
grab 0 -o x.nv12 --fps 0|--fps takes a number from 1 to 1000
grab 0 -o x.nv12 extra|unexpected argument 'extra'
grab 0 -o x.nv12 --bogus|unknown option '--bogus'
grab 0 -o x.nv12 -q|unknown option '-q'
snapshot 0 -o x.nv12|a snapshot is a PNG file
snapshot 0|-o FILE.png is missing
set 0 size 1921x1080|1921x1080 is odd
set 0 size 0x0|bad size '0x0'
set 0 size 8000x8000|more than the 24883200-byte host frame buffer
set 0 size|set needs a property and its value
set 0 value x|bad value 'x'
set 0 colour 3|unknown property 'colour'
get 0 colour|unknown property 'colour'
get 5|camera '5' does not exist
list extra|unexpected argument 'extra'
list --json=1|--json takes no value
stats 0 -n -3|-n takes a number of pictures
stats 0 --timeout=-1|--timeout takes seconds from 0 to 86400
stats 0 --timeout soon|--timeout takes seconds from 0 to 86400, not 'soon'
EOF
    # --help for every command: status 0, its usage on standard output.
    for cmd in list get set grab snapshot stats; do
        zkcam "$cmd" --help >out 2>err || fail "zkcam $cmd --help exited $?"
        head -n 1 out | grep -q "^Usage: zkcam $cmd" || fail "zkcam $cmd --help: $(head -n 1 out)"
        grep -qF -- "--timeout S" out || fail "zkcam $cmd --help does not describe --timeout"
        [ -s err ] && fail "zkcam $cmd --help wrote to standard error"
        zkcam help "$cmd" | cmp -s - out || fail "zkcam help $cmd differs from --help"
    done
    for cmd in set grab snapshot stats; do
        zkcam "$cmd" -h | grep -qF "at most 24883200 bytes, the host frame buffer" || fail "$cmd --help states no size limits"
    done
    zkcam --help | grep -qF "zkboard run -- zkcam list" || fail "zkcam --help shows no board run"
    ;;
interrupt)
    # Ctrl+C during a capture: the run stops after its picture, removes its file, exits 130.
    fresh
    "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 20 --slave-arg --verbose -- "$bin/zkcam" grab 0 \
        -n 100000 -o o/x.y4m >out 2>err &
    board_pid=$!
    under_way 3 || fail "no capture under way"
    cam=$(zkcam_pid "$board_pid")
    [ -n "$cam" ] || fail "zkcam not found under the launcher"
    kill -INT "$cam"
    wait "$board_pid"
    status=$?
    [ "$status" = 130 ] || fail "interrupted: exit status $status, want 130"
    grep -qxF "zkcam: interrupted; nothing written" err || fail "the interruption is not reported"
    only
    # A numbered series keeps the pictures placed before Ctrl+C and says how many.
    fresh
    "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 20 --slave-arg --verbose -- "$bin/zkcam" grab 0 \
        --size 320x240 -n 100000 -o 'o/p-%06d.png' >out 2>err &
    board_pid=$!
    under_way 4 || fail "no series under way"
    kill -INT "$(zkcam_pid "$board_pid")"
    wait "$board_pid"
    status=$?
    [ "$status" = 130 ] || fail "a series interrupted: exit status $status, want 130"
    placed=$(sed -n 's/^zkcam: interrupted; \([0-9]*\) of 100000 pictures placed (o\/p-000001.png .. o\/p-[0-9]*.png)$/\1/p' err)
    [ -n "$placed" ] || fail "the interrupted series does not say what it placed: $(tail -n 2 err)"
    # shellcheck disable=SC2046
    only $(seq -f 'p-%06g.png' 1 "$placed")
    ;;
devices)
    # Off the board the devices are missing: zkcam names them and shows the board run.
    env -u LD_PRELOAD -u ZKBOARD_NAME "$bin/zkcam" grab 0 -n 2 -o x.nv12 >out 2>err
    status=$?
    [ "$status" = 1 ] || fail "without the devices: exit status $status, want 1"
    grep -qF "zkcam: /dev/mcc_userdev: No such file or directory" err || fail "the message device is not named"
    grep -qF "zkcam: /dev/pcie_dma: No such file or directory" err || fail "the DMA buffer device is not named"
    grep -qF "  $bin/zkboard run -- $bin/zkcam grab 0 -n 2 -o x.nv12" err || fail "no board run suggested"
    [ ! -e x.nv12 ] || fail "a file was written"
    # Installed without the board (no zkboard beside zkcam nor on the PATH): the hint
    # names the board's package; with zkboard on the PATH, the plain line.
    if ! PATH=/usr/bin:/bin command -v zkboard >/dev/null; then
        mkdir alone && ln -s "$bin/zkcam" alone/zkcam && ln -s "$bin/sample_pciv_host" alone/sample_pciv_host
        env -u LD_PRELOAD -u ZKBOARD_NAME PATH=/usr/bin:/bin alone/zkcam list >out 2>err
        status=$?
        [ "$status" = 1 ] || fail "without the board installed: exit status $status, want 1"
        grep -qxF "  zkboard run -- alone/zkcam list" err || fail "no board run without the board installed: $(cat err)"
        grep -qxF "zkcam: zkboard is not installed: it comes with the package zkpciv-board (apt install zkpciv-board)" err ||
            fail "the board's package is not named: $(cat err)"
        printf '3\nq\n' | env -u LD_PRELOAD -u ZKBOARD_NAME PATH=/usr/bin:/bin alone/sample_pciv_host >out 2>err
        grep -qxF "sample_pciv_host: zkboard is not installed: it comes with the package zkpciv-board (apt install zkpciv-board)" err ||
            fail "sample_pciv_host does not name the board's package: $(cat err)"
        env -u LD_PRELOAD -u ZKBOARD_NAME PATH="$bin:/usr/bin:/bin" alone/zkcam list >out 2>err
        grep -qxF "  zkboard run -- alone/zkcam list" err && ! grep -qF "package" err ||
            fail "with zkboard on the PATH: $(cat err)"
    fi
    "$bin/zkcam" --help | grep -qF "virtual board (package" || fail "zkcam --help does not name the board's package"
    ;;
stats)
    board -- "$bin/zkcam" stats 1 -n 20 --size 640x480 >out 2>err || fail "stats exited $?"
    grep -qE '^camera 1: 20 pictures of 640x480 in [0-9.]+ s$' out || fail "no heading line"
    for row in "pictures per second" "latency median" "latency p99" "latency max" "CPU time per picture"; do
        grep -qE "^  $row +[0-9]+\.[0-9]+( ms)?$" out || fail "no row '$row'"
    done
    # --json: one object on standard output, the library's lines on standard error.
    board -- "$bin/zkcam" stats 0 -n 10 --json --verbose >out 2>err || fail "stats --json exited $?"
    [ "$(wc -l <out)" = 1 ] || fail "--json printed more than one line"
    grep -qE '^\{"camera": 0, "width": 1280, "height": 720, "pictures": 10, "seconds": [0-9.]+, "fps": [0-9.]+, "latency_ms": \{"median": [0-9.]+, "p99": [0-9.]+, "max": [0-9.]+\}, "cpu_ms_per_picture": [0-9.]+\}$' out ||
        fail "--json: $(cat out)"
    grep -qF "u64InPhyAddr:" err || fail "the library's lines are not on standard error"
    # Median <= p99 <= max.
    read -r med p99 max < <(sed 's/.*"median": \([0-9.]*\), "p99": \([0-9.]*\), "max": \([0-9.]*\).*/\1 \2 \3/' out)
    awk -v a="$med" -v b="$p99" -v c="$max" 'BEGIN { exit !(a <= b && b <= c && c > 0) }' ||
        fail "latencies out of order: $med $p99 $max"
    ;;
progress)
    # A live progress line on a terminal, none otherwise.
    board -- "$bin/zkcam" grab 0 -n 5 -o x.nv12 >out 2>err || fail "grab exited $?"
    grep -q $'\r' err out && fail "a progress line without a terminal"
    script -qec "'$bin/zkboard' run -- '$bin/zkcam' stats 0 -n 5" /dev/null >out 2>&1 </dev/null ||
        fail "stats on a terminal exited $?"
    grep -qF "zkcam stats: 5/5 pictures, " out && grep -q $'\r' out || fail "no progress line on a terminal"
    ;;
outputs)
    # -o to something that is not a regular file writes it in place; a regular file is
    # written unnamed and appears, whole, at the end.
    fresh
    # A FIFO: its reader gets the stream, and it stays a FIFO.
    # (A reader left waiting by a faulty zkcam is stopped.)
    mkfifo o/fifo
    cat o/fifo >fifo.got &
    reader=$!
    board -- "$bin/zkcam" grab 0 --size 640x480 -n 3 --format nv12 -o o/fifo >out 2>err
    status=$?
    [ "$status" = 0 ] && [ -p o/fifo ] || { kill "$reader"; fail "grab to a FIFO: exit status $status, or the FIFO was replaced"; }
    wait "$reader"
    [ "$(check nv12 fifo.got 640x480)" = "3 pictures of 640x480, frames 0..2" ] ||
        fail "through the FIFO: $(check nv12 fifo.got 640x480)"
    # A character device of our own (as root, where the filesystem allows devices),
    # the same device as /dev/null.
    if mknod o/null c 1 3 2>/dev/null && { : >o/null; } 2>/dev/null; then
        board -- "$bin/zkcam" grab 0 -n 2 -o o/null --format y4m >out 2>err || fail "grab to a device exited $?"
        [ -c o/null ] || fail "the device was replaced"
    fi
    rm -f o/null
    # Without --format, a FIFO or a character device takes the raw stream.
    cat o/fifo >fifo.raw &
    reader=$!
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 2 -o o/fifo >out 2>err
    status=$?
    [ "$status" = 0 ] || { kill "$reader"; fail "grab to a FIFO without --format: exit status $status: $(tail -n 1 err)"; }
    wait "$reader"
    [ "$(check nv12 fifo.raw 320x240)" = "2 pictures of 320x240, frames 0..1" ] || fail "a FIFO without --format"
    if mknod o/null c 1 3 2>/dev/null && { : >o/null; } 2>/dev/null; then
        board -- "$bin/zkcam" grab 0 -n 5 -o o/null >out 2>err || fail "grab to a device without --format exited $?"
        grep -qF "written to o/null as raw NV12" out || fail "a device without --format: $(cat out)"
        [ -c o/null ] || fail "the device was replaced"
    fi
    rm -f o/null
    # A link to a regular file: the file is written, the link stays.
    echo old >o/real.y4m
    ln -s real.y4m o/link.y4m
    board -- "$bin/zkcam" grab 0 --size 640x480 -n 2 -o o/link.y4m >out 2>err || fail "grab to a link exited $?"
    [ -L o/link.y4m ] && [ "$(readlink o/link.y4m)" = real.y4m ] || fail "the link was replaced"
    [ "$(check y4m o/real.y4m)" = "2 pictures of 640x480, frames 0..1" ] || fail "the link's file: $(check y4m o/real.y4m)"
    # A link to a FIFO is followed too; a link to nothing is refused before the first picture.
    mkfifo o/fifo2
    ln -s fifo2 o/to-fifo
    cat o/fifo2 >fifo2.got &
    reader=$!
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 2 --format nv12 -o o/to-fifo >out 2>err
    status=$?
    [ "$status" = 0 ] && [ -p o/fifo2 ] && [ -L o/to-fifo ] ||
        { kill "$reader"; fail "grab to a link to a FIFO: exit status $status, or the link or the FIFO was replaced"; }
    wait "$reader"
    [ "$(check nv12 fifo2.got 320x240)" = "2 pictures of 320x240, frames 0..1" ] || fail "through the link to a FIFO"
    ln -s missing/x.nv12 o/dangling.nv12
    board --slave-arg --verbose -- "$bin/zkcam" grab 0 -n 2 -o o/dangling.nv12 >out 2>err
    [ $? = 1 ] || fail "a link to nothing must exit 1"
    grep -qF "o/dangling.nv12: a symbolic link to nothing (missing/x.nv12)" err || fail "no reason for the link to nothing"
    asked_for 28 && fail "a picture was asked for before the link was refused"
    only fifo fifo2 to-fifo link.y4m real.y4m dangling.nv12
    # While a capture runs and after it is killed, no name is left where the directory
    # can hold unnamed files.
    if [ "$(check unnamed o)" = yes ]; then
        fresh
        "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 20 --slave-arg --verbose -- "$bin/zkcam" grab 0 \
            -n 100000 -o o/x.y4m >out 2>err &
        board_pid=$!
        under_way 3 || fail "no capture under way"
        only
        cam=$(zkcam_pid "$board_pid")
        [ -n "$cam" ] || fail "zkcam not found under the launcher"
        kill -KILL "$cam"
        wait "$board_pid"
        only
    fi
    ;;
closed_streams)
    # Standard input, output or error closed: no device ever becomes a standard stream,
    # and results that cannot be written are a failure with the reason.
    board -- "$bin/zkcam" list <&- >out 2>err || fail "list with standard input closed exited $?"
    grep -qE '^1 +closed +1280x720$' out || fail "list with standard input closed: $(cat out)"
    board -- "$bin/zkcam" list 2>&- >out || fail "list with standard error closed exited $?"
    grep -qE '^1 +closed +1280x720$' out || fail "list with standard error closed: $(cat out)"
    # Commands whose results go to standard output, closed.
    while read -r args; do
        # shellcheck disable=SC2086
        board --slave-arg --verbose -- "$bin/zkcam" $args >&- 2>err
        status=$?
        [ "$status" = 1 ] || fail "'zkcam $args' with standard output closed: exit status $status, want 1"
        grep -qxF "zkcam: standard output: Bad file descriptor" err || fail "'zkcam $args': no reason in: $(cat err)"
        # Nothing but requests reached the slave: no console line landed on a conversation.
        grep -E '^zk-slave: [0-9]+ ' err | grep -qvE '^zk-slave: (28|30|31) ' &&
            fail "'zkcam $args': the slave got a message that is no request: $(grep '^zk-slave: ' err | head -n 3)"
    done <<'EOF'
list
list --json
get 0
stats 0 -n 2 --json
set 1 value 3
grab 0 -n 2 -o -
EOF
    # A capture into a file has its result in the file: with standard output closed (or
    # every standard stream) it writes the file whole and succeeds.
    fresh
    board -- "$bin/zkcam" grab 0 --size 64x64 -n 2 -o o/c.nv12 >&- 2>err
    status=$?
    [ "$status" = 0 ] || fail "a grab to a file with standard output closed: exit status $status: $(cat err)"
    [ "$(stat -c %s o/c.nv12)" = 12288 ] || fail "with standard output closed: $(stat -c %s o/c.nv12) bytes"
    board -- "$bin/zkcam" snapshot 0 -o o/s.png >&- 2>err || fail "a snapshot with standard output closed: exit status $?"
    board -- "$bin/zkcam" grab 0 --size 640x480 -n 3 -o o/x.y4m <&- >&- 2>&-
    status=$?
    [ "$status" = 0 ] || fail "a grab to a file with every standard stream closed: exit status $status"
    [ "$(check y4m o/x.y4m)" = "3 pictures of 640x480, frames 0..2" ] || fail "closed streams: $(check y4m o/x.y4m)"
    only c.nv12 s.png x.y4m
    ;;
full)
    # Results to a full device: status 1 and the reason, for every command that has any.
    while read -r args; do
        # shellcheck disable=SC2086
        board -- "$bin/zkcam" $args >/dev/full 2>err
        status=$?
        [ "$status" = 1 ] || fail "'zkcam $args >/dev/full': exit status $status, want 1"
        grep -qxF "zkcam: standard output: No space left on device" err || fail "'zkcam $args >/dev/full': $(tail -n 2 err)"
    done <<'EOF'
list
list --json
get 0
get 1 size
get 0 value
stats 0 -n 2
stats 0 -n 2 --json
set 0 size 640x480
grab 0 -n 2 -o -
list --help
EOF
    # -o to a full device (one of our own, as root, the same device as /dev/full, so
    # that a faulty zkcam replaces nothing of the machine's): the reason, and the
    # device stays.
    fresh
    if mknod o/full c 1 7 2>/dev/null && { : >o/full; } 2>/dev/null; then
        board -- "$bin/zkcam" grab 0 -n 2 -o o/full --format nv12 >out 2>err
        [ $? = 1 ] || fail "grab to a full device must exit 1"
        grep -qF "zkcam: o/full: No space left on device" err || fail "grab to a full device: $(tail -n 2 err)"
        [ -c o/full ] || fail "the full device was replaced"
    fi
    ;;
hostile)
    # A slave that reports a size no host frame buffer holds: refused with the reason
    # before any picture buffer or file, and no picture asked for.
    for args in "grab 0 -n 2 -o o/x.nv12" "grab 1 -o o/x.png" "stats 0 -n 2"; do
        fresh
        # shellcheck disable=SC2016,SC2086
        board --no-slave -- sh -c '"$1" slave 1073741824x1073741824 >ready & s=$!
            for i in $(seq 200); do [ -s ready ] && break; sleep 0.1; done
            shift; "$@"; st=$?; kill $s; exit $st' sh "$bin/zkcam_check" "$bin/zkcam" $args >out 2>err
        status=$?
        [ "$status" = 1 ] || fail "'$args' at 2^30 x 2^30: exit status $status, want 1"
        cam=$(echo "$args" | cut -d ' ' -f 2)
        grep -qF "zkcam: camera $cam reports a size of 1073741824x1073741824, whose pictures" err &&
            grep -qF "do not fit the 24883200-byte host frame buffer" err || fail "'$args': no reason in: $(tail -n 3 err)"
        grep -qxF "zkcam_check: type 28" err && fail "'$args': a picture was asked for"
        only
    done
    ;;
numbered)
    # PNG names that cannot number the pictures, and -o naming a directory, are refused
    # before the first picture; so is a series whose last name is no regular file.
    # arguments | status | part of the reason
    while IFS='|' read -r args want reason; do
        fresh
        mkdir o/dir
        # shellcheck disable=SC2086
        board --slave-arg --verbose -- "$bin/zkcam" grab 0 $args >out 2>err
        status=$?
        [ "$status" = "$want" ] || fail "'$args': exit status $status, want $want"
        grep -qF -- "$reason" err || fail "'$args': no '$reason' in: $(tail -n 3 err)"
        asked_for 28 && fail "'$args': a picture was asked for"
        only dir
    done <<'EOF'
-n 3 -o o/p-%100d.png|2|a picture number 100 digits wide does not fit
-n 3 -o o/p-%11d.png|2|a picture number 11 digits wide does not fit
-n 2 -o o/d%02d/p.png|2|the picture number goes into the file's name
-n 2 -o o/dir/|2|'o/dir/' names a directory
-n 2 -o o/dir --format y4m|1|o/dir: is a directory
-n 2 -o o/dir/ --format png|2|'o/dir/' names a directory
EOF
    # The widest field is taken.
    fresh
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 2 -o 'o/p-%010d.png' >out 2>err || fail "%010d exited $?"
    only p-0000000001.png p-0000000002.png
    # A later name of the series that is no regular file: the series is refused before
    # its first picture, and the files that were there keep their contents.
    fresh
    echo old >o/p-0001.png
    mkdir o/p-0003.png
    board --slave-arg --verbose -- "$bin/zkcam" grab 0 -n 3 -o 'o/p-%04d.png' >out 2>err
    [ $? = 1 ] || fail "a series over a directory must exit 1"
    grep -qF "o/p-0003.png: is a directory" err || fail "no reason for the directory in the series"
    asked_for 28 && fail "a picture of the series was asked for"
    [ "$(cat o/p-0001.png)" = old ] || fail "the old p-0001.png was replaced"
    only p-0001.png p-0003.png
    # A name that becomes a directory while its picture is on the way (the slave takes
    # 2 s for each): the series stops there with the reason, and the pictures placed
    # before it (here the first, over the old file) stay.
    fresh
    echo old >o/p-0001.png
    "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 2000 --slave-arg --verbose -- "$bin/zkcam" grab 0 \
        --size 320x240 -n 3 -o 'o/p-%04d.png' --timeout 30 >out 2>err &
    board_pid=$!
    under_way 1 || fail "no series under way"
    sleep 0.5
    mkdir o/p-0002.png
    wait "$board_pid"
    status=$?
    [ "$status" = 1 ] || fail "a series whose name became a directory: exit status $status, want 1"
    grep -qE "o/p-0002.png: is (no longer a regular file|a directory)" err ||
        fail "no reason for the name that changed: $(tail -n 2 err)"
    grep -qxF "zkcam: the series stops: 1 of 3 pictures placed (o/p-0001.png)" err ||
        fail "the series does not say what it placed: $(tail -n 2 err)"
    [ "$(check png o/p-0001.png)" = "320x240, frames 0..0" ] || fail "p-0001.png: $(check png o/p-0001.png)"
    only p-0001.png p-0002.png
    ;;
links)
    # -o follows a link only where the kernel's protected_symlinks rule would, whatever
    # the machine's setting. Another user (uid 4321, made with chown) plants the links.
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root to plant another user's links"; exit 77; }
    other=4321
    secret() { mkdir -p -m 0700 secret && echo secret >secret/file && chmod 0600 secret/file; }
    # directory's mode | directory's owner | link's owner | followed
    while IFS='|' read -r mode downer lowner followed; do
        rm -rf pub secret && secret && mkdir pub && chmod "$mode" pub && chown "$downer" pub
        ln -s "$tmp/secret/file" pub/snap.png && chown -h "$lowner" pub/snap.png
        board --slave-arg --verbose -- "$bin/zkcam" snapshot 0 -o pub/snap.png >out 2>err
        status=$?
        what="a link of uid $lowner in a $mode directory of uid $downer"
        [ -L pub/snap.png ] || fail "$what: the link was replaced"
        if [ "$followed" = yes ]; then
            [ "$status" = 0 ] || fail "$what: exit status $status, want 0"
            [ "$(check png secret/file)" = "1280x720, frames 0..0" ] || fail "$what: not written through"
        else
            [ "$status" = 1 ] || fail "$what: exit status $status, want 1"
            grep -qxF "zkcam: pub/snap.png: a symbolic link of uid $lowner in pub, a sticky directory that everyone can write: not followed (the kernel's protected_symlinks rule); name the file itself" err ||
                fail "$what: no reason in: $(tail -n 2 err)"
            [ "$(cat secret/file)" = secret ] && [ "$(stat -c '%a %u' secret/file)" = "600 0" ] ||
                fail "$what: the target was changed"
            asked_for 28 && fail "$what: a picture was asked for"
        fi
    done <<EOF
1777|0|$other|no
1777|0|0|yes
1777|$other|$other|yes
0777|0|$other|yes
1770|0|$other|yes
EOF
    # A chain: the user's own link leads to one that another user planted.
    rm -rf pub secret && secret && mkdir -m 1777 pub && chmod 1777 pub
    ln -s "$tmp/secret/file" pub/theirs.nv12 && chown -h "$other" pub/theirs.nv12
    ln -s theirs.nv12 pub/mine.nv12
    board -- "$bin/zkcam" grab 0 -n 2 -o pub/mine.nv12 >out 2>err
    [ $? = 1 ] || fail "a chain through another user's link must exit 1"
    grep -qF "zkcam: pub/mine.nv12: leads through pub/theirs.nv12, a symbolic link of uid $other in pub, a sticky" err ||
        fail "the chain: no reason in: $(tail -n 2 err)"
    [ "$(cat secret/file)" = secret ] || fail "the chain: the target was changed"
    ;;
planted)
    # Nothing another user plants in a sticky directory that everyone can write steers
    # what root's zkcam writes, wherever on the path it lies: every link on the way
    # is held to protected_symlinks, and another user's FIFO or file at the end to
    # protected_fifos and protected_regular, whatever the machine's settings. The
    # reason comes before any picture is asked for, and nothing is written.
    in_private_mounts
    nobody=$(id -u nobody)
    printf 'secret\n' >/run/secret && chmod 0600 /run/secret
    mkdir -m 0755 /run/nd && chown nobody /run/nd
    as_nobody ln -s /run/secret /run/nd/snap.png
    as_nobody ln -s /run/secret /run/nd/f.nv12
    as_nobody ln -s /run/nd "$S/cams"
    as_nobody mkfifo -m 622 "$S/f.nv12"
    as_nobody sh -c 'echo theirs >"$1"' sh "$S/theirs.png"
    ln -s cams "$S/mine" # root's own link, on to nobody's
    sticky="a sticky directory that everyone can write: not"
    # command | what it must say after "zkcam: "
    while IFS='|' read -r args want; do
        as_nobody cat "$S/f.nv12" >fifo.got &
        reader=$!
        # shellcheck disable=SC2086
        board --slave-arg --verbose -- "$bin/zkcam" $args >out 2>err
        status=$?
        : >"$S/f.nv12" # the reader sees the end
        wait "$reader"
        [ "$status" = 1 ] || fail "'zkcam $args': exit status $status, want 1"
        grep -qxF "zkcam: $want" err || fail "'zkcam $args': no reason '$want' in: $(tail -n 2 err)"
        asked_for 28 && fail "'zkcam $args': a picture was asked for"
        [ -s fifo.got ] && fail "'zkcam $args': nobody's FIFO got $(stat -c %s fifo.got) bytes"
        [ "$(cat /run/secret)" = secret ] && [ "$(stat -c '%a %u' /run/secret)" = "600 0" ] ||
            fail "'zkcam $args': the link's target was changed"
        [ "$(cat "$S/theirs.png")" = theirs ] && [ -p "$S/f.nv12" ] && [ -L "$S/cams" ] ||
            fail "'zkcam $args': a plant was replaced"
    done <<EOF
snapshot 0 -o $S/cams/snap.png|$S/cams/snap.png: leads through $S/cams, a symbolic link of uid $nobody in $S, $sticky followed (the kernel's protected_symlinks rule); name the directory itself
grab 0 -n 2 -o $S/mine/f.nv12|$S/mine/f.nv12: leads through $S/cams, a symbolic link of uid $nobody in $S, $sticky followed (the kernel's protected_symlinks rule); name the directory itself
grab 0 -n 2 -o $S/f.nv12|$S/f.nv12: a FIFO of uid $nobody in $S, $sticky written (the kernel's protected_fifos rule); name one of your own
snapshot 0 -o $S/theirs.png|$S/theirs.png: a file of uid $nobody in $S, $sticky replaced (the kernel's protected_regular rule); name one of your own
EOF
    # The user's own link to a directory, FIFO and file there are written as ever.
    mkdir "$tmp/own" && ln -s "$tmp/own" "$S/own"
    board -- "$bin/zkcam" snapshot 0 --size 320x240 -o "$S/own/snap.png" >out 2>err ||
        fail "through root's own link: exit status $?"
    [ "$(check png "$tmp/own/snap.png")" = "320x240, frames 0..0" ] ||
        fail "through root's own link: $(check png "$tmp/own/snap.png")"
    mkfifo "$S/mine.nv12"
    cat "$S/mine.nv12" >fifo.got &
    reader=$!
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 2 -o "$S/mine.nv12" >out 2>err
    status=$?
    [ "$status" = 0 ] || { kill "$reader"; fail "into root's own FIFO: exit status $status: $(tail -n 1 err)"; }
    wait "$reader"
    [ "$(check nv12 fifo.got 320x240)" = "2 pictures of 320x240, frames 0..1" ] ||
        fail "root's own FIFO: $(check nv12 fifo.got 320x240)"
    echo old >"$S/mine.png"
    board -- "$bin/zkcam" snapshot 0 --size 320x240 -o "$S/mine.png" >out 2>err || fail "over root's own file: exit status $?"
    [ "$(check png "$S/mine.png")" = "320x240, frames 0..0" ] || fail "root's own file: $(check png "$S/mine.png")"
    ;;
series)
    # A numbered series places each picture as it is written and holds nothing open
    # between pictures: 60 pictures within a limit of 32 descriptors.
    fresh
    board -- sh -c 'ulimit -n 32 && exec "$@"' sh "$bin/zkcam" grab 0 --size 320x240 -n 60 -o 'o/p-%04d.png' \
        >out 2>err || fail "60 pictures under ulimit -n 32 exited $?: $(tail -n 3 err)"
    # shellcheck disable=SC2046
    only $(seq -f 'p-%04g.png' 1 60)
    [ "$(cd o && check png p-0001.png p-0030.png p-0060.png | tr '\n' ';')" = \
        "320x240, frames 0..0;320x240, frames 29..29;320x240, frames 59..59;" ] || fail "the series' pictures"
    # Killed in the middle: the pictures so far, each whole under its name, and no hidden file.
    fresh
    "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 20 --slave-arg --verbose -- "$bin/zkcam" grab 0 \
        --size 320x240 -n 100000 -o 'o/p-%06d.png' >out 2>err &
    board_pid=$!
    under_way 8 || fail "no series under way"
    cam=$(zkcam_pid "$board_pid")
    [ -n "$cam" ] || fail "zkcam not found under the launcher"
    kill -KILL "$cam"
    wait "$board_pid"
    names=$(cd o && ls -A)
    n=$(echo "$names" | wc -l)
    [ "$n" -ge 5 ] || fail "only $n pictures placed before the kill"
    # shellcheck disable=SC2046
    only $(seq -f 'p-%06g.png' 1 "$n")
    # shellcheck disable=SC2086
    (cd o && check png $names) >/dev/null || fail "a placed picture is not whole"
    ;;
long_name)
    # A name as long as a name can be (250 characters) is written, and replaced.
    fresh
    long=$(printf 'n%.0s' $(seq 245))
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 2 -o "o/$long.nv12" >out 2>err || fail "the first write exited $?"
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 3 -o "o/$long.nv12" >out 2>err ||
        fail "replacing it exited $?: $(tail -n 1 err)"
    [ "$(check nv12 "o/$long.nv12" 320x240)" = "3 pictures of 320x240, frames 0..2" ] || fail "the replaced file"
    board -- "$bin/zkcam" snapshot 0 -o "o/$long.png" >out 2>err || fail "a long PNG name exited $?"
    board -- "$bin/zkcam" snapshot 0 --size 320x240 -o "o/$long.png" >out 2>err ||
        fail "replacing a long PNG name exited $?: $(tail -n 1 err)"
    [ "$(check png "o/$long.png")" = "320x240, frames 0..0" ] || fail "the replaced PNG"
    only "$long.nv12" "$long.png"
    ;;
quiet)
    # Standard output is the command's result alone; the library's lines show with -v.
    table='host chip 0, slave chip 1: link up
CAMERA   STATUS   SIZE
0        closed   1280x720
1        closed   1280x720'
    for v in "" "-v list" "list -v" "--verbose list"; do
        # shellcheck disable=SC2086
        board -- "$bin/zkcam" ${v:-list} >out 2>err || fail "zkcam ${v:-list} exited $?"
        [ "$(cat out)" = "$table" ] || fail "zkcam ${v:-list}: standard output is not the table: $(head -n 3 out)"
        if [ -z "$v" ]; then
            [ -s err ] && fail "zkcam list wrote to standard error: $(head -n 3 err)"
        else
            grep -qxF "~~PCIV_WaitConnect ok" err || fail "zkcam $v: the library's lines are not on standard error"
        fi
    done
    # A command that fails shows the library's last lines with its error, and colour
    # codes stay out of a file; with -v the lines come as they are printed.
    for v in "" -v; do
        # shellcheck disable=SC2086
        board --no-slave -- "$bin/zkcam" list $v >out 2>err
        [ $? = 1 ] || fail "list $v without a slave must exit 1"
        [ -s out ] && fail "list $v without a slave: standard output holds $(head -n 2 out)"
        grep -qxF "zkcam: the link to the slave chip did not come up (MediaLibInit returned -1)" err ||
            fail "list $v without a slave: no reason"
        grep -qE '^Sample Pciv err:ffffffff,Func:MediaLibInit,Line:[0-9]+$' err ||
            fail "list $v without a slave: the library's error line is not shown: $(tail -n 3 err)"
        grep -q $'\033' err && fail "list $v: colour codes in a file: $(grep $'\033' err | cat -v)"
    done
    grep -qxF "zkcam: the library's last lines (--verbose shows them all):" err &&
        fail "with -v the lines are shown twice"
    # On a terminal they keep their colour.
    script -qec "'$bin/zkboard' run --no-slave -- '$bin/zkcam' -v list" /dev/null >tty.out 2>&1 </dev/null
    grep -q $'\033\[0;31mSample Pciv err:ffffffff,Func:MediaLibInit' tty.out || fail "no colour on a terminal"
    # The interactive program's lines into a file carry no colour codes either.
    printf '3\nq\n' | board --no-slave -- "$bin/sample_pciv_host" >out 2>err
    grep -qE '^Sample Pciv err:ffffffff,Func:SampleTestMode,Line:[0-9]+$' out ||
        fail "sample_pciv_host: no plain error line in: $(grep 'Sample Pciv' out | cat -v)"
    grep -q $'\033' out && fail "sample_pciv_host: colour codes in a file"
    ;;
fps)
    # --fps paces the capture: 10 pictures at 10 per second take about a second.
    fresh
    start=$(date +%s%N)
    board -- "$bin/zkcam" grab 0 --size 320x240 -n 10 --fps 10 -o o/p.y4m >out 2>err || fail "grab --fps 10 exited $?"
    took=$((($(date +%s%N) - start) / 1000000))
    [ "$took" -ge 900 ] && [ "$took" -lt 30000 ] || fail "10 pictures at 10 per second took $took ms"
    rate=$(sed -n 's/^zkcam: 10 pictures of .* (\([0-9.]*\) pictures\/s)$/\1/p' out)
    awk -v r="$rate" 'BEGIN { exit !(r >= 8 && r <= 12) }' || fail "10 pictures at 10 per second: '$rate' pictures/s"
    head -n 1 o/p.y4m | grep -q ' F10:1 ' || fail "the Y4M header does not say 10 per second"
    "$bin/zkcam" grab --help | grep -qF -- "--fps N            take a picture every 1/N s" || fail "--help does not say what --fps does"
    # One picture has no rate.
    board -- "$bin/zkcam" snapshot 0 -o o/s.png >out 2>err || fail "snapshot exited $?"
    [ "$(cat out)" = "zkcam: 1 picture of 1280x720 from camera 0 written to o/s.png as PNG" ] || fail "snapshot: $(cat out)"
    board -- "$bin/zkcam" grab 0 -o o/one.nv12 >out 2>err || fail "grab of one exited $?"
    grep -q "pictures/s" out && fail "one picture with a rate: $(cat out)"
    ;;
jpeg)
    # JPEG pictures, decoded by ffmpeg, are the camera's: the raw picture of the same
    # frame (each fresh board starts at frame 0) within the encoder's loss; a
    # numbered series is numbered as PNG's is.
    command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed"; exit 77; }
    fresh
    while IFS='|' read -r size file want; do
        board -- "$bin/zkcam" grab 0 --size "$size" -o "o/$file" >out 2>err || fail "grab to $file exited $?"
        grep -qF "written to o/$file as JPEG" out || fail "$file: $(cat out)"
        board -- "$bin/zkcam" grab 0 --size "$size" -o raw.nv12 >out 2>err || fail "grab to raw.nv12 exited $?"
        [ "$(head -c 3 "o/$file" | od -An -tx1 | tr -d ' ')" = "ffd8ff" ] || fail "$file is no JPEG file"
        ffmpeg -nostdin -v error -y -i "o/$file" -f rawvideo -pix_fmt rgb24 decoded.rgb || fail "ffmpeg cannot decode $file"
        got=$("$bin/zkcam_check" rgb decoded.rgb "$size" raw.nv12 2>"diff") || fail "$file: $got $(cat diff)"
        [ "$got" = "$want" ] || fail "$file: '$got', want '$want' ($(cat diff))"
    done <<'EOF'
1280x720|one.jpg|1280x720, frames 0..0, the camera's picture
320x240|two.JPEG|320x240, frames 0..0, the camera's picture
EOF
    board -- "$bin/zkcam" grab 1 --size 320x240 -n 3 -o 'o/p-%02d.jpg' >out 2>err || fail "JPEG series exited $?"
    grep -qF "written to o/p-01.jpg .. o/p-03.jpg as JPEG" out || fail "JPEG series: $(cat out)"
    board -- "$bin/zkcam" grab 1 --size 320x240 -n 3 -o raw.nv12 >out 2>err || fail "grab to raw.nv12 exited $?"
    for n in 1 2 3; do
        ffmpeg -nostdin -v error -y -i "o/p-0$n.jpg" -f rawvideo -pix_fmt rgb24 decoded.rgb || fail "p-0$n.jpg does not decode"
        tail -c +$(((n - 1) * 115200 + 1)) raw.nv12 | head -c 115200 >one.nv12
        got=$("$bin/zkcam_check" rgb decoded.rgb 320x240 one.nv12 2>"diff")
        [ "$got" = "320x240, frames $((n - 1))..$((n - 1)), the camera's picture" ] || fail "p-0$n.jpg: $got"
    done
    only one.jpg two.JPEG p-01.jpg p-02.jpg p-03.jpg
    board -- "$bin/zkcam" grab 0 -n 2 -o o/x.jpg >out 2>err && fail "2 JPEG pictures under one name were taken"
    grep -qF "2 pictures as JPEG need a number in the name, e.g. pic-%04d.jpg" err || fail "JPEG count: $(cat err)"
    board -- "$bin/zkcam" grab 0 -o - --format jpeg >out 2>err && fail "JPEG onto standard output was taken"
    grep -qF "JPEG pictures go to files" err || fail "JPEG to -: $(cat err)"
    ;;
stale)
    # A run that ends on a late reply leaves that reply on the control port, where the
    # library, which matches replies by order alone, would give it to the next run's
    # first request: the next run reads it away first and sees camera 1's own size.
    board --slave-arg --latency-ms --slave-arg 400 -- sh -c '
        "$1/zkcam" set 1 size 640x480 --timeout 5 >/dev/null 2>&1 || exit 3
        "$1/zkcam" list --timeout 0.2 >/dev/null 2>first; echo "first $?" >&2
        sleep 2 # the late reply (400 ms) lands meanwhile
        "$1/zkcam" list --timeout 5' sh "$bin" >out 2>err || fail "the runs exited $?"
    grep -qxF "first 1" err || fail "the first list did not end on the late reply: $(cat err)"
    grep -qF "it was waiting for the size of camera 0" first || fail "the first list waited for: $(cat first)"
    grep -qE '^1 +closed +640x480$' out || fail "the next run took the former run's reply: $(cat out)"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
