#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# zkcam-serve as a service starts it: what it checks before it listens (its
# element, its encoders, the chip's devices, the users file and the TLS key, the
# descriptors its clients need) and its signals, one case per call. Every
# address is 127.0.0.1, every wait bounded, and the server ends with the case.
# Usage: service_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
# The case runs on a board of its own.
if [ -z "${ZKBOARD_NAME:-}" ]; then
    exec "$bin/zkboard" run -- bash "$0" "$@"
fi
# shellcheck source=tests/serve/server_lib.sh
. "$here/server_lib.sh"

fail() {
    echo "FAIL: $*"
    for f in out err; do [ -f "$tmp/$f" ] && { echo "--- server's $f:"; grep -av '^[~ ]\|^u64In' "$tmp/$f" | tail -n 25; }; done
    exit 1
}
check() { client /usr/bin/python3 "$here/serve_check.py" "$@"; }
code() { client curl -s -o "$tmp/body" -w '%{http_code}' --max-time 20 "$@"; }
# Starts the server (run by the command in the array wrap, if any) with these
# options on free ports; sets rport, hport, server.
wrap=()
serve() {
    : >"$tmp/out"
    : >"$tmp/err"
    "${wrap[@]}" "$bin/zkcam-serve" --port 0 --http-port 0 "$@" >>"$tmp/out" 2>>"$tmp/err" &
    server=$!
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q "capturing" "$tmp/out" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || fail "the server ended at its start"
        sleep 0.1
    done
    rport=$(sed -n 's|.*: rtsps\?://127.0.0.1:\([0-9]*\)/cam.*|\1|p' "$tmp/out" | head -n 1)
    hport=$(sed -n 's|.*browser: https\?://127.0.0.1:\([0-9]*\)/$|\1|p' "$tmp/out")
    [ -n "$rport" ] && [ -n "$hport" ] || fail "no URLs in the startup lines"
}
# Runs the server to its end within 20 s: its status in $status, its lines in out and err.
refused() {
    timeout 20 "$bin/zkcam-serve" --port 0 --http-port 0 "$@" >out 2>err </dev/null
    status=$?
}
# Decoded pictures an RTSP client gets from URL within its first 2 s.
frames() {
    client timeout 30 ffprobe -v error -rtsp_transport tcp -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 -read_intervals %+2 "$1" 2>>"$tmp/client-err" | head -n 1
}

case "$case_name" in
start)
    # Run from the build tree, the server finds the element of its own build: a
    # client gets pictures without GST_PLUGIN_PATH (and with a registry that has
    # never seen the build's plugin).
    export GST_REGISTRY=$tmp/registry.bin
    env -u GST_PLUGIN_PATH "$bin/zkcam" serve --port 0 --http-port 0 >out 2>err &
    server=$!
    said "capturing" out || fail "zkcam serve did not start"
    hport=$(sed -n 's|.*browser: http://127.0.0.1:\([0-9]*\)/$|\1|p' out)
    [ "$(code "http://127.0.0.1:$hport/cam0.jpg")" = 200 ] || fail "no picture from the build tree's server"
    check jpeg body 1280x720 >/dev/null || fail "the build tree's server's picture"
    stop_server
    # A copy of the program without its build's element beside it: refused at the
    # start, naming the element and its package, before anything listens.
    mkdir alone && cp "$bin/zkcam-serve" alone/ || exit 1
    rm -f "$GST_REGISTRY"
    env -u GST_PLUGIN_PATH timeout 20 alone/zkcam-serve --port 0 --http-port 0 >out 2>err
    status=$?
    [ $status = 2 ] || fail "without the element: status $status"
    grep -qx "zkcam-serve: no GStreamer element zkpcivsrc (package gstreamer1.0-zkpciv)" err ||
        fail "no line naming the element"
    grep -q "live view\|rtsp://" out && fail "it listened without its element"
    # Without GStreamer's own plugins (an empty system path): every element of the
    # streams that is missing, with its package, and the encoders.
    mkdir no-plugins
    GST_PLUGIN_SYSTEM_PATH=$tmp/no-plugins GST_REGISTRY=$tmp/no-plugins.bin timeout 20 "$bin/zkcam-serve" \
        --port 0 --http-port 0 >out 2>err
    status=$?
    [ $status = 2 ] || fail "without GStreamer's plugins: status $status"
    for want in "no GStreamer element appsrc (package gstreamer1.0-plugins-base)" \
        "no GStreamer element h264parse (package gstreamer1.0-plugins-bad)" \
        "no GStreamer element rtph264pay (package gstreamer1.0-plugins-good)" \
        "no JPEG encoder (jpegenc, in gstreamer1.0-plugins-good)"; do
        grep -qxF "zkcam-serve: $want" err || fail "no line '$want': $(cat err)"
    done
    grep -q "zkpcivsrc" err && fail "the build's element was not found beside its plugins: $(cat err)"
    grep -q "rtsp://" out && fail "it listened without its elements"
    # Without the board (no device emulation): the device nodes and the line that
    # runs the same command on the virtual board, status 2.
    env -u LD_PRELOAD -u ZKBOARD_NAME timeout 20 "$bin/zkcam-serve" --port 0 --no-http --fps 15 >out 2>err
    status=$?
    [ $status = 2 ] || fail "without the board: status $status"
    for dev in /dev/mcc_userdev /dev/pcie_dma; do
        grep -qx "zkcam-serve: $dev: No such file or directory" err || fail "no line for $dev"
    done
    grep -qx "  $bin/zkboard run -- $bin/zkcam-serve --port 0 --no-http --fps 15" err ||
        fail "no zkboard line: $(cat err)"
    grep -q "rtsp://" out && fail "it listened without the chip"
    ;;
settings)
    # Files that hold the server's secrets are taken only as their owner made them:
    # each refusal before anything listens, status 2, one line that says why, and
    # never a password in it.
    # (Another user's file and a FIFO are made as root; the FIFO would hang the start.)
    printf 'alice:s3cret\n' >users
    chmod 600 users
    openssl_req() {
        client openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout "$1" -out "$2" \
            >/dev/null 2>&1 || fail "openssl could not make a certificate"
    }
    openssl_req key.pem cert.pem
    openssl_req other-key.pem other-cert.pem
    chmod 600 key.pem other-key.pem
    # name | how it is made | options | the line
    while IFS='|' read -r name make options want; do
        rm -rf planted
        mkdir -m 1777 planted
        if ! (eval "$make") 2>/dev/null; then
            echo "(skipped '$name': needs root)"
            continue
        fi
        # shellcheck disable=SC2086
        refused $options
        [ $status = 2 ] || fail "$name: status $status"
        grep -qx -- "zkcam-serve: $want" err || fail "$name: '$(cat err)'"
        grep -q "rtsp" out && fail "$name: it listened"
        grep -aq "s3cret" out err && fail "$name: a password in the lines"
    done <<'END'
