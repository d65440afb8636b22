#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""bench_serve: zkcam-serve on the virtual board, every figure measured in this run.

  bench_serve.py BINDIR [SECONDS] [--soak [SECONDS]]

Latency: the slave draws its frame number into each picture. The capture logs
when it read each picture (ZKCAM_SERVE_READ_LOG); a client (ffmpeg, decoding to
grey) reads the number back from each decoded picture, so the time from the
read on the host to the decoded picture is that of one picture, at 1280x720:
H.264 (x264enc zerolatency) over RTSP/TCP and RTSP/UDP, MJPEG over RTSP/TCP,
and the MJPEG live view over HTTP: median, p95 and p99, and for H.264 over RTSP
where in the key frame interval (frame number modulo 30) the slowest 5% are.

The same streams through a GStreamer client (rtspsrc latency=0, openh264dec or
jpegdec); clients joining a running H.264 stream (ffmpeg as players run it,
ffmpeg -fflags nobuffer, GStreamer): the time to their first clean picture and
what ffmpeg says at -v warning; and the parts of the time measured apart: the
interval between reads, each encoder's own time per picture (GStreamer's
latency tracer, on the board's pictures), each client's decode time per
picture (on a recorded stream), and what remains.

Sharing: 1, 4 and 16 RTSP clients at once: the share of the capture's pictures
(by frame number) each client decoded.

Browsers: 1 and then 8 readers of the MJPEG live view at once, each decoding
every part to grey (OpenCV): the share of the pictures each one decoded, the
latency, and the JPEG encodes (/state.json jpeg_pictures) per picture read.

Soak: RTSP (TCP, UDP) and HTTP (live view, snapshot) clients joining and
leaving in a loop; the server's and its capture's resident size and
descriptors sampled each second, their slopes per minute, both again 5 s after
the last clients left, and the clients the server still counts then
(--soak [SECONDS]: 600 s by default when given, 60 s without).

