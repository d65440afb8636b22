#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian symbols file names the same exports as the export list: a name
# added to, or taken from, one of them is in the other too.
# Usage: check_symbols_file.sh EXPORT_LIST SYMBOLS_FILE
set -u
list=$1 symbols=$2
expected=$(grep -v '^#' "$list" | grep -v '^$' | sort -u)
# " Name@Base 1.0.0" lines; the header and "* Field:" lines name no symbol.
packaged=$(sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols" | sort -u)
status=0
only=$(comm -23 <(echo "$expected") <(echo "$packaged"))
# shellcheck disable=SC2001 # sed indents every line of the list
[ -z "$only" ] || { echo "in the export list, not in $(basename "$symbols"):"; echo "$only" | sed 's/^/  /'; status=1; }
only=$(comm -13 <(echo "$expected") <(echo "$packaged"))
# shellcheck disable=SC2001 # sed indents every line of the list
[ -z "$only" ] || { echo "in $(basename "$symbols"), not in the export list:"; echo "$only" | sed 's/^/  /'; status=1; }
# Every symbol line is one the parse above took.
odd=$(grep '^ ' "$symbols" | grep -Ev '^ [A-Za-z_][A-Za-z0-9_]*@Base [0-9][0-9A-Za-z.+~-]*$')
# shellcheck disable=SC2001 # sed indents every line of the list
[ -z "$odd" ] || { echo "lines of $(basename "$symbols") not of the form ' Name@Base VERSION':"; echo "$odd" | sed 's/^/  /'; status=1; }
[ $status -eq 0 ] && echo "$(echo "$expected" | wc -l) names in both"
exit $status
