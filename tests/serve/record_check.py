#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""What a user of the server's recordings sees, for record_test.sh; each command
prints one line or fails with status 1 and the reason.

  record_check.py segments FILE...    the segments in order: every picture's
                                      frame number readable, as many pictures as
                                      ffprobe counts, each next frame one on from
                                      the one before, across the files too:
                                      "K segments, N pictures, frames A to B"
  record_check.py last FILE           the frame number of the file's last picture
  record_check.py duration FILE       "D s, N pictures": the length the file
                                      states and its pictures counted by ffprobe
  record_check.py listing JSON DIR    /recordings.json against the files of DIR
                                      (its camN/ directories): "N segments"
"""
import json
import os
import subprocess
import sys

import cv2

from serve_check import fail, frame_number


def probe(path, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", entries, "-of", "json", path],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        fail("ffprobe %s: %s" % (path, out.stderr.strip()[-300:]))
    return json.loads(out.stdout)


def frames_of(path):
    cap = cv2.VideoCapture(path)
    if not cap.isOpened():
        fail("%s does not open" % path)
    frames = []
    while True:
        ok, img = cap.read()
        if not ok:
            break
        n = frame_number(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
        if n is None:
            fail("%s, picture %d: its frame number's blocks are not whole" % (path, len(frames)))
        frames.append(n)
    counted = int(probe(path, "stream=nb_read_frames")["streams"][0]["nb_read_frames"])
    if counted != len(frames):
        fail("%s: %d pictures decoded here, ffprobe counts %d" % (path, len(frames), counted))
    if not frames:
        fail("%s: no picture" % path)
    return frames


def cmd_segments(*paths):
    all_frames = []
    for path in paths:
        frames = frames_of(path)
        if all_frames:
            step = frames[0] - all_frames[-1]
            if step != 1:
                what = "repeated" if step <= 0 else "%d missing" % (step - 1)
                fail("%s starts at frame %d after frame %d: %s" % (path, frames[0], all_frames[-1], what))
        for a, b in zip(frames, frames[1:]):
            if b != a + 1:
                fail("%s: frame %d after frame %d" % (path, b, a))
        all_frames += frames
    print("%d segments, %d pictures, frames %d to %d"
          % (len(paths), len(all_frames), all_frames[0], all_frames[-1]))


def cmd_last(path):
    print(frames_of(path)[-1])


def cmd_duration(path):
    info = probe(path, "format=duration:stream=nb_read_frames")
    print("%s s, %s pictures" % (info["format"]["duration"], info["streams"][0]["nb_read_frames"]))


def cmd_listing(path, top):
    listing = json.load(open(path))
    got = sorted((s["camera"], s["file"], s["size"]) for s in listing["segments"])
    want = []
    for cam in sorted(os.listdir(top)):
        for name in os.listdir(os.path.join(top, cam)):
            want.append((int(cam[3:]), name, os.path.getsize(os.path.join(top, cam, name))))
    # The segment being written grows between the listing and the look here.
    if [g[:2] for g in got] != [w[:2] for w in sorted(want)]:
        fail("listed %s, in the directory %s" % ([g[:2] for g in got], [w[:2] for w in sorted(want)]))
    for s in listing["segments"]:
        if not s["start"] <= s["end"]:
            fail("segment %s: start %s after end %s" % (s["file"], s["start"], s["end"]))
    print("%d segments" % len(got))


COMMANDS = {"segments": cmd_segments, "last": cmd_last, "duration": cmd_duration, "listing": cmd_listing}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        fail("usage: see the top of this file")
    COMMANDS[sys.argv[1]](*sys.argv[2:])
