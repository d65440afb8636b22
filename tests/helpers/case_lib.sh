# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=sh
# What the shell-driven test cases share: a temporary directory removed at exit,
# and the checks that end a case with "FAIL: ..." and status 1.
# Sourced by a case script: . "$(dirname "$0")/../helpers/case_lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

expect_status() { # want got what
    [ "$1" = "$2" ] || fail "$3: exit status $2, want $1"
}

expect_line() { # file line
    grep -qx -- "$2" "$1" || { cat "$1"; fail "no line '$2'"; }
}
