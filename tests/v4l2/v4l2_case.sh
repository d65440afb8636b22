#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# One case of the V4L2 layer, with a real V4L2 client on the virtual board:
#   v4l2_case.sh BIN_DIR WORK_DIR CASE [ARGS]
# BIN_DIR holds zkboard (and zkv4l2); WORK_DIR is emptied first and keeps the
# output for a look after a failure. A client that is not installed skips (77).
set -u
bin=$1 work=$2 case_name=$3
shift 3

rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
unset ZKBOARD_FAULTS ZKV4L2_FIRST ZKV4L2_TIMEOUT_MS ZKV4L2_DEBUG

fail() {
  echo "FAIL: $*"
  for f in out.txt err.txt; do [ -s "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit 77; }; }
# Runs PROGRAM [ARGS] on the board with the layer; output in out.txt and err.txt, status in $status.
board() {
  "$bin/zkboard" run --v4l2 -- "$@" >out.txt 2>err.txt
  status=$?
}
expect_in() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
expect_size() { # FILE BYTES
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo missing)
  [ "$got" = "$2" ] || fail "$1 holds $got bytes, not $2"
}
# v4l2-compliance's summary: printed for the log, and 0 failures and 0 warnings.
compliance() {
  need v4l2-compliance
  board v4l2-compliance "$@"
  summary=$(grep -m1 '^Total for ' out.txt)
  echo "$summary"
  [ -n "$summary" ] || fail "no summary line (status $status)"
  case $summary in
    *", Failed: 0, Warnings: 0") ;;
    *) grep -E 'fail:|warn:' out.txt | head -20; fail "v4l2-compliance: $summary" ;;
  esac
  [ "$status" -eq 0 ] || fail "v4l2-compliance exit status $status"
}
# The test pattern's frame numbers of the pictures in FILE (luma of NV12/YU12, or YUYV) rise one by one.
counters_rise() { # FILE FOURCC WIDTH HEIGHT BYTES_PER_PICTURE
  python3 - "$@" <<'PY' || fail "frame counters of $1 do not rise"
import sys
path, fourcc, w, h, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(path, "rb").read()
step = 2 if fourcc == "YUYV" else 1
bw, bh = w // 32, max(2, h // 40)
last = None
for n in range(len(data) // size):
    pic = data[n * size:(n + 1) * size]
    luma = lambda x, y: pic[(y * w + x) * step]
    v = 0
    for i in range(32):
        a, b = luma(i * bw + bw // 2, bh + bh // 2), luma(i * bw + bw // 2, 2 * bh + bh // 2)
        if abs(a - b) < 100:
            sys.exit("picture %d carries no frame number" % n)
        v = (v << 1) | (a > b)
    if last is not None and v != last + 1:
        sys.exit("picture %d: frame number %d after %d" % (n, v, last))
    last = v
PY
}
frames_of() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }

case $case_name in
help)
  "$bin/zkv4l2" --help >out.txt 2>err.txt || fail "zkv4l2 --help: status $?"
  expect_in out.txt "Usage: zkv4l2 [--first N] [--timeout MS] [--] PROGRAM [ARGS]"
  expect_in out.txt "ZKV4L2_DEBUG=2"
  "$bin/zkv4l2" >out.txt 2>err.txt && fail "zkv4l2 without a program succeeded"
  expect_in err.txt "zkv4l2: no program to run"
  "$bin/zkboard" --help >out.txt 2>&1
  expect_in out.txt "--v4l2"
  ;;
compliance) # [v4l2-compliance options]
  compliance -d /dev/video0 "$@"
  ;;
list-devices)
  need v4l2-ctl
  board v4l2-ctl --list-devices
  [ "$status" -eq 0 ] || fail "status $status"
  expect_in out.txt "zkpciv camera 0 (platform:7406E-camera0):"
  expect_in out.txt "/dev/video0"
  expect_in out.txt "zkpciv camera 1 (platform:7406E-camera1):"
  expect_in out.txt "/dev/video1"
  ;;
