#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The chip lock (zk_chip_lock.h) against what another local user can plant or hold,
# one case per call. Each case runs as root in a mount namespace of its own, with
# fresh filesystems over /run and /tmp, so the machine's own are never touched;
# "another user" is uid 4321, whose files are made with chown.
# Usage: chip_lock_test.sh CASE BINDIR
set -u
case_name=$1 bin=$2
probe=$bin/lock_probe
other=4321

if [ -z "${ZK_LOCK_TEST_INSIDE:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
        echo "SKIP: needs root and a mount namespace of its own"
        exit 77
    fi
    ZK_LOCK_TEST_INSIDE=1 exec unshare -m --propagation private "$0" "$@"
fi
# The probe is copied out first: the build may be under /tmp itself.
mount -t tmpfs -o mode=0755 zklock-run /run && cp "$probe" /run/lock_probe || exit 1
probe=/run/lock_probe
mount -t tmpfs -o mode=1777 zklock-tmp /tmp || exit 1
mkdir /run/lock && chmod 1777 /run/lock || exit 1
umask 022
unset ZKBOARD_NAME XDG_RUNTIME_DIR

fail() {
    echo "FAIL: $*"
    exit 1
}
# The probe's one line for chip $1, run with the environment given after it.
lock() {
    local chip=$1
    shift
    env "$@" "$probe" "$chip" 2>&1
}
# mode owner:group of a path, not following a link.
info() { stat -c '%a %u:%g' "$1"; }
# Plants $2 at path $1 as uid $other: a link, a hard link, a FIFO, a directory.
plant() {
    local at=$1 what=$2
    case $what in
    link) ln -s /run/secret "$at" ;;
    dangling) ln -s /tmp/made-by-the-lock "$at" ;;
    hardlink) ln /run/secret "$at" ;;
    fifo) mkfifo "$at" ;;
    dir) mkdir "$at" ;;
    esac
    # (A hard link is the victim's own file under a second name.)
    [ "$what" = hardlink ] || chown -h "$other:$other" "$at"
}
# Runs a command that holds a lock (lock_probe ... hold) until the test ends, its
# standard input on descriptor $1; its first line is then in $first.
hold() {
    local fd=$1 i
    shift
    mkfifo "/run/hold$fd"
    "$@" <"/run/hold$fd" >"/run/held$fd" 2>&1 &
    eval "exec $fd>/run/hold$fd"
    for ((i = 0; i < 100; i++)); do
        [ -s "/run/held$fd" ] && break
        sleep 0.1
    done
    first=$(head -n 1 "/run/held$fd")
}
secret() {
    echo secret >/run/secret
    chmod 0600 /run/secret
}

