#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages as a user gets them: build them from a copy of this tree
# (dpkg-buildpackage -us -uc -b), check them with lintian (no error, no warning
# that is not overridden), install them, and from the installed files alone run
# a camera list and a GStreamer pipeline on the virtual board, build
# the example that libzkpciv-dev ships with pkg-config, and (as root) run the
# chip's lock and a capture in the sandbox the installed zkpciv-rtsp.service makes.
#
# usage: tests/package/deb_test.sh [--system] [--check] [--keep] [OUT_DIR]
#   default      the packages are unpacked into a scratch root (dpkg -x) under OUT_DIR
#   --system     they are installed on this machine (root: apt-get install ./*.deb)
#                and removed again at the end unless --keep
#   --check      the package build runs the test suite too (default: nocheck,
#                the suite runs in `make test`)
#   OUT_DIR      default build-deb; the packages are left in it
set -euo pipefail
system=0 check=0 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --system) system=1 ;;
    --check) check=1 ;;
    --keep) keep=1 ;;
    -*) echo "deb_test.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:-$src/build-deb}" && cd "${1:-$src/build-deb}" && pwd)
jobs=${JOBS:-$(nproc)}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

fail() {
  echo "FAIL: $*"
  exit 1
}
step() {
  echo "== $* ($(date +%T))"
}

# dpkg-buildpackage writes the packages beside the tree it builds: a copy of the
# tracked files (and new ones not ignored) in OUT_DIR/src.
step "copy of the tree"
rm -rf "$out/src" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out/root" "$out/app"
mkdir -p "$out/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 -r -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} |
    tar cf - --null -T -) | tar xf - -C "$out/src"
else
  tar cf - -C "$src" --exclude='./build*' --exclude='./obj-*' . | tar xf - -C "$out/src"
fi

