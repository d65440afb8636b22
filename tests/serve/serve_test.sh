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
# The bind case runs in a network namespace of its own, board and all: the
# board's sockets are the namespace's, and only the loopback is there.
if { [ "$case_name" = bind ] || [ "$case_name" = onvif_multicast ]; } && [ -z "${ZK_SERVE_NETNS:-}" ]; then
    ns=-n
    [ "$(id -u)" = 0 ] || ns=-rn
    unshare $ns true 2>/dev/null || { echo "SKIP: no network namespace"; exit 77; }
    ZK_SERVE_NETNS=1 exec unshare $ns bash "$0" "$@"
fi
# The case runs on a board of its own, which it may restart the slave of.
if [ -z "${ZKBOARD_NAME:-}" ]; then
    exec "$bin/zkboard" run --keep-going -- bash "$0" "$@"
fi
board_pid=$PPID
# shellcheck source=tests/serve/server_lib.sh
. "$here/server_lib.sh"

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- server's $f:"; grep -av '^[~ ]\|^u64In' "$tmp/$f" | tail -n 25; }; done
    exit 1
}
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
    rport=$(sed -n 's|.*: rtsps\?://[^/]*:\([0-9]*\)/cam.*|\1|p' "$tmp/out" | head -n 1)
    hport=$(sed -n 's|.*browser: https\?://[^/]*:\([0-9]*\)/$|\1|p' "$tmp/out")
    [ -n "$rport" ] || fail "no RTSP URL in the startup lines"
}
# Decoded pictures an RTSP client gets: frames URL TRANSPORT READ-INTERVAL
frames() {
    client timeout 30 ffprobe -v error -rtsp_transport "$2" -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 -read_intervals "$3" "$1" 2>>"$tmp/client-err" | head -n 1
}
# The slave simulator of this board.
# (ps runs without the board's layers: it needs none, and under the sanitizer
# build's layers procps waits on the C library's locale lock for ever.)
slave_pid() { client ps -o pid=,comm= --ppid "$board_pid" | awk '$2 == "zk-slave" { print $1 }'; }
new_slave() { env -u LD_PRELOAD "$bin/zk-slave" --chip 1 >/dev/null 2>&1 & }
# Enough pictures for a few seconds of a 30/s camera, with room for a slow machine.
enough() { [ -n "$1" ] && [ "$1" -ge "$2" ]; }
# puppeteer-core, which drives the headless Chromium of the WebRTC cases, from
# npm into the build tree (ZK_NODE_DIR) once, at the first case that needs it.
puppeteer() {
    [ -n "${ZK_NODE_DIR:-}" ] && command -v node >/dev/null && command -v npm >/dev/null || return 1
    mkdir -p "$ZK_NODE_DIR" || return 1
    (
        flock 9
        [ -d "$ZK_NODE_DIR/node_modules/puppeteer-core" ] ||
            client timeout 180 npm install --prefix "$ZK_NODE_DIR" --no-audit --no-fund --no-save \
                puppeteer-core@22 >"$ZK_NODE_DIR/npm.log" 2>&1
    ) 9>"$ZK_NODE_DIR/.lock"
    [ -d "$ZK_NODE_DIR/node_modules/puppeteer-core" ]
}
# The page in headless Chromium: view NAME END, what it saw in NAME.json, its
# picture in NAME.png (webrtc_check.js).
view() {
    client timeout 120 env NODE_PATH="$ZK_NODE_DIR/node_modules" node "$here/webrtc_check.js" \
        "http://127.0.0.1:$hport/" "$tmp/$1.png" "$2" >"$tmp/$1.json" 2>"$tmp/$1.err"
}

