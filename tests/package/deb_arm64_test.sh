#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The arm64 packages: cross-built with Debian's multiarch arm64 development
# packages (dpkg-buildpackage -aarm64 -Pcross,nocheck -b), checked with lintian,
# unpacked into a scratch root, and the arm64 zkboard and zkcam from them run a
# capture under qemu-user.
#
# Bookworm's libgstreamer-plugins-base1.0-dev cannot be installed for two
# architectures at once, so the build runs in a mount namespace of its own whose
# /usr, /etc and /var are overlays: the arm64 one replaces the native one there
# only, and the machine's packages stay as they are. Root only.
#
# usage: tests/package/deb_arm64_test.sh [OUT_DIR]   (default build-deb-arm64)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}

fail() {
  echo "FAIL: $*"
  exit 1
}
step() {
  echo "== $* ($(date +%T))"
}

if [ "${1:-}" = --inside ]; then
  # In the namespace: the overlays, the one package that needs them, the build.
  out=$2
  for d in usr etc var; do
    mkdir -p "$out/overlay/$d/upper" "$out/overlay/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$out/overlay/$d/upper,workdir=$out/overlay/$d/work" "/$d"
  done
  step "apt-get install libgstreamer-plugins-base1.0-dev:arm64 (in the namespace)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    libgstreamer-plugins-base1.0-dev:arm64 </dev/null >"$out/apt-inside.log" 2>&1 ||
    { tail -n 20 "$out/apt-inside.log"; fail "arm64 GStreamer development files"; }
  dpkg-checkbuilddeps -aarm64 -Pcross,nocheck || fail "build dependencies"
  step "dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b"
  (cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b) \
    >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; fail "dpkg-buildpackage -aarm64 (log: $out/build.log)"; }
  step "lintian"
  lintian --fail-on error,warning "$out"/zkpciv_*_arm64.changes 2>&1 | tee "$out/lintian.log" ||
    fail "lintian: an error or a warning that is not overridden"
  exit 0
fi

out=$(mkdir -p "${1:-$src/build-deb-arm64}" && cd "${1:-$src/build-deb-arm64}" && pwd)
[ "$(id -u)" = 0 ] || fail "the arm64 build installs packages: run it as root"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  step "dpkg --add-architecture arm64"
  dpkg --add-architecture arm64
  apt-get update -qq
fi
# What both architectures can hold at once goes onto the machine.
"$src/cmake/ensure-deps.sh" debhelper dpkg-dev lintian help2man cmake pkg-config qemu-user \
  crossbuild-essential-arm64 libpng-dev:arm64 libyuv-dev:arm64 libgstreamer1.0-dev:arm64

step "copy of the tree"
rm -rf "$out/src" "$out/overlay" "$out/root" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 -r -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} |
    tar cf - --null -T -) | tar xf - -C "$out/src"
else
  tar cf - -C "$src" --exclude='./build*' --exclude='./obj-*' . | tar xf - -C "$out/src"
fi

unshare -m bash "$0" --inside "$out"
rm -rf "$out/overlay"

packages=(libzkpciv1 libzkpciv-dev zkpciv-tools gstreamer1.0-zkpciv zkpciv-trace zkpciv-board)
step "dpkg -x into a scratch root"
root="$out/root"
mkdir -p "$root"
for p in "${packages[@]}"; do
  deb=$(ls "$out/${p}"_*_arm64.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $p for arm64"
  dpkg -x "$deb" "$root"
done
for f in bin/zkcam bin/zkboard bin/zk-slave bin/zktrace bin/sample_pciv_host lib/aarch64-linux-gnu/libzkpciv.so.1 \
         lib/aarch64-linux-gnu/gstreamer-1.0/libgstzkpcivsrc.so lib/aarch64-linux-gnu/zkpciv/libzkboard.so \
         lib/aarch64-linux-gnu/zkpciv/libzktrace.so; do
  [ -e "$root/usr/$f" ] || fail "not in the arm64 packages: /usr/$f"
  readelf -h "$root/usr/$f" | grep -q 'Machine: *AArch64' || fail "/usr/$f is not an AArch64 program"
done

step "qemu-aarch64 zkboard run -- zkcam grab 0 --size 640x360 -n 5 -o clip.y4m"
export ZKBOARD_EMULATOR=qemu-aarch64
rm -f "$out/clip.y4m"
version=$(qemu-aarch64 "$root/usr/bin/zkcam" --version) || fail "the arm64 zkcam --version"
echo "${version%%$'\n'*}"
qemu-aarch64 "$root/usr/bin/zkboard" run -- "$root/usr/bin/zkcam" grab 0 --size 640x360 -n 5 -o "$out/clip.y4m" \
  >"$out/capture.log" 2>&1 || { cat "$out/capture.log"; fail "the arm64 capture under qemu-user"; }
[ "$(head -c 9 "$out/clip.y4m")" = "YUV4MPEG2" ] || fail "clip.y4m is no Y4M stream"
[ "$(grep -c FRAME "$out/clip.y4m")" -ge 5 ] || fail "clip.y4m holds fewer than 5 pictures"
size=$(stat -c %s "$out/clip.y4m")
header=$(head -n 1 "$out/clip.y4m" | wc -c)
[ "$size" = $((header + 5 * (6 + 640 * 360 * 3 / 2))) ] || fail "clip.y4m has $size bytes, not 5 pictures of 640x360"
step "ok: ${packages[*]} for arm64 in $out"
