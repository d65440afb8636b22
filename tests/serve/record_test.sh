#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# zkcam-serve --record on a virtual board, one case per call, as a user of the
# recordings sees them: the files, their pictures (the slave's frame numbers),
# the lines of the server, the recordings over HTTP on 127.0.0.1. Every wait is
# bounded, and the server and the board end with the case.
# Usage: record_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
# The space case mounts a small file system of its own: in a mount namespace.
if { [ "$case_name" = space ] || [ "$case_name" = full ]; } && [ -z "${ZK_RECORD_MOUNTNS:-}" ]; then
    [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null || { echo "SKIP: no mount namespace to mount a tmpfs in"; exit 77; }
    ZK_RECORD_MOUNTNS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
if [ -z "${ZKBOARD_NAME:-}" ]; then
    exec "$bin/zkboard" run --keep-going -- bash "$0" "$@"
fi
cleanup_more() {
    mountpoint -q "$tmp/small" 2>/dev/null && umount "$tmp/small"
    chmod -R u+rwx "$tmp" 2>/dev/null
}
# shellcheck source=tests/serve/server_lib.sh
. "$here/server_lib.sh"

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- server's $f:"; grep -av '^[~ ]\|^u64In' "$tmp/$f" | tail -n 25; }; done
    exit 1
}
check() { client /usr/bin/python3 "$here/record_check.py" "$@"; }
get() { client curl -s --max-time 60 "$@"; }

