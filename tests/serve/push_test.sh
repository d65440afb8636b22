#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# zkcam-serve pushing its cameras to relays on 127.0.0.1, one case per call: an SRT
# listener (ffmpeg) that decodes the pictures and restarts, an RTSP server in
# record mode (rtsp_receiver) with a login, the secret file and the URLs refused.
# Every wait bounded; the server, the relays and the board end with the case.
# Usage: push_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
# The stalled relay's case runs in a network namespace of its own, board and all,
# with small TCP buffers: a relay that reads nothing fills them in seconds.
if [ "$case_name" = rtsp_stalled ] && [ -z "${ZK_PUSH_NETNS:-}" ]; then
    unshare -n true 2>/dev/null || { echo "SKIP: no network namespace (needs root)"; exit 77; }
    ZK_PUSH_NETNS=1 exec unshare -n bash -c 'ip link set lo up &&
        sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536" net.ipv4.tcp_rmem="4096 16384 65536" &&
        exec bash "$0" "$@"' "$0" "$@"
fi
if [ -z "${ZKBOARD_NAME:-}" ]; then
    exec "$bin/zkboard" run --keep-going -- bash "$0" "$@"
fi
board_pid=$PPID
# shellcheck source=tests/serve/server_lib.sh
. "$here/server_lib.sh"

fail() {
    echo "FAIL: $*"
    for f in out err relay-err; do [ -f "$tmp/$f" ] && { echo "--- $f:"; grep -av '^[~ ]\|^u64In' "$tmp/$f" | tail -n 25; }; done
    exit 1
}
check() { client /usr/bin/python3 "$here/push_check.py" "$@"; }
# The slave simulator of this board, and a new one.
slave_pid() { client ps -o pid=,comm= --ppid "$board_pid" | awk '$2 == "zk-slave" { print $1 }'; }
new_slave() { env -u LD_PRELOAD "$bin/zk-slave" --chip 1 >/dev/null 2>&1 & }
# A UDP port free on 127.0.0.1 now.
free_udp_port() {
    client /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Starts the server with these options; sets server.
serve() {
    : >"$tmp/out"
    : >"$tmp/err"
    "$bin/zkcam-serve" --port 0 --http-port 0 "$@" >>"$tmp/out" 2>>"$tmp/err" &
    server=$!
    said "capturing" out || fail "the server did not start"
    hport=$(sed -n 's|.*browser: http://[^/]*:\([0-9]*\)/$|\1|p' out)
}
# An SRT listener keeping what it gets in FILE for at most 60 s: srt_relay PORT
# FILE [PASSPHRASE]; sets relay. srt-live-transmit keeps the stream as it comes.
srt_relay() {
    local url="srt://127.0.0.1:$1?mode=listener"
    [ -n "${3:-}" ] && url="$url&passphrase=$3"
    # Not through client(): $! is then the relay's own timeout, not a shell's.
    env -u LD_PRELOAD timeout 60 srt-live-transmit -q -a:no "$url" file://con >"$2" 2>>"$tmp/relay-err" &
    relay=$!
}
# Ends a relay the way a restarted one ends (SIGTERM: its files finished), within 10 s.
stop_relay() {
    kill -TERM "$1" 2>/dev/null
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
# Fails if the secret shows in the server's lines or in its command line.
secret_hidden() {
    grep -aqF -- "$1" out err && fail "the secret is in the server's lines"
    tr '\0' ' ' <"/proc/$server/cmdline" >cmdline || fail "no command line of the server"
    grep -aqF -- "$1" cmdline && fail "the secret is in the server's command line"
    return 0
}

case "$case_name" in
srt)
    # Camera 0 over SRT with a passphrase from a file: the listener decodes the
    # slave's pictures with their frame numbers rising; the passphrase shows in
    # neither the server's lines nor its command line.
    port=$(free_udp_port)
    pass="relay-passphrase-$RANDOM$RANDOM"
    echo "$pass" >secret
    chmod 600 secret
    srt_relay "$port" a.ts "$pass"
    sleep 0.5
    serve --push "srt://127.0.0.1:$port?streamid=box1/cam{cam}" --push-secret secret 0
    said "camera 0 pushes to srt://127.0.0.1:$port?streamid=box1/cam0 (SRT" out 5 || fail "no line naming the push"
    said "camera 0 pushing to srt://127.0.0.1:$port" out || fail "the push did not connect"
    sleep 4
    secret_hidden "$pass"
    # Nobody watching, the camera is captured for the push.
    client curl -s --max-time 10 "http://127.0.0.1:$hport/state.json" >state.json
    grep -q '"camera": 0, [^}]*"capturing": true' state.json || fail "camera 0 not captured while pushed: $(cat state.json)"
    stop_relay "$relay"
    stop_server
    result=$(check frames a.ts) || fail "the relay's stream: $result"
    echo "relay: $result"
    ;;
slave)
    # The slave dies under a push: the push stays connected and its stream goes on
    # with the new slave's pictures, without a line for a loss of the relay.
    port=$(free_udp_port)
    srt_relay "$port" a.ts
    sleep 0.5
    serve --push "srt://127.0.0.1:$port" 0
    said "camera 0 pushing to" out || fail "the push did not connect"
    sleep 2
    kill "$(slave_pid)"
    said "the capture ended" err || fail "no reason on standard error"
    new_slave
    # The pictures of the new slave reach the relay: it keeps more than before.
    size=$(stat -c %s a.ts)
    for ((i = 0; i < 300; i++)); do
        [ "$(stat -c %s a.ts)" -gt $((size + 400000)) ] && break
        sleep 0.1
    done
    sleep 1
    stop_server
    stop_relay "$relay"
    grep -aq "lost its push" out && fail "the relay counted lost when the capture failed"
    result=$(check resumes a.ts) || fail "the relay's stream: $result"
    echo "relay: $result"
    ;;
