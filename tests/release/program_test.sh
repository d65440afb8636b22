#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A program as it ships: --version names it and the package version; its manual
# page (when the build writes pages) is a section 1 page of the same version in
# which every option of its --help appears, and of each command's --help for a
# program with commands; cmake --install puts the page under share/man/man1.
# usage: program_test.sh NAME VERSION PROGRAM_RUN BUILD_DIR COMPONENT [PAGE]
#   PROGRAM_RUN runs the program (with the build's emulator when there is one)
set -u
name=$1 version=$2 run=$3 build=$4 component=$5 page=${6:-}
. "$(dirname "$0")/../helpers/case_lib.sh"

out=$($run --version) || fail "$name --version exited $?"
[ "$(echo "$out" | head -n 1)" = "$name (zkpciv) $version" ] || fail "$name --version: '$out'"
echo "$out" | grep -qF "LGPL-2.1-or-later" || fail "$name --version states no licence"
[ -z "$page" ] && { echo "ok (no manual pages in this build)"; exit 0; }

[ -s "$page" ] || fail "no manual page $page"
grep -q "^\.TH $(echo "$name" | tr '[:lower:]' '[:upper:]') \"1\" .*\"zkpciv $version\"" "$page" || { head -n 5 "$page"; fail "$page: no section 1 header of zkpciv $version"; }
# The page's words: roff's escaped hyphens as hyphens, font changes dropped.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(em/ /g' "$page" >"$tmp/page"

$run --help >"$tmp/help" || fail "$name --help exited $?"
commands=$(awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }' "$tmp/help")
for c in $commands; do
    $run "$c" --help >>"$tmp/help" || fail "$name $c --help exited $?"
    grep -q "^\.SS \"$c\"" "$page" || fail "$page has no section for the command $c"
done
options=$(grep -oE -- '(^|[ ,[|(])--?[A-Za-z][A-Za-z0-9-]*' "$tmp/help" | sed 's/^[^-]*//' | sort -u)
[ -n "$options" ] || fail "$name --help shows no options"
n=0
for o in $options; do
    grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|\$)" "$tmp/page" || fail "$o of $name --help is not in $page"
    n=$((n + 1))
done

cmake --install "$build" --prefix "$tmp/prefix" --component "$component" >/dev/null || fail "cmake --install --component $component"
cmp -s "$page" "$tmp/prefix/share/man/man1/$name.1" || fail "cmake --install --component $component does not install $name.1"
echo "ok: $n options of $name in its page"