# Starts the server (small pictures, camera 0, free ports) with these options;
# sets hport and server. The server is run as run=(...) says.
run=("$bin/zkcam-serve")
serve() {
    : >"$tmp/out"
    : >"$tmp/err"
    "${run[@]}" --port 0 --http-port 0 --size 320x240 "$@" >>"$tmp/out" 2>>"$tmp/err" &
    server=$!
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q "capturing" "$tmp/out" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || fail "the server ended at its start"
        sleep 0.1
    done
    hport=$(sed -n 's|.*browser: https\?://[^/]*:\([0-9]*\)/$|\1|p' "$tmp/out")
    [ -n "$hport" ] || fail "no HTTP URL in the startup lines"
}
# Waits up to 60 s until DIR holds N segments: segments DIR N
segments() {
    local i
    for ((i = 0; i < 600; i++)); do
        [ "$(find "$1" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" -ge "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
# The Unix time a segment's name says: name_time 2027-01-04T10-42-00Z.mp4
name_time() {
    local n=$1
    date -u -d "${n:0:10} ${n:11:2}:${n:14:2}:${n:17:2}" +%s
}
# The name of the oldest file in a directory.
oldest() {
    local files=("$1"/*)
    basename "${files[0]}"
}
# The mode of a file, as stat gives it.
mode() { stat -c %a "$1"; }
# Pictures the server has read of camera 0.
pictures() { get "http://127.0.0.1:$hport/state.json" | sed -n 's/.*"camera": 0[^}]*"pictures": \([0-9]*\).*/\1/p'; }

case "$case_name" in
segments)
    # Segments named by the UTC time of their first picture, each playing alone,
    # following each other with no picture missing or repeated; the directories
    # 0700 and the files 0600; SIGTERM completes the last one.
    before=$(date -u +%s)
    serve --record rec --segment 2s 0
    segments rec/cam0 5 || fail "not 5 segments within 60 s: $(ls rec/cam0)"
    stop_server
    after=$(date -u +%s)
    [ "$(mode rec)" = 700 ] && [ "$(mode rec/cam0)" = 700 ] || fail "directories $(mode rec) $(mode rec/cam0)"
    files=(rec/cam0/*)
    for f in "${files[@]}"; do
        [ "$(mode "$f")" = 600 ] || fail "$f has mode $(mode "$f")"
        name=$(basename "$f")
        [[ "$name" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z\.mp4$ ]] || fail "the name $name"
        t=$(name_time "$name")
        [ "$t" -ge "$before" ] && [ "$t" -le "$after" ] || fail "$name is not a time of the recording"
    done
    r=$(check segments "${files[@]}") || fail "the segments: $r"
    echo "$r"
    # Each closed one is about as long as asked: 2 s and the key frame's wait.
    for f in "${files[@]:1:3}"; do
        d=$(check duration "$f")
        awk -v d="${d%% *}" 'BEGIN { exit !(d >= 1.9 && d <= 3.0) }' || fail "$f: $d"
    done
    grep -aq "recording into $tmp/rec: segments of 2s" out || fail "no line about the recording"
    ;;
substream)
    # --record-stream sub: the segments hold the sub-stream's pictures, at its size.
    serve --record rec --segment 2s --record-stream sub --sub-size 160x120 0
    segments rec/cam0 2 || fail "not 2 segments within 60 s: $(ls rec/cam0)"
    stop_server
    for f in rec/cam0/*; do
        size=$(client ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$f")
        [ "$size" = 160x120 ] || fail "$f is '$size', not the sub-stream's 160x120"
        n=$(client ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")
        [ "${n:-0}" -gt 0 ] || fail "$f has no picture that decodes"
    done
    ;;
killed)
    # kill -9 mid-segment: the segment plays, up to within a second of the kill.
    serve --record rec --segment 60s 0
    segments rec/cam0 1 || fail "no segment"
    sleep 5
    p=$(pictures)
    kill -9 "$server"
    wait "$server" 2>/dev/null
    server=""
    [ -n "$p" ] && [ "$p" -gt 100 ] || fail "'$p' pictures read before the kill"
    r=$(check segments rec/cam0/*) || fail "the killed segment: $r"
    last=$(check last rec/cam0/*)
    # The frame numbers count from 0 with the capture's pictures; 30 a second.
    [ "$last" -ge $((p - 1 - 30)) ] || fail "the last picture kept is frame $last, of $p read at the kill"
    echo "$r; frame $last of $p at the kill"
    ;;
age)
    # --keep: the segments older than it go, the oldest first, after each segment;
    # those younger stay, and the one being written. (As zkcam record runs it.)
    run=("$bin/zkcam" record rec)
    serve --segment 2s --keep 5s 0
    said "removed cam0/.*: older than 5s" out 40 || fail "nothing removed for its age"
    first=$(sed -n 's/.*removed cam0\/\([^:]*\): older.*/\1/p' out | head -n 1)
    sleep 6
    stop_server
    left=(rec/cam0/*)
    [ ! -e "rec/cam0/$first" ] || fail "$first was said removed and is there"
    [ "${#left[@]}" -ge 2 ] && [ "${#left[@]}" -le 5 ] || fail "${#left[@]} segments kept of 5 s: ${left[*]}"
    # Removed in order: every name removed is older than every one kept.
    oldest=$(basename "${left[0]}")
    while IFS= read -r gone; do
        [[ "$gone" < "$oldest" ]] || fail "$gone removed before the older $oldest"
    done < <(sed -n 's/.*removed cam0\/\([^:]*\): older.*/\1/p' out)
    r=$(check segments "${left[@]}") || fail "the segments kept: $r"
    ;;
space)
    # --min-free on a small file system: the oldest segments go to keep the
    # floor, the recording goes on, and what is kept follows on without a gap.
    mkdir small
    mount -t tmpfs -o size=1m tmpfs small || { echo "SKIP: no tmpfs"; exit 77; }
    # The free blocks and all blocks, as often as the case can look, all along.
    (while :; do stat -f -c '%a %b' small; sleep 0.05; done) >free.log &
    sampler=$!
    serve --record small/rec --segment 1s --min-free 50% --size 640x480 0
    said "removed cam0/.*: less than 50% free" out 60 || fail "nothing removed for space"
    sleep 4
    free=$(df --output=pcent small | tail -n 1 | tr -dc 0-9)
    stop_server
    kill "$sampler"
    low=$(awk '$1 * 100 < $2 * 50 { print; exit }' free.log)
    [ -z "$low" ] || fail "below the floor: $low free of all blocks"
    [ "$free" -le 60 ] || fail "the file system is $free% full"
    grep -aq "recording camera 0 stopped" err && fail "the recording stopped: $(grep -a stopped err)"
    left=(small/rec/cam0/*)
    r=$(check segments "${left[@]}") || fail "the segments kept: $r"
    echo "$r, $free% used"
    ;;
announce)
    # --on-segment: the program gets each closed segment's path once, as its one
    # argument, however the directory is named; no shell reads it. Its failure
    # is said and the next one runs.
    cat >hook <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$tmp/announced"
[ \$# = 1 ] || echo "\$# arguments" >>"$tmp/announced"
exit 3
EOF
    chmod +x hook
    # (The server runs in $tmp: a shell would make the files there.)
    dir="$tmp/r \$(touch pwned); \`touch pwned2\` 'q"
    serve --record "$dir" --segment 2s --on-segment ./hook 0
    said "exited with code 3\|exit status 3" err 30 || fail "the program's failure is not said"
    segments "$dir/cam0" 4 || fail "not 4 segments"
    sleep 1
    stop_server
    [ ! -e pwned ] && [ ! -e pwned2 ] || fail "the directory's name ran in a shell"
    grep -q arguments announced && fail "the program got other arguments: $(cat announced)"
    n=$(wc -l <announced)
    [ "$n" -ge 3 ] || fail "$n segments announced"
    [ "$(sort announced | uniq -d)" = "" ] || fail "announced twice: $(sort announced | uniq -d)"
    while IFS= read -r p; do
        [ -f "$p" ] || fail "announced $p, which is not a file"
    done <announced
    # Every segment is announced, or named on the way out as not announced
    # (the last, closed with the server, and any still waiting): each once.
    sed -n 's/^zkcam-serve: --on-segment: not run for \(.*\): the server ended$/\1/p' out >unannounced
    [ -s unannounced ] || fail "the last segment is not named at the end"
    printf '%s\n' "$dir"/cam0/* >all
    [ "$(sort announced unannounced)" = "$(sort all)" ] ||
        fail "announced and named at the end: $(sort announced unannounced), the segments: $(cat all)"
    ;;
hung)
    # A program that does not end is ended after --on-segment-timeout, with a
    # line, and the next segment's runs.
    printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/announced"\necho $$ >>"%s/pids"\nexec sleep 60\n' "$tmp" "$tmp" >hook
    chmod +x hook
    serve --record rec --segment 1s --on-segment ./hook --on-segment-timeout 1 0
    said "on-segment ./hook .*: still running after 1 s: ended" err 30 || fail "the hung program is not said ended"
    for ((i = 0; i < 200; i++)); do
        [ "$(wc -l <announced)" -ge 3 ] && break
        sleep 0.1
    done
    [ "$(wc -l <announced)" -ge 3 ] || fail "the program ran $(wc -l <announced) times"
    stop_server
    sleep 0.5
    while read -r p; do
        if kill -0 "$p" 2>/dev/null; then fail "the program $p still runs after the server ended"; fi
    done <pids
    echo "$(wc -l <announced) runs, each ended"
    ;;
refused)
    # A recording directory that another could steer is refused before anything
    # listens: a link to one, a link for a camera's, one others may write.
    mkdir real
    chmod 700 real
    ln -s real link
    setups=(link camlink open)
    # Another user's directory, where this case may make one.
    [ "$(id -u)" = 0 ] && id -u nobody >/dev/null 2>&1 && setups+=(theirs)
    for setup in "${setups[@]}"; do
        case $setup in
        link) dir="link" ;;
        camlink) dir="own"; mkdir -m 700 own elsewhere; ln -s ../elsewhere own/cam0 ;;
        open) dir="open"; mkdir -m 777 open ;;
        theirs) dir="theirs"; mkdir -m 700 theirs; chown nobody theirs ;;
        esac
        "$bin/zkcam-serve" --port 0 --http-port 0 --record "$dir" 0 >out 2>err
        status=$?
        [ $status = 2 ] || fail "--record $dir ($setup): status $status"
        case $setup in
        link) want="link is a symbolic link" ;;
        camlink) want="own/cam0 is a symbolic link" ;;
        open) want="open can be written by others (mode 0777)" ;;
        theirs) want="theirs belongs to uid $(id -u nobody), not to the server's user (uid 0)" ;;
        esac
        grep -q "cannot record: $want" err || fail "--record $dir: $(cat err)"
    done
    [ -z "$(find elsewhere real -mindepth 1)" ] || fail "written through a link: $(find elsewhere real -mindepth 1)"
    ;;
full)
    # A full disk: said once, the server serves on, the segment cut short plays
    # up to where it was cut; room made, the recording goes on.
    mkdir small
    mount -t tmpfs -o size=512k tmpfs small || { echo "SKIP: no tmpfs"; exit 77; }
    serve --record small/rec --segment 1s --size 640x480 0
    said "recording camera 0 stopped: .*No space left on device" err 60 || fail "the full disk is not said"
    sleep 3
    [ "$(grep -c "recording camera 0 stopped" err)" = 1 ] || fail "said more than once: $(grep stopped err)"
    code=$(get -o snap.jpg -w '%{http_code}' "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "the server does not serve with the disk full: $code"
    # Up to the segment whose write failed (cut back to its whole fragments, or
    # gone when it had none); those the tries since make come and go.
    cut=$(sed -n 's/.*recording camera 0 stopped: cam0\/\([^:]*\): .*/\1/p' err)
    kept=()
    for f in small/rec/cam0/*; do [[ "$(basename "$f")" > "$cut" ]] || kept+=("$f"); done
    r=$(check segments "${kept[@]}") || fail "the segments up to the full disk: $r"
    rm small/rec/cam0/*
    said "recording camera 0 again" out 20 || fail "the recording did not go on"
    segments small/rec/cam0 2 || fail "no segments after it went on"
    stop_server
    echo "$r"
    ;;
unwritable)
    # The directory taken away mid-recording: said once, the server serves on,
    # and the recording goes on once the directory is back. A file stands in its
    # place meanwhile, or the recording's next try would make the directory anew.
    serve --record rec --segment 1s 0
    segments rec/cam0 2 || fail "no segments"
    rm -r rec && : >rec
    said "recording camera 0 stopped" err 20 || fail "the lost directory is not said"
    sleep 4
    [ "$(grep -c "recording camera 0 stopped" err)" = 1 ] || fail "said more than once: $(grep stopped err)"
    code=$(get -o snap.jpg -w '%{http_code}' "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "the server does not serve while the recording cannot write: $code"
    get "http://127.0.0.1:$hport/state.json" | grep -q '"recording": {"writing": false, "segments": [1-9]' ||
        fail "the state does not say the recording cannot write: $(get "http://127.0.0.1:$hport/state.json")"
    rm rec && mkdir -m 700 rec
    said "recording camera 0 again" out 20 || fail "the recording did not go on"
    segments rec/cam0 2 || fail "no segments after it went on"
    get "http://127.0.0.1:$hport/state.json" | grep -q '"recording": {"writing": true' ||
        fail "the state does not say the recording writes again: $(get "http://127.0.0.1:$hport/state.json")"
    stop_server
    r=$(check segments rec/cam0/*) || fail "the segments after it went on: $r"
    ;;
http)
    # The recordings over HTTP: the list as the directory has it, a file whole
    # and by ranges, nothing but the recorder's own names, and the logins of the
    # rest of the server.
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --record rec --segment 2s --users users 0
    segments rec/cam0 3 || fail "no segments"
    a=(--digest -u alice:s3cret)
    [ "$(get -o /dev/null -w '%{http_code}' "http://127.0.0.1:$hport/recordings.json")" = 401 ] ||
        fail "the list without a login"
    get "${a[@]}" -o list.json "http://127.0.0.1:$hport/recordings.json" || fail "no list"
    r=$(check listing list.json rec) || fail "the list: $r"
    f=$(oldest rec/cam0)
    url="http://127.0.0.1:$hport/recordings/cam0/$f"
    [ "$(get -o /dev/null -w '%{http_code}' "$url")" = 401 ] || fail "a file without a login"
    get "${a[@]}" -o whole.mp4 "$url" || fail "no file"
    cmp -s whole.mp4 "rec/cam0/$f" || fail "the file over HTTP differs"
    code=$(get "${a[@]}" -r 100-199 -o part -w '%{http_code}' "$url")
    [ "$code" = 206 ] || fail "a range: $code"
    cmp -s part <(tail -c +101 "rec/cam0/$f" | head -c 100) || fail "the range's bytes"
    ln -s "$tmp/users" "rec/cam0/2027-01-01T00-00-00Z.mp4"
    for bad in "../../users" "..%2F..%2Fusers" "%2e%2e%2fcam0%2f$f" "$f.part" "x$f" 2027-01-01T00-00-00Z.mp4 2027-02-31T00-00-00Z.mp4; do
        code=$(get "${a[@]}" --path-as-is -o body -w "%{http_code}" "http://127.0.0.1:$hport/recordings/cam0/$bad")
        # (libsoup itself refuses an encoded slash with 400, and a digest login
        # for a target it reads otherwise than the client is refused, 401)
        case $code in 400 | 401 | 404) ;; *) fail "recordings/cam0/$bad: $code" ;; esac
        grep -q alice body && fail "recordings/cam0/$bad gave the users file"
    done
    code=$(get "${a[@]}" -o body -w '%{http_code}' "http://127.0.0.1:$hport/recordings/cam1/$f")
    [ "$code" = 404 ] || fail "a camera not recorded: $code"
    stop_server
    echo "$r"
    ;;
export)
    # An export of a span: a new MP4 from the key frame at or before its start
    # to its end, its stated length that of its pictures and the span's to
    # within a key-frame interval (a segment, 3 s, here), its pictures in order.
    serve --record rec --segment 3s 0
    segments rec/cam0 5 || fail "no segments"
    t0=$(name_time "$(oldest rec/cam0)")
    start=$(date -u -d "@$((t0 + 4))" +%Y-%m-%dT%H:%M:%SZ)
    end=$(date -u -d "@$((t0 + 9))" +%Y-%m-%dT%H:%M:%SZ)
    code=$(get -o span.mp4 -w '%{http_code}' "http://127.0.0.1:$hport/cam0/export.mp4?start=$start&end=$end")
    [ "$code" = 200 ] || fail "the export: $code $(head -c 200 span.mp4)"
    d=$(check duration span.mp4) || fail "the export: $d"
    length=${d%% s,*} n=${d#*s, }
    n=${n%% *}
    awk -v d="$length" -v n="$n" 'BEGIN { exit !(d >= 5 - 0.1 && d <= 5 + 3 + 1 && (d * 30 - n) ^ 2 < 4) }' ||
        fail "asked 5 s, got $d"
    r=$(check segments span.mp4) || fail "the export's pictures: $r"
    code=$(get -o body -w '%{http_code}' "http://127.0.0.1:$hport/cam0/export.mp4?start=$end&end=$start")
    [ "$code" = 400 ] || fail "an end before the start: $code"
    code=$(get -o body -w '%{http_code}' "http://127.0.0.1:$hport/cam0/export.mp4?start=2000-01-01T00:00:00Z&end=2000-01-01T00:01:00Z")
    [ "$code" = 404 ] || fail "a span with nothing recorded: $code"
    stop_server
    echo "asked 5 s: $d; $r"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
