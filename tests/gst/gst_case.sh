#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# One case of the zkpcivsrc element, run with gst-inspect-1.0 or gst-launch-1.0:
#   gst_case.sh BIN_DIR PLUGIN_DIR WORK_DIR CASE [ARGS]
# BIN_DIR holds zkboard, zkcam and the test programs, PLUGIN_DIR the plugin;
# WORK_DIR is emptied first and keeps the output for a look after a failure.
# In a sanitizer build ZK_SANITIZER_RUNTIME names the sanitizer's runtime: the
# GStreamer programs are not built with it, yet it must come first in a process
# that loads the plugin, so it is preloaded for them (zkboard run preloads it
# for its children itself).
set -u
bin=$1 plugins=$2 work=$3 case_name=$4
shift 4

rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
export GST_PLUGIN_PATH=$plugins
export GST_REGISTRY=$work/registry.bin
export GST_DEBUG_NO_COLOR=1
unset ZKBOARD_FAULTS
if [ -n "${ZK_SANITIZER_RUNTIME:-}" ]; then
  export LD_PRELOAD=$ZK_SANITIZER_RUNTIME${LD_PRELOAD:+:$LD_PRELOAD}
  # GStreamer keeps its registry and types to the end of the process.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0
fi

fail() {
  echo "FAIL: $*"
  for f in out.txt err.txt; do [ -s "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
# Runs COMMAND... with its output in out.txt and err.txt; its status in $status.
run() {
  "$@" >out.txt 2>err.txt
  status=$?
}
expect_in() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
expect_not_in() { grep -qF -- "$2" "$1" && fail "$1 has: $(grep -m1 -F -- "$2" "$1")"; return 0; }
# No sanitizer report, no GLib or GStreamer critical, no crash.
expect_clean() {
  for f in out.txt err.txt; do
    for bad in "CRITICAL" "ERROR: AddressSanitizer" "runtime error:" "WARNING: ThreadSanitizer" "GLib-GObject-WARNING"; do
      expect_not_in "$f" "$bad"
    done
  done
  # 128 + a signal: gst-launch-1.0 itself ends with 255 after a failure.
  [ "$status" -le 128 ] || [ "$status" -ge 160 ] || fail "ended by a signal: status $status"
}
# The error of an element zkpcivsrcN, as gst-launch-1.0 reports the first one.
expect_element_error() {
  [ "$status" -ne 0 ] || fail "exit status 0 after a failure"
  first=$(grep -m1 '^ERROR: from element' err.txt)
  case $first in
    *GstZkpcivSrc:zkpcivsrc[0-9]*:*"$1"*) ;;
    *) fail "first error is not the element's '$1': ${first:-none}" ;;
  esac
  # The library's assertion report would mean the process was ended under the element.
  grep -q 'ASSERT at' out.txt && fail "the library ended the process"
  return 0
}
# A failure before streaming: the element's error is the only one, without
# GStreamer's generic one after it.
expect_one_error() {
  expect_not_in err.txt "failed to post a proper error message"
  n=$(grep -c '^ERROR: from element' err.txt)
  [ "$n" -eq 1 ] || fail "$n errors from elements, expected the element's one"
}

case $case_name in
inspect)
  run gst-inspect-1.0 zkpcivsrc
  [ "$status" -eq 0 ] || fail "gst-inspect-1.0 zkpcivsrc: status $status"
  for want in "Source/Video" "GstPushSrc" "format: NV12" \
      "camera              : Index of the slave chip's camera" "Integer. Range: 0 - 1 Default: 0" \
      "width: [ 2, 8294400, 2 ]" "height: [ 2, 8294400, 2 ]" "framerate: [ 0/1, 2147483647/1 ]" \
      "colorimetry: bt601" \
      "timeout             : Seconds to wait" "Unsigned Integer. Range: 0 - 2147483647 Default: 5" \
      "drain               : Read away the replies" "Boolean. Default: true"; do
    expect_in out.txt "$want"
  done
  ;;
pipeline) # WIDTH HEIGHT COUNT [no-meta]: the PNG pipeline on the board
  width=$1 height=$2 count=$3
  # no-meta: downstream does not say that it reads a GstVideoMeta, so the element
  # must hand out pictures in GStreamer's default layout.
  between=()
  [ "${4:-}" = no-meta ] && between=(identity drop-allocation=true !)
  mkdir pictures
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers="$count" \
    ! video/x-raw,width="$width",height="$height" ! "${between[@]}" videoconvert ! pngenc \
    ! multifilesink location=pictures/f%02d.png
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  expect_in out.txt "Got EOS from element"
  "$bin/zk_gst_png_check" pictures "$count" "$width" "$height" || fail "the pictures are not right"
  ;;
