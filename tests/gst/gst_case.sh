#!/usr/bin/env bash
# One case of the zkpcivsrc element, run with gst-inspect-1.0 or gst-launch-1.0:
#   gst_case.sh BIN_DIR PLUGIN_DIR WORK_DIR CASE [ARGS]
# BIN_DIR holds zkboard and zk_gst_png_check, PLUGIN_DIR the plugin; WORK_DIR is
# emptied first and keeps the output for a look after a failure.
set -u
bin=$1 plugins=$2 work=$3 case_name=$4
shift 4

rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
export GST_PLUGIN_PATH=$plugins
export GST_REGISTRY=$work/registry.bin
export GST_DEBUG_NO_COLOR=1
unset ZKBOARD_FAULTS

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
# The element's own error, as gst-launch-1.0 reports the first one.
expect_element_error() {
  [ "$status" -ne 0 ] || fail "exit status 0 after a failure"
  first=$(grep -m1 '^ERROR: from element' err.txt)
  case $first in
    *GstZkpcivSrc:zkpcivsrc0:*"$1"*) ;;
    *) fail "first error is not the element's '$1': ${first:-none}" ;;
  esac
  # The library's assertion report would mean the process was ended under the element.
  grep -q 'ASSERT at' out.txt && fail "the library ended the process"
  return 0
}

case $case_name in
inspect)
  run gst-inspect-1.0 zkpcivsrc
  [ "$status" -eq 0 ] || fail "gst-inspect-1.0 zkpcivsrc: status $status"
  for want in "Source/Video" "GstPushSrc" "format: NV12" "width: [ 2, 8192 ]" "height: [ 2, 8192 ]" \
      "camera              : Index of the slave chip's camera" "Integer. Range: 0 - 24 Default: 0" \
      "timeout             : Seconds to wait" "Unsigned Integer. Range: 0 - 2147483647 Default: 5"; do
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
odd-size) # the library would round 1281 down to 1280
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=1 ! video/x-raw,width=1281,height=720 ! fakesink
  expect_element_error "The camera's pictures have an even width and height, not 1281x720"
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
  ;;
camera-1) # the other camera at its own size
  run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc camera=1 num-buffers=2 ! video/x-raw,width=640,height=480 \
    ! multifilesink location=p%02d.nv12
  [ "$status" -eq 0 ] || fail "camera 1: status $status"
  for f in p00.nv12 p01.nv12; do
    [ "$(stat -c %s "$f" 2>/dev/null)" = $((640 * 480 * 3 / 2)) ] || fail "$f missing or of the wrong size"
  done
  ;;
no-board) # the devices are not there
  if [ -e /dev/mcc_userdev ]; then echo "a real /dev/mcc_userdev is here"; exit 77; fi
  run gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink
  expect_element_error "Cannot open /dev/mcc_userdev: No such file or directory"
  expect_in err.txt "zkboard run -- gst-launch-1.0"
  ;;
missing-dma) # the board without its host DMA-buffer device
  ZKBOARD_FAULTS=pcie_dma:missing run "$bin/zkboard" run -- gst-launch-1.0 zkpcivsrc num-buffers=1 ! fakesink
  expect_element_error "Cannot open /dev/pcie_dma: No such file or directory"
  ;;
no-link) # a board without a slave chip: MediaLibInit finds no remote chip
  run "$bin/zkboard" run --no-slave -- gst-launch-1.0 zkpcivsrc num-buffers=1 timeout=3 ! fakesink
  expect_element_error "The link to the slave chip did not come up"
  ;;
silent-slave) # the slave answers, but only after much longer than the element waits
  run "$bin/zkboard" run --slave-arg --latency-ms --slave-arg 5000 -- \
    gst-launch-1.0 zkpcivsrc num-buffers=3 timeout=1 ! fakesink
  expect_element_error "No reply from the slave chip in 1 s (setting the picture size)"
  ;;
slave-stops) # the slave answers the size and three pictures, then nothing more
  mkdir pictures
  run "$bin/zkboard" run --keep-going --slave-arg --exit-after --slave-arg 4 -- \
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
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: $case_name"