srt_restart)
    # The listener ends and comes back on the same port: one line for the loss,
    # one for the recovery, and the pictures flow again with later frame numbers.
    port=$(free_udp_port)
    srt_relay "$port" a.ts
    sleep 0.5
    serve --push "srt://127.0.0.1:$port?streamid=cam{cam}" 1
    said "camera 1 pushing to" out || fail "the push did not connect"
    sleep 3
    stop_relay "$relay"
    said "camera 1 lost its push to srt://127.0.0.1:$port?streamid=cam1: " out || fail "no line for the loss"
    sleep 1
    srt_relay "$port" b.ts
    said "camera 1 pushes to srt://127.0.0.1:$port?streamid=cam1 again" out 40 || fail "no line for the recovery"
    sleep 3
    stop_server
    stop_relay "$relay"
    [ "$(grep -c "lost its push" out)" = 1 ] || fail "not one line for the one loss"
    first=$(check frames a.ts) || fail "before the restart: $first"
    last=${first##* }
    second=$(check frames b.ts "$last") || fail "after the restart: $second"
    echo "before: $first; after: $second"
    ;;
rtsp)
    # RTSP ANNOUNCE and RECORD to a relay that wants a login: refused without the
    # secret (a line says so, the server goes on), recorded with it, the password
    # hidden.
    pass="pw-$RANDOM$RANDOM"
    echo "box1:$pass" >login
    chmod 600 login
    env -u LD_PRELOAD timeout 60 "$bin/rtsp_receiver" rec.h264 login >relay-out 2>>relay-err &
    receiver=$!
    said "^port " relay-out 10 || fail "the RTSP relay did not start"
    port=$(sed -n 's/^port //p' relay-out)
    serve --push "rtsp://127.0.0.1:$port/push" 0
    said "camera 0 cannot push to rtsp://127.0.0.1:$port/push: " out || fail "no line for the refused login"
    kill -0 "$server" 2>/dev/null || fail "the server ended with its push refused"
    stop_server
    serve --push "0=rtsp://127.0.0.1:$port/push" --push-secret login
    said "camera 0 pushing to rtsp://127.0.0.1:$port/push" out || fail "the push did not connect"
    grep -q "camera 1 pushes" out && fail "camera 1 pushes where only camera 0 was asked to"
    sleep 4
    secret_hidden "$pass"
    stop_server
    stop_relay "$receiver"
    result=$(check frames rec.h264) || fail "the relay's recording: $result"
    echo "relay: $result"
    ;;