# npm's ONVIF client (Profile S), installed once into the build tree for the
# cases that take it; prints its modules' directory, or the case is skipped.
onvif_modules() {
    local dir=${ZK_ONVIF_NODE_DIR:-}
    [ -n "$dir" ] && command -v node >/dev/null && command -v npm >/dev/null || return 1
    mkdir -p "$dir" || return 1
    (
        flock -w 300 9 || exit 1
        [ -f "$dir/node_modules/onvif/package.json" ] && exit 0
        client timeout 240 npm install --prefix "$dir" --no-audit --no-fund --no-save onvif@0.8.3 >"$dir/install.log" 2>&1
    ) 9>"$dir/.lock" || return 1
    echo "$dir/node_modules"
}
onvif_client() { client timeout 90 node "$here/onvif_client.js" "$@"; }
# POSTs a file to a service of the device: status and body (in "$tmp/soap").
soap() {
    client curl -s -o "$tmp/soap" -w '%{http_code}' --max-time 20 -H 'Content-Type: application/soap+xml' \
        --data-binary @"$2" "http://127.0.0.1:$hport/onvif/$1"
}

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
    # The last client's line may follow its end by a moment.
    for ((t = 0; t < 100; t++)); do
        [ "$(grep -c "rtsp client .* left" out)" -ge 4 ] && break
        sleep 0.1
    done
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
    n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+8)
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
    client timeout 60 ffmpeg -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:$rport/cam0" -f null - &
    rtsp_client=$!
    client timeout 60 curl -s -o live.mjpeg "http://127.0.0.1:$hport/cam0.mjpeg" &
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
    wait "$http_client" || fail "the live view did not end cleanly"
    grep -aq "No reply from the slave chip\|delivered no picture" err || fail "the capture's own reason is missing"
    grep -aq "the library's last lines (--verbose shows them all):" err || fail "no library lines with the failure"
    # The capture's own lines under that heading, not the server's.
    sed -n "/the library's last lines (--verbose shows them all):/{n;p;q}" err | grep -aq '^[^z]' ||
        fail "the library's lines are not under their heading"
    grep -aq $'\e' err && fail "colour codes in the server's lines"
    new_slave
    # The new slave answers first what was sent to the dead one; the next capture
    # reads that away. A capture that starts before the slave is up fails, and the
    # next client's capture serves.
    sleep 1
    for try in 1 2 3; do
        n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+3)
        enough "$n" 10 && break
        echo "try $try: '$n'"
    done
    enough "$n" 10 || fail "after the new slave: '$n' pictures"
    stop_server
    # --no-restart: the same fault ends the server.
    serve --no-restart
    client timeout 60 curl -s -o /dev/null "http://127.0.0.1:$hport/cam0.mjpeg" &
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
    bad=$(frames "rtsp://alice:wrong@127.0.0.1:$rport/cam0" tcp %+1)
    [ -z "$bad" ] || [ "$bad" = 0 ] || fail "a wrong password got $bad pictures"
    grep -q "401" client-err || fail "no 401 for the wrong RTSP password: $(cat client-err)"
    said 'RTSP login refused for 127.0.0.1, user "alice"' out || fail "no line about alice's refused login"
    n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+1)
    [ -z "$n" ] || [ "$n" = 0 ] || fail "no login got $n pictures"
    said "RTSP login refused for 127.0.0.1, no user name" out || fail "no line about the client without a login"
    n=$(frames "rtsp://alice:s3cret@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 1 || fail "alice got '$n' pictures"
    n=$(frames "rtsp://bob:other:pass@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 1 || fail "bob (a colon in the password) got '$n' pictures"
    [ "$(grep -c "login refused" out)" = 2 ] || fail "the right logins were said refused: $(grep "login refused" out)"
    # Someone trying password after password does not flood the lines.
    r=$(check rtsp-logins "$rport" /cam0 mallory 20) || fail "made-up logins: $r"
    [ "$r" = "20 refused" ] || fail "made-up logins: $r"
    said 'RTSP login refused for 127.0.0.1, user "mallory"' out || fail "no line about mallory"
    lines=$(grep -c 'user "mallory"' out)
    [ "$lines" -lt 20 ] || fail "$lines lines for 20 refused logins"
    grep -aq "wrong" out err && fail "a password in the server's lines"
    code() { client curl -s -o "$tmp/body" -w '%{http_code}' --max-time 20 "$@"; }
    [ "$(code "http://127.0.0.1:$hport/cam0.jpg")" = 401 ] || fail "no password: not 401"
    [ "$(code --digest -u alice:wrong "http://127.0.0.1:$hport/cam0.jpg")" = 401 ] || fail "wrong password: not 401"
    # Basic sends the password as it is: not without TLS.
    [ "$(code --basic -u alice:s3cret "http://127.0.0.1:$hport/cam0.jpg")" = 401 ] || fail "basic without TLS: not 401"
    [ "$(code --digest -u alice:s3cret "http://127.0.0.1:$hport/cam0.jpg")" = 200 ] || fail "alice: not 200"
    check jpeg body 1280x720 >/dev/null || fail "alice's picture"
    grep -aq "s3cret" out err && fail "a password in the server's lines"
    stop_server
    # Inside TLS: RTSPS and HTTPS from one certificate, basic allowed there.
    client openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout key.pem -out cert.pem \
        >/dev/null 2>&1 || fail "openssl could not make a certificate"
    serve --users users --tls-cert cert.pem --tls-key key.pem
    grep -q "rtsps://127.0.0.1:$rport/cam0" out || fail "no rtsps URL"
    [ "$(code -k --basic -u alice:s3cret "https://127.0.0.1:$hport/cam0.jpg")" = 200 ] || fail "basic in TLS: not 200"
    [ "$(code -k --basic -u alice:wrong "https://127.0.0.1:$hport/cam0.jpg")" = 401 ] || fail "TLS, wrong password: not 401"
    [ "$(code "http://127.0.0.1:$hport/cam0.jpg")" = 000 ] || fail "plain HTTP answered on the TLS port"
    # A connection that never starts its handshake is closed as a silent one.
    [ "$(check silent "$hport" 3 20 | tail -n 1)" = "closed 3 of 3" ] || fail "silent TLS connections were kept"
    [ "$(code -k -X POST -d x "https://127.0.0.1:$hport/")" = 405 ] || fail "POST inside TLS: not 405"
    n=$(frames "rtsps://alice:s3cret@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 1 || fail "RTSPS: '$n' pictures"
    stop_server
    # Inside TLS the pictures never leave the TLS connection: a SETUP for RTP over
    # UDP is refused, interleaved on the connection is served.
    serve --tls-cert cert.pem --tls-key key.pem
    udp=$(check rtsp-setup "$rport" /cam0 udp tls) || fail "RTSPS over UDP: $udp"
    case "$udp" in "RTSP/1.0 461 "*) ;; *) fail "RTSPS, a SETUP for UDP: $udp" ;; esac
    tcp=$(check rtsp-setup "$rport" /cam0 tcp tls) || fail "RTSPS interleaved: $tcp"
    case "$tcp" in "RTSP/1.0 200 OK; RTP/AVP/TCP;"*) ;; *) fail "RTSPS, a SETUP for TCP: $tcp" ;; esac
    # Beyond --max-clients, refused inside TLS too, with 503.
    stop_server
    serve --tls-cert cert.pem --tls-key key.pem --max-clients 1
    env -u LD_PRELOAD ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsps://127.0.0.1:$rport/cam0" -t 30 -an \
        -f null - 2>/dev/null &
    reader=$!
    said "connected (1 clients)" out || fail "no RTSPS client"
    r=$(check rtsp-status "$rport" /cam0 tls) || fail "the refused RTSPS client: $r"
    [ "$r" = "RTSP/1.0 503 Service Unavailable; CSeq 7; Retry-After 5; closed" ] ||
        fail "the refused RTSPS client read: $r"
    kill $reader
    wait $reader 2>/dev/null
    # Without TLS both transports are served.
    stop_server
    serve
    udp=$(check rtsp-setup "$rport" /cam0 udp) || fail "RTSP over UDP: $udp"
    case "$udp" in "RTSP/1.0 200 OK; RTP/AVP;unicast;client_port=50000-50001"*) ;; *) fail "RTSP, UDP: $udp" ;; esac
    stop_server
    chmod 644 users
    "$bin/zkcam-serve" --users users --port 0 --no-http >out 2>err
    status=$?
    [ "$status" = 2 ] || fail "a users file others can read: status $status"
    grep -q "can be read by others (mode 0644)" err || fail "no reason for the users file"
    grep -q "s3cret" err && fail "the password in the refusal"
    # 192.0.2.1 is a documentation address: refused before any socket.
    for extra in "" "--no-http"; do
        "$bin/zkcam-serve" --bind 192.0.2.1 --port 0 $extra >out 2>err
        status=$?
        [ "$status" = 2 ] || fail "--bind 192.0.2.1 without users: status $status"
        grep -q "refusing to serve on 192.0.2.1 without authentication" err || fail "no reason for --bind"
    done
    ;;
idle)
    # Nobody watching, the chip is free: zkcam grab takes it while the server
    # runs; while a browser watches, the server holds it; once it leaves, free again.
    serve
    # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
    "$bin/zkcam" grab 0 -n 3 -o idle.nv12 >grab 2>&1 || fail "zkcam grab beside an idle server: $(cat grab)"
    client timeout 4 curl -s -o /dev/null "http://127.0.0.1:$hport/cam0.mjpeg" &
    a=$!
    said "watching camera 0" out || fail "no browser"
    sleep 1
    # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
    "$bin/zkcam" grab 0 -n 1 -o busy.nv12 >grab 2>&1 && fail "zkcam grab took the chip while it is watched"
    grep -q "in use by PID" grab || fail "no 'in use' line: $(cat grab)"
    wait $a
    said "http client .* left" out || fail "the browser did not leave"
    for ((i = 0; i < 50; i++)); do
        # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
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
    code=$(client curl -s -o snap.jpg -w '%{http_code} %{content_type}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = "200 image/jpeg" ] || fail "/cam0.jpg: $code"
    check jpeg snap.jpg 640x480 >/dev/null || fail "/cam0.jpg is not the camera's picture"
    type=$(client curl -s -o live.mjpeg -w '%{content_type}' --max-time 3 "http://127.0.0.1:$hport/cam0.mjpeg")
    [ "$type" = "multipart/x-mixed-replace;boundary=zkpicture" ] || fail "live view's type: $type"
    check multipart live.mjpeg >/dev/null || fail "the live view's parts"
    grep -aq "have checked pci target" err || fail "-v: no library lines on standard error"
    for path in /cam1.jpg /cam1.mjpeg /cam2.jpg /nothing; do
        [ "$(client curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$hport$path")" = 404 ] || fail "$path: not 404"
    done
    client curl -s "http://127.0.0.1:$hport/" >page.html
    grep -q "<code>rtsp://127.0.0.1:$rport/cam0</code>" page.html || fail "the page has no RTSP URL"
    grep -q '<img src="/cam0.mjpeg"' page.html || fail "the page has no live view"
    grep -q "640x480" page.html || fail "the page has no size"
    client curl -s "http://127.0.0.1:$hport/state.json" >state.json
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
    client timeout 60 curl -s -o /dev/null "http://127.0.0.1:$hport/cam0.mjpeg" &
    a=$!
    said "watching camera 0" out || fail "no browser"
    for ((i = 0; i < 100; i++)); do
        client curl -s "http://127.0.0.1:$hport/state.json" >state.json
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
webrtc)
    # Headless Chromium plays the page's WebRTC view: the page says so, its
    # <video> presents the camera's pictures (the slave's bars), and every ICE
    # candidate of the server is 127.0.0.1. A viewer that leaves the page ends its
    # session; one whose browser is killed is reaped within seconds and frees its
    # slot; the slave's death ends the session, and the page shows WebRTC again
    # once a new slave serves.
    command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
    puppeteer || { echo "SKIP: puppeteer-core is not to be had from npm"; exit 77; }
    serve 0
    view left leave || fail "the browser: $(tail -n 5 left.err)"
    check webrtc-view left.json 1280x720 >/dev/null || fail "$(check webrtc-view left.json 1280x720 2>&1)"
    check page left.png >/dev/null || fail "the video's picture: $(check page left.png 2>&1)"
    said "webrtc client .* left: ended by its viewer" out || fail "the page left without ending its session"
    view gone vanish || fail "the second browser: $(tail -n 5 gone.err)"
    check webrtc-view gone.json 1280x720 >/dev/null || fail "$(check webrtc-view gone.json 1280x720 2>&1)"
    said "webrtc client .* left: vanished" out || fail "the killed browser's session was not reaped"
    client curl -s -o state.json "http://127.0.0.1:$hport/state.json"
    client /usr/bin/python3 -c '
import json
c = json.load(open("state.json"))["clients"]
assert c["webrtc"] == 0 and c["http"] == 0, c
' || fail "clients left after the viewers: $(cat state.json)"
    # The slave dies under a viewer that stays.
    view held hold &
    viewer=$!
    for ((i = 0; i < 300; i++)); do [ -s held.json ] && break; sleep 0.1; done
    [ -s held.json ] || fail "the third browser: $(tail -n 5 held.err)"
    kill "$(slave_pid)"
    said "the capture ended" err || fail "the slave's death unnoticed"
    for ((i = 0; i < 200; i++)); do [ "$(grep -c "webrtc client .* left" out)" -ge 3 ] && break; sleep 0.1; done
    [ "$(grep -c "webrtc client .* left" out)" -ge 3 ] || fail "the viewer's session outlived the capture"
    new_slave
    wait $viewer || fail "the third browser: $(tail -n 5 held.err)"
    client /usr/bin/python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
again = json.loads(lines[1])
assert again["fell_back"].startswith("MJPEG") and again["again"], again
' held.json || fail "the page after the slave's death: $(cat held.json)"
    stop_server
    ;;
whep)
    # WHEP by hand, behind a users file: no login and a wrong password get 401;
    # garbage, huge, video-less and looping offers 400 (or 413 on the head); a
    # browser's offer 201 with every ICE candidate on 127.0.0.1, and DELETE ends
    # it; the server still serves. An offer never connected is reaped and frees
    # its slot; the client limit counts WebRTC viewers; --no-webrtc leaves it out
    # (a POST gets 405 as anywhere else).
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users --max-clients 2 0
    r=$(check whep "$hport" 0 alice s3cret) || fail "WHEP: $r"
    [ "$(echo "$r" | tr ' ' '\n' | grep -vc '^candidates$\|^127\.0\.0\.1$')" = 0 ] || fail "a candidate beyond loopback: $r"
    said "webrtc client .* left: ended by its viewer" out || fail "the DELETE did not end the session"
    said 'HTTP login refused for 127.0.0.1:[0-9]*, user "alice"' out || fail "no line about the wrong password"
    n=$(frames "rtsp://alice:s3cret@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 1 || fail "after the offers, RTSP got '$n' pictures"
    # Two offers never connected hold the two slots; a third is refused until the
    # server lets them go.
    for i in 1 2; do
        r=$(check whep-offer "$hport" 0 alice s3cret)
        case "$r" in "201 /cam0/whep/"*) ;; *) fail "offer $i: $r" ;; esac
    done
    r=$(check whep-offer "$hport" 0 alice s3cret)
    [ "${r%% *}" = 503 ] || fail "a third offer over the limit of 2: $r"
    for ((i = 0; i < 300; i++)); do [ "$(grep -c "left: never connected" out)" = 2 ] && break; sleep 0.1; done
    [ "$(grep -c "left: never connected" out)" = 2 ] || fail "the offers never connected were not reaped"
    r=$(check whep-offer "$hport" 0 alice s3cret)
    [ "${r%% *}" = 201 ] || fail "an offer once the slots were free: $r"
    grep -aq "s3cret" out err && fail "a password in the server's lines"
    stop_server
    serve --no-webrtc 0
    status=$(client curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/sdp' \
        --data-binary 'v=0' "http://127.0.0.1:$hport/cam0/whep")
    [ "$status" = 405 ] || fail "--no-webrtc: POST got $status, want 405 (GET and HEAD only)"
    client curl -s "http://127.0.0.1:$hport/" | grep -q " data-whep=" && fail "--no-webrtc: the page asks for WebRTC"
    grep -q "WHEP" out && fail "--no-webrtc: the server says it serves WHEP"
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
connections)
    # HTTP connections hold nothing once they are done: answered requests of
    # keep-alive clients leave no socket behind, and connections that send no
    # request are closed after a few seconds, each said in a line, without
    # keeping anyone else out meanwhile.
    serve 0
    # The server's own sockets on its HTTP port, the listener aside.
    held() { client ss -Htanp "( sport = :$hport )" | grep -v LISTEN | grep -c "pid=$server,"; }
    settled() {
        local i
        for ((i = 0; i < 100; i++)); do
            [ "$(held)" = 0 ] && return 0
            sleep 0.1
        done
        return 1
    }
    for path in /state.json / /cam0.jpg /nothing; do
        for i in 1 2 3; do
            code=$(client curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport$path")
            [ "$code" = 200 ] || [ "$code" = 404 ] || fail "$path: $code"
        done
    done
    # Two requests of one curl: the second on a new connection when the first closes.
    codes=$(client curl -s -o /dev/null -o /dev/null -w '%{http_code} ' --max-time 20 \
        "http://127.0.0.1:$hport/state.json" "http://127.0.0.1:$hport/")
    [ "$codes" = "200 200 " ] || fail "two requests of one client: $codes"
    settled || fail "sockets left after the requests: $(client ss -Htanp "( sport = :$hport )")"
    # More silent connections than the server keeps waiting: every one is closed.
    # shellcheck disable=SC2094 # "silent" names the check, not the file
    check silent "$hport" 70 20 >silent &
    a=$!
    said "http connection .* dropped: no request within 5 s" out || fail "no line about a silent connection"
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "a snapshot beside the silent connections: $code"
    wait $a
    [ "$(tail -n 1 silent)" = "closed 70 of 70" ] || fail "silent connections: $(cat silent)"
    grep -q "dropped: 64 connections without a request" out || fail "no line about the oldest silent connection"
    settled || fail "sockets left after the silent connections: $(client ss -Htanp "( sport = :$hport )")"
    stop_server
    ;;
requests)
    # What the server does not take is refused before it is read: other methods
    # than GET and HEAD (405, with Allow), a body (413), headers beyond libsoup's
    # bound; a body of a terabyte costs no memory. Ranges are answered as asked
    # or refused with 416.
    serve 0
    rss() { awk '/^VmRSS/ { print $2 }' /proc/$server/status; }
    status() { client curl -s -o "$tmp/body" -D "$tmp/head" -w '%{http_code}' --max-time 20 "$@"; }
    for method in POST PUT DELETE OPTIONS PATCH; do
        [ "$(status -X $method -d x "http://127.0.0.1:$hport/")" = 405 ] || fail "$method with a body: not 405"
        [ "$(status -X $method "http://127.0.0.1:$hport/state.json")" = 405 ] || fail "$method: not 405"
        grep -qi "^Allow: GET, HEAD" head || fail "$method: no Allow"
    done
    [ "$(status -X GET --data-binary x "http://127.0.0.1:$hport/state.json")" = 413 ] || fail "GET with a body: not 413"
    [ "$(status -X GET -H 'Transfer-Encoding: chunked' --data-binary x "http://127.0.0.1:$hport/")" = 413 ] ||
        fail "GET with a chunked body: not 413"
    [ "$(status -I "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "HEAD: not 200"
    before=$(rss)
    for i in 1 2 3; do
        [ "$(check post "$hport" 1099511627776 268435456)" = "answered 405" ] || fail "a terabyte POST"
    done
    [ "$(check headers "$hport" 16777216)" = ended ] || fail "16 MiB of headers"
    after=$(rss)
    [ $((after - before)) -lt 65536 ] || fail "the server grew from $before to $after kB"
    [ "$(status "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "after the refusals: not 200"
    # Ranges of the page: one part is served, a range outside the body or a
    # malformed one gets 416 with the length, several parts or another unit the
    # whole page.
    client curl -s -o page.html "http://127.0.0.1:$hport/"
    len=$(stat -c %s page.html)
    while read -r range want content; do
        got=$(status -H "Range: $range" "http://127.0.0.1:$hport/")
        [ "$got" = "$want" ] || fail "Range: $range: $got, want $want"
        cr=$(sed -n 's/^Content-Range: \(.*\)\r$/\1/Ip' head)
        [ "$cr" = "$(eval echo "$content")" ] || fail "Range: $range: Content-Range '$cr'"
    done <<EOF_RANGES
bytes=0-9 206 bytes\ 0-9/\$len
bytes=-5 206 bytes\ \$((len-5))-\$((len-1))/\$len
bytes=10- 206 bytes\ 10-\$((len-1))/\$len
bytes=99999999999999999999- 416 bytes\ \*/\$len
bytes=$len- 416 bytes\ \*/\$len
bytes=5-2 416 bytes\ \*/\$len
bytes=abc 416 bytes\ \*/\$len
bytes=-0 416 bytes\ \*/\$len
bytes=0-1,4-5 200 ""
items=0-1 200 ""
EOF_RANGES
    [ "$(status -H 'Range: bytes=0-9' "http://127.0.0.1:$hport/")" = 206 ] && [ "$(head -c 10 page.html | cmp - body && echo same)" = same ] ||
        fail "the first ten bytes are not the page's"
    [ "$(status -H 'Range: bytes=-5' "http://127.0.0.1:$hport/")" = 206 ] && [ "$(tail -c 5 page.html | cmp - body && echo same)" = same ] ||
        fail "the last five bytes are not the page's"
    [ "$(status -H 'Range: bytes=0-9' -H 'If-Range: "x"' "http://127.0.0.1:$hport/")" = 200 ] || fail "If-Range: not the whole page"
    [ "$(status -H 'Range: bytes=0-1' "http://127.0.0.1:$hport/cam0.jpg")" = 206 ] && [ "$(od -An -tx1 body | tr -d ' ')" = ffd8 ] ||
        fail "the first two bytes of a snapshot"
    grep -aq CRITICAL err && fail "GLib criticals: $(grep -a CRITICAL err | head -n 3)"
    stop_server
    ;;
bind)
    # Served on a wildcard address, every URL given is one a client can use:
    # the startup lines name this machine, the page and /state.json the host
    # the client asked for. In a network namespace of its own, where only the
    # loopback exists, so nothing listens on the machine's real addresses (the
    # namespace is made before the board, whose devices it must reach).
    client ip link set lo up || fail "no loopback in the namespace"
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --bind 0.0.0.0 --users users 0
    name=$(uname -n)
    grep -q "camera 0 at .*: rtsp://$name:$rport/cam0$" out || fail "the RTSP line does not name $name"
    grep -q "browser: http://$name:$hport/$" out || fail "the browser's line does not name $name"
    get() { client curl -s --digest -u alice:s3cret --max-time 20 "$@"; }
    for host in 127.0.0.1 "$name"; do
        get -H "Host: $host:$hport" "http://127.0.0.1:$hport/state.json" >state.json
        grep -q "\"rtsp_url\": \"rtsp://$host:$rport/cam0\"" state.json || fail "/state.json for $host: $(cat state.json)"
        get -H "Host: $host:$hport" "http://127.0.0.1:$hport/" >page.html
        grep -q "<code>rtsp://$host:$rport/cam0</code>" page.html || fail "the page for $host has no RTSP URL of it"
    done
    grep -q "0\.0\.0\.0" out state.json page.html && fail "0.0.0.0 in a URL: $(grep -h "0\.0\.0\.0" out state.json page.html)"
    stop_server
    ;;
logins)
    # HTTP digest logins hold only with a nonce this run of the server issued,
    # fresh, with a rising count: a replayed header, a forged or another run's
    # nonce are refused. Each refused login is a line with the address and the
    # user name, never the password, and a flood of them is cut short.
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users 0
    got=$(check digest "$hport" /state.json alice s3cret) || fail "digest logins: $got"
    nonce=${got#nonce }
    grep -q "HTTP login refused for 127.0.0.1:[0-9]*, user \"alice\"$" out || fail "no line for a refused login"
    grep -q "HTTP login refused .* no user name" out && fail "a refusal line without the user name it gave"
    [ "$(client curl -s -o /dev/null -w '%{http_code}' --digest -u alice:s3cret "http://127.0.0.1:$hport/cam0.jpg")" = 200 ] ||
        fail "curl's digest login"
    [ "$(client curl -s -o /dev/null -w '%{http_code}' --basic -u 'mallory:x' "http://127.0.0.1:$hport/")" = 401 ] ||
        fail "basic without TLS"
    said 'HTTP login refused for 127.0.0.1:[0-9]*, user "mallory"' out || fail "no line for a basic login"
    lines=$(grep -c "login refused" out)
    [ "$(check wrong "$hport" /state.json alice 100)" = "refused 100" ] || fail "wrong passwords"
    said "more refused logins not shown" out || fail "no line counting the refusals left out"
    [ $(($(grep -c "login refused" out) - lines)) -lt 50 ] || fail "every one of 100 refusals in a line"
    grep -aq "s3cret\|not-the-password" out err && fail "a password in the server's lines"
    stop_server
    # A nonce of the run before is another run's: refused, not stale.
    serve --users users 0
    check digest "$hport" /state.json alice s3cret "$nonce" >/dev/null || fail "the former run's nonce"
    stop_server
    ;;
colours)
    # Every stream, decoded by ffmpeg to RGB, has the colours of the camera's own
    # picture (zkcam snapshot's conversion) at the bars' centres: H.264 says
    # which samples it carries (BT.601, the video range) and the JPEGs hold the
    # full range they are read as.
    # shellcheck disable=SC2094 # "snapshot" names zkcam's command, not the file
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
        # shellcheck disable=SC2094 # "intervals" names the check, not the file
        check intervals packets 30 >intervals 2>&1 || fail "$codec: $(cat intervals)"
        grep -q "non monoton" warn && fail "$codec: $(sort warn | uniq -c | head -n 3)"
        stop_server
    done
    ;;
keyframes)
    # H.264 by x264 is refreshed a column at a time, not by a key frame every
    # second: a client alone gets key frames only as it starts (the media's first
    # picture, and the one its join asks for), and whole pictures throughout; a
    # decoder that starts after them, with no key frame, shows whole pictures once
    # the refresh has gone over; a client that joins still starts at a key frame
    # of its own.
    serve 0
    grep -q "H.264 by x264enc" out || { echo "SKIP: the refresh is x264's; the encoder here is another"; exit 77; }
    url=rtsp://127.0.0.1:$rport/cam0
    client timeout 30 ffmpeg -v warning -rtsp_transport tcp -i "$url" -t 5 -an -c copy -f h264 alone.h264 \
        >warn 2>&1 </dev/null || fail "the recording failed: $(tail -n 3 warn)"
    client ffprobe -v warning -show_entries frame=key_frame -of csv=p=0 alone.h264 >alone 2>warn
    [ -s warn ] && fail "the recording decodes with: $(sort warn | uniq -c | head -n 3)"
    r=$(check keyframes alone 2 0) || fail "a client alone: $r"
    r=$(check refresh alone.h264 5) || fail "a decoder started past the key frames: $r"
    frames "$url" tcp %+6 >a &
    a=$!
    said "connected (1 clients)" out || fail "the first client did not connect"
    sleep 2
    client timeout 30 ffprobe -v warning -rtsp_transport tcp -select_streams v:0 -show_entries frame=key_frame \
        -of csv=p=0 -read_intervals %+#3 "$url" >joined 2>warn
    [ "$(head -n 1 joined)" = 1 ] || fail "the joining client's first picture is no key frame: $(tr '\n' ' ' <joined)"
    [ -s warn ] && fail "the joining client decoded with: $(sort warn | uniq -c | head -n 3)"
    wait $a
    enough "$(cat a)" 100 || fail "the first client got '$(cat a)' pictures while another joined"
    stop_server
    ;;
nodelay)
    # Every RTSP connection sends each packet as it is made (TCP_NODELAY): the
    # packets of a large picture had waited for the client's delayed
    # acknowledgements, tens of milliseconds, over RTSP and RTSPS alike.
    client openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout key.pem -out cert.pem \
        >/dev/null 2>&1 || fail "openssl"
    for tls in "" tls; do
        if [ -n "$tls" ]; then serve --tls-cert cert.pem --tls-key key.pem 0; else serve 0; fi
        scheme=rtsp
        [ -n "$tls" ] && scheme=rtsps
        client timeout 30 ffmpeg -v error -rtsp_transport tcp -i "$scheme://127.0.0.1:$rport/cam0" -t 4 -an \
            -f null - </dev/null >/dev/null 2>&1 &
        a=$!
        said "connected (1 clients)" out || fail "$scheme: the client did not connect"
        r=$(check nodelay "$server" "$rport")
        case $? in
        0) ;;
        77) echo "SKIP: $r"; exit 77 ;;
        *) fail "$scheme: $r" ;;
        esac
        wait $a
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
            client timeout 30 ffmpeg -v warning -rtsp_transport tcp -i "rtsp://127.0.0.1:$rport/cam0" -t 2 -an \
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
        client curl -s "http://127.0.0.1:$hport/state.json" | grep -q '"rtsp": 0' || fail "round $round: clients left over"
    done
    stop_server
    ;;
stale)
    # A program of the chip that ends on a late reply leaves that reply on the
    # control port, where the library, which matches replies by order alone,
    # would give it to the capture's first request: the capture reads it away
    # first, and its first try serves (--no-restart: a failed one ends the server).
    kill "$(slave_pid)"
    for ((i = 0; i < 100; i++)); do [ -z "$(slave_pid)" ] && break; sleep 0.1; done
    env -u LD_PRELOAD "$bin/zk-slave" --chip 1 --latency-ms 400 >/dev/null 2>&1 &
    for _ in $(seq 20); do "$bin/zkcam" list --timeout 5 >/dev/null 2>&1 && break; sleep 0.5; done
    "$bin/zkcam" list --timeout 0.2 >/dev/null 2>first && fail "the first list did not end on the late reply"
    grep -qF "it was waiting for" first || fail "the first list: $(cat first)"
    sleep 2 # the late reply (400 ms) lands meanwhile
    serve --no-restart 0
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 30 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "after a late reply: $code ($(cat snap.jpg))"
    check jpeg snap.jpg 1280x720 >/dev/null || fail "after a late reply: not the camera's picture"
    grep -aq "answers meant for a former capture read away" err || fail "nothing was read away"
    stop_server
    ;;
busy)
    # While another program holds the chip, each client is told so at once; once
    # it is free, the next client is served at once, however many were refused
    # before (a back-off for a busy chip had grown to 30 s), over HTTP and RTSP.
    serve 0
    # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
    "$bin/zkcam" grab 0 -v -n 1000000 -o /dev/null >grab 2>&1 &
    holder=$!
    # It holds the chip once the library has found the slave.
    said "have checked pci target" grab || fail "zkcam grab did not start: $(tail -n 3 grab)"
    for try in 1 2 3 4 5; do
        code=$(client curl -s -o body -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
        [ "$code" = 503 ] || fail "busy chip, try $try: $code"
        grep -q "in use by PID $holder" body || fail "busy chip, try $try: '$(cat body)'"
        n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+1)
        enough "$n" 1 && fail "busy chip, try $try: an RTSP client got $n pictures"
    done
    kill "$holder"
    wait "$holder"
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "the chip free again: $code ($(cat snap.jpg))"
    check jpeg snap.jpg 1280x720 >/dev/null || fail "the chip free again: not the camera's picture"
    n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 10 || fail "the chip free again: an RTSP client got '$n' pictures"
    stop_server
    ;;
crash)
    # The capture process crashes under a live view: clients that come at once,
    # inside the back-off, wait for the next capture and are served by it, over
    # RTSP and HTTP (an RTSP client had got the ended media, or was hung up with
    # the clients of the crashed capture).
    serve 0
    client timeout 60 curl -s -o /dev/null "http://127.0.0.1:$hport/cam0.mjpeg" &
    said "watching camera 0" out || fail "no browser"
    sleep 1
    capture=$(client ps -o pid=,args= --ppid "$server" | awk '/--capture-process/ { print $1 }')
    [ -n "$capture" ] || fail "no capture process"
    kill -9 "$capture"
    said "the capture ended (signal" err || fail "no line about the crash"
    frames "rtsp://127.0.0.1:$rport/cam0" tcp %+2 >n &
    a=$!
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "a snapshot right after the crash: $code ($(head -c 200 snap.jpg))"
    check jpeg snap.jpg 1280x720 >/dev/null || fail "a snapshot right after the crash: not the camera's picture"
    wait $a
    enough "$(cat n)" 10 || fail "an RTSP client right after the crash got '$(cat n)' pictures: $(tail -n 2 client-err)"
    stop_server
    ;;
capture_descriptors)
    # While a browser keeps the capture of camera 0 running, camera 1 starts and
    # stops for each of ten snapshots: the capture process holds no more
    # descriptors after the tenth than after the second.
    serve
    client timeout 120 curl -s -o /dev/null "http://127.0.0.1:$hport/cam0.mjpeg" &
    said "watching camera 0" out || fail "no browser"
    capture=$(client ps -o pid=,args= --ppid "$server" | awk '/--capture-process/ { print $1 }')
    [ -n "$capture" ] || fail "no capture process"
    for ((i = 1; i <= 10; i++)); do
        code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam1.jpg")
        [ "$code" = 200 ] || fail "snapshot $i: $code"
        # Its camera stopped before the next: the snapshot's client has left.
        for ((t = 0; t < 200; t++)); do
            [ "$(grep -c "http client .* left" out)" -ge $i ] && break
            sleep 0.1
        done
        # shellcheck disable=SC2012 # /proc/PID/fd holds descriptor numbers only
        [ $i = 2 ] && second=$(ls "/proc/$capture/fd" | wc -l)
    done
    # A stream's threads close what is theirs as they end, which on a loaded
    # machine may be a moment after the snapshot: the count may settle first.
    for ((t = 0; t < 50; t++)); do
        # shellcheck disable=SC2012 # /proc/PID/fd holds descriptor numbers only
        tenth=$(ls "/proc/$capture/fd" | wc -l)
        [ "$tenth" -le "$second" ] && break
        sleep 0.1
    done
    [ "$(client ps -o pid= --ppid "$server" | tr -d ' ')" = "$capture" ] || fail "the capture process changed"
    [ "$tenth" -le "$second" ] || fail "the capture process's descriptors grew from $second to $tenth over 8 starts"
    stop_server
    ;;
capture_killed)
    # The capture process killed with SIGKILL while the pictures flow, at a new
    # moment each time: every picture a browser got before and after is whole
    # (its frame number's blocks, and the moving box where that number puts it,
    # far below them), and the next capture serves RTSP and HTTP clients again.
    serve 0
    for round in 1 2 3; do
        client timeout 30 curl -s -o view$round "http://127.0.0.1:$hport/cam0.mjpeg" &
        view=$!
        for ((t = 0; t < 200; t++)); do
            [ "$(grep -ac -- --zkpicture view$round 2>/dev/null)" -ge 20 ] && break
            sleep 0.1
        done
        [ $t -lt 200 ] || fail "round $round: the browser got no pictures"
        capture=$(client ps -o pid=,args= --ppid "$server" | awk '/--capture-process/ { print $1 }')
        [ -n "$capture" ] || fail "round $round: no capture process"
        sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
        kill -9 "$capture"
        wait $view
        r=$(check whole view$round 20) || fail "round $round: $r"
        for ((t = 0; t < 200; t++)); do
            [ "$(grep -c "the capture ended (signal" err)" -ge $round ] && break
            sleep 0.1
        done
        [ $t -lt 200 ] || fail "round $round: no line about the killed capture"
    done
    client timeout 30 curl -s -o view "http://127.0.0.1:$hport/cam0.mjpeg" &
    view=$!
    n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 10 || fail "after the killed captures, an RTSP client got '$n' pictures: $(tail -n 2 client-err)"
    stop_server
    wait $view
    r=$(check whole view 20) || fail "after the killed captures, the browser: $r"
    ;;
damaged)
    # Damaged RTSP requests are refused by the server library; it serves on.
    serve
    check damaged "$rport" >/dev/null || fail "damaged requests"
    kill -0 "$server" || fail "the server ended"
    # One connection cannot fill the session pool: a client setting up session
    # after session is dropped after its fourth.
    r=$(check rtsp-sessions "$rport" /cam0 12) || fail "sessions: $r"
    [ "$r" = "4 set up, then closed" ] || fail "twelve sessions on one connection: $r"
    said "dropped: more than 4 sessions" out || fail "no line about the client with too many sessions"
    n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 10 || fail "after the damaged requests: '$n' pictures"
    stop_server
    ;;
udp_vanished)
    # Readers over UDP killed with SIGKILL: their control connections close, and
    # their sessions and slots go with them at once; a new client plays right after.
    serve --max-clients 4
    url=rtsp://127.0.0.1:$rport/cam0
    readers=()
    for i in 1 2 3 4; do
        env -u LD_PRELOAD ffmpeg -nostdin -v error -rtsp_transport udp -i "$url" -t 60 -an -f null \
            -progress "$tmp/progress$i" - 2>/dev/null &
        readers+=("$!")
    done
    for i in 1 2 3 4; do
        for ((t = 0; t < 200; t++)); do
            grep -q "^frame=[1-9]" "$tmp/progress$i" 2>/dev/null && break
            sleep 0.1
        done
        [ $t -lt 200 ] || fail "reader $i decoded nothing"
    done
    kill -9 "${readers[@]}"
    wait "${readers[@]}" 2>/dev/null
    said "left (0 clients)" out || fail "the killed readers were not seen to leave"
    for transport in udp tcp; do
        n=$(frames "$url" $transport %+2)
        enough "$n" 10 || fail "a new $transport client after the killed readers: '$n' pictures"
    done
    grep -q "refused" out && fail "a client was refused: $(grep refused out)"
    stop_server
    ;;
silent)
    # Connections that never send a request are no clients: with 40 of them open
    # under --max-clients 4, an RTSP client plays and a browser gets its picture;
    # a few seconds on, the server has closed them and said so. Of 70, those
    # beyond the 64 that may wait at once end the ones that waited longest.
    serve --max-clients 4
    for count in 40 70; do
        : >out
        # shellcheck disable=SC2094 # "silent" names the check, not the file
        check silent "$rport" $count 30 >silent &
        s=$!
        said "open $count" silent || fail "the silent connections did not open"
        n=$(frames "rtsp://127.0.0.1:$rport/cam0" tcp %+2)
        enough "$n" 10 || fail "a client beside $count silent connections: '$n' pictures"
        code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
        [ "$code" = 200 ] || fail "/cam0.jpg beside $count silent connections: $code"
        wait $s
        [ "$(tail -n 1 silent)" = "closed $count of $count" ] || fail "the silent connections: $(tail -n 1 silent)"
        timed_out=$(grep -c "rtsp connection 127.0.0.1:[0-9]* dropped: no request in 5 s" out)
        pushed=$(grep -c "rtsp connection 127.0.0.1:[0-9]* dropped: no request yet, and 64 newer ones waiting" out)
        [ $((timed_out + pushed)) = $count ] || fail "$timed_out + $pushed lines about $count silent connections"
        [ $count = 40 ] && [ "$pushed" != 0 ] && fail "$pushed of 40 silent connections ended before their time"
        [ $count = 70 ] && [ "$pushed" -lt 6 ] && fail "only $pushed of 70 silent connections ended for newer ones"
        grep -q "refused" out && fail "a client was refused: $(grep refused out)"
    done
    stop_server
    ;;
