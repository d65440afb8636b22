#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Compares the names a shared library defines in its dynamic symbol table with a list.
# Usage: check_exports.sh LIBRARY EXPECTED_LIST
set -u
lib=$1 list=$2
actual=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") && $5 != "LOCAL" {print $8}' |
         sed 's/@.*//' | grep -v '^_' | sort -u)
expected=$(grep -v '^#' "$list" | grep -v '^$' | sort -u)
missing=$(comm -13 <(echo "$actual") <(echo "$expected"))
extra=$(comm -23 <(echo "$actual") <(echo "$expected"))
status=0
# shellcheck disable=SC2001 # sed indents every line of the list
if [ -n "$missing" ]; then echo "not exported:"; echo "$missing" | sed 's/^/  /'; status=1; fi
# shellcheck disable=SC2001 # sed indents every line of the list
if [ -n "$extra" ]; then echo "exported but not part of the interface:"; echo "$extra" | sed 's/^/  /'; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$expected" | wc -l) names exported, as listed"
exit $status
