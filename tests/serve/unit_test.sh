#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The service's sandbox as its own unit file lays it out, without systemd: each
# program runs as root in a mount namespace of its own made from the unit's
# settings (ProtectSystem, ReadWritePaths, PrivateTmp, ProtectHome, DevicePolicy
# and DeviceAllow, ...), with a fresh /run laid out by the library's tmpfiles.d
# entry, then as the unit's user and groups, umask, limits, no new privileges and
# no capabilities. In it the chip's lock is taken where the package has it
# (/run/zkpciv), a capture on the virtual board is served (a picture fetched over
# 127.0.0.1 from outside), and a V4L2 device such as the host's encoder would be
# is reachable. A setting of the unit this test does not know fails it: a new one
# is modelled here or said to be beside the point.
# Usage: unit_test.sh UNIT TMPFILES DEFAULTS BINDIR LOCK_PROBE
#   UNIT       zkpciv-rtsp.service (the tree's or the installed one)
#   TMPFILES   the library's tmpfiles.d entry; DEFAULTS /etc/default/zkpciv-rtsp
#   BINDIR     where zkcam-serve and zkboard are
#   LOCK_PROBE tests/tools/lock_probe, built against the chip lock's header
set -u
if [ "${1:-}" = --inside ]; then
    inside=1
    shift
fi
unit=$1 tmpfiles=$2 defaults=$3 bin=$4 probe=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "FAIL: $*"
    exit 1
}

# ---- The unit's [Service] settings, as systemd reads them (one per line, lists added up) ----
declare -A one=()
declare -a rw_paths=() ro_paths=() hidden_paths=() device_allow=() environment=()
section=""
while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%$'\r'}
    case $line in '' | '#'* | ';'*) continue ;; '['*']') section=$line && continue ;; esac
    [ "$section" = "[Service]" ] || continue
    key=${line%%=*} value=${line#*=}
    case $key in
    ReadWritePaths) read -ra w <<<"$value" && rw_paths+=("${w[@]}") ;;
    ReadOnlyPaths) read -ra w <<<"$value" && ro_paths+=("${w[@]}") ;;
    InaccessiblePaths) read -ra w <<<"$value" && hidden_paths+=("${w[@]}") ;;
    DeviceAllow) device_allow+=("$value") ;;
    Environment) environment+=("$value") ;;
    User | Group | SupplementaryGroups | UMask | ProtectSystem | ProtectHome | PrivateTmp | PrivateDevices | CacheDirectory | \
        DevicePolicy | NoNewPrivileges | CapabilityBoundingSet | LimitNOFILE | ExecStart | EnvironmentFile | \
        ProtectKernelTunables | ProtectControlGroups)
        one[$key]=$value
        ;;
    # Beside the point of what the server may open and write: how it is started and
    # restarted, and the kernel's interfaces (system calls, sockets, namespaces,
    # modules, the clock, the host name, the kernel's log) it never uses.
    Type | ExecReload | Restart | RestartSec | ProtectKernelModules | ProtectKernelLogs | ProtectClock | \
        ProtectHostname | RestrictNamespaces | RestrictRealtime | RestrictSUIDSGID | LockPersonality | \
        RestrictAddressFamilies | SystemCallArchitectures) ;;
    *) fail "$unit: the setting $key is not modelled by this test: model it, or list it as beside the point" ;;
    esac
done <"$unit"
yes() { case ${1:-no} in yes | true | on | 1) return 0 ;; *) return 1 ;; esac; }

