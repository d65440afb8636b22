#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A help2man include with a COMMANDS section: the --help text of each command
# that PROGRAM --help lists under "Commands:", as PROGRAM COMMAND --help prints it.
# usage: commands.sh PROGRAM OUTPUT
set -eu
prog=$1 out=$2
commands=$("$prog" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || { echo "commands.sh: $prog --help lists no commands" >&2; exit 1; }
{
    echo "[COMMANDS]"
    for c in $commands; do
        echo ".SS \"$c\""
        echo ".nf"
        # roff: a backslash is \e, a line may not start with a control character.
        "$prog" "$c" --help | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
        echo ".fi"
    done
} >"$out.tmp"
mv "$out.tmp" "$out"
