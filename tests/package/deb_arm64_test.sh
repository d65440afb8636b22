#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The arm64 packages: cross-built with Debian's multiarch arm64 development
# packages (dpkg-buildpackage -aarm64 -Pcross,nocheck -b), checked with lintian,
# unpacked into a scratch root, and the arm64 zkboard and zkcam from them run a
# capture under qemu-user.
#
# Everything arm64 is installed in a mount namespace of its own whose /usr, /etc
# and /var are overlays, and goes away with it: the machine keeps its packages.
# Two reasons: bookworm's libgstreamer-plugins-base1.0-dev cannot be installed
# for two architectures at once, and a multiarch libc6:arm64 in /lib/aarch64-linux-gnu
# would be found by the programs of the aarch64 cross toolchain under
# `qemu-aarch64 -L /usr/aarch64-linux-gnu` (make test-aarch64), whose libc is of
# another build. Root only.
#
# usage: tests/package/deb_arm64_test.sh [OUT_DIR]   (default build-deb-arm64)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
arm64_deps=(crossbuild-essential-arm64 libc6:arm64 libstdc++6:arm64 libpng-dev:arm64 libjpeg62-turbo-dev:arm64 libyuv-dev:arm64
            libgstreamer1.0-dev:arm64 libgstreamer-plugins-base1.0-dev:arm64 libpython3-dev:arm64 libexpat1:arm64 zlib1g:arm64
            libgstrtspserver-1.0-dev:arm64 libgstreamer-plugins-bad1.0-dev:arm64 libsoup-3.0-0:arm64 gir1.2-soup-3.0:arm64 libbrotli-dev:arm64
            libnghttp2-dev:arm64 libpsl-dev:arm64 libsqlite3-dev:arm64 zlib1g-dev:arm64)
# libsoup-3.0-dev:arm64 needs libsysprof-4-dev:arm64 (for sysprof-capture-4.pc),
# whose GTK and introspection dependencies need Debian's arm64 python3, which
# cannot sit beside the machine's own: the two are unpacked over those
# dependencies, in the namespace only. Their headers and .pc files are all the
# cross build takes of them.
forced_deps=(libsoup-3.0-dev:arm64 libsysprof-4-dev:arm64)
# Every binary package of debian/control.
mapfile -t packages < <(sed -n 's/^Package: *//p' "$src/debian/control")

fail() {
  echo "FAIL: $*"
  exit 1
}
step() {
  echo "== $* ($(date +%T))"
}

# apt-get waits for the package manager's lock while another install runs.
apt_wait=(-o DPkg::Lock::Timeout=600)