# ---- Inside: the namespace made from them, then the program as the unit runs it ----
if [ -n "${inside:-}" ]; then
    user=${one[User]:-root}
    # The tree the programs come from, kept where a covered directory (/tmp, /home) had it.
    keep=$(cd "$bin/.." && pwd)
    mount -t tmpfs -o mode=0755 unit-run /run || exit 1
    mkdir -p /run/unit-test/keep /run/unit-test/bin
    mount --bind "$keep" /run/unit-test/keep || exit 1
    cp "$probe" /run/unit-test/bin/lock_probe && cp "$ZK_UNIT_DEVICES" /run/unit-test/devices || exit 1
    mkdir -m 1777 /run/unit-test/open
    chmod 0755 /run/unit-test /run/unit-test/bin && chmod 1777 /run/unit-test/open
    # /run as a booted system has it (systemd's /run/lock), and the library's
    # tmpfiles.d entry: its directories and files.
    mkdir -m 1777 /run/lock && chmod 1777 /run/lock
    while read -r type path mode owner group _; do
        case $type in
        d) mkdir -p "$path" ;;
        f) [ -e "$path" ] || : >"$path" ;;
        '#'* | '') continue ;;
        *) fail "$tmpfiles: a line of type $type is not modelled" ;;
        esac
        chown "$owner:$group" "$path" && chmod "$mode" "$path" || exit 1
    done <"$tmpfiles"
    # Each path the unit lets it write is a mount of its own, left writable below.
    writable=()
    for p in "${rw_paths[@]}"; do
        optional=""
        [ "${p#-}" != "$p" ] && optional=1 && p=${p#-}
        if [ ! -e "$p" ]; then
            [ -n "$optional" ] && continue
            fail "ReadWritePaths=$p does not exist: systemd would not start the unit (226/NAMESPACE)"
        fi
        mount --bind "$p" "$p" || exit 1
        writable+=("$p")
    done
    # CacheDirectory=NAME: /var/cache/NAME, the user's and writable (the host's
    # /var/cache covered for it).
    if [ -n "${one[CacheDirectory]:-}" ]; then
        mount -t tmpfs -o mode=0755 unit-cache /var/cache || exit 1
        mkdir -m 0755 "/var/cache/${one[CacheDirectory]}"
        chown "$(id -u "$user" 2>/dev/null || echo 4321)" "/var/cache/${one[CacheDirectory]}"
        writable+=(/var/cache)
    fi
    if yes "${one[PrivateTmp]:-no}"; then
        for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 unit-tmp "$d" || exit 1; done
        writable+=(/tmp /var/tmp)
    fi
    case ${one[ProtectHome]:-no} in
    yes) hidden_paths+=(/home /root /run/user) ;;
    read-only) ro_paths+=(/home /root /run/user) ;;
    tmpfs) for d in /home /root /run/user; do [ -d "$d" ] && mount -t tmpfs -o mode=0755,ro unit-home "$d"; done ;;
    no) ;;
    *) fail "ProtectHome=${one[ProtectHome]} is not modelled" ;;
    esac
    for p in "${hidden_paths[@]}"; do
        p=${p#-}
        [ -d "$p" ] && { mount -t tmpfs -o mode=0000,ro unit-hidden "$p" || exit 1; }
    done
    # The programs' tree back where it was, read-only, if the unit covered it (the
    # real service's programs are in /usr).
    if [ ! -x "$bin/zkcam-serve" ]; then
        for c in /tmp /var/tmp "${hidden_paths[@]#-}"; do
            [ "${keep#"$c"/}" != "$keep" ] || continue
            # (a hidden directory opened to be walked through, /tmp left as it is)
            mount -o remount,rw "$c" && { [ "$(stat -c %a "$c")" != 0 ] || chmod 0755 "$c"; } && mkdir -p "$keep" &&
                mount --bind /run/unit-test/keep "$keep" && mount -o remount,bind,ro "$keep" ||
                fail "cannot put $keep back"
            echo "(the programs' tree $keep is below $c, which the unit covers: put back for the test)" >&2
            break
        done
    fi
    # Read-only as ProtectSystem says: every mount but the API file systems and the
    # writable ones above (strict); /usr and /boot (yes); /etc too (full).
    under() {
        local p=$1 d
        shift
        for d in "$@"; do
            [ "$d" = / ] || [ "$p" = "$d" ] || [ "${p#"$d"/}" != "$p" ] && return 0
        done
        return 1
    }
    case ${one[ProtectSystem]:-no} in
    strict) ro_roots=(/) ;;
    yes | true) ro_roots=(/usr /boot /efi) ;;
    full) ro_roots=(/usr /boot /efi /etc) ;;
    no | false) ro_roots=() ;;
    *) fail "ProtectSystem=${one[ProtectSystem]} is not modelled" ;;
    esac
    api_ro=()
    for p in "${ro_paths[@]}"; do
        p=${p#-}
        [ -e "$p" ] && mount --bind "$p" "$p" && ro_roots+=("$p") && api_ro+=("$p")
    done
    if yes "${one[ProtectKernelTunables]:-no}"; then
        mount --bind /proc/sys /proc/sys && ro_roots+=(/proc/sys /sys) && api_ro+=(/proc/sys /sys)
    fi
    yes "${one[ProtectControlGroups]:-no}" && ro_roots+=(/sys/fs/cgroup) && api_ro+=(/sys/fs/cgroup)
    while read -r target; do
        # (mountinfo writes a space as \040)
        target=$(printf '%b' "${target//\\/\\0}")
        under "$target" "${ro_roots[@]}" || continue
        if under "$target" /dev /proc /sys && ! under "$target" "${api_ro[@]}"; then
            continue
        fi
        under "$target" "${writable[@]}" && continue
        mount -o remount,bind,ro "$target" 2>/dev/null || fail "cannot make $target read-only"
    done < <(awk '{ print $5 }' /proc/self/mountinfo)
    # The devices: with DevicePolicy=closed (or PrivateDevices) only the pseudo
    # devices and what DeviceAllow names are there; a V4L2 node (major 81, as the
    # kernel numbers video4linux) stands for the host's encoder.
    if [ "${one[DevicePolicy]:-auto}" != auto ] || yes "${one[PrivateDevices]:-no}"; then
        mount -t tmpfs -o mode=0755 unit-dev /dev || exit 1
        mkdir /dev/shm /dev/pts && chmod 1777 /dev/shm
        ln -s /proc/self/fd /dev/fd
        for n in stdin:0 stdout:1 stderr:2; do ln -s "/proc/self/fd/${n#*:}" "/dev/${n%:*}"; done
        for n in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0 ptmx:5:2; do
            IFS=: read -r name major minor <<<"$n"
            mknod -m 0666 "/dev/$name" c "$major" "$minor"
        done
        # allowed c|b MAJOR PATH: whether a DeviceAllow entry grants the node.
        allowed() {
            local entry allow name majors
            for entry in "${device_allow[@]}"; do
                allow=${entry%% *}
                [ "$allow" = "$3" ] && return 0
                case $allow in
                char-* | block-*)
                    [ "${allow%%-*}" = char ] && [ "$1" != c ] && continue
                    [ "${allow%%-*}" = block ] && [ "$1" != b ] && continue
                    name=${allow#*-}
                    majors=$(awk -v n="$name" -v s="$([ "$1" = c ] && echo Character || echo Block)" \
                        '/devices:$/ { on = ($1 == s) } on && $2 == n { print $1 }' /proc/devices)
                    [ "$name" = video4linux ] && majors="$majors 81"
                    for m in $majors; do [ "$m" = "$2" ] && return 0; done
                    ;;
                esac
            done
            return 1
        }
        while read -r path type major minor; do
            allowed "$type" "$major" "$path" || continue
            mkdir -p "$(dirname "$path")"
            mknod -m 0660 "$path" "$type" "$major" "$minor" && chgrp video "$path" 2>/dev/null
        done < <(
            # The stand-in for an encoder, and the host's device nodes.
            echo "/dev/video63 c 81 63"
            cat /run/unit-test/devices
        )
    fi
    # The unit's environment (%C: the system's cache directory).
    for e in "${environment[@]}"; do
        e=${e//%C/\/var\/cache}
        export "${e%%=*}=${e#*=}"
    done
    umask "${one[UMask]:-0022}"
    unset ZKBOARD_NAME XDG_RUNTIME_DIR
    cd /
    run=()
    if [ "$user" != root ]; then
        uid=$(id -u "$user" 2>/dev/null || echo 4321)
        gid=$(getent group "${one[Group]:-$user}" | cut -d: -f3)
        groups=""
        for g in ${one[SupplementaryGroups]:-}; do groups="$groups,$(getent group "$g" | cut -d: -f3)"; done
        HOME=$(getent passwd "$user" | cut -d: -f6)
        export HOME
        HOME=${HOME:-/nonexistent} USER=$user
        run+=(setpriv --reuid "$uid" --regid "${gid:-$uid}")
        if [ -n "$groups" ]; then run+=(--groups "${groups#,}"); else run+=(--clear-groups); fi
    fi
    yes "${one[NoNewPrivileges]:-no}" && run+=(--no-new-privs)
    [ -n "${one[CapabilityBoundingSet]+set}" ] && [ -z "${one[CapabilityBoundingSet]}" ] &&
        run+=(--bounding-set=-all --inh-caps=-all)
    [ "${#run[@]}" = 0 ] || [ "${run[0]}" = setpriv ] || run=(setpriv "${run[@]}")
    limit=()
    if [ -n "${one[LimitNOFILE]:-}" ]; then
        nofile=${one[LimitNOFILE]}
        # Where this test may not raise a hard limit (no CAP_SYS_RESOURCE), the soft
        # one as the unit has it below the hard one there is.
        if ! prlimit "--nofile=$nofile" true 2>/dev/null; then
            nofile=${nofile%%:*}:$(ulimit -Hn)
            echo "(LimitNOFILE=${one[LimitNOFILE]}: the hard limit stays $(ulimit -Hn) here)" >&2
        fi
        limit=(prlimit "--nofile=$nofile")
    fi
    exec "${limit[@]}" "${run[@]}" "$@"
fi

# ---- Outside: each check in a sandbox of its own ----
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: needs root and a mount namespace of its own"
    exit 77
fi
echo "the unit $unit, /run from $tmpfiles"
user=${one[User]:-root}
if [ "$user" != root ] && ! id -u "$user" >/dev/null 2>&1; then
    echo "(no user $user on this machine: uid 4321 stands for it)"
fi
tmp=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill -9 "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
# The host's device nodes the sandbox may copy: path, type, major, minor.
find /dev -maxdepth 2 \( -type c -o -type b \) -printf '%p %y %D\n' 2>/dev/null |
    while read -r p t _; do
        st=$(stat -c '%t %T' "$p") && printf '%s %s %d %d\n' "$p" "$t" "0x${st% *}" "0x${st#* }"
    done >"$tmp/devices"
sandbox=(unshare -m --propagation private "$0" --inside "$unit" "$tmpfiles" "$defaults" "$bin" "$probe")
# (The sandbox copies the host's list before it covers /tmp.)
export ZK_UNIT_DEVICES=$tmp/devices

# The model itself: with ProtectSystem=strict a directory anyone may write is
# read-only (a sandbox that were not would let every check below pass).
if [ "${one[ProtectSystem]:-no}" = strict ]; then
    got=$("${sandbox[@]}" sh -c 'exec 2>&1; : >/run/unit-test/open/file' 2>>"$tmp/notes")
    case $got in *"Read-only file system"*) ;; *) fail "an open directory is not read-only in the sandbox: '$got'" ;; esac
