#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# zkcam-serve on a virtual board as its users see it, one case per call: RTSP
# clients (ffprobe, ffmpeg), browsers (curl, headless Chromium), the chip's other
# programs (zkcam grab). Every address is 127.0.0.1, every wait bounded, and the
# server and the board end with the case.
# Usage: serve_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
# The case runs on a board of its own, which it may restart the slave of.
if [ -z "${ZKBOARD_NAME:-}" ]; then
    exec "$bin/zkboard" run --keep-going -- bash "$0" "$@"
fi
board_pid=$PPID
tmp=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill -9 "$server" 2>/dev/null
    jobs -p | xargs -r kill -9 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp" || exit 1

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- server's $f:"; grep -av '^[~ ]\|^u64In' "$tmp/$f" | tail -n 25; }; done
    exit 1
}
# The clients run without the board's device emulation: they talk to the network only.
client() { env -u LD_PRELOAD "$@"; }
check() { client /usr/bin/python3 "$here/serve_check.py" "$@"; }

# Starts the server with these options on free ports; sets rport, hport, server.
serve() {
    # Emptied here, not by the background job's redirection: the wait below must
    # not read a former server's lines before the new one's shell truncates them.
    : >"$tmp/out"
    : >"$tmp/err"
    "$bin/zkcam-serve" --port 0 --http-port 0 "$@" >>"$tmp/out" 2>>"$tmp/err" &
    server=$!
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q "capturing" "$tmp/out" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || fail "the server ended at its start"
        sleep 0.1
    done
    rport=$(sed -n 's|.*: rtsps\?://127.0.0.1:\([0-9]*\)/cam.*|\1|p' "$tmp/out" | head -n 1)
    hport=$(sed -n 's|.*browser: https\?://127.0.0.1:\([0-9]*\)/$|\1|p' "$tmp/out")
    [ -n "$rport" ] || fail "no RTSP URL in the startup lines"
}
# Ends the server with SIGTERM: status 0 within 15 s.
stop_server() {
    kill -TERM "$server"
    local i
    for ((i = 0; i < 150; i++)); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$server" 2>/dev/null && fail "still running 15 s after SIGTERM"
    wait "$server"
    local status=$?
    server=""
    [ $status = 0 ] || fail "status $status after SIGTERM"
}
# Decoded pictures an RTSP client gets: frames URL TRANSPORT READ-INTERVAL
frames() {
    client timeout 30 ffprobe -v error -rtsp_transport "$2" -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 -read_intervals "$3" "$1" 2>>"$tmp/client-err" | head -n 1
}
# Waits up to 20 s for a line of the server's.
said() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -aq "$1" "$tmp/$2" && return 0
        sleep 0.1
    done
    return 1
}
# The slave simulator of this board.
# (ps runs without the board's layers: it needs none, and under the sanitizer
# build's layers procps waits on the C library's locale lock for ever.)
slave_pid() { client ps -o pid=,comm= --ppid "$board_pid" | awk '$2 == "zk-slave" { print $1 }'; }
new_slave() { env -u LD_PRELOAD "$bin/zk-slave" --chip 1 >/dev/null 2>&1 & }
# Enough pictures for a few seconds of a 30/s camera, with room for a slow machine.
enough() { [ -n "$1" ] && [ "$1" -ge "$2" ]; }

case "$case_name" in
rtsp)
    # Two clients at once, over TCP and UDP, both decode the camera's pictures; a
    # late one decodes a picture from the first few it gets (a key frame at its
    # join, not at the next interval); SIGTERM ends the sessions with status 0.
    serve
    url=rtsp://127.0.0.1:$rport/cam0
    frames "$url" tcp %+4 >a &
    a=$!
    frames "$url" udp %+4 >b &
    b=$!
    said "connected (2 clients)" out || fail "the two clients did not both connect"
    sleep 1
    late=$(frames "$url" tcp "%+#5")
    wait $a $b
    enough "$(cat a)" 40 || fail "TCP client: '$(cat a)' pictures"
    enough "$(cat b)" 40 || fail "UDP client: '$(cat b)' pictures"
    enough "$late" 1 || fail "the late client decoded nothing from its first 5 packets"
    # Every picture whole: the decoder reports none it had to patch up.
    client timeout 30 ffmpeg -v warning -rtsp_transport tcp -i "$url" -t 3 -an -f null - >warn 2>&1
    grep -q "corrupt\|error while decoding\|non monoton" warn && fail "damaged pictures: $(sort warn | uniq -c | head -n 5)"
    [ "$(grep -c "rtsp client .* left" out)" = 4 ] || fail "not 4 clients' left lines"
    # The chip library's lines stay out of the server's own (it shows them with -v).
    grep -aq "have checked pci target" out err && fail "the library's lines in the server's"
    grep -q "H.264 by x264enc\|H.264 by v4l2h264enc" out || fail "no line about the encoder"
    frames "$url" tcp %+30 >c &
    c=$!
    said "connected (1 clients)" out && sleep 1
    stop_server
    wait $c
    enough "$(cat c)" 1 || fail "the client of the ended server got nothing first"
    ;;
