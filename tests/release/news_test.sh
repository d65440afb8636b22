#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The version the build sets is the newest of NEWS.md and of the Debian changelog,
# and every version of the changelog has its section in NEWS.md.
# usage: news_test.sh SOURCE_DIR VERSION
set -u
src=$1 version=$2
. "$(dirname "$0")/../helpers/case_lib.sh"

news=$(sed -n 's/^## \([0-9][0-9.]*\) .*/\1/p' "$src/NEWS.md")
[ "$(echo "$news" | head -n 1)" = "$version" ] || fail "NEWS.md starts with '$(echo "$news" | head -n 1)', the build's version is $version"
changelog=$(sed -n 's/^zkpciv (\([^)-]*\)\(-[^)]*\)\?) .*/\1/p' "$src/debian/changelog")
[ "$(echo "$changelog" | head -n 1)" = "$version" ] || fail "debian/changelog starts with '$(echo "$changelog" | head -n 1)', the build's version is $version"
for v in $changelog; do
    echo "$news" | grep -qx "$v" || fail "debian/changelog has $v, NEWS.md has not"
done
echo "ok: $version"