fi

# The chip's lock where the package has it: the unit must let it open the file for
# writing (ProtectSystem=strict leaves /run read-only).
got=$("${sandbox[@]}" /run/unit-test/bin/lock_probe 1 2>>"$tmp/notes")
[ "$got" = locked ] || fail "the chip's lock in the unit's sandbox: '$got'"
echo "lock: $got"

# A V4L2 device (an encoder the server would prefer) can be opened by the unit's
# user: the node is there and only the missing driver answers.
got=$("${sandbox[@]}" sh -c 'exec 2>&1; exec 3<>/dev/video63' 2>>"$tmp/notes")
case $got in
*"No such device"*) ;;
*) fail "a V4L2 device in the unit's sandbox: '$got'" ;;
esac
echo "V4L2 device: reachable (${got##*: })"

# A capture served from the sandbox: the unit's program (zkcam-serve, here from
# BINDIR) with its own options (the defaults file),
# on free ports, on a board of its own; a picture fetched from outside.
exec_start=${one[ExecStart]:-}
[ "$(basename "${exec_start%% *}")" = zkcam-serve ] || fail "ExecStart=$exec_start: not zkcam-serve"
opts=$(sed -n 's/^ZKCAM_SERVE_OPTS="\(.*\)"$/\1/p' "$defaults")
# shellcheck disable=SC2086
"${sandbox[@]}" "$bin/zkboard" run -- "$bin/zkcam-serve" $opts --port 0 --http-port 0 >"$tmp/out" 2>"$tmp/err" &
server=$!
for ((i = 0; i < 300; i++)); do
    grep -q "capturing" "$tmp/out" && break
    kill -0 "$server" 2>/dev/null || { cat "$tmp/err"; fail "the server in the unit's sandbox ended at its start"; }
    sleep 0.1