first) # the wrapper with --first 4 on the board: the nodes are /dev/video4 and /dev/video5
  need v4l2-ctl
  # (v4l2-ctl then opens its default /dev/video0 too, which is not there: its status is 1)
  "$bin/zkboard" run -- "$bin/zkv4l2" --first 4 -- v4l2-ctl --list-devices >out.txt 2>err.txt
  expect_in err.txt "Cannot open device /dev/video0"
  expect_in out.txt "/dev/video4"
  expect_in out.txt "/dev/video5"
  grep -q '/dev/video0$' out.txt && fail "/dev/video0 is still the layer's"
  "$bin/zkboard" run -- "$bin/zkv4l2" --first 4 -- v4l2-ctl -d /dev/video5 --stream-mmap --stream-count=3 \
    --stream-to=out.raw >out.txt 2>err.txt || fail "streaming from /dev/video5: status $?"
  expect_size out.raw $((3 * 1280 * 720 * 3 / 2))
  ;;
rate-60) # S_PARM 60/s at 640x480: 60 pictures in about a second; 4K RGB24 is offered 50/s at most and adjusted to it
  need v4l2-ctl
  board v4l2-ctl -d /dev/video0 --list-frameintervals=width=640,height=480,pixelformat=NV12
  expect_in out.txt "Interval: Discrete 0.017s (60.000 fps)"
  board v4l2-ctl -d /dev/video0 --list-frameintervals=width=3840,height=2160,pixelformat=RGB3
  expect_in out.txt "Interval: Discrete 0.020s (50.000 fps)"
  grep -q "60.000 fps" out.txt && fail "60/s offered at 3840x2160 RGB24"
  board v4l2-ctl -d /dev/video0 --set-fmt-video=width=3840,height=2160,pixelformat=RGB3 --set-parm=60 --get-parm
  expect_in out.txt "Frame rate set to 50.000 fps"
  expect_in out.txt "Frames per second: 50.000 (50/1)"
  start=$(date +%s%N)
  board v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=NV12 --set-parm=60 --get-parm \
    --stream-mmap --stream-count=61 --stream-to=out.raw
  took_ms=$((($(date +%s%N) - start) / 1000000))
  [ "$status" -eq 0 ] || fail "status $status"
  expect_in out.txt "Frames per second: 60.000 (60/1)"
  expect_size out.raw $((61 * 640 * 480 * 3 / 2))
  counters_rise out.raw NV12 640 480 $((640 * 480 * 3 / 2))
  echo "61 pictures at 60/s in $took_ms ms"
  # Paced: 60 intervals take a second; a generous bound above for a loaded machine.
  [ "$took_ms" -ge 900 ] || fail "61 pictures in $took_ms ms: faster than 60/s"
  [ "$took_ms" -le 6000 ] || fail "61 pictures in $took_ms ms: far slower than 60/s"
  ;;
no-chip) # zkv4l2 off the board: the missing nodes named, the board's line given, the package when zkboard is not there
  [ -e /dev/mcc_userdev ] && [ -e /dev/pcie_dma ] && { echo "SKIP: this machine has the chip's device nodes"; exit 77; }
  "$bin/zkv4l2" -- v4l2-ctl -d /dev/video0 --all >out.txt 2>err.txt
  status=$?
  [ "$status" -eq 1 ] || fail "status $status, not 1"
  [ ! -s out.txt ] || fail "the program ran"
  expect_in err.txt "zkv4l2: /dev/mcc_userdev: No such file or directory"
  expect_in err.txt "zkv4l2: /dev/pcie_dma: No such file or directory"
  expect_in err.txt "zkv4l2: this machine has no slave chip; on a development machine run it on the virtual board:"
  expect_in err.txt "  $bin/zkboard run --v4l2 -- v4l2-ctl -d /dev/video0 --all"
  grep -q "zkpciv-board" err.txt && fail "the package named while zkboard is beside zkv4l2"
  mkdir alone && cp "$bin/zkv4l2" alone/ || fail "cannot copy zkv4l2"
  PATH=/usr/bin:/bin alone/zkv4l2 -- v4l2-ctl --all >out.txt 2>err.txt
  [ $? -eq 1 ] || fail "alone: status not 1"
  expect_in err.txt "  zkboard run --v4l2 -- v4l2-ctl --all"
  expect_in err.txt "zkv4l2: zkboard is not installed: it comes with the package zkpciv-board"
  ;;
ffmpeg-sources) # ffmpeg's own scan of /dev
  need ffmpeg
  board ffmpeg -hide_banner -sources v4l2
  expect_in out.txt "/dev/video0 [zkpciv camera 0]"
  expect_in out.txt "/dev/video1 [zkpciv camera 1]"
  ;;