rtsp_restart)
    # The RTSP relay ends and comes back on the same port: a line for the loss and
    # one for the recovery, and it records the later pictures.
    env -u LD_PRELOAD timeout 60 "$bin/rtsp_receiver" a.h264 >relay-out 2>>relay-err &
    receiver=$!
    said "^port " relay-out 10 || fail "the RTSP relay did not start"
    port=$(sed -n 's/^port //p' relay-out)
    serve --push "rtsp://127.0.0.1:$port/push" 1
    said "camera 1 pushing to rtsp://127.0.0.1:$port/push" out || fail "the push did not connect"
    sleep 3
    stop_relay "$receiver"
    said "camera 1 lost its push to rtsp://127.0.0.1:$port/push: " out || fail "no line for the loss"
    sleep 1
    env -u LD_PRELOAD timeout 60 "$bin/rtsp_receiver" --port "$port" b.h264 >relay-out 2>>relay-err &
    receiver=$!
    said "camera 1 pushes to rtsp://127.0.0.1:$port/push again" out 40 || fail "no line for the recovery"
    sleep 3
    stop_server
    stop_relay "$receiver"
    [ "$(grep -c "lost its push" out)" = 1 ] || fail "not one line for the one loss"
    first=$(check frames a.h264) || fail "before the restart: $first"
    last=${first##* }
    second=$(check frames b.h264 "$last") || fail "after the restart: $second"
    echo "before: $first; after: $second"
    ;;
rtsp_stalled)
    # A relay that stops reading (stopped, its TCP window full): an RTSP client of the same camera decodes on meanwhile, the push counts the
    # relay lost after 10 s of nothing taken, and the server still ends at once.
    env -u LD_PRELOAD timeout 120 "$bin/rtsp_receiver" rec.h264 >relay-out 2>>relay-err &
    receiver=$!
    said "^port " relay-out 10 || fail "the RTSP relay did not start"
    port=$(sed -n 's/^port //p' relay-out)
    serve --push "rtsp://127.0.0.1:$port/push" 0
    rport=$(sed -n 's|.*: rtsp://[^/]*:\([0-9]*\)/cam0$|\1|p' out | head -n 1)
    said "camera 0 pushing to rtsp://127.0.0.1:$port/push" out || fail "the push did not connect"
    sleep 1
    relay_pid=$(client pgrep -P "$receiver")
    [ -n "$relay_pid" ] || fail "no RTSP relay process"
    kill -STOP "$relay_pid"
    n=$(client timeout 30 ffprobe -v error -rtsp_transport tcp -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 -read_intervals %+4 "rtsp://127.0.0.1:$rport/cam0" | head -n 1)
    [ -n "$n" ] && [ "$n" -ge 40 ] || fail "the RTSP client beside the stalled push decoded '$n' pictures in 4 s"
    said "camera 0 lost its push to rtsp://127.0.0.1:$port/push: the relay took nothing for 10 s" out 30 ||
        fail "no line for the stalled relay"
    kill -CONT "$relay_pid"
    stop_server
    echo "beside the stalled push: $n pictures in 4 s; $(grep -a "took nothing" out)"
    ;;
secret)
    # A secret file others may read, or one of another kind, and URLs that would
    # show a secret or are not a push: status 2 and a line that says why, the
    # secret never in it.
    echo "box1:hunter2-secret" >open
    chmod 644 open
    echo "box1:hunter2-secret" >good
    chmod 600 good
    echo "short" >short
    chmod 600 short
    ln -s good link
    cases=(
        "can be read by others (mode 0644)|--push rtsp://127.0.0.1:1/a --push-secret open 0"
        "is a symbolic link|--push rtsp://127.0.0.1:1/a --push-secret link 0"
        "holds no SRT passphrase|--push srt://127.0.0.1:1 --push-secret short 0"
        "holds no RTSP login|--push rtsp://127.0.0.1:1/a --push-secret short 0"
        "no credentials in the URL|--push rtsp://box1:hunter2-secret@127.0.0.1:1/a 0"
        "no passphrase in the URL|--push srt://127.0.0.1:1?passphrase=hunter2-secret 0"
        "put {cam} in it|--push rtsp://127.0.0.1:1/a"
        "camera 1 is not served|--push 1=rtsp://127.0.0.1:1/a 0"
        "opens no port|--push srt://127.0.0.1:1?mode=listener 0"
        "needs its port|--push srt://127.0.0.1 0"
        "the relay's path|--push rtsp://127.0.0.1:1 0"
        "srt://HOST:PORT?streamid=... or rtsp://|--push http://127.0.0.1:1/a 0"
        "two pushes to|--push rtsp://127.0.0.1:1/a --push 0=rtsp://127.0.0.1:1/a 0"
        "--push-secret without --push|--push-secret good 0"
    )
    for c in "${cases[@]}"; do
        want=${c%%|*}
        read -ra args <<<"${c#*|}"
        "$bin/zkcam-serve" --port 0 --no-http "${args[@]}" >out 2>err
        status=$?
        [ $status = 2 ] || fail "${c#*|}: status $status, want 2"
        grep -qF -- "$want" err || fail "${c#*|}: no line saying '$want': $(cat err)"
        grep -aqF hunter2 out err && fail "${c#*|}: the secret in the server's lines"
    done
    echo "${#cases[@]} refused"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