done
hport=$(sed -n 's|.*browser: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$tmp/out")
[ -n "$hport" ] || { cat "$tmp/out" "$tmp/err"; fail "no HTTP URL from the server in the sandbox"; }
code=$(env -u LD_PRELOAD curl -s -o "$tmp/pic.jpg" -w '%{http_code}' --max-time 60 "http://127.0.0.1:$hport/cam0.jpg")
[ "$code" = 200 ] || { tail -n 20 "$tmp/err"; fail "the picture from the sandbox: HTTP $code"; }
env -u LD_PRELOAD /usr/bin/python3 "$here/serve_check.py" jpeg "$tmp/pic.jpg" 1280x720 || fail "the picture from the sandbox"
# GStreamer's registry, where the unit has it, was written (seen in the sandbox's own mounts).
for e in "${environment[@]}"; do
    case $e in GST_REGISTRY=*)
        reg=${e#GST_REGISTRY=}
        reg=${reg//%C/\/var\/cache}
        [ -s "/proc/$server/root$reg" ] || fail "no GStreamer registry in $reg: every capture start scans the plugins"
        echo "registry: $reg"
        ;;
    esac
done
kill -TERM "$server"
wait "$server"
status=$?
server=""
[ $status = 0 ] || fail "the server in the sandbox: status $status after SIGTERM"
grep -q "ending every session" "$tmp/out" || fail "no 'ending every session'"
echo "capture: served"

# The recordings' directory, once made for the service's user, is the one more
# place it may write; the rest of /var/lib stays read-only. (/var/lib made
# anew for this, in a mount namespace around the sandbox.)
rec=/var/lib/zkpciv-rtsp/recordings
if printf '%s\n' "${rw_paths[@]}" | grep -qx -- "-\?$rec"; then
    uid=$(id -u "$user" 2>/dev/null || echo 4321)
    around=(unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=0755 unit-lib /var/lib &&
        mkdir -p "$1" && chown "$2" "${1%/*}" "$1" && chmod 700 "${1%/*}" "$1" && shift 2 && exec "$@"' sh "$rec" "$uid")
    got=$("${around[@]}" "${sandbox[@]}" sh -c 'exec 2>&1; : >"${1%/*}/beside"' sh "$rec" 2>>"$tmp/notes")
    case $got in *"Read-only file system"*) ;; *) fail "beside the recordings: '$got'" ;; esac
    "${around[@]}" "${sandbox[@]}" "$bin/zkboard" run -- "$bin/zkcam-serve" --port 0 --http-port 0 \
        --record "$rec" --segment 1s 0 >"$tmp/out" 2>"$tmp/err" &
    server=$!
    for ((i = 0; i < 300; i++)); do
        n=$(find "/proc/$server/root$rec/cam0" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        [ "$n" -ge 2 ] && break
        kill -0 "$server" 2>/dev/null || { cat "$tmp/err"; fail "the recording server in the sandbox ended"; }
        sleep 0.1
    done
    [ "$n" -ge 2 ] || { tail -n 20 "$tmp/err"; fail "no segments in $rec from the sandbox"; }
    kill -TERM "$server"
    wait "$server"
    status=$?
    server=""
    [ $status = 0 ] || fail "the recording server in the sandbox: status $status after SIGTERM"
    echo "recordings: written in $rec, nothing beside"
fi
sort -u "$tmp/notes"
echo "unit: passed"