all)
  need v4l2-ctl
  board v4l2-ctl -d /dev/video1 --all
  [ "$status" -eq 0 ] || fail "status $status"
  for want in "Driver name      : zkv4l2" "Card type        : zkpciv camera 1" "Video input : 0 (Camera: ok)" \
      "Width/Height      : 1280/720" "Pixel Format      : 'NV12'" "Colorspace        : SMPTE 170M" \
      "Quantization      : Limited Range" "Frames per second: 30.000 (30/1)"; do
    expect_in out.txt "$want"
  done
  ;;
formats-ext)
  need v4l2-ctl
  board v4l2-ctl -d /dev/video0 --list-formats-ext
  [ "$status" -eq 0 ] || fail "status $status"
  for f in "'NV12'" "'YUYV'" "'YU12'" "'RGB3'" "'BGR3'"; do expect_in out.txt "$f"; done
  expect_in out.txt "Size: Stepwise 2x2 - 3840x2160 with step 2/2"
  ;;
sysfs) # the nodes as ls, stat and sysfs readers see them
  board sh -c 'ls /dev; ls /sys/class/video4linux; cat /sys/class/video4linux/video1/name;
    cat /sys/dev/char/81:0/uevent; ls -l /dev/video0; test -c /dev/video1 && echo "video1 is a character device"'
  [ "$status" -eq 0 ] || fail "status $status"
  [ ! -s err.txt ] || fail "errors on the way"
  for want in "video0" "zkpciv camera 1" "DEVNAME=video0" "video1 is a character device"; do expect_in out.txt "$want"; done
  grep -q '^crw-rw---- .* 81, 0 .*/dev/video0$' out.txt || fail "ls -l /dev/video0 is not the character device 81, 0"
  [ "$(grep -c '^video1$' out.txt)" = 2 ] || fail "video1 is not once in /dev and once in /sys/class/video4linux"
  ;;
stream) # FOURCC WIDTH HEIGHT BYTES_PER_PICTURE [v4l2-ctl I/O options]: 30 pictures, exact byte count
  need v4l2-ctl
  io=("${@:5}")
  [ ${#io[@]} -gt 0 ] || io=(--stream-mmap)
  board v4l2-ctl -d /dev/video0 --set-fmt-video=width="$2",height="$3",pixelformat="$1" \
    "${io[@]}" --stream-count=30 --stream-to=out.raw
  [ "$status" -eq 0 ] || fail "status $status"
  expect_size out.raw $(($4 * 30))
  case $1 in NV12 | YU12 | YUYV) counters_rise out.raw "$1" "$2" "$3" "$4" ;; esac
  ;;
stream-stdout) # the library's console lines stay off the program's data
  need v4l2-ctl
  board v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=10 --stream-to=-
  [ "$status" -eq 0 ] || fail "status $status"
  expect_size out.txt $((10 * 1280 * 720 * 3 / 2))
  expect_in err.txt "u64InPhyAddr:0x"
  ;;
read) # read() I/O: dd reads 5 pictures of the default size from the node
  size=$((1280 * 720 * 3 / 2))
  board dd if=/dev/video0 of=out.raw bs=$size count=5 iflag=fullblock
  [ "$status" -eq 0 ] || fail "dd status $status"
  expect_size out.raw $((size * 5))
  ;;
ffmpeg) # INPUT_FORMAT OUTPUT: 30 pictures as ffprobe counts them
  need ffmpeg
  need ffprobe
  board ffmpeg -nostdin -loglevel error -f v4l2 -input_format "$1" -video_size 640x480 -i /dev/video0 \
    -frames:v 30 -c:v rawvideo "$2"
  [ "$status" -eq 0 ] || fail "ffmpeg status $status"
  n=$(frames_of "$2")
  [ "$n" = 30 ] || fail "ffprobe reads ${n:-no} pictures in $2"
  ;;
two-cameras) # both cameras streaming in one process: the library's calls never overlap
  need ffmpeg
  need ffprobe
  board ffmpeg -nostdin -loglevel error -f v4l2 -input_format nv12 -video_size 640x480 -i /dev/video0 \
    -f v4l2 -input_format yuyv422 -video_size 320x240 -i /dev/video1 -map 0 -map 1 -frames:v 30 -c:v rawvideo out.nut
  [ "$status" -eq 0 ] || fail "ffmpeg status $status"
  ffprobe -v error -count_frames -show_entries stream=width,nb_read_frames -of csv=p=0 out.nut >streams.txt
  read -r first <streams.txt
  second=$(sed -n 2p streams.txt)
  [ "$first" = "640,30" ] || fail "camera 0: ${first:-nothing} (width,pictures)"
  # ffmpeg stops at camera 0's 30th picture, when camera 1 may be a few behind
  case $second in 320,[1-9] | 320,[1-2][0-9] | 320,30) ;; *) fail "camera 1: ${second:-nothing} (width,pictures)" ;; esac
  ;;
