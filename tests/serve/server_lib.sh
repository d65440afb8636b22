# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# What the server's cases share, sourced once the case runs on its board: a
# directory of its own to work in (removed at the end, with every process the
# case started), the clients' runner, the wait for a line, and the server's stop.
# A case that leaves more behind defines cleanup_more before it sources this.
tmp=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill -9 "$server" 2>/dev/null
    jobs -p | xargs -r kill -9 2>/dev/null
    wait 2>/dev/null
    if declare -F cleanup_more >/dev/null; then cleanup_more; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp" || exit 1

# The clients run without the board's device emulation.
client() { env -u LD_PRELOAD "$@"; }
# Waits up to S seconds (default 20) for a line of the server's: said PATTERN FILE [S]
said() {
    local i
    for ((i = 0; i < ${3:-20} * 10; i++)); do
        grep -aq "$1" "$tmp/$2" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# Ends the server with SIGTERM, which it must obey within 15 s and with status 0.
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