stalled)
    # A client that stops reading is dropped, over RTSP and HTTP, while another
    # client of the same capture goes on.
    serve
    check rtsp-stall "$rport" /cam0 12 >rs &
    a=$!
    check http-stall "$hport" /cam0.mjpeg 12 >hs &
    b=$!
    said "watching camera 0" out || fail "the stalled browser did not connect"
    n=$(frames rtsp://127.0.0.1:$rport/cam0 tcp %+8)
    wait $a $b
    [ "$(cat rs)" = dropped ] || fail "the stalled RTSP client was '$(cat rs)'"
    [ "$(cat hs)" = dropped ] || fail "the stalled browser was '$(cat hs)'"
    enough "$n" 100 || fail "the other client got '$n' pictures"
    grep -q "rtsp client .* dropped: it read nothing" out || fail "no line about the dropped RTSP client"
    grep -q "http client .* dropped: it did not read" out || fail "no line about the dropped browser"
    stop_server
    ;;
slave_killed)
    # The slave dies mid-stream: the clients get the end of their streams, the
    # server says why and serves again once a new slave answers. With
    # --no-restart the server ends with status 1 instead.
    serve
    client timeout 60 ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:$rport/cam0 -f null - &
    rtsp_client=$!
    client timeout 60 curl -s -o live.mjpeg http://127.0.0.1:$hport/cam0.mjpeg &
    http_client=$!
    said "watching camera 0" out || fail "no browser"
    said "rtsp client .* connected" out || fail "no RTSP client"
    sleep 2
    kill "$(slave_pid)"
    said "the capture ended" err || fail "no reason on standard error"
    said "rtsp client .* left" out || fail "the RTSP client was not ended"
    said "http client .* left" out || fail "the browser was not ended"
    wait $rtsp_client
    status=$?
    [ $status = 124 ] && fail "the RTSP client was still running after 60 s"
    wait $http_client
    [ $? = 0 ] || fail "the live view did not end cleanly"
    grep -aq "No reply from the slave chip\|delivered no picture" err || fail "the capture's own reason is missing"
    grep -aq "the library's last lines (--verbose shows them all):" err || fail "no library lines with the failure"
    new_slave
    # The new slave answers first what was sent to the dead one; the next capture
    # reads that away. A capture that starts before the slave is up fails, and the
    # next client's capture serves.
    sleep 1
    for try in 1 2 3; do
        n=$(frames rtsp://127.0.0.1:$rport/cam0 tcp %+3)
        enough "$n" 10 && break
        echo "try $try: '$n'"
    done
    enough "$n" 10 || fail "after the new slave: '$n' pictures"
    stop_server
    # --no-restart: the same fault ends the server.
    serve --no-restart
    client timeout 60 curl -s -o /dev/null http://127.0.0.1:$hport/cam0.mjpeg &
    said "watching camera 0" out || fail "no browser with --no-restart"
    sleep 1
    for p in $(client ps -o pid=,comm= --ppid $$ | awk '$2 == "zk-slave" { print $1 }'); do kill "$p"; done
    for ((i = 0; i < 300; i++)); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$server" 2>/dev/null && fail "--no-restart: still running 30 s after the fault"
    wait "$server"
    status=$?
    server=""
    [ $status = 1 ] || fail "--no-restart: status $status, want 1"
    ;;
auth)
    # Users from an owner-only file: a wrong password is refused on both sides,
    # the right one served; a file others can read, and another address than
    # loopback without users, are refused before anything listens.
    printf '# viewers\nalice:s3cret\nbob:other:pass\n' >users
    chmod 600 users
    serve --users users
    bad=$(frames rtsp://alice:wrong@127.0.0.1:$rport/cam0 tcp %+1)
    [ -z "$bad" ] || [ "$bad" = 0 ] || fail "a wrong password got $bad pictures"
    grep -q "401" client-err || fail "no 401 for the wrong RTSP password: $(cat client-err)"
    n=$(frames rtsp://alice:s3cret@127.0.0.1:$rport/cam0 tcp %+2)
    enough "$n" 1 || fail "alice got '$n' pictures"
    n=$(frames "rtsp://bob:other:pass@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 1 || fail "bob (a colon in the password) got '$n' pictures"
    code() { client curl -s -o "$tmp/body" -w '%{http_code}' --max-time 20 "$@"; }
    [ "$(code http://127.0.0.1:$hport/cam0.jpg)" = 401 ] || fail "no password: not 401"
    [ "$(code --digest -u alice:wrong http://127.0.0.1:$hport/cam0.jpg)" = 401 ] || fail "wrong password: not 401"
    # Basic sends the password as it is: not without TLS.
    [ "$(code --basic -u alice:s3cret http://127.0.0.1:$hport/cam0.jpg)" = 401 ] || fail "basic without TLS: not 401"
    [ "$(code --digest -u alice:s3cret http://127.0.0.1:$hport/cam0.jpg)" = 200 ] || fail "alice: not 200"
    check jpeg body 1280x720 >/dev/null || fail "alice's picture"
    grep -aq "s3cret" out err && fail "a password in the server's lines"
    stop_server
    # Inside TLS: RTSPS and HTTPS from one certificate, basic allowed there.
    client openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout key.pem -out cert.pem \
        >/dev/null 2>&1 || fail "openssl could not make a certificate"
    serve --users users --tls-cert cert.pem --tls-key key.pem
    grep -q "rtsps://127.0.0.1:$rport/cam0" out || fail "no rtsps URL"
    [ "$(code -k --basic -u alice:s3cret https://127.0.0.1:$hport/cam0.jpg)" = 200 ] || fail "basic in TLS: not 200"
    [ "$(code -k --basic -u alice:wrong https://127.0.0.1:$hport/cam0.jpg)" = 401 ] || fail "TLS, wrong password: not 401"
    [ "$(code http://127.0.0.1:$hport/cam0.jpg)" = 000 ] || fail "plain HTTP answered on the TLS port"
    n=$(frames rtsps://alice:s3cret@127.0.0.1:$rport/cam0 tcp %+2)
    enough "$n" 1 || fail "RTSPS: '$n' pictures"
    stop_server
    chmod 644 users
    "$bin/zkcam-serve" --users users --port 0 --no-http >out 2>err
    [ $? = 1 ] || fail "a users file others can read: status $?"
    grep -q "can be read by others (mode 0644)" err || fail "no reason for the users file"
    grep -q "s3cret" err && fail "the password in the refusal"
    # 192.0.2.1 is a documentation address: refused before any socket.
    for extra in "" "--no-http"; do
        "$bin/zkcam-serve" --bind 192.0.2.1 --port 0 $extra >out 2>err
        [ $? = 2 ] || fail "--bind 192.0.2.1 without users: status $?"
        grep -q "refusing to serve on 192.0.2.1 without authentication" err || fail "no reason for --bind"
    done
    ;;
idle)
    # Nobody watching, the chip is free: zkcam grab takes it while the server
    # runs; while a browser watches, the server holds it; once it leaves, free again.
    serve
    "$bin/zkcam" grab 0 -n 3 -o idle.nv12 >grab 2>&1 || fail "zkcam grab beside an idle server: $(cat grab)"
    client timeout 4 curl -s -o /dev/null http://127.0.0.1:$hport/cam0.mjpeg &
    a=$!
    said "watching camera 0" out || fail "no browser"
    sleep 1
    "$bin/zkcam" grab 0 -n 1 -o busy.nv12 >grab 2>&1 && fail "zkcam grab took the chip while it is watched"
    grep -q "in use by PID" grab || fail "no 'in use' line: $(cat grab)"
    wait $a
    said "http client .* left" out || fail "the browser did not leave"
    for ((i = 0; i < 50; i++)); do
        "$bin/zkcam" grab 0 -n 3 -o again.nv12 >grab 2>&1 && break
        sleep 0.2
    done
    [ $i -lt 50 ] || fail "the chip was not freed after the last client: $(cat grab)"
    stop_server
    ;;
http)
    # The snapshot has the set size and the pattern; the live view's parts are
    # well-formed JPEG pictures in order; the page names each camera's RTSP URL;
    # the state says what runs.
    serve -v --size 640x480 0
    code=$(client curl -s -o snap.jpg -w '%{http_code} %{content_type}' --max-time 20 http://127.0.0.1:$hport/cam0.jpg)
    [ "$code" = "200 image/jpeg" ] || fail "/cam0.jpg: $code"
    check jpeg snap.jpg 640x480 >/dev/null || fail "/cam0.jpg is not the camera's picture"
    type=$(client curl -s -o live.mjpeg -w '%{content_type}' --max-time 3 http://127.0.0.1:$hport/cam0.mjpeg)
    [ "$type" = "multipart/x-mixed-replace;boundary=zkpicture" ] || fail "live view's type: $type"
    check multipart live.mjpeg >/dev/null || fail "the live view's parts"
    grep -aq "have checked pci target" err || fail "-v: no library lines on standard error"
    for path in /cam1.jpg /cam1.mjpeg /cam2.jpg /nothing; do
        [ "$(client curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$hport$path)" = 404 ] || fail "$path: not 404"
    done
    client curl -s http://127.0.0.1:$hport/ >page.html
    grep -q "<code>rtsp://127.0.0.1:$rport/cam0</code>" page.html || fail "the page has no RTSP URL"
    grep -q '<img src="/cam0.mjpeg"' page.html || fail "the page has no live view"
    grep -q "640x480" page.html || fail "the page has no size"
    client curl -s http://127.0.0.1:$hport/state.json >state.json
    client /usr/bin/python3 -c '
import json, sys
s = json.load(open("state.json"))
c = s["cameras"]
assert [x["camera"] for x in c] == [0], c
assert (c[0]["width"], c[0]["height"]) == (640, 480), c
assert c[0]["pictures"] > 0 and c[0]["jpeg_pictures"] > 0, c
assert s["clients"]["http"] == 0 and s["clients"]["rtsp"] == 0, s
# Nobody watches: not captured, nothing measured.
assert c[0]["capturing"] is False and c[0]["measured_fps"] == 0, c
' || fail "/state.json: $(cat state.json)"
    # Watched, it is captured at a measured rate beside the set one.
    client timeout 60 curl -s -o /dev/null http://127.0.0.1:$hport/cam0.mjpeg &
    a=$!
    said "watching camera 0" out || fail "no browser"
    for ((i = 0; i < 100; i++)); do
        client curl -s http://127.0.0.1:$hport/state.json >state.json
        grep -q '"measured_fps": [1-9]' state.json && break
        sleep 0.1
    done
    client /usr/bin/python3 -c '
import json
c = json.load(open("state.json"))["cameras"]
assert c[0]["capturing"] is True and c[0]["fps"] == 30 and 0 < c[0]["measured_fps"] <= 31, c
' || fail "/state.json while watched: $(cat state.json)"
    kill $a
    stop_server
    ;;
browser)
    # Headless Chromium shows the page: the live view holds the slave's bars, and
    # two screenshots a moment apart differ (the pictures move).
    command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
    serve 0
    shot() {
        local sandbox=""
        [ "$(id -u)" = 0 ] && sandbox=--no-sandbox
        client timeout 60 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
            --disable-component-update --disable-sync --user-data-dir="$tmp/profile-$1" $sandbox \
            --window-size=1000,800 --timeout=4000 --screenshot="$tmp/$1.png" "http://127.0.0.1:$hport/" \
            >"$tmp/chromium-$1" 2>&1
        [ -s "$tmp/$1.png" ] || fail "no screenshot: $(tail -n 5 "$tmp/chromium-$1")"
    }
    shot one
    sleep 1
    shot two
    check page one.png >/dev/null || fail "the first screenshot: $(check page one.png 2>&1)"
    check page two.png >/dev/null || fail "the second screenshot"
    check differ one.png two.png >/dev/null || fail "the pictures: $(check differ one.png two.png 2>&1)"
    stop_server
    ;;
colours)
    # Every stream, decoded by ffmpeg to RGB, has the colours of the camera's own
    # picture (zkcam snapshot's conversion) at the bars' centres: H.264 says
    # which samples it carries (BT.601, the video range) and the JPEGs hold the
    # full range they are read as.
    "$bin/zkcam" snapshot 0 -o camera.png >snapshot 2>&1 || fail "zkcam snapshot: $(tail -n 3 snapshot)"
    running=""
    while read -r codec stream input; do
        if [ "$codec" != "$running" ]; then
            [ -n "$running" ] && stop_server
            serve --codec "$codec" 0
            running=$codec
        fi
        input=${input//RPORT/$rport}
        # shellcheck disable=SC2086 # the input's options, split as written
        client timeout 30 ffmpeg -v error -y ${input//HPORT/$hport} -frames:v 1 -pix_fmt rgb24 "$stream.png" \
            >"$stream.log" 2>&1 </dev/null || fail "$stream: ffmpeg: $(tail -n 3 "$stream.log")"
        check colours camera.png "$stream.png" >"$stream.off" 2>&1 || fail "$stream: $(cat "$stream.off")"
    done <<EOF
h264 rtsp-h264 -rtsp_transport tcp -i rtsp://127.0.0.1:RPORT/cam0
h264 http-jpg -i http://127.0.0.1:HPORT/cam0.jpg
h264 http-mjpeg -f mpjpeg -i http://127.0.0.1:HPORT/cam0.mjpeg
mjpeg rtsp-mjpeg -rtsp_transport tcp -i rtsp://127.0.0.1:RPORT/cam0
EOF
    stop_server
    ;;
timestamps)
    # The packets' time stamps are the capture's: one picture period apart (or a
    # few, for a picture a slow consumer let go), for either codec, while other
    # clients join and leave the same media.
    for codec in h264 mjpeg; do
        serve --codec $codec 0
        url=rtsp://127.0.0.1:$rport/cam0
        client timeout 30 ffprobe -v warning -rtsp_transport tcp -select_streams v:0 -show_entries packet=pts \
            -of csv=p=0 -read_intervals %+5 "$url" >packets 2>warn &
        a=$!
        said "connected (1 clients)" out || fail "$codec: the client did not connect"
        joiners=""
        for ((i = 0; i < 4; i++)); do
            sleep 0.7
            frames "$url" tcp %+1 >/dev/null &
            joiners="$joiners $!"
        done
        # shellcheck disable=SC2086 # the joiners' process ids
        wait $a $joiners
        check intervals packets 30 >intervals 2>&1 || fail "$codec: $(cat intervals)"
        grep -q "non monoton" warn && fail "$codec: $(sort warn | uniq -c | head -n 3)"
        stop_server
    done
    ;;
joiners)
    # Four clients that join an idle server at the same moment each decode whole
    # pictures from their first on, five times over: none is added to the media
    # while a picture (the key frame another's join asked for) is on its way.
    serve 0
    for round in 1 2 3 4 5; do
        readers=""
        for i in 1 2 3 4; do
            client timeout 30 ffmpeg -v warning -rtsp_transport tcp -i rtsp://127.0.0.1:$rport/cam0 -t 2 -an \
                -f null - >"warn-$round-$i" 2>&1 </dev/null &
            readers="$readers $!"
        done
        # shellcheck disable=SC2086 # the readers' process ids
        wait $readers
        for i in 1 2 3 4; do
            [ -s "warn-$round-$i" ] && fail "round $round, client $i: $(sort "warn-$round-$i" | uniq -c | head -n 3)"
        done
        # Idle again before the next round: its clients find no capture running.
        for ((t = 0; t < 100; t++)); do
            [ "$(grep -c "rtsp client .* left" out)" -ge $((round * 4)) ] && break
            sleep 0.1
        done
        client curl -s http://127.0.0.1:$hport/state.json | grep -q '"rtsp": 0' || fail "round $round: clients left over"
    done
    stop_server
    ;;
busy)
    # While another program holds the chip, each client is told so at once; once
    # it is free, the next client is served at once, however many were refused
    # before (a back-off for a busy chip had grown to 30 s), over HTTP and RTSP.
    serve 0
    "$bin/zkcam" grab 0 -v -n 1000000 -o /dev/null >grab 2>&1 &
    holder=$!
    # It holds the chip once the library has found the slave.
    said "have checked pci target" grab || fail "zkcam grab did not start: $(tail -n 3 grab)"
    for try in 1 2 3 4 5; do
        code=$(client curl -s -o body -w '%{http_code}' --max-time 20 http://127.0.0.1:$hport/cam0.jpg)
        [ "$code" = 503 ] || fail "busy chip, try $try: $code"
        grep -q "in use by PID $holder" body || fail "busy chip, try $try: '$(cat body)'"
        n=$(frames rtsp://127.0.0.1:$rport/cam0 tcp %+1)
        enough "$n" 1 && fail "busy chip, try $try: an RTSP client got $n pictures"
    done
    kill "$holder"
    wait "$holder"
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 http://127.0.0.1:$hport/cam0.jpg)
    [ "$code" = 200 ] || fail "the chip free again: $code ($(cat snap.jpg))"
    check jpeg snap.jpg 1280x720 >/dev/null || fail "the chip free again: not the camera's picture"
    n=$(frames rtsp://127.0.0.1:$rport/cam0 tcp %+2)
    enough "$n" 10 || fail "the chip free again: an RTSP client got '$n' pictures"
    stop_server
    ;;
crash)
    # The capture process crashes under a live view: clients that come at once,
    # inside the back-off, wait for the next capture and are served by it, over
    # RTSP and HTTP (an RTSP client had got the ended media, or was hung up with
    # the clients of the crashed capture).
    serve 0
    client timeout 60 curl -s -o /dev/null http://127.0.0.1:$hport/cam0.mjpeg &
    said "watching camera 0" out || fail "no browser"
    sleep 1
    capture=$(client ps -o pid=,args= --ppid "$server" | awk '/--capture-process/ { print $1 }')
    [ -n "$capture" ] || fail "no capture process"
    kill -9 "$capture"
    said "the capture ended (signal" err || fail "no line about the crash"
    frames rtsp://127.0.0.1:$rport/cam0 tcp %+2 >n &
    a=$!
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 http://127.0.0.1:$hport/cam0.jpg)
    [ "$code" = 200 ] || fail "a snapshot right after the crash: $code ($(head -c 200 snap.jpg))"
    check jpeg snap.jpg 1280x720 >/dev/null || fail "a snapshot right after the crash: not the camera's picture"
    wait $a
    enough "$(cat n)" 10 || fail "an RTSP client right after the crash got '$(cat n)' pictures: $(tail -n 2 client-err)"
    stop_server
    ;;
descriptors)
    # While a browser keeps the capture of camera 0 running, camera 1 starts and
    # stops for each of ten snapshots: the capture process holds no more
    # descriptors after the tenth than after the second.
    serve
    client timeout 120 curl -s -o /dev/null http://127.0.0.1:$hport/cam0.mjpeg &
    said "watching camera 0" out || fail "no browser"
    capture=$(client ps -o pid=,args= --ppid "$server" | awk '/--capture-process/ { print $1 }')
    [ -n "$capture" ] || fail "no capture process"
    for ((i = 1; i <= 10; i++)); do
        code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 http://127.0.0.1:$hport/cam1.jpg)
        [ "$code" = 200 ] || fail "snapshot $i: $code"
        # Its camera stopped before the next: the snapshot's client has left.
        for ((t = 0; t < 200; t++)); do
            [ "$(grep -c "http client .* left" out)" -ge $i ] && break
            sleep 0.1
        done
        [ $i = 2 ] && second=$(ls /proc/$capture/fd | wc -l)
    done
    tenth=$(ls /proc/$capture/fd | wc -l)
    [ "$(client ps -o pid= --ppid "$server" | tr -d ' ')" = "$capture" ] || fail "the capture process changed"
    [ "$tenth" -le "$second" ] || fail "the capture process's descriptors grew from $second to $tenth over 8 starts"
    stop_server
    ;;
damaged)
    # Damaged RTSP requests are refused by the server library; it serves on.
    serve
    check damaged "$rport" >/dev/null || fail "damaged requests"
    kill -0 "$server" || fail "the server ended"
    n=$(frames rtsp://127.0.0.1:$rport/cam0 tcp %+2)
    enough "$n" 10 || fail "after the damaged requests: '$n' pictures"
    stop_server
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "ok $case_name"