refused)
    # A client beyond --max-clients is told so, over RTSP as over HTTP: 503 with
    # Retry-After and its CSeq, then the end of the connection, never a reset.
    serve --max-clients 1
    url=rtsp://127.0.0.1:$rport/cam0
    env -u LD_PRELOAD ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t 30 -an -f null - 2>/dev/null &
    reader=$!
    said "connected (1 clients)" out || fail "the first client did not connect"
    r=$(check rtsp-status "$rport" /cam0) || fail "the refused client: $r"
    [ "$r" = "RTSP/1.0 503 Service Unavailable; CSeq 7; Retry-After 5; closed" ] || fail "the refused client read: $r"
    said "rtsp client 127.0.0.1:[0-9]* refused: 1 clients already" out || fail "no line about the refused client"
    : >client-err
    n=$(frames "$url" tcp %+1)
    [ -z "$n" ] || [ "$n" = 0 ] || fail "a second client got $n pictures"
    grep -q "503 Service Unavailable" client-err || fail "ffprobe was not told 503: $(cat client-err)"
    code=$(client curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 503 ] || fail "/cam0.jpg beyond the limit: $code"
    kill $reader
    wait $reader 2>/dev/null
    said "left (0 clients)" out || fail "the first client did not leave"
    n=$(frames "$url" tcp %+2)
    enough "$n" 10 || fail "once the slot was free: '$n' pictures"
    stop_server
    ;;