odd-size) # the library would round 1281 down to 1280: the caps offer even widths only
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=1 ! video/x-raw,width=1281,height=720 ! fakesink
  [ "$status" -ne 0 ] || fail "exit status 0 for an odd width"
  expect_in err.txt "zkpcivsrc0 can't handle caps video/x-raw, width=(int)1281, height=(int)720"
  ;;
refused-size) # the slave refuses every property request with code 5
  run "$bin/zkboard" run --slave-arg --refuse --slave-arg 30=5 -- \
    gst-launch-1.0 zkpcivsrc num-buffers=1 ! video/x-raw,width=1920,height=1080 ! fakesink
  expect_element_error "Camera 0 refused the picture size 1920x1080"
  ;;
too-big) # 8192 x 4096 x 3 / 2 bytes do not fit the 24,883,200 of the host frame buffer
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=1 ! video/x-raw,width=8192,height=4096 ! fakesink
  expect_element_error "A 8192x4096 picture does not fit the host frame buffer"
  ;;
no-camera) # the library lists cameras 0 and 1
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc camera=2 num-buffers=1 ! fakesink
  expect_element_error "There is no camera 2 (the cameras are 0, 1)"
  expect_one_error
  ;;
camera-1) # the other camera at its own size
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc camera=1 num-buffers=2 ! video/x-raw,width=640,height=480 \
    ! multifilesink location=p%02d.nv12
  [ "$status" -eq 0 ] || fail "camera 1: status $status"
  for f in p00.nv12 p01.nv12; do
    [ "$(stat -c %s "$f" 2>/dev/null)" = $((640 * 480 * 3 / 2)) ] || fail "$f missing or of the wrong size"
  done
  ;;
no-board) # the devices are not there: the error names them and gives the pipeline's own line on the board
  if [ -e /dev/mcc_userdev ]; then echo "a real /dev/mcc_userdev is here"; exit 77; fi
  run gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink
  expect_element_error "No slave chip: /dev/mcc_userdev: No such file or directory; /dev/pcie_dma: No such file or directory"
  expect_one_error
  expect_in err.txt "; on a development machine run the program on the virtual board: "
  expect_in err.txt "zkboard run -- gst-launch-1.0 zkpcivsrc num-buffers=1 '!' fakesink"
  ;;
missing-dma) # the board without its host DMA-buffer device
  ZKBOARD_FAULTS=pcie_dma:missing run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink
  expect_element_error "No slave chip: /dev/pcie_dma: No such file or directory"
  expect_one_error
  ;;
no-link) # a board without a slave chip: MediaLibInit finds no remote chip
  run "$bin/zkboard" run --no-slave -- gst-launch-1.0 zkpcivsrc num-buffers=1 timeout=3 ! fakesink
  expect_element_error "The link to the slave chip did not come up"
  expect_one_error
  ;;
silent-slave) # the slave answers, but only after much longer than the element waits
  run "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 5000 -- \
    gst-launch-1.0 zkpcivsrc num-buffers=3 timeout=1 ! fakesink
  expect_element_error "No reply from the slave chip in 1 s (reading the picture size)"
  expect_one_error
  ;;