gst)
  need gst-launch-1.0
  export GST_REGISTRY=$work/registry.bin
  gst-inspect-1.0 v4l2src >/dev/null 2>&1 || { echo "SKIP: no v4l2src"; exit 77; }
  board gst-launch-1.0 -q v4l2src device=/dev/video1 num-buffers=30 \
    ! video/x-raw,format=NV12,width=640,height=480 ! filesink location=out.yuv
  [ "$status" -eq 0 ] || fail "gst-launch-1.0 status $status"
  expect_size out.yuv $((30 * 640 * 480 * 3 / 2))
  ;;
opencv) # cv2.VideoCapture reads 30 pictures whose frame counter rises
  py=/usr/bin/python3
  $py -c 'import cv2' 2>/dev/null || { echo "SKIP: python3-opencv is not installed"; exit 77; }
  cat >cv.py <<'PY'
import sys, cv2
cap = cv2.VideoCapture(0, cv2.CAP_V4L2)
cap.set(cv2.CAP_PROP_FRAME_WIDTH, 640)
cap.set(cv2.CAP_PROP_FRAME_HEIGHT, 480)
if not cap.isOpened():
    sys.exit("camera 0 does not open")
def counter(img):
    # The test pattern's frame number: 32 blocks over 32 inverted ones, MSB first.
    y = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY).astype(int)
    h, w = y.shape
    bw, bh = w // 32, max(2, h // 40)
    v = 0
    for i in range(32):
        x = i * bw + bw // 2
        a, b = y[bh + bh // 2, x], y[2 * bh + bh // 2, x]
        if abs(a - b) < 100:
            return None
        v = (v << 1) | (1 if a > b else 0)
    return v
last = None
for i in range(30):
    ok, img = cap.read()
    if not ok:
        sys.exit("picture %d: no picture" % i)
    if img.shape != (480, 640, 3):
        sys.exit("picture %d: shape %s" % (i, img.shape))
    n = counter(img)
    if n is None or (last is not None and n <= last):
        sys.exit("picture %d: frame counter %s after %s" % (i, n, last))
    last = n
print("30 pictures, last frame counter", last)
PY
  board $py cv.py
  [ "$status" -eq 0 ] || fail "OpenCV status $status"
  expect_in out.txt "30 pictures"
  ;;
no-slave) # no slave chip on the board: STREAMON fails with EIO, and the layer says why
  need v4l2-ctl
  ZKV4L2_TIMEOUT_MS=2000 "$bin/zkboard" run --no-slave --v4l2 -- \
    v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=3 --stream-to=out.raw >out.txt 2>err.txt
  expect_in err.txt "zkv4l2: the link to the slave chip did not come up"
  expect_in err.txt "VIDIOC_STREAMON returned -1 (Input/output error)"
  [ ! -s out.raw ] || fail "pictures without a slave"
  ;;
chip-lock) # zkcam has the chip: STREAMON fails with EBUSY, the layer names the owner, zkcam's pictures are whole
  need v4l2-ctl
  cat >both.sh <<'END'
"$1" grab 0 -n 10 --size 64x64 -o pictures.nv12 >zkcam.out 2>&1 &
owner=$!
sleep 1 # zkcam locks the chip before its first request; the slow slave keeps it busy for 5 s
v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=3 --stream-to=out.raw >second.out 2>&1
echo "v4l2=$?" >status.txt
wait "$owner"
echo "zkcam=$?" >>status.txt
echo "owner=$owner" >>status.txt
END
  "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 500 --v4l2 -- sh both.sh "$bin/zkcam" >out.txt 2>err.txt
  owner=$(sed -n 's/^owner=//p' status.txt)
  grep -qx 'zkcam=0' status.txt || fail "zkcam was disturbed: $(cat zkcam.out)"
  expect_in second.out "zkv4l2: chip 1 is in use by PID $owner (zkcam)"
  expect_in second.out "VIDIOC_STREAMON returned -1 (Device or resource busy)"
  [ ! -s out.raw ] || fail "pictures from a chip that another program holds"
  expect_size pictures.nv12 $((10 * 64 * 64 * 3 / 2))
  ;;
