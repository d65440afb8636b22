#!/usr/bin/env bash
# The sample program and the capture tool on a virtual board, as a user runs them.
# Usage: run_tools.sh BINDIR WORKDIR
set -u
bin=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

out=$("$bin/zkboard" run -- "$bin/zk-sample" --size 640x480 --frames 12 --snapshot "$work/snap.png" 2>&1) ||
  fail "zk-sample exited $?: $out"
grep -q "zk-sample: reading 12 pictures of 640x480 from camera 0" <<<"$out" || fail "no reading line: $out"
grep -q "zk-sample: picture 12: 460800 bytes" <<<"$out" || fail "no last picture line: $out"
[ "$(head -c 8 "$work/snap.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "snapshot is not a PNG"

out=$("$bin/zkboard" run -- "$bin/zk-capture" --camera 1 --size 320x240 --frames 5 --output "$work/five.nv12" 2>&1) ||
  fail "zk-capture exited $?: $out"
[ "$(stat -c %s "$work/five.nv12")" -eq $((5 * 320 * 240 * 3 / 2)) ] || fail "raw capture has the wrong size"

"$bin/zkboard" run -- "$bin/zk-capture" --frames 2 --output "$work/pic.png" >/dev/null 2>&1 || fail "PNG capture failed"
[ -s "$work/pic-0001.png" ] && [ -s "$work/pic-0002.png" ] || fail "numbered PNG pictures missing"

"$bin/zk-sample" --frames 0 >/dev/null 2>&1; [ $? -eq 2 ] || fail "a bad --frames must exit 2"
"$bin/zk-capture" --size 640 >/dev/null 2>&1; [ $? -eq 2 ] || fail "a bad --size must exit 2"
"$bin/zk-capture" >/dev/null 2>&1; [ $? -eq 2 ] || fail "a missing --output must exit 2"
# Without a board the devices are missing: the tool says so and fails.
env -u ZKBOARD_NAME "$bin/zk-sample" --frames 1 >/dev/null 2>"$work/err" && fail "zk-sample without a board succeeded"
grep -q "did not come up" "$work/err" || fail "no reason given without a board: $(cat "$work/err")"
echo "tools: all checks passed"