slave-stops) # the slave answers the size read, the size set and three pictures, then nothing more
  mkdir pictures
  run "$bin/zkboard" run --keep-going --slave-arg --exit-after --slave-arg 5 -- \
    gst-launch-1.0 zkpcivsrc num-buffers=20 timeout=1 ! multifilesink location=pictures/p%02d.nv12
  expect_element_error "No reply from the slave chip in 1 s (a picture read)"
  # Unconstrained caps give the camera's own size, 1280x720.
  n=0
  for f in pictures/*; do
    [ "$(stat -c %s "$f")" -eq $((1280 * 720 * 3 / 2)) ] || fail "$f: $(stat -c %s "$f") bytes"
    n=$((n + 1))
  done
  [ "$n" -eq 3 ] || fail "$n pictures before the slave stopped, expected 3"
  ;;
one-cpu) # ROUNDS: every picture reaches filesink, pinned to one CPU as under load
  cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  for round in $(seq "$1"); do
    rm -f g.nv12
    run "$bin/zkboard" run -- taskset -c "$cpu" gst-launch-1.0 zkpcivsrc num-buffers=100 \
      ! video/x-raw,width=640,height=480 ! filesink location=g.nv12
    [ "$status" -eq 0 ] || fail "round $round: status $status"
    expect_clean
    expect_not_in err.txt "Failed to map"
    size=$(stat -c %s g.nv12 2>/dev/null)
    [ "$size" = $((100 * 640 * 480 * 3 / 2)) ] || fail "round $round: g.nv12 holds ${size:-no} bytes, not 100 pictures"
  done
  ;;
two-elements) # one camera, two sizes in one process: the library has one size per camera
  run "$bin/zkboard" run -- gst-launch-1.0 \
    zkpcivsrc camera=0 num-buffers=5 ! video/x-raw,width=1920,height=1080 ! filesink location=big.nv12 \
    zkpcivsrc camera=0 num-buffers=5 ! video/x-raw,width=64,height=64 ! filesink location=small.nv12
  expect_clean
  if [ "$status" -eq 0 ]; then
    [ "$(stat -c %s big.nv12)" = $((5 * 1920 * 1080 * 3 / 2)) ] || fail "big.nv12: $(stat -c %s big.nv12) bytes"
    [ "$(stat -c %s small.nv12)" = $((5 * 64 * 64 * 3 / 2)) ] || fail "small.nv12: $(stat -c %s small.nv12) bytes"
  else
    expect_element_error "the library has one size per camera: another element on it cannot have"
  fi
  # A second element that leaves the size open shares the first one's.
  run "$bin/zkboard" run -- gst-launch-1.0 \
    zkpcivsrc camera=1 num-buffers=3 ! video/x-raw,width=640,height=480 ! filesink location=first.nv12 \
    zkpcivsrc camera=1 num-buffers=3 ! capsfilter caps=video/x-raw ! filesink location=second.nv12
  expect_clean
  if [ "$status" -eq 0 ]; then
    [ "$(stat -c %s second.nv12)" = "$(stat -c %s first.nv12)" ] || fail "the two elements' pictures differ in size"
  else
    expect_element_error "the library has one size per camera"
  fi
  ;;
colorimetry) # BT.601 limited range at HD too: the bars as zkcam's PNG has them
  run "$bin/zkboard" run -- gst-launch-1.0 -v zkpcivsrc num-buffers=1 ! video/x-raw,width=1280,height=720 \
    ! videoconvert ! pngenc ! filesink location=gst.png
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  expect_in out.txt "colorimetry=(string)bt601"
  run "$bin/zkboard" run -- "$bin/zkcam" snapshot 0 --size 1280x720 -o zkcam.png
  [ "$status" -eq 0 ] || fail "zkcam snapshot: status $status"
  "$bin/zk_gst_png_check" --same-bars zkcam.png gst.png || fail "the element's colours are not zkcam's"
  ;;
sync-sink) # a synchronising sink finds a latency it can work with
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=30 ! fakesink sync=true
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  expect_not_in err.txt "please add queues"
  expect_not_in out.txt "please add queues"
  expect_clean
  ;;
muxer) # MUX EXT [default]: a fixed rate downstream (or, with default, the one fixated) paces the pictures,
  # which a muxer and ffprobe read
  caps=video/x-raw,width=320,height=240,framerate=30/1
  [ "${3:-}" = default ] && caps=video/x-raw,width=320,height=240
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=30 ! "$caps" \
    ! jpegenc ! "$1" ! filesink location="m.$2"
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,r_frame_rate \
    -of default=noprint_wrappers=1 "m.$2")
  echo "$got" | grep -qx 'nb_read_frames=30' || fail "ffprobe counts: $got"
  echo "$got" | grep -qx 'r_frame_rate=30/1' || fail "ffprobe rate: $got"
  ;;
rate-fixation) # without a rate downstream, the one the camera holds at the size; 0/1 still asks for none
  while read -r caps want; do
    run "$bin/zkboard" run -- gst-launch-1.0 -v zkpcivsrc num-buffers=1 ! "$caps" ! fakesink
    [ "$status" -eq 0 ] || fail "$caps: status $status"
    got=$(grep -m1 -o 'zkpcivsrc0.GstPad:src: caps = .*' out.txt | grep -o 'framerate=(fraction)[0-9/]*')
    [ "$got" = "framerate=(fraction)$want" ] || fail "$caps: ${got:-no framerate}, expected $want"
  done <<'END'
video/x-raw,width=320,height=240 30/1
video/x-raw,width=1920,height=1080 30/1
video/x-raw,width=4096,height=4050 15/1
video/x-raw,framerate=0/1 0/1
video/x-raw,framerate=[5/1,20/1] 20/1
END
  ;;
default-rate-mp4) # the default rate paces the pictures on the clock: an MP4 as long as its frames say
  gst-inspect-1.0 x264enc >/dev/null 2>&1 || { echo "no x264enc"; exit 77; }
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=45 ! video/x-raw,width=320,height=240 \
    ! videoconvert ! x264enc ! mp4mux ! filesink location=clip.mp4
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,r_frame_rate,duration \
    -of default=noprint_wrappers=1 clip.mp4)
  echo "$got" | grep -qx 'nb_read_frames=45' || fail "ffprobe counts: $got"
  echo "$got" | grep -qx 'r_frame_rate=30/1' || fail "ffprobe rate: $got"
  # 45 frames at 30/s last 1.5 s (as fast as the camera goes, about 0.5 s); on a
  # loaded machine a picture that misses its time by a whole frame adds a little.
  duration=$(echo "$got" | sed -n 's/^duration=//p')
  awk -v d="$duration" 'BEGIN { exit !(d >= 1.49 && d <= 1.65) }' || fail "45 frames at 30/s last $duration s"
  ;;
odd-range) # width=[641,643] has one even width, which fixation must find
  run "$bin/zkboard" run -- gst-launch-1.0 -v zkpcivsrc num-buffers=1 ! "video/x-raw,width=[641,643],height=[479,481]" \
    ! fakesink
  [ "$status" -eq 0 ] || fail "pipeline: status $status"
  expect_in out.txt "width=(int)642, height=(int)480"
  ;;
missing-camera) # beyond the library's cameras: an element error, not camera 0
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc camera=25 num-buffers=1 ! fakesink
  expect_element_error "There is no camera 25 (the cameras are 0, 1)"
  expect_one_error
  expect_not_in err.txt "GLib-GObject-WARNING"
  ;;
reuse) # a failed start leaves the element usable, and it streams again after NULL
  run "$bin/zkboard" run -- "$bin/zk_gst_reuse"
  [ "$status" -eq 0 ] || fail "zk_gst_reuse: status $status"
  expect_clean
  expect_in out.txt "error: There is no camera 25 (the cameras are 0, 1)"
  [ "$(grep -c '^round: 3 pictures$' out.txt)" -eq 2 ] || fail "not two rounds of 3 pictures"
  expect_in out.txt "ok"
  ;;
stuck-link) # a start that timed out leaves the link stuck until its reply comes: a start meanwhile fails at once
  run "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 2000 -- "$bin/zk_gst_reuse" --stuck
  [ "$status" -eq 0 ] || fail "zk_gst_reuse --stuck: status $status"
  expect_clean
  expect_in out.txt "error: No reply from the slave chip in 1 s (reading the picture size)"
  expect_in out.txt "error: The link to the slave chip is stuck: reading the picture size never got its reply, so the camera list cannot be made"
  expect_in out.txt "round: 3 pictures"
  expect_in out.txt "ok"
  ;;
stale-reply) # a program gave up on a call and ended; the slave's late reply to it must not answer the next program's
  cat >two.sh <<'END'
gst-launch-1.0 zkpcivsrc num-buffers=1 timeout=1 ! fakesink >first.out 2>&1
echo "first=$?" >status.txt
sleep 2 # the slave answers the call given up on meanwhile, 1.5 s after it came
gst-launch-1.0 zkpcivsrc num-buffers=2 timeout=10 ! video/x-raw,width=640,height=480 \
  ! filesink location=second.nv12 >second.out 2>&1
echo "second=$?" >>status.txt
END
  run "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 1500 -- sh two.sh
  expect_clean
  grep -q 'first=[1-9]' status.txt || fail "the first program: $(cat status.txt)"
  expect_in first.out "No reply from the slave chip in 1 s (reading the picture size)"
  grep -qx 'second=0' status.txt || { tail -n 20 second.out; fail "the next program: $(cat status.txt)"; }
  expect_not_in second.out "ERROR: from element"
  [ "$(stat -c %s second.nv12)" = $((2 * 640 * 480 * 3 / 2)) ] || fail "second.nv12: $(stat -c %s second.nv12) bytes"
  ;;
device-monitor) # both cameras as Video/Source devices with their caps
  run "$bin/zkboard" run -- gst-device-monitor-1.0 Video/Source
  [ "$status" -eq 0 ] || fail "gst-device-monitor-1.0: status $status"
  for cam in 0 1; do
    expect_in out.txt "name  : Slave chip camera $cam"
    expect_in out.txt "zkpciv.camera = $cam"
  done
  expect_in out.txt "gst-launch-1.0 zkpcivsrc ! ..."
  expect_in out.txt "gst-launch-1.0 zkpcivsrc camera=1 ! ..."
  [ "$(grep -c 'class : Video/Source' out.txt)" -eq 2 ] || fail "not two Video/Source devices"
  [ "$(grep -c 'caps  : video/x-raw, format=NV12, width=\[ 2, 8294400, 2 \], height=\[ 2, 8294400, 2 \], framerate=.*colorimetry=bt601' out.txt)" -eq 2 ] ||
    fail "the devices lack their caps"
  ;;
chip-lock) # two programs on one board: the second is refused with the owner's PID
  cat >both.sh <<'END'
gst-launch-1.0 zkpcivsrc num-buffers=-1 ! fakesink sync=false >first.out 2>&1 &
first=$!
# The first has the chip once its pictures flow.
i=0
until grep -q 'Setting pipeline to PLAYING' first.out 2>/dev/null; do
  i=$((i + 1)); [ "$i" -lt 600 ] || break; sleep 0.05
done
sleep 0.3
"$1" list >zkcam.out 2>zkcam.err
echo "zkcam=$?" >status.txt
gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink >second.out 2>&1
echo "gst=$?" >>status.txt
# Meanwhile on a board of its own, beside this one:
"$2" run -- "$1" list >other.out 2>&1
echo "other=$?" >>status.txt
echo "owner=$first" >>status.txt
kill -INT "$first"
wait "$first"
END
  run "$bin/zkboard" run -- sh both.sh "$bin/zkcam" "$bin/zkboard"
  owner=$(sed -n 's/^owner=//p' status.txt)
  grep -qx 'zkcam=1' status.txt || fail "zkcam beside the element: $(cat status.txt)"
  grep -qx 'gst=[1-9][0-9]*' status.txt || fail "a second element beside the first: $(cat status.txt)"
  expect_in zkcam.err "zkcam: chip 1 is in use by PID $owner (gst-launch-1.0)"
  expect_in second.out "chip 1 is in use by PID $owner (gst-launch-1.0)"
  grep -qx 'other=0' status.txt || fail "zkcam on another board was blocked: $(cat other.out)"
  ;;
chip-lock-zkcam) # zkcam has the chip: the element is refused, naming it
  cat >both.sh <<'END'
"$1" grab 0 -n 10 --size 64x64 -o pictures.nv12 >zkcam.out 2>&1 &
owner=$!
sleep 1 # zkcam locks the chip before its first request; the slow slave keeps it busy for 5 s
gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink >second.out 2>&1
echo "gst=$?" >status.txt
wait "$owner"
echo "zkcam=$?" >>status.txt
echo "owner=$owner" >>status.txt
END
  run "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 500 -- sh both.sh "$bin/zkcam"
  owner=$(sed -n 's/^owner=//p' status.txt)
  grep -qx 'gst=[1-9][0-9]*' status.txt || fail "the element beside zkcam: $(cat status.txt)"
  grep -qx 'zkcam=0' status.txt || fail "zkcam was disturbed: $(cat zkcam.out)"
  expect_in second.out "chip 1 is in use by PID $owner (zkcam)"
  [ "$(stat -c %s pictures.nv12)" = $((10 * 64 * 64 * 3 / 2)) ] || fail "zkcam's pictures are not all there"
  ;;
slave-size) # WIDTH HEIGHT: a slave's size that no picture in the frame buffer can have is not believed
  run "$bin/zkboard" run --no-slave -- sh -c '
    "$1" "$2" "$3" >ready.txt &
    i=0
    until grep -q ready ready.txt 2>/dev/null; do i=$((i + 1)); [ $i -lt 200 ] || exit 99; sleep 0.05; done
    exec gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink' sh "$bin/zk_gst_size_slave" "$1" "$2"
  expect_clean
  expect_element_error "Camera 0 reports the picture size $1x$2, which no picture in the 24883200-byte host frame buffer can have"
  expect_one_error
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: $case_name"