lost-link) # [v4l2-ctl I/O options] the slave ends after a few pictures: DQBUF fails with EIO in time, with a line
  need v4l2-ctl
  start=$(date +%s)
  ZKV4L2_TIMEOUT_MS=1500 "$bin/zkboard" run --keep-going --slave-arg --exit-after --slave-arg 12 --v4l2 -- \
    v4l2-ctl -d /dev/video0 "${@:---stream-mmap}" --stream-count=100 --stream-to=out.raw >out.txt 2>err.txt
  took=$(($(date +%s) - start))
  expect_in err.txt "zkv4l2: the slave chip has not answered for 1500 ms: the link is lost"
  expect_in err.txt "VIDIOC_DQBUF: failed: Input/output error"
  [ "$took" -lt 40 ] || fail "the program took $took s to learn of the lost link"
  ;;
lost-until-reply) # a call that timed out loses the link while it waits for its reply: every read fails with EIO, said once
  cat >lost.py <<'PY'
import errno, os
size = 1280 * 720 * 3 // 2
for attempt, node in (("first", "/dev/video0"), ("again", "/dev/video0"), ("other camera", "/dev/video1")):
    fd = os.open(node, os.O_RDWR)
    try:
        print(attempt, "read", len(os.read(fd, size)), "bytes", flush=True)
    except OSError as e:
        print(attempt, "read:", errno.errorcode.get(e.errno, e.errno), flush=True)
    os.close(fd)
PY
  ZKV4L2_TIMEOUT_MS=1000 "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 3000 --v4l2 -- python3 lost.py \
    >out.txt 2>err.txt
  for attempt in "first" "again" "other camera"; do expect_in out.txt "$attempt read: EIO"; done
  [ "$(grep -c 'the link is lost' err.txt)" = 1 ] || fail "the lost link not said once"
  expect_in err.txt "zkv4l2: the slave chip has not answered for 1000 ms: the link is lost"
  ;;
stale-reply) # a program gave up on a call and ended; the slave's late reply to it must not answer the next program's
  need v4l2-ctl
  cat >two.sh <<'END'
ZKV4L2_TIMEOUT_MS=1000 v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=1 --stream-to=first.raw >first.out 2>&1
sleep 2 # the slave answers the call given up on meanwhile, 1.5 s after it came
v4l2-ctl -d /dev/video0 --verbose --set-fmt-video=width=640,height=480,pixelformat=NV12 --stream-mmap \
  --stream-count=3 --stream-to=second.raw >second.out 2>&1
echo "second=$?" >status.txt
END
  "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 1500 --v4l2 -- sh two.sh >out.txt 2>err.txt
  expect_in first.out "zkv4l2: the slave chip has not answered for 1000 ms: the link is lost"
  expect_in first.out "VIDIOC_STREAMON returned -1 (Input/output error)"
  grep -qx 'second=0' status.txt || fail "the next program: $(cat status.txt)"
  # v4l2-ctl marks a buffer that came back with V4L2_BUF_FLAG_ERROR "(error, ...)"
  grep 'cap dqbuf' second.out | grep -F '(error' && fail "the next program's pictures came with errors"
  [ "$(grep -c 'cap dqbuf: .* bytesused: 460800 ' second.out)" -ge 3 ] || fail "not 3 whole pictures"
  expect_size second.raw $((640 * 480 * 3 * 3 / 2))
  counters_rise second.raw NV12 640 480 $((640 * 480 * 3 / 2))
  ;;
ustreamer) # ustreamer serves the node over HTTP on loopback: online, pictures counted, JPEG snapshots of its size
  need ustreamer
  need curl
  need ffprobe
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin/zkboard" run --v4l2 -- timeout 60 ustreamer -d /dev/video0 -r 640x480 -m YUYV -s 127.0.0.1 -p "$port" \
    >out.txt 2>err.txt &
  pid=$!
  online=
  for _ in $(seq 150); do
    if curl -sf -m 2 -o state.json "http://127.0.0.1:$port/state" &&
      python3 -c 'import json, sys; s = json.load(open("state.json"))["result"]["source"]