step "dpkg-buildpackage -us -uc -b"
options="parallel=$jobs"
[ "$check" = 1 ] || options="$options nocheck"
(cd "$out/src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; fail "dpkg-buildpackage (log: $out/build.log)"; }
# CI (ZK_WERROR=ON) keeps the package build free of warnings: the compilers'
# fail the build themselves, CMake's and the packaging tools' are found here.
if [ "${ZK_WERROR:-}" = ON ] && grep -E '^(CMake Warning|dpkg-[a-z]+: warning|dh_[a-z_]+: warning)' "$out/build.log"; then
  fail "warnings in the package build (log: $out/build.log)"
fi
changes=$(ls "$out"/zkpciv_*.changes)
# Every binary package of debian/control.
mapfile -t packages < <(sed -n 's/^Package: *//p' "$src/debian/control")
debs=()
for p in "${packages[@]}"; do
  # shellcheck disable=SC2012 # a Debian package's file name has no blanks
  deb=$(ls "$out/${p}"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $p"
  debs+=("$deb")
done

step "lintian"
lintian --fail-on error,warning "$changes" 2>&1 | tee "$out/lintian.log" ||
  fail "lintian: an error or a warning that is not overridden"

root=/
# apt-get waits for the package manager's lock while another install runs.
apt_wait=(-o DPkg::Lock::Timeout=600)
if [ "$system" = 1 ]; then
  step "apt-get install ${packages[*]}"
  [ "$(id -u)" = 0 ] || fail "--system installs packages: run it as root"
  if [ "$keep" = 0 ]; then
    trap 'apt-get "${apt_wait[@]}" purge -y -qq "${packages[@]}" </dev/null >/dev/null 2>&1 || true' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${debs[@]}" \
    </dev/null >"$out/install.log" 2>&1 ||
    { cat "$out/install.log"; fail "apt-get install"; }
  export GST_REGISTRY="$out/gst-registry.bin"
else
  step "dpkg -x into a scratch root"
  root="$out/root"
  mkdir -p "$root"
  for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
  # The scratch root's element and pkg-config file; the system's GStreamer for the rest.
  export GST_PLUGIN_PATH="$root/usr/lib/$multiarch/gstreamer-1.0"
  export GST_REGISTRY="$out/gst-registry.bin"
  export PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig"
fi
rm -f "$GST_REGISTRY"
usr="${root%/}/usr"
for f in bin/zkcam bin/zkcam-serve bin/sample_pciv_host bin/zkboard bin/zk-slave bin/zktrace bin/zkv4l2 lib/$multiarch/zkpciv/libzkv4l2.so \
         lib/$multiarch/libzkpciv.so.1 lib/$multiarch/gstreamer-1.0/libgstzkpcivsrc.so \
         lib/$multiarch/zkpciv/libzkboard.so lib/$multiarch/zkpciv/libzktrace.so \
         share/man/man1/zkcam.1.gz share/man/man1/zkboard.1.gz share/man/man1/zkcam-serve.1.gz share/doc/libzkpciv1/copyright; do
  [ -e "$usr/$f" ] || fail "not installed: /usr/$f"
done
for p in zkcam sample_pciv_host zkboard zk-slave zktrace zkv4l2; do
  "$usr/bin/$p" --version | head -n 1 | grep -qx "$p (zkpciv) [0-9.]*" || fail "$p --version"
done

step "zkboard run -- zkcam list"
list=$("$usr/bin/zkboard" run -- "$usr/bin/zkcam" list 2>&1) || { echo "$list"; fail "zkcam list on the board"; }
echo "$list" | grep -Eq "^0 +[a-z]+ +[0-9]+x[0-9]+" || { echo "$list"; fail "zkcam list shows no camera 0"; }
echo "$list"

step "zkboard run -- gst-launch-1.0 zkpcivsrc num-buffers=5 ! fakesink"
gst-inspect-1.0 zkpcivsrc >"$out/gst-inspect.log" 2>&1 || { cat "$out/gst-inspect.log"; fail "gst-inspect-1.0 does not find zkpcivsrc"; }
plugin=$(awk '$1 == "Filename" {print $2}' "$out/gst-inspect.log")
[ -n "$plugin" ] && [ "$(readlink -f "$plugin")" = "$(readlink -f "$usr/lib/$multiarch/gstreamer-1.0/libgstzkpcivsrc.so")" ] ||
  fail "zkpcivsrc is not the installed one: '$plugin'"
grep -qE "License +LGPL" "$out/gst-inspect.log" || fail "the element's licence is not LGPL"
"$usr/bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=5 ! fakesink >"$out/gst.log" 2>&1 ||
  { cat "$out/gst.log"; fail "the GStreamer pipeline on the board"; }

step "cc /usr/share/doc/libzkpciv-dev/examples/first_picture.c \$(pkg-config --cflags --libs zkpciv)"
mkdir -p "$out/app"
pc=(pkg-config)
if [ "$system" = 1 ]; then
  # shellcheck disable=SC2046,SC2005 # echo folds pkg-config's spacing
  [ "$(echo $(pkg-config --cflags zkpciv))" = "-I/usr/include/zkpciv" ] || fail "zkpciv.pc: Cflags $(pkg-config --cflags zkpciv)"
else
  # The .pc file says prefix=/usr: in a scratch root, pkg-config is told where /usr is.
  pc=(pkg-config --define-variable=prefix="$usr")
fi
# The example as libzkpciv-dev ships it, built as its README says.
doc="$usr/share/doc/libzkpciv-dev"
for f in README examples/first_picture.c examples/first_picture.cpp examples/ring_transfer.c examples/package/CMakeLists.txt; do
  [ -e "$doc/$f" ] || fail "libzkpciv-dev does not ship /usr/share/doc/libzkpciv-dev/$f"
done
# shellcheck disable=SC2046 # the flags are meant as words
cc "$doc/examples/first_picture.c" -o "$out/app/first_picture" $("${pc[@]}" --cflags --libs zkpciv) ||
  fail "first_picture.c with pkg-config"
lib=$(readlink -f "$usr/lib/$multiarch/libzkpciv.so.1")
if [ "$system" = 1 ]; then
  used=$(ldd "$out/app/first_picture" | awk '$1 == "libzkpciv.so.1" {print $3}')
else
  # A custom root: the program finds the library through LD_LIBRARY_PATH, as the README says.
  export LD_LIBRARY_PATH="$usr/lib/$multiarch"
  used=$(ldd "$out/app/first_picture" | awk '$1 == "libzkpciv.so.1" {print $3}')
fi
[ -n "$used" ] && [ "$(readlink -f "$used")" = "$lib" ] || { ldd "$out/app/first_picture"; fail "first_picture does not use the installed library"; }
pic=$("$usr/bin/zkboard" run -- "$out/app/first_picture" 2>&1) || { echo "$pic"; fail "first_picture on the board"; }
echo "$pic" | grep -Eq '^first_picture: 1382400 bytes, luma starts' || { echo "$pic"; fail "first_picture read no picture"; }
echo "$pic" | grep '^first_picture:'

step "zkboard run --v4l2 -- v4l2-ctl --list-devices"
# (after the step above: in a scratch root the layer finds the library through LD_LIBRARY_PATH)
if command -v v4l2-ctl >/dev/null; then
  devs=$("$usr/bin/zkboard" run --v4l2 -- v4l2-ctl --list-devices 2>&1) || { echo "$devs"; fail "v4l2-ctl on the board"; }
  echo "$devs" | grep -q '/dev/video0' || { echo "$devs"; fail "the V4L2 layer shows no /dev/video0"; }
  echo "$devs"
fi

step "mypy --strict on a script of the module, with the installed stub"
pyscript="$out/app/typed.py"
printf 'import zkpciv\n\nsizes: list[tuple[int, int]] = [c.size for c in zkpciv.cameras()]\nprint(sizes, zkpciv.__version__)\n' \
  >"$pyscript"
pypath=()
[ "$system" = 1 ] || pypath=(env "PYTHONPATH=$usr/lib/python3/dist-packages")
"${pypath[@]}" /usr/bin/python3 -m mypy --strict --cache-dir "$out/app/mypy-cache" "$pyscript" ||
  fail "mypy does not take the installed stub"

step "zkpciv-rtsp.service: the chip's lock and a capture in the installed unit's sandbox"
# (after the steps above: in a scratch root the server finds the library through LD_LIBRARY_PATH)
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  unit=""
  for u in "${root%/}"/lib/systemd/system/zkpciv-rtsp.service "$usr"/lib/systemd/system/zkpciv-rtsp.service; do
    [ -e "$u" ] && unit=$u && break
  done
  [ -n "$unit" ] || fail "zkpciv-rtsp does not install zkpciv-rtsp.service"
  tmpfiles="$usr/lib/tmpfiles.d/libzkpciv1.conf"
  [ -e "$tmpfiles" ] || fail "libzkpciv1 does not install /usr/lib/tmpfiles.d/libzkpciv1.conf"
  # The lock as a program of the installed headers takes it.
  cc -I"$usr/include/zkpciv" "$src/tests/tools/lock_probe.c" "$src/tests/tools/lock_probe_other.c" -o "$out/app/lock_probe" || fail "lock_probe.c"
  "$src/tests/serve/unit_test.sh" "$unit" "$tmpfiles" "${root%/}/etc/default/zkpciv-rtsp" "$usr/bin" \
    "$out/app/lock_probe" || fail "the installed unit's sandbox"
else
  echo "(needs root and a mount namespace of its own: not checked)"
fi

step "ok: ${packages[*]} in $out"
