#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The SPDX check and the sweep on a small git tree: the check names each file
# that lacks the line and fails; the sweep adds it in the file's comment syntax,
# after a shebang, keeping the mode; then the check passes and a second sweep
# changes nothing. Files that are not sources are left alone.
# usage: spdx_test.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/helpers/case_lib.sh"
id="SPDX-License-Identifier: LGPL-2.1-or-later"
has_line() { # file line
    grep -qxF -- "$2" "$1" || { cat "$1"; fail "$1: no line '$2'"; }
}

mkdir "$tmp/tree" && cd "$tmp/tree" || fail "no temporary directory"
mkdir -p cmake sub debian .ci
cp "$src/cmake/check-spdx.sh" "$src/cmake/spdx-sweep.sh" "$src/cmake/spdx-files.sh" cmake/
printf 'int main(void) { return 0; }\n' >sub/a.c
printf '#pragma once\n' >sub/b.hpp
printf '#!/bin/sh\necho hi\n' >sub/run.sh
chmod 755 sub/run.sh
printf '#!/bin/sh\necho ci\n' >.ci/run
chmod 755 .ci/run
printf 'add_library(x a.c)\n' >sub/CMakeLists.txt
printf '#define V "@V@"\n' >sub/v.h.in
printf 'prefix=@P@\n' >sub/x.pc.in
printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >debian/rules
printf '/* %s */\nint f(void);\n' "$id" >sub/has.h
printf 'plain text\n' >notes.txt
printf '\001\000\002' >blob
git init -q . && git add -A || fail "git"

cmake/check-spdx.sh >../check.out && fail "the check passed on files without the line"
for f in sub/a.c sub/b.hpp sub/run.sh .ci/run sub/CMakeLists.txt sub/v.h.in sub/x.pc.in debian/rules; do
    grep -qx "no SPDX line: $f" ../check.out || { cat ../check.out; fail "the check does not name $f"; }
done
for f in sub/has.h notes.txt blob cmake/check-spdx.sh; do
    grep -q "no SPDX line: $f\$" ../check.out && fail "the check names $f"
done

cmake/spdx-sweep.sh >../sweep.out || { cat ../sweep.out; fail "the sweep failed"; }
has_line sub/a.c "/* $id */"
has_line sub/v.h.in "/* $id */"
has_line sub/CMakeLists.txt "# $id"
has_line sub/x.pc.in "# $id"
[ "$(head -n 2 sub/run.sh)" = "#!/bin/sh
# $id" ] || fail "the shebang is not kept first: $(head -n 2 sub/run.sh)"
[ "$(head -n 2 debian/rules)" = "#!/usr/bin/make -f
# $id" ] || fail "debian/rules: $(head -n 2 debian/rules)"
[ -x sub/run.sh ] && [ -x .ci/run ] || fail "the sweep dropped the executable mode"
[ "$(sed -n 2p sub/a.c)" = "int main(void) { return 0; }" ] || fail "the sweep changed the file's text"
[ "$(grep -c SPDX sub/has.h)" = 1 ] || fail "the sweep added a second line"
[ "$(cat notes.txt)" = "plain text" ] || fail "the sweep touched a text file"
sh sub/run.sh | grep -qx hi || fail "the script no longer runs"

cmake/check-spdx.sh >../check.out || { cat ../check.out; fail "the check fails after the sweep"; }
git add -A
cmake/spdx-sweep.sh >../sweep.out || fail "second sweep"
git diff --quiet || { git diff; fail "a second sweep changed files"; }
echo ok