descriptors)
    # Out of descriptors, the server refuses what comes (503 in plain RTSP and
    # HTTP), neither aborts nor stops listening, and serves again as soon as
    # descriptors are free: below what is open accept() itself fails, a few above
    # it the margin the clients already served need is gone.
    serve
    url=rtsp://127.0.0.1:$rport/cam0
    soft=$(client prlimit --pid "$server" --nofile --output SOFT --noheadings | tr -d ' ')
    # shellcheck disable=SC2012 # /proc/PID/fd holds descriptor numbers only
    open=$(ls /proc/$server/fd | wc -l)
    for limit in $((open - 2)) $((open + 8)); do
        client prlimit --pid "$server" --nofile=$limit: || fail "prlimit"
        sleep 1.1 # past the last line about refusals, which are said once a second
        r=$(check rtsp-status "$rport" /cam0) || fail "RTSP at $limit descriptors: $r"
        [ "$r" = "RTSP/1.0 503 Service Unavailable; CSeq None; Retry-After 5; closed" ] ||
            fail "RTSP at $limit descriptors ($open open): $r"
        said "rtsp client 127.0.0.1:[0-9]* refused: too many open files (limit $limit)" out ||
            fail "no line about the refusal at $limit descriptors"
    done
    client prlimit --pid "$server" --nofile=$((open - 2)): || fail "prlimit"
    code=$(client curl -s -o body -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/state.json")
    [ "$code" = 503 ] || fail "HTTP out of descriptors: $code $(cat body)"
    said "http client 127.0.0.1:[0-9]* refused: too many open files" out || fail "no line about the HTTP refusal"
    kill -0 "$server" || fail "the server ended out of descriptors"
    client prlimit --pid "$server" "--nofile=$soft:" || fail "prlimit"
    n=$(frames "$url" tcp %+2)
    enough "$n" 10 || fail "RTSP with descriptors free again: '$n' pictures"
    code=$(client curl -s -o state.json -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/state.json")
    [ "$code" = 200 ] || fail "HTTP with descriptors free again: $code"
    code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/cam0.jpg")
    [ "$code" = 200 ] || fail "a picture with descriptors free again: $code"
    stop_server
    ;;
onvif)
    # A recorder adds the box: npm's ONVIF client finds it by a probe directed at
    # 127.0.0.1, logs in with a WS-Security digest token, lists a main and a sub
    # profile per camera, and ffmpeg decodes a picture from each stream URI; each
    # snapshot URI is a JPEG of the camera.
    modules=$(onvif_modules) || { echo "SKIP: npm's onvif client cannot be installed"; exit 77; }
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users --onvif --discovery-port 0
    dport=$(sed -n 's|.*WS-Discovery: directed probes on 127.0.0.1 port \([0-9]*\).*|\1|p' out)
    [ -n "$dport" ] || fail "no WS-Discovery port in the startup lines"
    grep -q "239.255.255.250" out && fail "the group joined on a loopback bind: $(grep WS-Discovery out)"
    onvif_client "$modules" "$dport" alice s3cret >found 2>client-err || fail "the ONVIF client: $(cat found client-err)"
    grep -q "^device urn:uuid:[0-9a-f-]* http://127.0.0.1:$hport/onvif/device_service$" found ||
        fail "discovery: $(cat found)"
    grep -q "^information zkpciv zkcam-serve$" found || fail "device information: $(cat found)"
    for c in 0 1; do
        grep -q "^profile cam${c}_main H264 1280x720 rtsp://127.0.0.1:$rport/cam$c http://127.0.0.1:$hport/cam$c.jpg$" found ||
            fail "camera $c's main profile: $(cat found)"
        grep -q "^profile cam${c}_sub H264 640x360 rtsp://127.0.0.1:$rport/cam$c/sub http://127.0.0.1:$hport/cam$c.jpg$" found ||
            fail "camera $c's sub profile: $(cat found)"
    done
    [ "$(grep -c "^profile" found)" = 4 ] || fail "not 4 profiles: $(cat found)"
    while read -r _ token _ size uri snap; do
        n=$(frames "rtsp://alice:s3cret@${uri#rtsp://}" tcp %+#5)
        enough "$n" 1 || fail "$token: ffmpeg decoded '$n' pictures from $uri"
        client timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=width,height -of csv=p=0 \
            "rtsp://alice:s3cret@${uri#rtsp://}" >dims 2>>client-err
        [ "$(head -n 1 dims)" = "${size/x/,}" ] || fail "$token: $(cat dims) from $uri, not $size"
        code=$(client curl -s -o snap.jpg -w '%{http_code}' --max-time 20 --digest -u alice:s3cret "$snap")
        [ "$code" = 200 ] && [ "$(head -c 2 snap.jpg | od -An -tx1 | tr -d ' ')" = ffd8 ] ||
            fail "$token: the snapshot $snap: $code"
    done < <(grep "^profile" found)
    grep -aq "s3cret" out err && fail "a password in the server's lines"
    stop_server
    ;;
onvif_refused)
    # A wrong password and a replayed token get ONVIF's NotAuthorized fault (and
    # the refused login's line); an envelope too long, too deep or with a DTD is
    # refused before it is parsed; the clock alone needs no login; a GET and an
    # unknown action get their answers.
    modules=$(onvif_modules) || { echo "SKIP: npm's onvif client cannot be installed"; exit 77; }
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users --onvif --discovery-port 0
    dport=$(sed -n 's|.*WS-Discovery: directed probes on 127.0.0.1 port \([0-9]*\).*|\1|p' out)
    onvif_client "$modules" "$dport" alice s3cret refused >found 2>client-err || fail "the ONVIF client: $(cat found client-err)"
    grep -q "^wrong-password .*Sender not Authorized" found || fail "a wrong password: $(cat found)"
    grep -q "^first 200 answered$" found || fail "the first use of a token: $(cat found)"
    grep -q "^replayed 400 ter:NotAuthorized$" found || fail "a replayed token: $(cat found)"
    said 'ONVIF login refused for 127.0.0.1:[0-9]*, user "alice"' out || fail "no line about the refused token"
    env='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
    end='</s:Body></s:Envelope>'
    printf '%s<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>%s' "$env" "$end" >clock.xml
    [ "$(soap device_service clock.xml)" = 200 ] && grep -q "UTCDateTime" soap || fail "the clock: $(cat soap)"
    printf '%s<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>%s' "$env" "$end" >profiles.xml
    [ "$(soap media_service profiles.xml)" = 401 ] && grep -q "ter:NotAuthorized" soap || fail "no login: $(cat soap)"
    { printf '%s' "$env"; for i in $(seq 100); do printf '<a>'; done; for i in $(seq 100); do printf '</a>'; done; printf '%s' "$end"; } >deep.xml
    [ "$(soap device_service deep.xml)" = 400 ] && grep -q "ter:WellFormed" soap && grep -q "nested more than 24" soap ||
        fail "a deep envelope: $(cat soap)"
    printf '<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>%s<x>&b;</x>%s' "$env" "$end" >dtd.xml
    [ "$(soap device_service dtd.xml)" = 400 ] && grep -q "document type declaration" soap || fail "a DTD: $(cat soap)"
    head -c 100000 /dev/zero | tr '\0' ' ' >long.xml
    [ "$(soap device_service long.xml)" = 413 ] || fail "a long envelope: $(cat soap)"
    printf '%s<SetSystemFactoryDefault xmlns="http://www.onvif.org/ver10/device/wsdl"/>%s' "$env" "$end" >unknown.xml
    code=$(client curl -s -o soap -w '%{http_code}' --max-time 20 --digest -u alice:s3cret \
        -H 'Content-Type: application/soap+xml' --data-binary @unknown.xml "http://127.0.0.1:$hport/onvif/device_service")
    [ "$code" = 500 ] && grep -q "ter:ActionNotSupported" soap || fail "an unknown action with a digest login: $code $(cat soap)"
    code=$(client curl -s -o soap -D headers -w '%{http_code}' --max-time 20 "http://127.0.0.1:$hport/onvif/device_service")
    [ "$code" = 405 ] && grep -qi "^Allow: POST" headers || fail "a GET of the device service: $code $(cat headers)"
    kill -0 "$server" || fail "the server ended"
    stop_server
    # Without users (loopback), the device is as open as the rest of the server.
    serve --onvif --discovery-port 0
    [ "$(soap media_service profiles.xml)" = 200 ] && grep -q 'Profiles token="cam0_sub"' soap ||
        fail "the profiles without users: $(cat soap)"
    stop_server
    ;;
onvif_multicast)
    # Bound to an address of a network, the device joins WS-Discovery's group on
    # that interface: a recorder there hears its Hello at the start and its Bye
    # at the end, and its multicast probe gets the device's XAddrs. In a network
    # namespace of its own with a pair of virtual interfaces, nothing leaves it.
    client ip link set lo up || fail "no loopback in the namespace"
    client ip link add zkv0 type veth peer name zkv1 || { echo "SKIP: no veth interfaces here"; exit 77; }
    client ip addr add 10.213.0.1/24 dev zkv0 && client ip addr add 10.213.0.2/24 dev zkv1 &&
        client ip link set zkv0 up && client ip link set zkv1 up || fail "the virtual interfaces"
    # Both ends are this namespace's: a datagram from one arrives on the other.
    for i in all zkv0 zkv1; do
        echo 1 >/proc/sys/net/ipv4/conf/$i/accept_local
        echo 0 >/proc/sys/net/ipv4/conf/$i/rp_filter
    done
    printf 'alice:s3cret\n' >users
    chmod 600 users
    check wsd-listen 10.213.0.2 40 >heard &
    listener=$!
    said listening heard || fail "the listener did not start"
    serve --bind 10.213.0.1 --users users 0
    grep -q "WS-Discovery: .*239.255.255.250 port 3702 on zkv0$" out || fail "no line about the group: $(grep -i onvif out)"
    said "^hello urn:uuid:.* http://10.213.0.1:$hport/onvif/device_service$" heard || fail "no Hello: $(cat heard)"
    endpoint=$(sed -n 's/^hello \([^ ]*\) .*/\1/p' heard | head -n 1)
    r=$(check wsd-probe 10.213.0.2) || fail "the multicast probe: $r"
    [ "$r" = "match $endpoint http://10.213.0.1:$hport/onvif/device_service" ] || fail "the ProbeMatch: $r"
    stop_server
    said "^bye $endpoint$" heard || fail "no Bye: $(cat heard)"
    wait $listener
    [ "$(grep -c "^hello" heard)" = 1 ] || fail "not one Hello: $(cat heard)"
    ;;
