#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""bench_serve: zkcam-serve on the virtual board, every figure measured in this run.

  bench_serve.py BINDIR [SECONDS]

Latency: the slave draws its frame number into each picture. The capture logs
when it read each picture (ZKCAM_SERVE_READ_LOG); a client (ffmpeg, decoding to
grey) reads the number back from each decoded picture, so the time from the
read on the host to the decoded picture is that of one picture, at 1280x720:
H.264 (x264enc zerolatency) over RTSP/TCP and RTSP/UDP, MJPEG over RTSP/TCP,
and the MJPEG live view over HTTP.

Sharing: 1, 4 and 16 RTSP clients at once: the share of the capture's pictures
(by frame number) each client decoded, and the server's CPU time per second
against the capture alone and one client's encode.

Cost: CPU time per served picture (the board, the server, its capture) against
`zkcam stats` reading the same pictures and a plain gst-launch-1.0 encode.
Everything on 127.0.0.1; each server ends with SIGTERM.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 8
W, H = 1280, 720
ENV = dict(os.environ, GST_PLUGIN_PATH=os.path.join(BIN, "..", "lib", "gstreamer-1.0"))
TMP = tempfile.mkdtemp(prefix="bench_serve.")


def frame_number(gray):
    bw, bh = W // 32, max(2, H // 40)
    upper, lower = gray[bh + bh // 2], gray[2 * bh + bh // 2]
    v = 0
    for i in range(32):
        x = i * bw + bw // 2
        a, b = int(upper[x]), int(lower[x])
        if abs(a - b) < 60:
            return None
        v = (v << 1) | (1 if a > b else 0)
    return v


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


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
    def __init__(self, *args):
        self.log = os.path.join(TMP, "reads-%d" % time.monotonic_ns())
        env = dict(ENV, ZKCAM_SERVE_READ_LOG=self.log)
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "zkboard"), "run", "--", os.path.join(BIN, "zkcam-serve"), "--port", "0",
             "--http-port", "0", "--size", "%dx%d" % (W, H), *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.rport = self.hport = None
        for line in self.proc.stdout:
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
    """ffmpeg decoding a stream to grey pictures; each picture's frame number and arrival."""

    def __init__(self, url, *opts):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-fflags", "nobuffer", "-threads", "1", *opts, "-i", url,
             "-an", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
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
            self.got.append((frame_number(np.frombuffer(data, np.uint8).reshape(H, W)), t))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)


def latency(codec, url_kind, *opts):
    s = Server("--codec", codec, "0")
    url = ("http://127.0.0.1:%d/cam0.mjpeg" % s.hport if url_kind == "http"
           else "rtsp://127.0.0.1:%d/cam0" % s.rport)
    c = Client(url, *opts)
    time.sleep(SECONDS)
    c.stop()
    reads = s.reads()
    s.stop()
    lat = [(t - reads[f]) / 1e6 for f, t in c.got[30:] if f is not None and f in reads]
    if len(lat) < 10:
        return "too few pictures matched (%d)" % len(lat)
    lat.sort()
    return "median %6.1f ms  p95 %6.1f ms  (%d pictures)" % (statistics.median(lat), lat[int(0.95 * len(lat))], len(lat))


