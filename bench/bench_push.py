#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""bench_push: zkcam-serve pushing camera 0 over SRT to a relay on 127.0.0.1 that
restarts, every figure measured in this run.

  bench_push.py BINDIR [ROUNDS]

The relay is srt-live-transmit listening on a free port and writing what it gets
to a file. First the reference: the time from the push's first call (its start
line) to the relay's first bytes, with the relay already listening. Then the
relay ends (SIGTERM) and comes back on the same port after 0.5, 1, 2 and 4 s
(ROUNDS times each, 2 by default; each after a run of 11 s, which resets the
push's back-off): the time from its return to its first bytes
(the push sends from a key frame, so the first bytes are a picture), with the
loss line's delay after the relay's end; each trial's stream is decoded to check
it has the slave's pictures. The goal: pictures again within 2 s of the relay's
return, as a share of which each figure is printed, beside the ratio to the
first call.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import cv2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from slave_picture import frame_number  # noqa: E402 (support/ of this tree, found from here)

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
ENV = dict(os.environ, GST_PLUGIN_PATH=os.path.join(BIN, "..", "lib", "gstreamer-1.0"))
TMP = tempfile.mkdtemp(prefix="bench_push.")
GOAL_S = 2.0
DOWNTIMES = (0.5, 1.0, 2.0, 4.0)
WAIT_S = 40
GOOD_RUN_S = 11


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Relay:
    """srt-live-transmit listening on PORT, its stream in a file of its own; the
    time of its first bytes."""

    def __init__(self, port, n):
        self.path = os.path.join(TMP, "relay-%d.ts" % n)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen(
            ["srt-live-transmit", "-q", "-a:no", "srt://127.0.0.1:%d?mode=listener" % port, "file://con"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.started = time.monotonic()
        self.first = None
        self.done = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        with open(self.path, "wb") as out:
            while True:
                data = self.proc.stdout.read1(65536)
                if not data:
                    break
                if self.first is None:
                    self.first = time.monotonic()
                out.write(data)
        self.done.set()

    def wait_first(self, limit=WAIT_S):
        end = time.monotonic() + limit
        while self.first is None and time.monotonic() < end:
            time.sleep(0.005)
        return self.first

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.done.wait(5)
        return time.monotonic()

    def pictures(self):
        """The decoded pictures with a frame number, and whether they rise."""
        video = cv2.VideoCapture(self.path, cv2.CAP_FFMPEG)
        numbers = []
        while len(numbers) < 100000:
            ok, img = video.read()
            if not ok:
                break
            n = frame_number(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
            if n is not None:
                numbers.append(n)
        return len(numbers), all(b > a for a, b in zip(numbers, numbers[1:]))


class Server:
    """zkcam-serve on a board of its own pushing camera 0; its lines with their times."""

    def __init__(self, port):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "zkboard"), "run", "--", os.path.join(BIN, "zkcam-serve"), "--port", "0",
             "--no-http", "--push", "srt://127.0.0.1:%d?streamid=bench" % port, "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait_line(self, text, after=0.0, limit=WAIT_S):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                for t, line in self.lines:
                    if t >= after and text in line:
                        return t
            time.sleep(0.005)
        return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    port = free_udp_port()
    relay = Relay(port, 0)
    time.sleep(0.3)
    server = Server(port)
    try:
        called = server.wait_line("pushes to srt://")
        first = relay.wait_first()
        if called is None or first is None:
            sys.exit("bench_push: the push never reached the relay")
        reference = first - called
        time.sleep(2)
        rows = []
        n = 0
        for down in DOWNTIMES:
            for _ in range(ROUNDS):
                n += 1
                ended = relay.stop()
                lost = server.wait_line("lost its push", after=ended - 0.5)
                count, rising = relay.pictures()
                if count < 10 or not rising:
                    sys.exit("bench_push: the relay's stream before trial %d: %d pictures, rising %s"
                             % (n, count, rising))
                time.sleep(max(0.0, ended + down - time.monotonic()))
                relay = Relay(port, n)
                back = relay.wait_first()
                again = server.wait_line("again", after=relay.started)
                rows.append((down, None if lost is None else lost - ended,
                             None if back is None else back - relay.started,
                             None if again is None else again - relay.started))
                # A run long enough to count as good: the next loss starts the back-off anew.
                time.sleep(GOOD_RUN_S)
        relay.stop()
        count, rising = relay.pictures()
        if count < 10 or not rising:
            sys.exit("bench_push: the relay's last stream: %d pictures, rising %s" % (count, rising))
    finally:
        server.stop()
        relay.proc.kill()

    def s(v):
        return "   --" if v is None else "%5.2f" % v

    print("bench_push: camera 0 at 1280x720, 30/s, pushed over SRT (MPEG-TS) to srt-live-transmit on 127.0.0.1")
    print("first call to a listening relay: its first bytes %.2f s after the push's start line" % reference)
    print("relay down  loss line after its end  pictures again after its return  "
          "of the 2 s goal  x first call  recovery line")
    worst = 0.0
    for down, lost, back, again in rows:
        worst = max(worst, back if back is not None else float("inf"))
        print("%7.1f s   %17s s   %27s s   %14s   %11s   %10s s"
              % (down, s(lost), s(back), "--" if back is None else "%.2f" % (back / GOAL_S),
                 "--" if back is None else "%.1f" % (back / reference), s(again)))
    print("worst: pictures again %.2f s after the relay's return (%.2f of the goal)" % (worst, worst / GOAL_S))


if __name__ == "__main__":
    main()