another user's file|cp users planted/u && chown 65534 planted/u|--users planted/u|the users file planted/u belongs to uid 65534, not to the server's user (uid 0) or root: whoever owns it chooses the server's secrets
a link to one's own file|ln -s ../users planted/u|--users planted/u|the users file planted/u is a symbolic link: give the file itself
another user's link|ln -s ../users planted/u && chown -h 65534 planted/u|--users planted/u|the users file planted/u is a symbolic link: give the file itself
a FIFO|mkfifo -m 600 planted/u|--users planted/u|the users file planted/u is a FIFO, not a regular file
a directory|mkdir -m 700 planted/u|--users planted/u|the users file planted/u is a directory, not a regular file
readable by others|cp users planted/u && chmod 644 planted/u|--users planted/u|the users file planted/u can be read by others (mode 0644): it holds passwords; chmod 600 planted/u
no user|printf '# nobody\n' >planted/u && chmod 600 planted/u|--users planted/u|the users file planted/u has no user
not there|true|--users planted/u|the users file planted/u: No such file or directory
a key others can read|cp key.pem planted/k && chmod 644 planted/k|--tls-cert cert.pem --tls-key planted/k|the TLS key planted/k can be read by others (mode 0644): it is the server's secret; chmod o-rwx planted/k
a FIFO for a certificate|mkfifo -m 644 planted/c|--tls-cert planted/c --tls-key key.pem|the TLS certificate planted/c is a FIFO, not a regular file
another user's key|cp key.pem planted/k && chown 65534 planted/k|--tls-cert cert.pem --tls-key planted/k|the TLS key planted/k belongs to uid 65534, not to the server's user (uid 0) or root: whoever owns it chooses the server's secrets
END
    # (The rows above that chown were made by root: the server's user is uid 0 there.)
    [ "$(id -u)" = 0 ] || echo "(the rows of another user's files ran only as root)"
    # A certificate with another certificate's key: no client could ever finish a
    # handshake, so the server does not start.
    refused --tls-cert cert.pem --tls-key other-key.pem
    [ $status = 2 ] || fail "a certificate with another key: status $status"
    grep -q "^zkcam-serve: the TLS certificate cert.pem and key other-key.pem do not make a TLS connection" err ||
        fail "no line for the certificate's key: '$(cat err)'"
    # Its own key, readable by its group (Debian's ssl-cert) through a link (certbot's
    # live/ directory): served, over RTSPS and HTTPS.
    chmod 640 key.pem
    ln -s key.pem key-link.pem
    serve --users users --tls-cert cert.pem --tls-key key-link.pem
    grep -q "1 users, TLS" out || fail "the TLS start line"
    [ "$(code -k --digest -u alice:s3cret "https://127.0.0.1:$hport/cam0.jpg")" = 200 ] || fail "HTTPS: not 200"
    stop_server
    ;;
reload)
    # SIGHUP reads the users file again: the new users log in on both sides, the
    # old ones no longer; a file refused then leaves the users as they were. The
    # server runs on through every SIGHUP and ends with status 0 on SIGTERM.
    printf 'alice:s3cret\n' >users
    chmod 600 users
    serve --users users
    [ "$(code --digest -u alice:s3cret "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "alice before: not 200"
    printf '# the new viewers\nbob:other\ncarol:third\n' >users.new
    chmod 600 users.new
    mv users.new users
    kill -HUP "$server"
    said "zkcam-serve: SIGHUP: 2 users from users; the sessions already open stay" out || fail "no line for SIGHUP"
    kill -0 "$server" 2>/dev/null || fail "SIGHUP ended the server"
    [ "$(code --digest -u alice:s3cret "http://127.0.0.1:$hport/state.json")" = 401 ] || fail "alice after: not 401"
    [ "$(code --digest -u bob:other "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "bob after: not 200"
    n=$(frames "rtsp://carol:third@127.0.0.1:$rport/cam0")
    [ -n "$n" ] && [ "$n" -ge 1 ] || fail "RTSP: carol got '$n' pictures"
    : >client-err
    n=$(frames "rtsp://alice:s3cret@127.0.0.1:$rport/cam0")
    [ -z "$n" ] || [ "$n" = 0 ] || fail "RTSP: alice got $n pictures after she was taken out"
    grep -q 401 client-err || fail "RTSP: no 401 for alice: $(cat client-err)"
    # Refused (others may read it now): the two users stay.
    printf 'mallory:x\n' >users
    chmod 644 users
    kill -HUP "$server"
    said "zkcam-serve: SIGHUP: the users file is refused; the 2 users read before stay" err ||
        fail "no line for the refused file"
    grep -q "the users file users can be read by others (mode 0644)" err || fail "no reason for the refusal"
    [ "$(code --digest -u bob:other "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "bob after a refusal"
    [ "$(code --digest -u mallory:x "http://127.0.0.1:$hport/state.json")" = 401 ] || fail "mallory got in"
    stop_server
    # Without users: nothing to read, and the server runs on.
    serve
    kill -HUP "$server"
    said "zkcam-serve: SIGHUP: no users file to read again (no --users)" out || fail "no line for SIGHUP without users"
    [ "$(code "http://127.0.0.1:$hport/state.json")" = 200 ] || fail "not serving after SIGHUP"
    stop_server
    ;;
limits)
    # The descriptors --max-clients needs (64, and 8 a client): the soft limit is
    # raised within the hard one, and a hard limit too low is refused at the start.
    prlimit --nofile=100:100 "$bin/zkcam-serve" --port 0 --http-port 0 --max-clients 32 >out 2>err
    status=$?
    [ $status = 2 ] || fail "a hard limit of 100 for 32 clients: status $status"
    grep -qx "zkcam-serve: --max-clients 32 needs up to 320 open files, and the limit is 100: raise it (ulimit -n, LimitNOFILE= of the service) or give fewer clients" err ||
        fail "no line for the limit: '$(cat err)'"
    wrap=(prlimit --nofile=100:4096)
    serve --max-clients 40
    soft=$(awk '/^Max open files/ { print $4 }' "/proc/$server/limits")
    [ "$soft" = 384 ] || fail "the soft limit for 40 clients: $soft, not 384"
    [ "$(code "http://127.0.0.1:$hport/cam0.jpg")" = 200 ] || fail "no picture"
    stop_server
    ;;
manual)
    # The manual says what --help leaves out: every path the server's own page
    # links to, its signals, the service and its settings file, clients to use.
    page=${ZK_MAN_DIR:-}/zkcam-serve.1
    [ -s "$page" ] || { echo "SKIP: no manual page in this build (help2man)"; exit 77; }
    # The page's words: roff's escaped hyphens as hyphens, font changes dropped.
    sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page" >page.txt
    for section in "HTTP PATHS" SIGNALS "THE SERVICE" EXAMPLES FILES "SEE ALSO"; do
        grep -Eq "^\.SH \"?$section\"?\$" "$page" || fail "no section $section in the manual"
    done
    serve
    [ "$(code "http://127.0.0.1:$hport/")" = 200 ] || fail "no page"
    paths=$(grep -o 'href="/[^"]*"' body | sed 's/href="\(.*\)"/\1/; s/cam[0-9]/camN/' | sort -u)
    [ -n "$paths" ] || fail "the page links to nothing"
    for p in $paths /; do
        grep -q "^$p\$" page.txt || fail "$p, which the server's page links to, is not in the manual"
    done
    stop_server
    for words in SIGTERM SIGINT SIGHUP zkpciv-rtsp.service /etc/default/zkpciv-rtsp ZKCAM_SERVE_OPTS \
        "systemctl reload zkpciv-rtsp" "vlc http://127.0.0.1:8080/cam0.mjpeg" "ffplay rtsp://"; do
        grep -qF -- "$words" page.txt || fail "'$words' is not in the manual"
    done
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