def sharing():
    rows = []
    # The capture alone: kept open, nobody watching, no encode.
    s = Server("--keep-open", "--no-http", "0")
    time.sleep(2)
    c0 = s.cpu()
    time.sleep(SECONDS)
    capture_only = (s.cpu() - c0) / SECONDS
    s.stop()
    per_second = {}
    for n in (1, 4, 16):
        s = Server("--no-http", "0")
        clients = [Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp") for _ in range(n)]
        time.sleep(3)
        c0 = s.cpu()
        time.sleep(SECONDS)
        per_second[n] = (s.cpu() - c0) / SECONDS
        for c in clients:
            c.stop()
        reads = s.reads()
        s.stop()
        shares = []
        for c in clients:
            frames = sorted({f for f, _ in c.got[5:] if f is not None})
            if len(frames) < 2:
                shares.append(0.0)
                continue
            span = [q for q in reads if frames[0] <= q <= frames[-1]]
            shares.append(len(frames) / max(1, len(span)))
        rows.append("%2d clients: least share of the pictures %.3f, server CPU %.3f s/s" % (n, min(shares), per_second[n]))
    encode = per_second[1] - capture_only
    growth = (per_second[16] - per_second[1]) / 15
    rows.append("capture alone %.3f s/s; one client's encode %.3f s/s; each added client %.4f s/s = %.1f%% of it"
                % (capture_only, encode, growth, 100 * growth / encode if encode > 0 else float("nan")))
    return rows


def cost():
    n = int(30 * SECONDS)
    rows = []
    # The server: one client for n pictures; the whole board's CPU (slave included).
    before = cpu_children()
    s = Server("--no-http", "0")
    c = Client("rtsp://127.0.0.1:%d/cam0" % s.rport, "-rtsp_transport", "tcp")
    while len(c.got) < n and c.proc.poll() is None:
        time.sleep(0.1)
    c.stop()
    pictures = len(s.reads())
    s.stop()
    client_cpu = 0  # the client is a child too: measured alone below
    serve = (cpu_children() - before) / pictures
    # The client's own decode, to take out of the figure above.
    before = cpu_children()
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=%dx%d:rate=30" % (W, H), "-frames:v", str(n), "-c:v", "libx264", "-preset",
                    "ultrafast", "-tune", "zerolatency", "-f", "h264", os.path.join(TMP, "ref.h264")], check=True)
    encode_ref = cpu_children() - before
    before = cpu_children()
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", os.path.join(TMP, "ref.h264"), "-f", "rawvideo",
                    "-pix_fmt", "gray", "-y", "/dev/null"], check=True)
    client_cpu = (cpu_children() - before) / n
    serve -= client_cpu
    del encode_ref
    before = cpu_children()
    subprocess.run([os.path.join(BIN, "zkboard"), "run", "--", os.path.join(BIN, "zkcam"), "stats", "0", "-n", str(n),
                    "--size", "%dx%d" % (W, H)], env=ENV, stdout=subprocess.DEVNULL, check=True)
    grab = (cpu_children() - before) / n
    before = cpu_children()
    subprocess.run([os.path.join(BIN, "zkboard"), "run", "--", "gst-launch-1.0", "-q", "zkpcivsrc",
                    "num-buffers=%d" % n, "!", "video/x-raw,width=%d,height=%d,framerate=30/1" % (W, H), "!",
                    "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "bitrate=4000", "key-int-max=30", "!",
                    "fakesink"], env=ENV, stdout=subprocess.DEVNULL, check=True)
    launch = (cpu_children() - before) / n
    rows.append("CPU per picture: served %.2f ms, zkcam stats %.2f ms, gst-launch-1.0 encode %.2f ms"
                % (serve * 1e3, grab * 1e3, launch * 1e3))
    rows.append("served / zkcam = %.2f, served / gst-launch encode = %.2f" % (serve / grab, serve / launch))
    return rows


def main():
    print("bench_serve: %dx%d, %.0f s per figure, loopback" % (W, H, SECONDS))
    only = sys.argv[3] if len(sys.argv) > 3 else "all"
    print("latency, read on the host to the decoded picture (ffmpeg, one decoding thread):")
    print("  H.264 RTSP/TCP  " + latency("h264", "rtsp", "-rtsp_transport", "tcp"))
    print("  H.264 RTSP/UDP  " + latency("h264", "rtsp", "-rtsp_transport", "udp"))
    print("  MJPEG RTSP/TCP  " + latency("mjpeg", "rtsp", "-rtsp_transport", "tcp"))
    print("  MJPEG HTTP      " + latency("h264", "http", "-f", "mpjpeg"))
    if only == "latency":
        return
    print("clients sharing one capture (H.264, RTSP/TCP):")
    for row in sharing():
        print("  " + row)
    print("cost:")
    for row in cost():
        print("  " + row)


if __name__ == "__main__":
    main()
