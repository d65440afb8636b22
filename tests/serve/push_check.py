#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""What a relay gets from the server's pushes, for push_test.sh; prints one line or
fails with status 1 and the reason.

  push_check.py frames FILE [AFTER]   the pictures a relay kept (MPEG-TS, or H.264
                                      Annex B) decode, at least 10, with the slave's
                                      frame numbers rising (each above AFTER):
                                      "N pictures, frames A to B"
  push_check.py resumes FILE          the same for a stream that a new slave took
                                      up: two runs of rising frame numbers, the
                                      second from a lower one, each of at least 10:
                                      "N then M pictures"
"""
import os
import sys

import cv2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from slave_picture import frame_number  # noqa: E402 (support/ of this tree, found from here)

LEAST = 10


def fail(why):
    print("push_check: " + why, file=sys.stderr)
    sys.exit(1)


def numbers_of(path):
    """The frame number of every picture decoded from the file. The last
    pictures may be torn (a relay that was ended wrote part of one) and are left
    out; a picture without its number before a whole one is a fault."""
    video = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    if not video.isOpened():
        fail("%s does not open as a video" % path)
    numbers, torn = [], 0
    while len(numbers) + torn < 100000:
        ok, img = video.read()
        if not ok:
            break
        n = frame_number(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
        if n is None:
            torn += 1
            continue
        if torn:
            fail("picture %d has no frame number" % len(numbers))
        numbers.append(n)
    return numbers


def cmd_frames(path, after=None):
    numbers = numbers_of(path)
    if len(numbers) < LEAST:
        fail("%d pictures, want %d or more" % (len(numbers), LEAST))
    for i in range(1, len(numbers)):
        if numbers[i] <= numbers[i - 1]:
            fail("picture %d has frame %d after frame %d" % (i, numbers[i], numbers[i - 1]))
    if after is not None and numbers[0] <= int(after):
        fail("the first picture's frame %d is not after %s" % (numbers[0], after))
    print("%d pictures, frames %d to %d" % (len(numbers), numbers[0], numbers[-1]))


def cmd_resumes(path):
    numbers = numbers_of(path)
    falls = [i for i in range(1, len(numbers)) if numbers[i] <= numbers[i - 1]]
    if len(falls) != 1:
        fail("%d falls in the frame numbers, want 1: %s" % (len(falls), numbers[:400]))
    first, second = numbers[:falls[0]], numbers[falls[0]:]
    if len(first) < LEAST or len(second) < LEAST:
        fail("%d then %d pictures, want %d or more each" % (len(first), len(second), LEAST))
    print("%d then %d pictures" % (len(first), len(second)))


COMMANDS = {"frames": cmd_frames, "resumes": cmd_resumes}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        fail("usage: see the top of this file")
    COMMANDS[sys.argv[1]](*sys.argv[2:])