ustreamer: the MJPEG live view against ustreamer (Debian's, YUYV through the
V4L2 layer) on a board of its own, one browser each: latency from the read on
the host (ustreamer's grab time) to the decoded picture, and the whole board's
CPU time per picture the browser decoded.

Recovery: the time to the first picture for a client (/cam0.jpg asked again
at once after each refusal) once another program that held the chip has
ended, and once a new slave runs after the slave died under a live view.
`bench_serve.py BINDIR SECONDS recovery` measures the soak and this alone.

Cost: the server's own CPU time per picture (the server and its capture
process, nothing of the board or the clients) with 1, 4 and 16 RTSP clients,
against the same encode in one process (gst-launch-1.0 zkpcivsrc ! x264enc with
the server's settings ! fakesink, before and after) and zkcam stats reading the
same pictures, each of those a child of this program on a board of its own,
its rusage whole: a run of 30 pictures taken from a longer one; each added
client's cost as a share of the plain encode. `bench_serve.py BINDIR SECONDS
cost` measures this alone.

Recorders: the ONVIF device on 127.0.0.1 with users: 50 directed WS-Discovery
probes, each answered (median, p95, max); npm's ONVIF client adding the box
(onvif_add.js: probe, login, profiles, stream URI) and ffmpeg's first decoded
picture of that URI, 5 times; and the sub-stream's cost: the server's own CPU
per second with one client of the main stream, then of the sub-stream at
640x360 (5/s, its default, and 30/s, the main stream's rate), in the same run.
`bench_serve.py BINDIR SECONDS recorders` measures this alone.

WebRTC: 1 and then 8 viewers by WHEP (whep_client.py: webrtcbin with no jitter
buffer, openh264dec) on one server: the share of the pictures each decoded,
read to decoded picture, the server's CPU per added viewer against the first
one's (which holds the encode), and the H.264 bit rate (/state.json) against
the MJPEG live view's; headless Chromium on the page (webrtc_latency.js): the
first picture after the page's request and read to presented picture.
`bench_serve.py BINDIR SECONDS webrtc` measures this alone.
Recording: the server's CPU per picture with one RTSP client, then with one
RTSP client while it records (--record, the shared encode), against each
other; 20 segment boundaries (--segment 1s), the frame numbers of the files
in order: pictures missing or repeated; kill -9 mid-segment: the last picture
the segment kept against the capture's read of the picture at the kill.
`bench_serve.py BINDIR SECONDS recording` measures this alone.
Recording's free-space floor: 1 s segments at 320x180 with --min-free 20% into
a 2 MiB tmpfs (mounted in a private mount namespace: root only, skipped
otherwise) for 300 s (a few hundred segments), its free space sampled every
50 ms: the lowest free share against the floor, the segments written and
removed, and across every boundary the pictures missing or repeated (each
segment copied out by --on-segment before it can be removed).
`bench_serve.py BINDIR SECONDS recording-floor [RUN_SECONDS]` measures this
alone; the whole bench measures it after the recording's other figures.
Everything on 127.0.0.1; each server ends with SIGTERM.
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from slave_picture import frame_number  # noqa: E402 (support/ of this tree, found from here)


def arguments(argv):
    """BINDIR [SECONDS] [latency] [--soak [SECONDS]]."""
    soak = 60.0
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--soak":
            soak = 600.0
            if i + 1 < len(argv) and argv[i + 1].replace(".", "", 1).isdigit():
                soak = float(argv[i + 1])
                i += 1
        else:
            rest.append(argv[i])
        i += 1
    return rest, soak


ARGS, SOAK = arguments(sys.argv[1:])
BIN = os.path.abspath(ARGS[0] if ARGS else "build/bin")
SECONDS = float(ARGS[1]) if len(ARGS) > 1 else 8
W, H = 1280, 720
ENV = dict(os.environ, GST_PLUGIN_PATH=os.path.join(BIN, "..", "lib", "gstreamer-1.0"))
TMP = tempfile.mkdtemp(prefix="bench_serve.")


def proc_cpu(pid):
    """CPU seconds of a process and its children still running."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            fields = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            kids = open("/proc/%d/task/%d/children" % (p, p)).read().split()
            todo += [int(k) for k in kids]
        except OSError:
            pass
    return total


class Server:
    def __init__(self, *args, keep_going=False):
        self.log = os.path.join(TMP, "reads-%d" % time.monotonic_ns())
        env = dict(ENV, ZKCAM_SERVE_READ_LOG=self.log)
        # --keep-going: the board stays when its slave dies, for a new one.
        board = ["--keep-going"] if keep_going else []
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "zkboard"), "run", *board, "--", os.path.join(BIN, "zkcam-serve"), "--port", "0",
             "--http-port", "0", "--size", "%dx%d" % (W, H), *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.rport = self.hport = None
        self.lines = []
        for line in self.proc.stdout:
            self.lines.append(line)
            if "/cam0" in line and "rtsp" in line:
                self.rport = int(line.rsplit(":", 1)[1].split("/")[0])
            if "browser:" in line:
                self.hport = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
            if "capturing" in line:
                break
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.pid = None
        for _ in range(100):
            kids = open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)).read().split()
            for k in kids:
                if open("/proc/%s/comm" % k).read().strip() == "zkcam-serve":
                    self.pid = int(k)
            if self.pid:
                break
            time.sleep(0.05)

    def cpu(self):
        return proc_cpu(self.pid)

    def reads(self):
        out = {}
        for line in open(self.log):
            cam, seq, ns = line.split()
            if cam == "0":
                out[int(seq)] = int(ns)
        return out

    def stop(self):
        os.kill(self.pid, 15)
        self.proc.wait(timeout=30)


class Client:
    """ffmpeg decoding a stream to grey pictures; each picture's frame number and arrival.
    keep: the first so many pictures kept, an eighth of their size each way
    (pictures); warnings: what the client says at -v warning kept (said())."""

    def __init__(self, url, *opts, keep=0, warnings=False, nobuffer=True):
        # passthrough: each decoded picture once (a constant rate out would repeat
        # pictures whenever the stream's time stamps and the guessed rate disagree).
        # nobuffer: the packets read while ffmpeg looks at the stream are not kept
        # for the decoder either (ffplay's low-latency recipe).
        self.start(["ffmpeg", "-loglevel", "warning" if warnings else "error",
                    *(["-fflags", "nobuffer"] if nobuffer else []), "-threads", "1", *opts, "-i", url, "-an",
                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"], keep, warnings)

    def start(self, argv, keep=0, warnings=False):
        self.keep = keep
        self.pictures = []
        self.err = tempfile.TemporaryFile(dir=TMP) if warnings else None
        self.t0 = time.monotonic_ns()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=self.err if warnings else subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.got = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        n = W * H
        while True:
            data = self.proc.stdout.read(n)
            if len(data) < n:
                return
            t = time.monotonic_ns()
            gray = np.frombuffer(data, np.uint8).reshape(H, W)
            if len(self.pictures) < self.keep:
                self.pictures.append(gray[::8, ::8].copy())
            self.got.append((frame_number(gray), t))

    def said(self):
        """The client's lines at -v warning, once it has ended."""
        self.err.seek(0)
        return [line for line in self.err.read().decode(errors="replace").splitlines() if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)


class GstClient(Client):
    """The same through GStreamer: rtspsrc with no jitter buffer, the decoder, grey pictures."""

    def __init__(self, url, codec, transport, keep=0):
        decode = (["rtph264depay", "!", "h264parse", "!", "openh264dec"] if codec == "h264"
                  else ["rtpjpegdepay", "!", "jpegdec"])
        self.start(["gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "latency=0", "protocols=" + transport, "!",
                    *decode, "!", "videoconvert", "!", "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1",
                    "sync=false"], keep)


class WhepClient(Client):
    """A WebRTC viewer of the bench's own (whep_client.py: webrtcbin with no jitter
    buffer, openh264dec, grey pictures)."""

    def __init__(self, port, keep=0, warnings=False):
        here = os.path.dirname(os.path.abspath(__file__))
        self.start(["/usr/bin/python3", os.path.join(here, "whep_client.py"), "http://127.0.0.1:%d/cam0/whep" % port],
                   keep, warnings)

    def posted(self):
        """When the client sent its offer (monotonic ns), once it has ended; None if it did not."""
        for line in self.said():
            if line.startswith("whep_client: posted "):
                return int(line.split()[2])
        return None


class Browser:
    """A browser's reading of the live view (multipart/x-mixed-replace): each part
    decoded to grey with OpenCV, or only read."""

    def __init__(self, port, decode=True):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.got = []
        self.decode = decode
        self.stopping = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        try:
            self.conn.request("GET", "/cam0.mjpeg")
            r = self.conn.getresponse()
            boundary = b"--" + r.getheader("Content-Type").split("boundary=")[1].strip('"').encode()
            while not self.stopping:
                line = r.readline()
                if not line:
                    return
                if line.rstrip() != boundary:
                    continue
                length = None
                while True:
                    h = r.readline()
                    if h in (b"\r\n", b""):
                        break
                    key, _, value = h.decode().partition(":")
                    if key.strip().lower() == "content-length":
                        length = int(value)
                part = r.read(length)
                if self.decode:
                    gray = cv2.imdecode(np.frombuffer(part, np.uint8), cv2.IMREAD_GRAYSCALE)
                    self.got.append((frame_number(gray) if gray is not None else None, time.monotonic_ns()))
                else:
                    self.got.append((None, time.monotonic_ns()))
        except (OSError, ValueError, http.client.HTTPException):
            return

    def stop(self):
        self.stopping = True
        try:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        self.thread.join(timeout=10)
        self.conn.close()


def state_all(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/state.json")
    body = json.loads(conn.getresponse().read())
    conn.close()
    return body


def state(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/state.json")
    body = json.loads(conn.getresponse().read())
    conn.close()
    return next(c for c in body["cameras"] if c["camera"] == 0)


def snapshot(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/cam0.jpg")
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def share(reads, got, t0, t1):
    """The share of the pictures read from t0 to t1 (a last half second left out:
    still on their way) that the client decoded."""
    want = {f for f, ns in reads.items() if t0 <= ns <= t1 - 500_000_000}
    have = {f for f, _ in got}
    return len(want & have) / len(want) if want else 0.0


def framed_delays(reads, got, skip=30):
    """(frame number, ms from the read to the decoded picture) of each picture matched."""
    return [(f, (t - reads[f]) / 1e6) for f, t in got[skip:] if f is not None and f in reads]


def delays(reads, got, skip=30):
    return sorted(d for _, d in framed_delays(reads, got, skip))


def summary(lat):
    if len(lat) < 10:
        return "too few pictures matched (%d)" % len(lat), float("nan")
    med = statistics.median(lat)
    return ("median %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  (%d pictures)"
            % (med, lat[int(0.95 * len(lat))], lat[int(0.99 * len(lat))], len(lat)), med)


def slowest(framed, period=30):
    """Where in the key frame interval the slowest 5% of the pictures are: the two
    commonest frame numbers modulo the interval, and their share of those pictures
    (2/30 of them if they fell anywhere, all of them if each key frame made them)."""
    if len(framed) < 40:
        return ""
    framed = sorted(framed, key=lambda fd: fd[1])
    slow = framed[int(0.95 * len(framed)):]
    counts = {}
    for f, _ in slow:
        counts[f % period] = counts.get(f % period, 0) + 1
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:2]
    return "; slowest 5%%: %.0f%% at %s mod %d" % (
        100.0 * sum(n for _, n in top) / len(slow), " and ".join(str(r) for r, _ in top), period)


READ_INTERVALS = []


def latency(codec, url_kind, *opts, gst=None):
    s = Server("--codec", codec, "0")
    url = ("http://127.0.0.1:%d/cam0.mjpeg" % s.hport if url_kind == "http"
           else "rtsp://127.0.0.1:%d/cam0" % s.rport)
    c = GstClient(url, codec, gst) if gst else Client(url, *opts)
    time.sleep(SECONDS)
    c.stop()
    reads = s.reads()
    s.stop()
    times = [reads[q] for q in sorted(reads)]
    READ_INTERVALS.extend((b - a) / 1e6 for a, b in zip(times, times[1:]))
    framed = framed_delays(reads, c.got)
    text, median = summary(sorted(d for _, d in framed))
    return text + (slowest(framed) if codec == "h264" and url_kind == "rtsp" else ""), median


def joiners(rounds=5):
    """Clients joining an H.264 stream (RTSP/TCP) that clients of each kind have
    watched from its start: the time from a joiner's start to its first clean
    picture (its frame number read, and the same as the first ffmpeg's or
    GStreamer client's picture of that number, which the stream's first key frame
    made clean), the damaged pictures it showed before, and what ffmpeg said at
    -v warning. ffmpeg as ffplay, mpv and OpenCV run it, and with -fflags nobuffer,
    which drops the pictures it looked at the stream with."""
    s = Server("--codec", "h264", "--no-http", "0")
    url = "rtsp://127.0.0.1:%d/cam0" % s.rport
    kinds = {"ffmpeg": lambda keep: Client(url, "-rtsp_transport", "tcp", keep=keep, warnings=True, nobuffer=False),
             "ffmpeg -fflags nobuffer": lambda keep: Client(url, "-rtsp_transport", "tcp", keep=keep, warnings=True),
             "GStreamer": lambda keep: GstClient(url, "h264", "tcp", keep=keep)}
    # The first clients keep every picture until the last joiner's.
    keep = int(30 * (3 + len(kinds) * sum(0.5 + 0.37 * i + 3.5 for i in range(rounds)))) + 300
    first = {"ffmpeg": kinds["ffmpeg"](keep), "GStreamer": kinds["GStreamer"](keep)}
    time.sleep(3)
    late = {kind: [] for kind in kinds}
    for i in range(rounds):
        for kind, make in kinds.items():
            # A little later in the key frame interval each time.
            time.sleep(0.5 + 0.37 * i)
            c = make(150)
            time.sleep(2.8)
            c.stop()
            late[kind].append(c)
    for c in first.values():
        c.stop()
    s.stop()

    def clean(ref, c):
        """(s to the first clean picture, damaged pictures before it) of client c."""
        for i, ((f, t), pic) in enumerate(zip(c.got, c.pictures)):
            if f is not None and f in ref and float(np.mean(np.abs(pic.astype(np.int16) - ref[f]))) < 1.0:
                return (t - c.t0) / 1e9, i
        return float("nan"), len(c.got)

    refs = {kind: {f: pic.astype(np.int16) for (f, _), pic in zip(c.got, c.pictures) if f is not None}
            for kind, c in first.items()}
    rows = []
    for kind in kinds:
        ref = refs["GStreamer" if kind == "GStreamer" else "ffmpeg"]
        got = [clean(ref, c) for c in late[kind]]
        times = sorted(t for t, _ in got)
        text = ("%-24s %d joiners: median %.2f s, max %.2f s to the first clean picture, %d damaged ones before"
                % (kind, len(got), statistics.median(times), times[-1], sum(n for _, n in got)))
        if kind.startswith("ffmpeg"):
            said = [line for c in late[kind] for line in c.said()]
            text += "; -v warning: %s" % ("nothing" if not said else "%d lines (%s)" % (len(said), said[0]))
        rows.append(text)
    said = first["ffmpeg"].said()
    rows.append("the first clients: ffmpeg %.2f s, GStreamer %.2f s; ffmpeg's -v warning: %s"
                % (clean(refs["ffmpeg"], first["ffmpeg"])[0], clean(refs["GStreamer"], first["GStreamer"])[0],
                   "nothing" if not said else "%d lines (%s)" % (len(said), said[0])))
    return rows


def sharing():
    """The share of the capture's pictures each of 1, 4 and 16 RTSP clients
    decoded (their cost is cost()'s)."""
    rows = []
    for n in (1, 4, 16):
        s = Server("--no-http", "0")
        clients = [Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp") for _ in range(n)]
        time.sleep(3)
        t0 = time.monotonic_ns()
        time.sleep(SECONDS)
        t1 = time.monotonic_ns()
        for c in clients:
            c.stop()
        reads = s.reads()
        s.stop()
        shares = [share(reads, c.got, t0, t1) for c in clients]
        rows.append("%2d clients: least share of the pictures %.3f" % (n, min(shares)))
    return rows


def browsers():
    """1, then 8 browsers on one server: pictures decoded, latency, JPEG encodes per picture."""
    rows = []
    # Kept open: the read log counts pictures from the capture's start, which
    # must not start again between the two.
    s = Server("--keep-open", "0")
    cpu = {}
    for n in (1, 8):
        clients = [Browser(s.hport) for _ in range(n)]
        time.sleep(3)
        a, c0, t0 = state(s.hport), s.cpu(), time.monotonic_ns()
        time.sleep(SECONDS)
        b, c1, t1 = state(s.hport), s.cpu(), time.monotonic_ns()
        for c in clients:
            c.stop()
        cpu[n] = (c1 - c0) / SECONDS
        reads = s.reads()
        shares = [share(reads, c.got, t0, t1) for c in clients]
        lat = sorted(d for c in clients for d in delays(reads, c.got))
        pictures, jpegs = b["pictures"] - a["pictures"], b["jpeg_pictures"] - a["jpeg_pictures"]
        rows.append("%d browser%s: least share of the pictures %.3f; read to decoded %s" %
                    (n, "s" if n > 1 else " ", min(shares), summary(lat)[0]))
        rows.append("           JPEG encodes %d for %d pictures read = %.3f per picture; server CPU %.3f s/s"
                    % (jpegs, pictures, jpegs / pictures if pictures else float("nan"), cpu[n]))
        time.sleep(1)
    s.stop()
    rows.append("each added browser %.4f s/s = %.1f%% of the first one's %.3f s/s"
                % ((cpu[8] - cpu[1]) / 7, 100 * (cpu[8] - cpu[1]) / 7 / cpu[1], cpu[1]))
    return rows


def webrtc():
    """WebRTC viewers (WHEP) of one server on its one encode: read to decoded
    picture (bench's webrtcbin client), the share of the pictures each of 1, 8
    and 16 viewers decoded, the server's CPU per added viewer against the first
    viewer's (the encode), the time from a viewer's offer to its first decoded
    picture, and the H.264 stream's bit rate against the MJPEG live view's at
    the same size and rate."""
    rows = []
    s = Server("--keep-open", "0")
    cpu = {}
    for n in (1, 8, 16):
        clients = [WhepClient(s.hport) for _ in range(n)]
        time.sleep(4 if n < 16 else 6)
        c0, t0 = s.cpu(), time.monotonic_ns()
        time.sleep(SECONDS)
        b, c1, t1 = state_all(s.hport), s.cpu(), time.monotonic_ns()
        for c in clients:
            c.stop()
        cpu[n] = (c1 - c0) / SECONDS
        reads = s.reads()
        shares = [share(reads, c.got, t0, t1) for c in clients]
        lat = sorted(d for c in clients for d in delays(reads, c.got))
        rows.append("%d WebRTC viewer%s: least share of the pictures %.3f; read to decoded %s"
                    % (n, "s" if n > 1 else " ", min(shares), summary(lat)[0]))
        if n > 1:
            rows.append("%s each viewer's share: %s; %d of %d at 0.99 or more"
                        % (" " * len(str(n)), " ".join("%.3f" % v for v in shares),
                           sum(v >= 0.99 for v in shares), n))
        if n == 1:
            h264 = b["rtsp_kbit_per_s"] * 1000
        time.sleep(1)
    for n in (8, 16):
        rows.append("each added WebRTC viewer at %d: %.4f s/s of server CPU = %.1f%% of the first one's %.3f s/s "
                    "(the encode)" % (n, (cpu[n] - cpu[1]) / (n - 1), 100 * (cpu[n] - cpu[1]) / (n - 1) / cpu[1],
                                      cpu[1]))
    # The time from the offer to the first decoded picture, one viewer at a
    # time joining the running encode.
    first = []
    for _ in range(5):
        c = WhepClient(s.hport, warnings=True)
        t_end = time.monotonic() + 15
        while not c.got and time.monotonic() < t_end:
            time.sleep(0.01)
        c.stop()
        posted = c.posted()
        if c.got and posted:
            first.append((c.got[0][1] - posted) / 1e6)
        time.sleep(0.5)
    rows.append("WHEP offer to first decoded picture (bench's webrtcbin client, %d of 5 joins): median %.0f ms, "
                "each %s ms" % (len(first), statistics.median(first) if first else float("nan"),
                                " ".join("%.0f" % v for v in first)))
    # The MJPEG view's bytes, read for as long.
    conn = http.client.HTTPConnection("127.0.0.1", s.hport, timeout=10)
    conn.request("GET", "/cam0.mjpeg")
    r = conn.getresponse()
    got, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < SECONDS:
        got += len(r.read1(65536))
    conn.close()
    mjpeg = got * 8 / (time.monotonic() - t0)
    s.stop()
    rows.append("bit rate: H.264 (WebRTC, the shared encode) %.2f Mbit/s, MJPEG live view %.2f Mbit/s = %.1fx"
                % (h264 / 1e6, mjpeg / 1e6, mjpeg / h264 if h264 else float("nan")))
    return rows


def segment_frames(path):
    """The frame numbers of a recorded file's pictures, in order."""
    cap = cv2.VideoCapture(path)
    out = []
    while True:
        ok, img = cap.read()
        if not ok:
            return out
        out.append(frame_number(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)))


def recording():
    """The recording's cost beside a client, its boundaries, and a kill."""
    rows = []
    cpu = {}
    for name, extra in (("serving", []), ("serving and recording", ["--record", os.path.join(TMP, "rec-cost")])):
        s = Server("--no-http", *extra, "0")
        c = Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp")
        time.sleep(3)
        reads0, c0 = len(s.reads()), s.cpu()
        time.sleep(SECONDS)
        reads1, c1 = len(s.reads()), s.cpu()
        c.stop()
        s.stop()
        cpu[name] = (c1 - c0) / max(1, reads1 - reads0)
    rows.append("server CPU per picture: %.2f ms serving one RTSP client, %.2f ms also recording = %+.1f%%"
                % (cpu["serving"] * 1e3, cpu["serving and recording"] * 1e3,
                   100 * (cpu["serving and recording"] / cpu["serving"] - 1)))
    # 20 boundaries: segments of 1 s for some 22 s.
    rec = os.path.join(TMP, "rec-boundaries")
    s = Server("--no-http", "--record", rec, "--segment", "1s", "0")
    time.sleep(23)
    s.stop()
    files = sorted(os.listdir(os.path.join(rec, "cam0")))
    frames = [segment_frames(os.path.join(rec, "cam0", f)) for f in files]
    steps = [b[0] - a[-1] for a, b in zip(frames, frames[1:]) if a and b]
    missing = sum(d - 1 for d in steps if d > 1)
    repeated = sum(1 - d for d in steps if d < 1)
    rows.append("%d segment boundaries: %d pictures missing, %d repeated (%d pictures)"
                % (len(steps), missing, repeated, sum(len(f) for f in frames)))
    # kill -9: the last picture kept against the picture read at the kill.
    rec = os.path.join(TMP, "rec-kill")
    s = Server("--no-http", "--record", rec, "--segment", "60s", "0")
    time.sleep(SECONDS)
    os.kill(s.pid, 9)
    killed = time.monotonic_ns()
    s.proc.wait()
    reads = s.reads()
    files = sorted(os.listdir(os.path.join(rec, "cam0")))
    last = segment_frames(os.path.join(rec, "cam0", files[-1]))[-1]
    at_kill = max(seq for seq, ns in reads.items() if ns <= killed)
    gap = (reads[at_kill] - reads[last]) / 1e9 if last in reads else float("nan")
    rows.append("kill -9 mid-segment: the segment plays to frame %d, %d pictures (%.2f s) before the one read at the "
                "kill" % (last, at_kill - last, gap))
    return rows


FLOOR_MIN_FREE = 20  # per cent, the server's --min-free
FLOOR_FS_KIB = 2048  # the tmpfs the recording fills
FLOOR_SIZE = "320x180"  # small pictures: many segments fit, the disk fills within the run


def recording_floor(seconds):
    """Recording with --min-free on a small tmpfs of its own (a private mount
    namespace, so root only) that fills: segments of 1 s for SECONDS, the file
    system's free space sampled every 50 ms. Each closed segment is copied out
    by --on-segment before retention can remove it, so every segment's frame
    numbers are read in the order they were announced: pictures missing or
    repeated across the boundaries, and whether the segments left are the
    newest ones in a row (only the oldest were removed)."""
    if os.geteuid() != 0:
        return ["skipped: the tmpfs that fills is mounted in a private mount namespace, which needs root"]
    if os.environ.get("ZK_BENCH_FLOOR_NS") != "1":
        out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), BIN, str(SECONDS), "recording-floor", str(seconds)],
                             env=dict(os.environ, ZK_BENCH_FLOOR_NS="1"), capture_output=True, text=True,
                             timeout=seconds + 300)
        rows = [line[2:] for line in out.stdout.splitlines() if line.startswith("  ")]
        if out.returncode != 0:
            rows.append("failed: " + out.stderr.strip()[-300:])
        return rows
    fs = os.path.join(TMP, "fs")
    os.mkdir(fs, 0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % FLOOR_FS_KIB, "zkbench", fs], check=True)
    copies = os.path.join(TMP, "copies")
    os.mkdir(copies, 0o700)
    hook = os.path.join(TMP, "on-segment")
    with open(hook, "w") as f:
        f.write('#!/bin/sh\ncp -- "$1" %s/ && printf \'%%s\\n\' "${1##*/}" >> %s/announced\n'
                % (copies, copies))
    os.chmod(hook, 0o700)
    low = [1.0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            v = os.statvfs(fs)
            low[0] = min(low[0], v.f_bavail / v.f_blocks)
            done.wait(0.05)

    threading.Thread(target=sample, daemon=True).start()
    rec = os.path.join(fs, "rec")
    s = Server("--no-http", "--size", FLOOR_SIZE, "--record", rec, "--segment", "1s", "--min-free",
               "%d%%" % FLOOR_MIN_FREE, "--on-segment", hook, "0")
    time.sleep(seconds)
    s.stop()
    time.sleep(1)
    done.set()
    cam = os.path.join(rec, "cam0")
    kept = sorted(os.listdir(cam))
    announced = open(os.path.join(copies, "announced")).read().split() if os.path.exists(
        os.path.join(copies, "announced")) else []
    # The segments closed at the end (not announced: the server ended) are read where they are.
    order = announced + [f for f in kept if f not in announced]
    frames = [segment_frames(os.path.join(copies if f in announced else cam, f)) for f in order]
    steps = [b[0] - a[-1] for a, b in zip(frames, frames[1:]) if a and b]
    missing = sum(d - 1 for d in steps if d > 1)
    repeated = sum(1 - d for d in steps if d < 1)
    empty = sum(1 for f in frames if not f)
    removed = [f for f in order if f not in kept]
    tail = order[len(order) - len(kept):] == kept if kept else False
    v = os.statvfs(fs)
    subprocess.run(["umount", fs], check=False)
    return ["%d s of 1 s segments at %s on a %d KiB tmpfs, --min-free %d%%: %d segments written, %d announced, "
            "%d removed, %d kept" % (seconds, FLOOR_SIZE, FLOOR_FS_KIB, FLOOR_MIN_FREE, len(order), len(announced),
                                     len(removed), len(kept)),
            "lowest free share seen (statvfs every 50 ms) %.1f%% against the floor of %d%%; %.1f%% free at the end"
            % (100 * low[0], FLOOR_MIN_FREE, 100 * v.f_bavail / v.f_blocks),
            "%d boundaries between segments in the order written: %d pictures missing, %d repeated (%d pictures, "
            "%d segments with none); the segments kept are the newest %d in a row: %s"
            % (len(steps), missing, repeated, sum(len(f) for f in frames), empty, len(kept),
               "yes" if tail else "no")]


def chromium():
    """Headless Chromium on the page (webrtc_latency.js, puppeteer-core from the
    build tree's node directory the tests install): the time from the page's
    request to its first WebRTC picture, and from the host's read of each picture
    to its presentation in the <video> (requestVideoFrameCallback's presentation
    time, the frame number read through a canvas)."""
    here = os.path.dirname(os.path.abspath(__file__))
    node = os.path.join(BIN, "..", "tests", "serve", "node", "node_modules")
    if not shutil.which("node") or not os.path.isdir(os.path.join(node, "puppeteer-core")):
        return ["skipped: no puppeteer-core in %s (ctest -R serve.webrtc installs it)" % node]
    s = Server("0")
    # Wall-clock milliseconds of the browser to the monotonic nanoseconds of the read log.
    offset = time.time_ns() - time.monotonic_ns()
    out = subprocess.run(["node", os.path.join(here, "webrtc_latency.js"), "http://127.0.0.1:%d/" % s.hport,
                          str(SECONDS)], env=dict(os.environ, NODE_PATH=node), capture_output=True, text=True,
                         timeout=SECONDS + 90)
    reads = s.reads()
    s.stop()
    if out.returncode != 0:
        return ["failed: " + out.stderr.strip()[-300:]]
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    got = [(f, int(ms * 1e6) - offset) for f, ms in seen["frames"]]
    lat = delays(reads, got, skip=0)
    numbers = {f for f, _ in got}
    share_seen = len(numbers) / (max(numbers) - min(numbers) + 1) if numbers else 0.0
    return ["first WebRTC picture %.2f s after the page's request" % (seen["first_ms"] / 1e3),
            "read to presented in Chromium's <video> %s; %.3f of the pictures between the first and the last "
            "presented" % (summary(lat)[0], share_seen)]


def rss_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def soak(seconds):
    """Clients joining and leaving for SECONDS: the server's resident size and
    descriptors each second, and both once the clients are gone."""
    s = Server("0")
    samples = []
    done = threading.Event()

    def measure():
        kids = [int(k) for k in open("/proc/%d/task/%d/children" % (s.pid, s.pid)).read().split()]
        return (time.monotonic(), rss_kib(s.pid), sum(rss_kib(k) for k in kids), fds(s.pid),
                sum(fds(k) for k in kids))

    def sample():
        while not done.is_set():
            samples.append(measure())
            done.wait(1)

    sampler = threading.Thread(target=sample, daemon=True)
    start = time.monotonic()
    warm = min(30.0, seconds / 4)
    sampler.start()
    cycles = snapshots = 0
    while time.monotonic() - start < seconds:
        clients = [Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp"),
                   Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "udp"),
                   Browser(s.hport, decode=False), Browser(s.hport, decode=False)]
        time.sleep(1.5)
        snapshots += snapshot(s.hport) == 200
        time.sleep(1)
        for c in clients:
            c.stop()
        cycles += 1
        time.sleep(0.5)
    done.set()
    sampler.join(timeout=5)
    # The clients gone (the UDP one's session ends by its own timeout, if ever):
    # what the server still holds, and the sessions it counts.
    time.sleep(5)
    gone = measure()
    held = state_all(s.hport)["clients"]
    s.stop()
    after = [x for x in samples if x[0] - start >= warm]
    rows = ["%.0f s, %d rounds of 2 RTSP (TCP, UDP) and 2 HTTP live views joining and leaving, %d snapshots"
            % (seconds, cycles, snapshots)]
    # The capture process, while there is one.
    for name, i, unit, what in (("server", 1, "KiB", "RSS"), ("its capture", 2, "KiB", "RSS"),
                                ("server", 3, "", "descriptors"), ("its capture", 4, "", "descriptors")):
        t = np.array([x[0] for x in after if x[i] > 0]) / 60
        v = np.array([x[i] for x in after if x[i] > 0], float)
        if len(v) == 0:
            continue
        slope = np.polyfit(t, v, 1)[0] if len(v) > 2 else float("nan")
        rows.append("%-11s %s after %.0f s warm-up %6d%s, max %6d, at end %6d; %+.1f%s/min; 5 s after the "
                    "clients %6d" % (name, what, warm, v[0], unit and " " + unit, v.max(), v[-1], slope,
                                     unit and " " + unit, gone[i]))
    rows.append("clients the server still counts 5 s after the last left: %d RTSP, %d HTTP"
                % (held["rtsp"], held["http"]))
    return rows


def board_env(pid):
    """The environment of a process on a board: what another program needs to
    run on the same board."""
    env = {}
    for item in open("/proc/%d/environ" % pid, "rb").read().split(b"\0"):
        if b"=" in item:
            k, v = item.decode(errors="replace").split("=", 1)
            env[k] = v
    return env


def first_picture(port, limit=60):
    """Seconds until /cam0.jpg answers a picture, asking again at once after
    each refusal, and the refusals."""
    t0 = time.monotonic()
    refused = 0
    while time.monotonic() - t0 < limit:
        try:
            if snapshot(port) == 200:
                return time.monotonic() - t0, refused
        except OSError:
            pass
        refused += 1
    return float("nan"), refused


def recovery():
    """The time to the first picture for a client after another program held
    the chip (5 clients refused while it did) and after the slave died."""
    rows = []
    s = Server("0", keep_going=True)
    env = board_env(s.pid)
    grab = subprocess.Popen([os.path.join(BIN, "zkcam"), "grab", "0", "-v", "-n", "1000000", "-o", "/dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
    for line in grab.stderr:
        if "have checked pci target" in line:
            break
    threading.Thread(target=grab.stderr.read, daemon=True).start()
    busy = [snapshot(s.hport) for _ in range(5)]
    grab.terminate()
    grab.wait(timeout=30)
    t, refused = first_picture(s.hport)
    rows.append("after a busy chip  %.2f s to the first picture (%d refused after it was free; while busy: %s)"
                % (t, refused, " ".join(str(b) for b in busy)))
    # The slave dies under a live view, a new one starts; the next client asks at once.
    view = Browser(s.hport, decode=False)
    time.sleep(2)
    board = s.proc.pid
    for k in open("/proc/%d/task/%d/children" % (board, board)).read().split():
        if open("/proc/%s/comm" % k).read().strip() == "zk-slave":
            os.kill(int(k), 15)
    view.thread.join(timeout=30)
    slave = subprocess.Popen([os.path.join(BIN, "zk-slave"), "--chip", "1"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=dict(env, LD_PRELOAD=""))
    t, refused = first_picture(s.hport)
    rows.append("after the slave died  %.2f s from a new slave to the first picture (%d refused)" % (t, refused))
    s.stop()
    slave.terminate()
    slave.wait(timeout=10)
    return rows


def parts(e2e):
    """The parts of the latency measured apart, and what remains of each end-to-end median."""
    n = max(60, int(30 * SECONDS))
    rows = []
    trace = os.path.join(TMP, "trace.log")
    h264, mjpeg = os.path.join(TMP, "rec.h264"), os.path.join(TMP, "rec.mjpeg")

    def traced(argv, elements):
        env = dict(ENV, GST_TRACERS="latency(flags=element)", GST_DEBUG="GST_TRACER:7", GST_DEBUG_FILE=trace)
        if os.path.exists(trace):
            os.unlink(trace)
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        out = {}
        for e in elements:
            key = "element=(string)%s," % e
            out[e] = sorted(int(line.split("time=(guint64)")[1].split(",")[0]) / 1e6
                            for line in open(trace) if key in line)
        return out

    def ms(v):
        return "%.1f ms (p95 %.1f)" % (statistics.median(v), v[int(0.95 * len(v))]) if v else "n/a"

    # The server's two encoders with its settings, on the board's pictures.
    enc = traced([os.path.join(BIN, "zkboard"), "run", "--", "gst-launch-1.0", "-q", "zkpcivsrc", "num-buffers=%d" % n,
                  "!", "video/x-raw,format=NV12,width=%d,height=%d,framerate=30/1" % (W, H), "!", "tee", "name=t",
                  "!", "queue", "!", "x264enc", "name=h264", "tune=zerolatency", "speed-preset=ultrafast",
                  "bitrate=4000", "key-int-max=30", "option-string=intra-refresh=1", "!",
                  "video/x-h264,stream-format=byte-stream", "!", "filesink",
                  "location=" + h264, "t.", "!", "queue", "!", "jpegenc", "name=jpeg", "quality=85", "!", "filesink",
                  "location=" + mjpeg], ("h264", "jpeg"))
    gdec = traced(["gst-launch-1.0", "-q", "filesrc", "location=" + h264, "!", "h264parse", "!", "openh264dec",
                   "name=dec", "!", "videoconvert", "name=grey", "!", "video/x-raw,format=GRAY8", "!", "fakesink"],
                  ("dec", "grey"))
    jdec = traced(["gst-launch-1.0", "-q", "filesrc", "location=" + mjpeg, "!", "jpegparse", "!", "jpegdec",
                   "name=dec", "!", "videoconvert", "name=grey", "!", "video/x-raw,format=GRAY8", "!", "fakesink"],
                  ("dec", "grey"))

    def ffmpeg_decode(*inp):
        r = subprocess.run(["ffmpeg", "-benchmark", "-threads", "1", *inp, "-f", "rawvideo", "-pix_fmt", "gray", "-y",
                            "/dev/null"], capture_output=True, text=True, check=True)
        rtime = float(r.stderr.split("rtime=")[1].split("s")[0])
        return rtime * 1e3 / n

    fdec = {"h264": ffmpeg_decode("-i", h264), "mjpeg": ffmpeg_decode("-f", "mjpeg", "-i", mjpeg)}
    iv = sorted(READ_INTERVALS)
    rows.append("interval between reads %.1f ms (p95 %.1f): a change in the scene waits up to that long "
                "for the next picture, before any figure here starts"
                % (statistics.median(iv), iv[int(0.95 * len(iv))]))
    rows.append("encode, per picture (latency tracer, %d pictures): x264enc %s, jpegenc %s"
                % (n, ms(enc["h264"]), ms(enc["jpeg"])))
    gd = {"h264": [a + b for a, b in zip(gdec["dec"], gdec["grey"])],
          "mjpeg": [a + b for a, b in zip(jdec["dec"], jdec["grey"])]}
    for v in gd.values():
        v.sort()
    rows.append("decode to grey, per picture: ffmpeg H.264 %.1f ms, MJPEG %.1f ms (wall time / pictures); "
                "openh264dec %s, jpegdec %s" % (fdec["h264"], fdec["mjpeg"], ms(gd["h264"]), ms(gd["mjpeg"])))
    encode = {"h264": statistics.median(enc["h264"]), "mjpeg": statistics.median(enc["jpeg"])}
    for name, codec, client, median in e2e:
        dec = fdec[codec] if client == "ffmpeg" else statistics.median(gd[codec])
        rows.append("%-16s %-9s %5.1f ms = encode %4.1f + decode %4.1f + the rest %5.1f"
                    % (name, client, median, encode[codec], dec, median - encode[codec] - dec))
    return rows


def own_cpu(pid):
    """CPU seconds of one process, without its children."""
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def on_board(env, argv):
    """CPU seconds of a program run on a board as this process's own child: its
    own rusage, whole, nothing of the board's."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s: status %d" % (argv[0], proc.returncode))
    return usage.ru_utime + usage.ru_stime


def per_picture(env, argv_of):
    """A program's CPU per picture past its start: runs of a few and of many
    pictures, the difference over the difference in pictures."""
    few, many = 30, 30 + int(30 * SECONDS)
    return (on_board(env, argv_of(many)) - on_board(env, argv_of(few))) / (many - few)


def cost():
    """The server's own CPU per picture (it and its capture process, nothing of
    the board or the clients) against the same encode in one process,
    gst-launch-1.0 zkpcivsrc ! x264enc with the server's settings, and against
    zkcam stats reading the same pictures; 1, 4 and 16 RTSP clients."""
    rows = []
    board = subprocess.Popen([os.path.join(BIN, "zkboard"), "run", "--", "sleep", "3600"], env=ENV,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = None
    for _ in range(100):
        kids = open("/proc/%d/task/%d/children" % (board.pid, board.pid)).read().split()
        sleeper = [k for k in kids if open("/proc/%s/comm" % k).read().strip() == "sleep"]
        if sleeper:
            env = dict(board_env(int(sleeper[0])), **{k: v for k, v in ENV.items() if k.startswith("GST_")})
            break
        time.sleep(0.05)

    def encode(n):
        return ["gst-launch-1.0", "-q", "zkpcivsrc", "num-buffers=%d" % n, "!",
                "video/x-raw,width=%d,height=%d,framerate=30/1" % (W, H), "!", "x264enc", "tune=zerolatency",
                "speed-preset=ultrafast", "bitrate=4000", "key-int-max=30", "!", "fakesink"]

    def stats(n):
        return [os.path.join(BIN, "zkcam"), "stats", "0", "-n", str(n), "--size", "%dx%d" % (W, H)]

    plain = [per_picture(env, encode)]
    reading = per_picture(env, stats)
    served = {}
    for n in (1, 4, 16):
        s = Server("--no-http", "0")
        clients = [Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp") for _ in range(n)]
        time.sleep(3)
        a, b, t0 = own_cpu(s.pid), s.cpu(), time.monotonic_ns()
        time.sleep(SECONDS)
        c, d, t1 = own_cpu(s.pid), s.cpu(), time.monotonic_ns()
        for client in clients:
            client.stop()
        pictures = sum(1 for ns in s.reads().values() if t0 <= ns <= t1)
        s.stop()
        served[n] = ((c - a) / pictures, (d - b - (c - a)) / pictures)
        if n == 1:
            plain.append(per_picture(env, encode))
    board.terminate()
    board.wait(timeout=30)
    ref = statistics.mean(plain)
    rows.append("CPU per picture: gst-launch-1.0 zkpcivsrc ! x264enc (the server's settings) ! fakesink %.2f ms "
                "(%s); zkcam stats %.2f ms" % (ref * 1e3, ", ".join("%.2f" % (x * 1e3) for x in plain),
                                               reading * 1e3))
    for n, (own, capture) in served.items():
        rows.append("%2d RTSP client%s: the server %.2f ms per picture (itself %.2f, its capture %.2f) = %.2fx the "
                    "plain encode" % (n, "s" if n > 1 else " ", (own + capture) * 1e3, own * 1e3, capture * 1e3,
                                      (own + capture) / ref))
    rows.append("its capture / zkcam stats = %.2f" % (served[1][1] / reading))
    added = (sum(served[16]) - sum(served[1])) / 15
    rows.append("each added client %.3f ms per picture = %.1f%% of the plain encode" % (added * 1e3, 100 * added / ref))
    return rows


class UstreamerView:
    """ustreamer over the V4L2 layer on a board of its own, and one browser on its
    /stream, each part decoded to grey as Browser does: (grab time, arrival) in ns."""

    def __init__(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "zkboard"), "run", "--v4l2", "--", "ustreamer", "-d", "/dev/video0", "-r",
             "%dx%d" % (W, H), "-m", "YUYV", "-f", "30", "-s", "127.0.0.1", "-p", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
        self.got = []
        self.sent = []  # ustreamer's own time from the grab to its send, ms
        self.stopping = False
        for _ in range(100):
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                self.conn.request("GET", "/stream?extra_headers=1")
                self.response = self.conn.getresponse()
                break
            except OSError:
                time.sleep(0.1)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        r = self.response
        try:
            while not self.stopping:
                headers = {}
                while True:
                    h = r.readline()
                    if not h:
                        return
                    if h == b"\r\n" and "content-length" in headers:
                        break
                    key, _, value = h.decode(errors="replace").partition(":")
                    headers[key.strip().lower()] = value.strip()
                part = r.read(int(headers["content-length"]))
                gray = cv2.imdecode(np.frombuffer(part, np.uint8), cv2.IMREAD_GRAYSCALE)
                grab = float(headers.get("x-ustreamer-grab-time", "nan"))
                sent = float(headers.get("x-ustreamer-send-time", "nan"))
                if gray is not None and headers.get("x-ustreamer-online") == "true" and grab == grab:
                    self.got.append((int(grab * 1e9), time.monotonic_ns()))
                    self.sent.append((sent - grab) * 1e3)
        except (OSError, ValueError, http.client.HTTPException):
            return

    def stop(self):
        self.stopping = True
        try:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        self.thread.join(timeout=10)
        self.proc.terminate()
        self.proc.wait(timeout=30)


def ustreamer_side_by_side():
    """zkcam-serve's MJPEG live view and ustreamer, one browser each, one after the other."""
    rows = []
    s = Server("--codec", "mjpeg", "0")
    b = Browser(s.hport)
    time.sleep(3)
    n0, c0 = len(b.got), proc_cpu(s.proc.pid)
    time.sleep(SECONDS)
    n1, c1 = len(b.got), proc_cpu(s.proc.pid)
    b.stop()
    ours = summary(delays(s.reads(), b.got))
    s.stop()
    ours_n, ours_cpu = n1 - n0, (c1 - c0) / max(1, n1 - n0)
    u = UstreamerView()
    time.sleep(3)
    n0, c0 = len(u.got), proc_cpu(u.proc.pid)
    time.sleep(SECONDS)
    n1, c1 = len(u.got), proc_cpu(u.proc.pid)
    u.stop()
    theirs = summary(sorted((t - g) / 1e6 for g, t in u.got[30:]))
    theirs_cpu = (c1 - c0) / max(1, n1 - n0)
    rows.append("zkcam-serve MJPEG HTTP  read to decoded %s; CPU %.2f ms per picture (%.1f/s)"
                % (ours[0], ours_cpu * 1e3, ours_n / SECONDS))
    rows.append("ustreamer over V4L2     read to decoded %s; CPU %.2f ms per picture (%.1f/s)"
                % (theirs[0], theirs_cpu * 1e3, (n1 - n0) / SECONDS))
    rows.append("                        (ustreamer's own grab to send, by its headers: median %.1f ms)"
                % statistics.median(u.sent[30:] or [float("nan")]))
    rows.append("zkcam-serve / ustreamer: CPU %.2f, median latency %.2f"
                % (ours_cpu / theirs_cpu, ours[1] / theirs[1]))
    return rows


def onvif_modules():
    """npm's onvif client: the tests' install in the build tree, else one of the bench's own."""
    built = os.path.join(BIN, "..", "tests", "serve", "node-onvif", "node_modules")
    if os.path.exists(os.path.join(built, "onvif", "package.json")):
        return built
    own = os.path.join(TMP, "node")
    subprocess.run(["npm", "install", "--prefix", own, "--no-audit", "--no-fund", "--no-save", "onvif@0.8.3"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240, check=True)
    return os.path.join(own, "node_modules")


def directed_probe(port):
    """A Probe for ONVIF devices to 127.0.0.1:PORT: milliseconds to its ProbeMatch."""
    import uuid
    probe = ('<?xml version="1.0"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
             'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
             'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
             'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header>'
             '<w:MessageID>urn:uuid:%s</w:MessageID><w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe'
             '</w:Action></e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>'
             '</e:Body></e:Envelope>' % uuid.uuid4()).encode()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(2)
        t0 = time.monotonic_ns()
        sock.sendto(probe, ("127.0.0.1", port))
        data = sock.recv(65536)
        t1 = time.monotonic_ns()
    if b"ProbeMatch" not in data:
        raise RuntimeError("no ProbeMatch: %r" % data[:200])
    return (t1 - t0) / 1e6


def first_picture_ms(url, transport=True, *opts):
    """ffmpeg from its start to its first decoded picture of a stream."""
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", *(["-rtsp_transport", "tcp"] if transport else []), *opts,
                             "-i",
                             url, "-an", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                            stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    proc.stdout.read(1)
    t1 = time.monotonic_ns()
    proc.stdout.read()
    proc.wait(timeout=30)
    return (t1 - t0) / 1e6


def recorders():
    rows = []
    users = os.path.join(TMP, "users")
    with open(users, "w") as f:
        f.write("alice:s3cret\n")
    os.chmod(users, 0o600)
    s = Server("--users", users, "--onvif", "--discovery-port", "0", "0")
    line = next(text for text in s.lines if "WS-Discovery" in text)
    dport = int(line.split(" port ", 1)[1].split()[0])
    probes = []
    for _ in range(50):
        probes.append(directed_probe(dport))
        time.sleep(0.12)  # within the answers' rate limit (10/s)
    probes.sort()
    rows.append("directed WS-Discovery probe to its ProbeMatch: median %.2f, p95 %.2f, max %.2f ms (50 probes)"
                % (statistics.median(probes), probes[int(len(probes) * 0.95) - 1], probes[-1]))
    modules = onvif_modules()
    adds = []
    for _ in range(5):
        t0 = time.monotonic_ns()
        out = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "onvif_add.js"),
                              modules, str(dport), "alice", "s3cret"], capture_output=True, text=True, timeout=60)
        words = out.stdout.split()
        if not words or words[0] != "probe":
            raise RuntimeError("onvif_add.js: %s %s" % (out.stdout, out.stderr))
        uri = words[4].replace("rtsp://", "rtsp://alice:s3cret@")
        first = first_picture_ms(uri)
        adds.append(((time.monotonic_ns() - t0) / 1e6, float(words[1]), float(words[3]), first))
        time.sleep(1)
    adds.sort()
    total, probe, add, first = adds[len(adds) // 2]
    rows.append("an ONVIF client's add to the first decoded picture: median %.0f ms (%.0f-%.0f; in the median "
                "run the ProbeMatch at %.0f ms, the stream URI at %.0f ms with node's start, ffmpeg's first "
                "picture %.0f ms after)" % (total, adds[0][0], adds[-1][0], probe, add, first))
    s.stop()

    def cpu_per_s(*args, path="/cam0"):
        srv = Server("--no-http", *args, "0")
        proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                 "rtsp://127.0.0.1:%d%s" % (srv.rport, path), "-an", "-f", "null", "-"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        time.sleep(3)
        a, t0 = srv.cpu(), time.monotonic()
        time.sleep(SECONDS)
        b, t1 = srv.cpu(), time.monotonic()
        proc.terminate()
        proc.wait(timeout=10)
        srv.stop()
        return (b - a) / (t1 - t0)

    main = cpu_per_s()
    sub5 = cpu_per_s(path="/cam0/sub")
    sub30 = cpu_per_s("--sub-fps", "30", path="/cam0/sub")
    main_again = cpu_per_s()
    ref = (main + main_again) / 2
    rows.append("the server's CPU (it and its capture) with one client: main stream %.3f s/s (%.3f, %.3f); sub-stream "
                "640x360 at 5/s %.3f s/s = %.2f of the main, at 30/s %.3f s/s = %.2f of the main"
                % (ref, main, main_again, sub5, sub5 / ref, sub30, sub30 / ref))
    return rows


def main():
    print("bench_serve: %dx%d, %.0f s per figure, loopback" % (W, H, SECONDS))
    only = ARGS[2] if len(ARGS) > 2 else "all"
    if only == "cost":
        for row in cost():
            print("  " + row)
        return
    if only == "webrtc":
        for row in webrtc() + chromium():
            print("  " + row)
        return
    if only == "recorders":
        for row in recorders():
            print("  " + row)
        return
    if only == "recording":
        for row in recording():
            print("  " + row)
        return
    if only == "recording-floor":
        for row in recording_floor(float(ARGS[3]) if len(ARGS) > 3 else 300):
            print("  " + row)
        return
    if only == "recovery":
        for row in soak(SOAK) + recovery():
            print("  " + row)
        return
    e2e = []

    def line(name, codec, client, result):
        text, median = result
        e2e.append((name, codec, client, median))
        print("  %-16s%s" % (name, text))

    print("latency, read on the host to the decoded picture (ffmpeg, one decoding thread):")
    line("H.264 RTSP/TCP", "h264", "ffmpeg", latency("h264", "rtsp", "-rtsp_transport", "tcp"))
    line("H.264 RTSP/UDP", "h264", "ffmpeg", latency("h264", "rtsp", "-rtsp_transport", "udp"))
    line("MJPEG RTSP/TCP", "mjpeg", "ffmpeg", latency("mjpeg", "rtsp", "-rtsp_transport", "tcp"))
    line("MJPEG HTTP", "mjpeg", "ffmpeg", latency("h264", "http", "-f", "mpjpeg"))
    print("the same, GStreamer client (rtspsrc latency=0, openh264dec or jpegdec):")
    line("H.264 RTSP/TCP", "h264", "GStreamer", latency("h264", "rtsp", gst="tcp"))
    line("H.264 RTSP/UDP", "h264", "GStreamer", latency("h264", "rtsp", gst="udp"))
    line("MJPEG RTSP/TCP", "mjpeg", "GStreamer", latency("mjpeg", "rtsp", gst="tcp"))
    print("clients joining a running H.264 stream (RTSP/TCP):")
    for row in joiners():
        print("  " + row)
    print("what the time is made of (medians):")
    for row in parts(e2e):
        print("  " + row)
    if only == "latency":
        return
    print("clients sharing one capture (H.264, RTSP/TCP):")
    for row in sharing():
        print("  " + row)
    print("browsers on the MJPEG live view (HTTP), one server:")
    for row in browsers():
        print("  " + row)
    if shutil.which("ustreamer"):
        print("the MJPEG live view against ustreamer over the V4L2 layer, one browser each:")
        for row in ustreamer_side_by_side():
            print("  " + row)
    print("WebRTC (WHEP) viewers, one server, one encode:")
    for row in webrtc() + chromium():
        print("  " + row)
    print("recording (one RTSP client beside it):")
    for row in recording():
        print("  " + row)
    print("recording's free-space floor on a small file system that fills:")
    for row in recording_floor(300):
        print("  " + row)
    print("memory and descriptors, clients joining and leaving:")
    for row in soak(SOAK):
        print("  " + row)
    print("recovery:")
    for row in recovery():
        print("  " + row)
    print("cost:")
    for row in cost():
        print("  " + row)


if __name__ == "__main__":
    main()