if [ "${1:-}" = --inside ]; then
  # In the namespace: the overlays, the arm64 packages, the build and the capture.
  out=$2
  for d in usr etc var; do
    mkdir -p "$out/overlay/$d/upper" "$out/overlay/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$out/overlay/$d/upper,workdir=$out/overlay/$d/work" "/$d"
  done
  step "dpkg --add-architecture arm64; apt-get install ${arm64_deps[*]} (in the namespace)"
  dpkg --add-architecture arm64
  { apt-get "${apt_wait[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends \
      "${arm64_deps[@]}" </dev/null; } >"$out/apt.log" 2>&1 ||
    { tail -n 20 "$out/apt.log"; fail "the arm64 development packages"; }
  mkdir -p "$out/forced"
  { (cd "$out/forced" && apt-get download -qq "${forced_deps[@]}") &&
    dpkg --force-depends -i "$out"/forced/*.deb; } >>"$out/apt.log" 2>&1 ||
    { tail -n 20 "$out/apt.log"; fail "the arm64 development packages: ${forced_deps[*]}"; }
  dpkg-checkbuilddeps -aarm64 -Pcross,nocheck || fail "build dependencies"

  step "dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b"
  # CC names the cross compiler, as dpkg-architecture checks it against the host type.
  (cd "$out/src" && CC=aarch64-linux-gnu-gcc DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
    dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b) \
    >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; fail "dpkg-buildpackage -aarm64 (log: $out/build.log)"; }
  if [ "${ZK_WERROR:-}" = ON ] && grep -E '^(CMake Warning|dpkg-[a-z]+: warning|dh_[a-z_]+: warning)' "$out/build.log"; then
    fail "warnings in the package build (log: $out/build.log)"
  fi
  step "lintian"
  lintian --fail-on error,warning "$out"/zkpciv_*_arm64.changes 2>&1 | tee "$out/lintian.log" ||
    fail "lintian: an error or a warning that is not overridden"

  step "dpkg -x into a scratch root"
  root="$out/root"
  mkdir -p "$root"
  for p in "${packages[@]}"; do
    # (ls fails for the kind a package is not: arm64 or all.)
    # shellcheck disable=SC2012 # a Debian package's file name has no blanks
    deb=$(ls "$out/${p}"_*_arm64.deb "$out/${p}"_*_all.deb 2>/dev/null | head -n 1 || true)
    [ -n "$deb" ] || fail "no package $p for arm64"
    dpkg -x "$deb" "$root"
  done
  for f in bin/zkcam bin/zkboard bin/zk-slave bin/zktrace bin/sample_pciv_host lib/aarch64-linux-gnu/libzkpciv.so.1 \
           lib/aarch64-linux-gnu/gstreamer-1.0/libgstzkpcivsrc.so lib/aarch64-linux-gnu/zkpciv/libzkboard.so \
           lib/aarch64-linux-gnu/zkpciv/libzktrace.so bin/zkcam-serve; do
    [ -e "$root/usr/$f" ] || fail "not in the arm64 packages: /usr/$f"
    readelf -h "$root/usr/$f" | grep -q 'Machine: *AArch64' || fail "/usr/$f is not an AArch64 program"
  done
  # shellcheck disable=SC2012 # a Python module's file name has no blanks
  module=$(ls "$root"/usr/lib/python3/dist-packages/zkpciv.cpython-*-aarch64-linux-gnu.so 2>/dev/null | head -n 1)
  [ -n "$module" ] && readelf -h "$module" | grep -q 'Machine: *AArch64' || fail "python3-zkpciv: no AArch64 module"

  step "qemu-aarch64 zkboard run -- zkcam grab 0 --size 640x360 -n 5 -o clip.y4m"
  export ZKBOARD_EMULATOR=qemu-aarch64
  rm -f "$out/clip.y4m"
  version=$(qemu-aarch64 "$root/usr/bin/zkcam" --version) || fail "the arm64 zkcam --version"
  echo "${version%%$'\n'*}"
  qemu-aarch64 "$root/usr/bin/zkboard" run -- "$root/usr/bin/zkcam" grab 0 --size 640x360 -n 5 -o "$out/clip.y4m" \
    >"$out/capture.log" 2>&1 || { cat "$out/capture.log"; fail "the arm64 capture under qemu-user"; }
  [ "$(head -c 9 "$out/clip.y4m")" = "YUV4MPEG2" ] || fail "clip.y4m is no Y4M stream"
  size=$(stat -c %s "$out/clip.y4m")
  header=$(head -n 1 "$out/clip.y4m" | wc -c)
  [ "$size" = $((header + 5 * (6 + 640 * 360 * 3 / 2))) ] || fail "clip.y4m has $size bytes, not 5 pictures of 640x360"

  # The module in Debian's arm64 interpreter (unpacked beside: it cannot be installed
  # next to the machine's own), listing the cameras on the board.
  step "qemu-aarch64 zkboard run -- python3.11 -c 'import zkpciv; zkpciv.cameras()'"
  (cd "$out" && apt-get download -qq python3.11-minimal:arm64 libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64) \
    >"$out/python.log" 2>&1 || { cat "$out/python.log"; fail "the arm64 Python interpreter"; }
  for deb in "$out"/*python3.11*_arm64.deb; do dpkg -x "$deb" "$out/python"; done
  PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/usr/lib/aarch64-linux-gnu" \
    qemu-aarch64 "$root/usr/bin/zkboard" run -- "$out/python/usr/bin/python3.11" -c \
    'import zkpciv; zkpciv.quiet(); print(zkpciv.__version__, [(c.camera, c.size) for c in zkpciv.cameras()])' \
    >"$out/python-run.log" 2>&1 || { cat "$out/python-run.log"; fail "the arm64 module under qemu-user"; }
  grep -qx "$(sed -n '1s/.*) //p' <<<"$version") \[(0, (1280, 720)), (1, (1280, 720))\]" "$out/python-run.log" ||
    { cat "$out/python-run.log"; fail "the arm64 module listed no cameras"; }
  exit 0
fi

out=$(mkdir -p "${1:-$src/build-deb-arm64}" && cd "${1:-$src/build-deb-arm64}" && pwd)
[ "$(id -u)" = 0 ] || fail "the arm64 build installs packages in a namespace of its own: run it as root"
# Native tools only on the machine itself.
"$src/cmake/ensure-deps.sh" debhelper dpkg-dev lintian help2man cmake pkg-config qemu-user dh-python pybind11-dev python3-dev

step "copy of the tree"
rm -rf "$out/src" "$out/overlay" "$out/root" "$out/python" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 -r -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} |
    tar cf - --null -T -) | tar xf - -C "$out/src"
else
  tar cf - -C "$src" --exclude='./build*' --exclude='./obj-*' . | tar xf - -C "$out/src"
fi

status=0
unshare -m bash "$0" --inside "$out" || status=$?
rm -rf "$out/overlay"
[ "$status" = 0 ] || exit "$status"
step "ok: ${packages[*]} for arm64 in $out"