sys.exit(0 if s["online"] and s["captured_fps"] > 0 else 1)' 2>/dev/null; then
      online=1
      break
    fi
    sleep 0.2
  done
  curl -sf -m 5 -o snap.jpg "http://127.0.0.1:$port/snapshot" || online=
  kill "$pid" 2>/dev/null
  wait "$pid"
  grep -F "unexpected writing event" err.txt && fail "ustreamer took the node for writable"
  [ -n "$online" ] || fail "ustreamer never had the camera online"
  size=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 snap.jpg)
  [ "$size" = "mjpeg,640,480" ] || fail "snapshot: ${size:-not a picture}"
  ;;
kept) # a node's format and rate outlive the program that set them, per device, while the board runs; the size is the slave's
  need v4l2-ctl
  cat >steps.sh <<SH
step() { echo "== \$1"; shift; "\$@" 2>/dev/null; }
step set0 v4l2-ctl -d /dev/video0 -v width=640,height=480,pixelformat=NV12 -p 60
step get0 v4l2-ctl -d /dev/video0 -V -P
step get1 v4l2-ctl -d /dev/video1 -V -P
step set1 v4l2-ctl -d /dev/video1 -v width=320,height=240,pixelformat=YUYV -p 25
step stream1 v4l2-ctl -d /dev/video1 --stream-mmap --stream-count=3 --stream-to=one.raw
step zkcam "$bin/zkcam" set 0 size 800x600
step after v4l2-ctl -d /dev/video0 -V -P
step get1again v4l2-ctl -d /dev/video1 -V -P
SH
  board sh steps.sh
  [ "$status" -eq 0 ] || fail "steps: status $status"
  # STEP, then a line its output holds
  while IFS='|' read -r step line; do
    awk -v s="== $step" '$0 == s { on = 1; next } /^== / { on = 0 } on' out.txt | grep -qF -- "$line" ||
      fail "$step: no line '$line'"
  done <<'TABLE'
get0|Width/Height      : 640/480
get0|Pixel Format      : 'NV12'
get0|Frames per second: 60.000 (60/1)
get1|Width/Height      : 1280/720
get1|Frames per second: 30.000 (30/1)
zkcam|zkcam: camera 0 set to 800x600
after|Width/Height      : 800/600
after|Pixel Format      : 'NV12'
after|Frames per second: 60.000 (60/1)
get1again|Width/Height      : 320/240
get1again|Pixel Format      : 'YUYV'
get1again|Frames per second: 25.000 (25/1)
TABLE
  expect_size one.raw $((320 * 240 * 2 * 3))
  # a board of its own starts from the camera's first format
  board v4l2-ctl -d /dev/video0 -V -P
  expect_in out.txt "Width/Height      : 1280/720"
  expect_in out.txt "Frames per second: 30.000 (30/1)"
  ;;
debug-log) # the request log: off by default, the failures at 1, every request at 2
  need v4l2-ctl
  stream=(v4l2-ctl -d /dev/video0 "--set-fmt-video=width=640,height=480,pixelformat=NV12" --stream-mmap
    --stream-count=2 --stream-to=/dev/null)
  board "${stream[@]}"
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q "zkv4l2: /dev/video" err.txt && fail "a request logged without ZKV4L2_DEBUG"
  ZKV4L2_DEBUG=1 board "${stream[@]}"
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q 'zkv4l2: /dev/video0: .* = -1 ENOTTY (Inappropriate ioctl for device)$' err.txt ||
    fail "no failed request at level 1"
  grep -q ' = 0' err.txt && fail "a request that worked logged at level 1"
  ZKV4L2_DEBUG=2 board "${stream[@]}"
  [ "$status" -eq 0 ] || fail "status $status"
  expect_in err.txt "zkv4l2: /dev/video0: VIDIOC_S_FMT {type=1 640x480 NV12 field=1 bytesperline=0"
  expect_in err.txt "} = 0 -> {type=1 640x480 NV12 field=1 bytesperline=640 sizeimage=460800"
  expect_in err.txt "zkv4l2: /dev/video0: VIDIOC_REQBUFS {count="
  expect_in err.txt "zkv4l2: /dev/video0: VIDIOC_STREAMON {type=1} = 0"
  grep -q 'zkv4l2: /dev/video0: VIDIOC_DQBUF {.*} = 0 -> {index=[0-9]* type=1 memory=mmap .*bytesused=460800 sequence=1 ' \
    err.txt || fail "no DQBUF of the second picture with its fields"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