case "$case_name" in
planted)
    # Without the package's directory the lock is /run/lock/zkpciv.lock, where anyone
    # may plant a name. Whatever is planted, and whoever planted it (the link is
    # refused even when it is root's own), the lock is refused with the path and what
    # is there, and nothing else is changed, created or written.
    # what | owner of the plant | the line
    while IFS='|' read -r what owner want; do
        rm -rf /run/lock/* /tmp/* /run/secret
        secret
        plant /run/lock/zkpciv.lock "$what"
        [ "$owner" = root ] && chown -h 0:0 /run/lock/zkpciv.lock
        got=$(lock 1)
        [ "$got" = "cannot lock chip 1: /run/lock/zkpciv.lock $want" ] || fail "$what ($owner): '$got'"
        [ "$(info /run/secret)" = "600 0:0" ] && [ "$(cat /run/secret)" = secret ] ||
            fail "$what ($owner): the target became $(info /run/secret) '$(cat /run/secret)'"
        [ -e /tmp/made-by-the-lock ] && fail "$what ($owner): the link's target was created"
        [ "$(find /run/lock /tmp -newer /run/secret -type f | wc -l)" = 0 ] || fail "$what ($owner): a file was made"
    done <<'END'
link|other|is a symbolic link, not a lock file (remove it)
link|root|is a symbolic link, not a lock file (remove it)
dangling|other|is a symbolic link, not a lock file (remove it)
hardlink|other|is a file of 2 links, not a lock file (remove it)
fifo|other|is a FIFO, not a lock file (remove it)
dir|other|is a directory, not a lock file (remove it)
END
    # A lock file that is there already is used as it is: its mode is never changed.
    rm -rf /run/lock/*
    : >/run/lock/zkpciv.lock
    chown "$other:$other" /run/lock/zkpciv.lock
    chmod 0644 /run/lock/zkpciv.lock
    [ "$(lock 2)" = locked ] || fail "an existing lock file: $(lock 2)"
    [ "$(info /run/lock/zkpciv.lock)" = "644 $other:$other" ] || fail "the existing file became $(info /run/lock/zkpciv.lock)"
    # One it makes itself is open to every user, whatever the umask; and it is never written.
    rm -f /run/lock/zkpciv.lock
    got=$(umask 077 && lock 3)
    [ "$got" = locked ] || fail "a new lock file: $got"
    [ "$(info /run/lock/zkpciv.lock)" = "666 0:0" ] && [ ! -s /run/lock/zkpciv.lock ] ||
        fail "the new lock file: $(info /run/lock/zkpciv.lock), $(stat -c %s /run/lock/zkpciv.lock) bytes"
    # Where there is no /run/lock: /tmp/zkpciv.lock, on the same terms.
    rmdir /run/lock 2>/dev/null || rm -rf /run/lock
    secret
    plant /tmp/zkpciv.lock link
    got=$(lock 1)
    [ "$got" = "cannot lock chip 1: /tmp/zkpciv.lock is a symbolic link, not a lock file (remove it)" ] ||
        fail "/tmp: '$got'"
    [ "$(info /run/secret)" = "600 0:0" ] || fail "/tmp: the target became $(info /run/secret)"
    ;;
package)
    # The package's directory: root's, set-group-ID and sticky, for the group video.
    mkdir /run/zkpciv && chgrp video /run/zkpciv && chmod 3770 /run/zkpciv || exit 1
    [ "$(lock 1)" = locked ] || fail "in /run/zkpciv: $(lock 1)"
    [ "$(stat -c '%a %U:%G' /run/zkpciv/zkpciv.lock)" = "660 root:video" ] ||
        fail "the lock file in /run/zkpciv: $(stat -c '%a %U:%G' /run/zkpciv/zkpciv.lock)"
    [ -e /run/lock/zkpciv.lock ] && fail "the shared fallback was used beside /run/zkpciv"
    # A user outside the group cannot hold the chips, nor keep anyone from them.
    got=$(setpriv --reuid "$other" --regid "$other" --clear-groups "$probe" 1 2>&1)
    [ "$got" = "cannot lock chip 1: /run/zkpciv: Permission denied (the chips are for the group of that directory)" ] ||
        fail "a user outside the group: '$got'"
    # A member of the group takes the lock like root, and holds it against root.
    hold 7 setpriv --reuid "$other" --regid "$other" --groups video "$probe" 1 hold
    [ "$first" = locked ] || fail "a member of the group: '$first'"
    got=$(lock 1)
    case $got in "chip 1 is in use by PID "*" (lock_probe)") ;; *) fail "root beside the member's lock: '$got'" ;; esac
    [ "$(lock 2)" = locked ] || fail "another chip beside the member's lock: $(lock 2)"
    # Planted or wrong: a link in it, or a directory that is not root's, is refused.
    rm -f /run/zkpciv/zkpciv.lock
    secret
    ln -s /run/secret /run/zkpciv/zkpciv.lock
    [ "$(lock 1)" = "cannot lock chip 1: /run/zkpciv/zkpciv.lock is a symbolic link, not a lock file (remove it)" ] ||
        fail "a link in /run/zkpciv: $(lock 1)"
    [ "$(info /run/secret)" = "600 0:0" ] || fail "through /run/zkpciv: the target became $(info /run/secret)"
    rm -f /run/zkpciv/zkpciv.lock
    chown "$other" /run/zkpciv
    [ "$(lock 1)" = "cannot lock chip 1: /run/zkpciv belongs to uid $other with mode 3770, not to root (3770)" ] ||
        fail "/run/zkpciv of another user: $(lock 1)"
    ;;
board)
    # The board's locks: in the user's runtime directory when it is the user's own ...
    mkdir -m 0700 /tmp/runtime
    [ "$(lock 1 ZKBOARD_NAME=b1 XDG_RUNTIME_DIR=/tmp/runtime)" = locked ] || fail "in XDG_RUNTIME_DIR"
    [ "$(info /tmp/runtime/zkpciv-boards.lock)" = "600 0:0" ] || fail "the lock in XDG_RUNTIME_DIR: $(info /tmp/runtime/zkpciv-boards.lock)"
    # ... else (none, another user's, one others may write) in a 0700 directory of its own.
    mkdir -m 0700 /tmp/theirs && chown "$other" /tmp/theirs
    mkdir -m 0777 /tmp/open && chmod 0777 /tmp/open
    for xdg in "" /tmp/theirs /tmp/open relative; do
        rm -rf /tmp/zkpciv-0
        [ "$(lock 1 ZKBOARD_NAME=b1 XDG_RUNTIME_DIR=$xdg)" = locked ] || fail "XDG_RUNTIME_DIR='$xdg'"
        [ "$(info /tmp/zkpciv-0)" = "700 0:0" ] && [ "$(info /tmp/zkpciv-0/boards.lock)" = "600 0:0" ] ||
            fail "XDG_RUNTIME_DIR='$xdg': $(info /tmp/zkpciv-0), $(info /tmp/zkpciv-0/boards.lock)"
        [ -e /tmp/theirs/zkpciv-boards.lock ] || [ -e /tmp/open/zkpciv-boards.lock ] &&
            fail "XDG_RUNTIME_DIR='$xdg': a lock in a directory that is not the user's alone"
    done
    # A directory of that name planted by another user, or a link, is refused and left as it is.
    # what | the line
    while IFS='|' read -r what want; do
        rm -rf /tmp/zkpciv-0 /tmp/elsewhere
        mkdir -m 0700 /tmp/elsewhere
        case $what in
        dir) mkdir -m 0777 /tmp/zkpciv-0 && chmod 0777 /tmp/zkpciv-0 && chown "$other" /tmp/zkpciv-0 ;;
        mode) mkdir -m 0755 /tmp/zkpciv-0 ;;
        link) ln -s /tmp/elsewhere /tmp/zkpciv-0 && chown -h "$other" /tmp/zkpciv-0 ;;
        esac
        before=$(stat -c '%a %u' /tmp/zkpciv-0)
        got=$(lock 1 ZKBOARD_NAME=b1)
        [ "$got" = "cannot lock chip 1: /tmp/zkpciv-0 $want" ] || fail "$what: '$got'"
        [ "$(stat -c '%a %u' /tmp/zkpciv-0)" = "$before" ] || fail "$what: /tmp/zkpciv-0 was changed"
        [ -z "$(ls -A /tmp/elsewhere)" ] && { [ -L /tmp/zkpciv-0 ] || [ -z "$(ls -A /tmp/zkpciv-0)" ]; } ||
            fail "$what: a lock file was made"
    done <<END
dir|belongs to uid $other with mode 0777, not 0700 to uid 0: remove it or set XDG_RUNTIME_DIR
mode|belongs to uid 0 with mode 0755, not 0700 to uid 0: remove it or set XDG_RUNTIME_DIR
link|is a symbolic link, not a directory of uid 0 (remove it)
END
    # Another user holding the same board's name in their own place keeps nobody out.
    rm -rf /tmp/zkpciv-0
    hold 7 setpriv --reuid "$other" --regid "$other" --clear-groups env ZKBOARD_NAME=b1 "$probe" 1 hold
    [ "$first" = locked ] || fail "the other user's board: '$first'"
    [ "$(info /tmp/zkpciv-$other)" = "700 $other:$other" ] || fail "the other user's directory: $(info /tmp/zkpciv-$other)"
    [ "$(lock 1 ZKBOARD_NAME=b1)" = locked ] || fail "root's board beside the other user's: $(lock 1 ZKBOARD_NAME=b1)"
    # Two programs on one board still exclude each other; two boards do not.
    hold 8 env ZKBOARD_NAME=b2 "$probe" 1 hold
    [ "$first" = locked ] || fail "board b2: '$first'"
    got=$(lock 1 ZKBOARD_NAME=b2)
    case $got in "chip 1 is in use by PID "*" (lock_probe)") ;; *) fail "a second program on board b2: '$got'" ;; esac
    [ "$(lock 1 ZKBOARD_NAME=b3)" = locked ] || fail "board b3 beside b2"
    ;;
held)
    # Every lock a process holds stays held, whatever becomes of its other calls,
    # and however its descriptors come and go. A holds chip 2; B takes chip 1, then
    # fails on chip 2; C is then refused chip 1, B's, and chip 2, A's.
    hold 7 "$probe" 2 hold
    [ "$first" = locked ] || fail "A on chip 2: '$first'"
    a=$!
    hold 8 "$probe" 1,2 hold
    b=$!
    for ((i = 0; i < 100; i++)); do
        [ "$(wc -l </run/held8)" -ge 2 ] && break
        sleep 0.1
    done
    got=$(cat /run/held8)
    [ "$got" = "locked
chip 2 is in use by PID $a (lock_probe)" ] || fail "B on chips 1 and 2: '$got'"
    got=$(lock 1)
    [ "$got" = "chip 1 is in use by PID $b (lock_probe)" ] || fail "C on chip 1 after B's failed call: '$got'"
    got=$(lock 2)
    [ "$got" = "chip 2 is in use by PID $a (lock_probe)" ] || fail "C on chip 2: '$got'"
    # The lock file's descriptor opened where standard input was, then another
    # call: the lock taken before it is still held.
    hold 9 "$probe" 3,4 hold closed
    [ "$first" = locked ] || fail "D on chip 3, standard input closed: '$first'"
    d=$!
    got=$(lock 3)
    [ "$got" = "chip 3 is in use by PID $d (lock_probe)" ] || fail "chip 3 after D's later calls: '$got'"
    # A chip that one part of a program holds is the others' too, each with a
    # copy of the header of its own; still refused to them when another holds it.
    got=$("$probe" 8,o8,o2,o9,9 2>&1)
    [ "$got" = "locked
locked
chip 2 is in use by PID $a (lock_probe)
locked
locked" ] || fail "two copies of the lock in one program: '$got'"
    # One descriptor serves every call: five calls leave what one does.
    one=$("$probe" 5 fds | tail -n 1)
    five=$("$probe" 5,5,6,5,2 fds | tail -n 1)
    case $one in "descriptors "[1-9]*) ;; *) fail "descriptors after one call: '$one'" ;; esac
    [ "$five" = "$one" ] || fail "descriptors after one call: '$one', after five: '$five'"
    # A child made by fork() holds none of its parent's chips: asked for one, it is
    # told the parent's PID, and once the parent has ended, the chip is free
    # although the child lives on.
    hold 6 "$probe" 7 fork
    parent=$!
    wait "$parent"
    got=$(cat /run/held6)
    [ "$got" = "locked
child: chip 7 is in use by PID $parent (lock_probe)" ] || fail "the forked child: '$got'"
    [ "$(lock 7)" = locked ] || fail "chip 7 with the parent gone and its child alive: $(lock 7)"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
