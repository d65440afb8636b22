#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The installed package as an application uses it: install the build into a prefix
# inside the build tree, build the C and C++ examples against it once with
# pkg-config and once with find_package(zkpciv), and run all four on the board.
# usage: package_test.sh SOURCE_DIR BUILD_DIR C_COMPILER CXX_COMPILER
set -u
src=$1 build=$2 cc=$3 cxx=$4
work=$build/package-test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "FAIL: $*"
    exit 1
}

cmake --install "$build" --prefix "$prefix" --component zkpciv >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in include/zkpciv/sample_pciv_host.h include/zkpciv/zk_common.h include/zkpciv/zk_chip_lock.h lib/pkgconfig/zkpciv.pc \
         lib/cmake/zkpciv/zkpcivConfig.cmake lib/libzkpciv.so.1; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ -e "$prefix/bin/zkboard" ] && fail "the board is a component of its own"

# pkg-config: the .pc file in the usual form, naming the prefix it was installed to,
# with every other directory below ${prefix} (so --define-variable=prefix moves them all)
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cflags=$(pkg-config --cflags zkpciv) && libs=$(pkg-config --libs zkpciv) && libdir=$(pkg-config --variable=libdir zkpciv) ||
    fail "pkg-config does not know zkpciv"
[ "$(pkg-config --variable=prefix zkpciv)" = "$prefix" ] || fail "zkpciv.pc: prefix=$(pkg-config --variable=prefix zkpciv)"
# shellcheck disable=SC2086,SC2116 # echo folds pkg-config's spacing
[ "$(echo $cflags)" = "-I$prefix/include/zkpciv" ] || fail "zkpciv.pc: Cflags $cflags"
[ "$libdir" = "$prefix/lib" ] || fail "zkpciv.pc: libdir=$libdir"
for v in libdir includedir; do
    grep -q "^$v=\${prefix}/" "$prefix/lib/pkgconfig/zkpciv.pc" || fail "zkpciv.pc: $v is not below \${prefix}"
done
# shellcheck disable=SC2046,SC2005 # echo folds pkg-config's spacing
[ "$(echo $(pkg-config --define-variable=prefix=/elsewhere --cflags zkpciv))" = "-I/elsewhere/include/zkpciv" ] ||
    fail "zkpciv.pc: the include directory does not follow the prefix"
# shellcheck disable=SC2086 # the flags are meant as words
$cc $cflags "$src/examples/first_picture.c" -o "$work/pc_first_picture" $libs -Wl,-rpath,"$libdir" || fail "C with pkg-config"
# shellcheck disable=SC2086 # the flags are meant as words
$cxx -std=c++20 $cflags "$src/examples/first_picture.cpp" -o "$work/pc_first_picture_cpp" $libs -Wl,-rpath,"$libdir" ||
    fail "C++ with pkg-config"

# find_package
cmake -S "$src/examples/package" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build with find_package"; }

for prog in "$work/pc_first_picture" "$work/pc_first_picture_cpp" "$work/cmake/first_picture" "$work/cmake/first_picture_cpp"; do
    # The program uses the installed library, not the build's.
    used=$(ldd "$prog" | awk '$1 == "libzkpciv.so.1" {print $3}')
    [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$prefix/lib/libzkpciv.so.1")" ] ||
        { ldd "$prog"; fail "$prog does not use the installed library"; }
    out=$("$build/bin/zkboard" run -- "$prog" 2>&1) || { echo "$out"; fail "$prog on the board"; }
    echo "$out" | grep -Eq '^first_picture(_cpp)?: 1382400 bytes, luma starts' || { echo "$out"; fail "$prog read no picture"; }
done
rm -rf "$work"
echo "ok"