metrics)
    # /metrics in Prometheus' text format, read by Prometheus' own parser: behind
    # the login, its picture counters growing while pictures are served, the
    # refused logins counted; with --metrics-open without a login, the rest
    # of the server still behind one.
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users 0
    get() { client curl -s -o "$tmp/$1" -w '%{http_code}' --max-time 20 "${@:2}"; }
    [ "$(get m "http://127.0.0.1:$hport/metrics")" = 401 ] || fail "/metrics without a login: not 401"
    [ "$(get m --digest -u alice:wrong "http://127.0.0.1:$hport/metrics")" = 401 ] || fail "a wrong password: not 401"
    [ "$(get m0 --digest -u alice:s3cret "http://127.0.0.1:$hport/metrics")" = 200 ] || fail "/metrics: $(cat m0)"
    grep -q "^# TYPE zkcam_pictures_read_total counter$" m0 || fail "no TYPE line: $(cat m0)"
    set -- 'zkcam_pictures_read_total{camera="0"}' 'zkcam_pictures_encoded_total{camera="0",stream="jpeg"}' \
        'zkcam_refused_logins_total{protocol="http"}' 'zkcam_sent_bytes_total{protocol="http"}'
    before=$(check metrics m0 "$@" | tr '\n' ' ') || fail "/metrics: $before"
    n=$(frames "rtsp://alice:s3cret@127.0.0.1:$rport/cam0" tcp %+2)
    enough "$n" 10 || fail "RTSP: '$n' pictures"
    for i in 1 2 3; do get snap.jpg --digest -u alice:s3cret "http://127.0.0.1:$hport/cam0.jpg" >/dev/null; done
    [ "$(get m1 --digest -u alice:s3cret "http://127.0.0.1:$hport/metrics")" = 200 ] || fail "/metrics again"
    after=$(check metrics m1 "$@" 'zkcam_sent_bytes_total{protocol="rtsp"}' | tr '\n' ' ') || fail "/metrics: $after"
    read -r p0 j0 _ b0 <<<"$before"
    read -r p1 j1 r1 b1 rb1 <<<"$after"
    [ "${p1%.*}" -ge $((${p0%.*} + 30)) ] || fail "pictures read: $p0, then $p1"
    [ "${j1%.*}" -ge $((${j0%.*} + 3)) ] || fail "JPEG pictures: $j0, then $j1"
    [ "${r1%.*}" -ge 1 ] || fail "refused HTTP logins: $r1"
    [ "${b1%.*}" -gt "${b0%.*}" ] && [ "${rb1%.*}" -gt 0 ] || fail "bytes sent: HTTP $b0 then $b1, RTSP $rb1"
    stop_server
    serve --users users --metrics-open 0
    [ "$(get m2 "http://127.0.0.1:$hport/metrics")" = 200 ] || fail "--metrics-open: not served without a login"
    check metrics m2 'zkcam_clients{protocol="rtsp"}' >/dev/null || fail "--metrics-open: not Prometheus' text"
    [ "$(get page "http://127.0.0.1:$hport/")" = 401 ] || fail "--metrics-open opened the page too"
    stop_server
    ;;
substream)
    # Each camera's sub-stream, rtsp://HOST:PORT/camN/sub: at --sub-size from the
    # same capture, at about --sub-fps of its pictures (by the counters, not the
    # clock), one encode whatever the number of its clients; while only it is
    # watched the chip is held, and freed once its clients leave.
    serve --sub-size 480x270 --sub-fps 6 0
    url=rtsp://127.0.0.1:$rport/cam0/sub
    dims=$(client timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=width,height -of csv=p=0 "$url")
    [ "$dims" = "480,270" ] || fail "the sub-stream is '$dims', not 480,270"
    # The camera's picture, scaled: its bars and the frame number the slave drew.
    client timeout 30 ffmpeg -v error -rtsp_transport tcp -i "$url" -frames:v 3 -update 1 -q:v 2 sub.jpg ||
        fail "no picture of the sub-stream"
    r=$(check jpeg sub.jpg 480x270) || fail "the sub-stream's picture: $r"
    set -- 'zkcam_pictures_read_total{camera="0"}' 'zkcam_pictures_encoded_total{camera="0",stream="sub"}' \
        'zkcam_pictures_encoded_total{camera="0",stream="main"}'
    metric() {
        local file=$tmp/$1
        shift
        client curl -s --max-time 20 -o "$file" "http://127.0.0.1:$hport/metrics" && check metrics "$file" "$@"
    }
    # Two clients of the sub-stream and one of the main at once.
    frames "$url" tcp %+6 >a &
    a=$!
    frames "$url" udp %+6 >b &
    b=$!
    frames "rtsp://127.0.0.1:$rport/cam0" tcp %+6 >c &
    c=$!
    said "connected (3 clients)" out || fail "the three clients did not connect"
    sleep 1
    read -r p0 s0 m0 <<<"$(metric m0 "$@" | tr '\n' ' ')"
    # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
    "$bin/zkcam" grab 0 -n 1 -o busy.nv12 >grab 2>&1 && fail "zkcam grab took the chip while the sub-stream is watched"
    sleep 3
    read -r p1 s1 m1 <<<"$(metric m1 "$@" | tr '\n' ' ')"
    wait $a $b $c
    enough "$(cat a)" 10 && enough "$(cat b)" 10 || fail "sub-stream clients: '$(cat a)' and '$(cat b)' pictures"
    enough "$(cat c)" 60 || fail "the main stream's client: '$(cat c)' pictures"
    # One encode per stream: its pictures per picture read, whatever its clients.
    read -r sub main <<<"$(awk -v p=$((${p1%.*} - ${p0%.*})) -v s=$((${s1%.*} - ${s0%.*})) -v m=$((${m1%.*} - ${m0%.*})) \
        'BEGIN { printf "%.3f %.3f", s / p, m / p }')"
    awk -v r="$sub" 'BEGIN { exit !(r >= 0.12 && r <= 0.28) }' || fail "sub-stream pictures per picture read: $sub (6 of 30 is 0.2)"
    awk -v r="$main" 'BEGIN { exit !(r >= 0.9 && r <= 1.1) }' || fail "main stream pictures per picture read: $main"
    said "rtsp client .* left (0 clients)" out || fail "the clients did not leave"
    for ((i = 0; i < 50; i++)); do
        # shellcheck disable=SC2094 # "grab" names zkcam's command, not the file
        "$bin/zkcam" grab 0 -n 1 -o again.nv12 >grab 2>&1 && break
        sleep 0.2
    done
    [ $i -lt 50 ] || fail "the chip was not freed after the sub-stream's last client: $(cat grab)"
    stop_server
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "ok $case_name"
