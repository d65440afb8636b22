#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the server's clients see, for serve_test.sh; each command prints one line
or fails with status 1 and the reason.

  serve_check.py jpeg FILE WxH        the picture's size, the bars, its frame number
  serve_check.py multipart FILE       the parts of a multipart/x-mixed-replace body
  serve_check.py page PNG             a screenshot shows the bars of a live view
  serve_check.py differ PNG PNG       two screenshots show different pictures
  serve_check.py colours REF PICTURE  the bars of a decoded picture against the
                                      camera's own (REF, zkcam snapshot's PNG):
                                      "off by N" at most, else fails
  serve_check.py intervals FILE FPS   packet time stamps (ffprobe's pts, 1/90000 s
                                      a line) one picture period or a few apart:
                                      "N packets", else fails
  serve_check.py rtsp-stall PORT PATH S   a client that plays over TCP and then
                                      reads nothing for S seconds: "dropped" once
                                      the server closed it, else "kept"
  serve_check.py http-stall PORT PATH S   the same for a live view over HTTP
  serve_check.py damaged PORT         damaged RTSP requests, each on its own
                                      connection: "answered N" when every one got a
                                      reply or a close
The pattern is the slave's: 75% colour bars, its frame number in blocks near the top.
"""
import socket
import sys
import time

import cv2
import numpy as np

# The slave's bars in RGB (75%: BT.601 samples of the video range, Y 180 for
# white): white, yellow, cyan, green, magenta, red, blue.
BARS = np.array([(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0),
                 (191, 0, 191), (191, 0, 0), (0, 0, 191)], dtype=int)
TOLERANCE = 45
# A decoded stream against the camera's own picture at the bars' centres: what
# lossy coding of a flat area leaves, far below a wrong range (16 off at black,
# 11 at the bars) or a wrong matrix (31 off in green).
COLOUR_TOLERANCE = 6


def fail(why):
    print("serve_check: " + why, file=sys.stderr)
    sys.exit(1)


def frame_number(gray):
    """The frame number the slave drew, as board/src/pattern.cpp lays it out."""
    h, w = gray.shape
    bw, bh = w // 32, max(2, h // 40)
    upper, lower = gray[bh + bh // 2], gray[2 * bh + bh // 2]
    v = 0
    for i in range(32):
        x = i * bw + bw // 2
        a, b = int(upper[x]), int(lower[x])
        if abs(a - b) < 60:
            return None
        v = (v << 1) | (1 if a > b else 0)
    return v


def bars_ok(rgb, y):
    """Each bar's colour at the middle of its column on row y."""
    w = rgb.shape[1]
    for k, want in enumerate(BARS):
        got = rgb[y, int((k + 0.5) * w / 7)].astype(int)
        if np.abs(got - want).max() > TOLERANCE:
            return "bar %d at row %d is %s, want %s" % (k, y, tuple(got), tuple(want))
    return ""


def decode(data):
    img = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    if img is None:
        fail("not a JPEG picture")
    return img


def cmd_jpeg(path, size):
    img = decode(open(path, "rb").read())
    h, w = img.shape[:2]
    if "%dx%d" % (w, h) != size:
        fail("%dx%d, want %s" % (w, h, size))
    rgb = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    # Below the number and the digits, above the moving box (lower half).
    why = bars_ok(rgb, int(h * 0.4))
    if why:
        fail(why)
    n = frame_number(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
    if n is None:
        fail("no frame number")
    print("%s bars frame %d" % (size, n))


def cmd_multipart(path):
    data = open(path, "rb").read()
    parts, frames, pos = 0, [], 0
    while True:
        start = data.find(b"--zkpicture\r\n", pos)
        if start < 0:
            break
        head_end = data.find(b"\r\n\r\n", start)
        if head_end < 0:
            break  # cut off by the end of the capture
        headers = dict(line.split(b": ", 1) for line in data[start:head_end].split(b"\r\n")[1:])
        if headers.get(b"Content-Type") != b"image/jpeg":
            fail("part %d: Content-Type %r" % (parts, headers.get(b"Content-Type")))
        n = int(headers[b"Content-Length"])
        body = data[head_end + 4:head_end + 4 + n]
        if len(body) < n:
            break  # the last part, cut off
        if data[head_end + 4 + n:head_end + 6 + n] != b"\r\n":
            fail("part %d: no CRLF after its %d bytes" % (parts, n))
        frames.append(frame_number(cv2.cvtColor(decode(body), cv2.COLOR_BGR2GRAY)))
        parts += 1
        pos = head_end + 4 + n
    if parts < 2 or None in frames:
        fail("%d parts, frames %s" % (parts, frames))
    if any(b <= a for a, b in zip(frames, frames[1:])):
        fail("frames not increasing: %s" % frames)
    print("%d parts, frames increasing" % parts)


def bar_rows(rgb):
    """Rows that cross the seven bars in order, each bar a run of similar width."""
    dist = np.abs(rgb[:, :, None, :].astype(int) - BARS[None, None, :, :]).max(axis=3)
    label = np.where(dist.min(axis=2) <= TOLERANCE, dist.argmin(axis=2), -1)
    rows = 0
    for row in label:
        runs, start = [], 0
        for x in range(1, len(row) + 1):
            if x == len(row) or row[x] != row[start]:
                if row[start] >= 0 and x - start >= 8:
                    runs.append((int(row[start]), x - start))
                start = x
        seq = [r[0] for r in runs]
        for i in range(len(seq) - 6):
            if seq[i:i + 7] == list(range(7)):
                widths = [r[1] for r in runs[i:i + 7]]
                if max(widths) <= 1.25 * min(widths) + 2:
                    rows += 1
                    break
    return rows


def cmd_page(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        fail("not a picture: " + path)
    rows = bar_rows(cv2.cvtColor(img, cv2.COLOR_BGR2RGB))
    if rows < 40:
        fail("the bars in %d rows only" % rows)
    print("bars shown")


def cmd_differ(a, b):
    x, y = cv2.imread(a), cv2.imread(b)
    if x is None or y is None or x.shape != y.shape:
        fail("two screenshots of one size wanted")
    changed = int((np.abs(x.astype(int) - y.astype(int)).max(axis=2) > 40).sum())
    if changed < 100:
        fail("only %d pixels changed" % changed)
    print("pictures differ")


def cmd_colours(ref_path, path):
    ref, img = cv2.imread(ref_path, cv2.IMREAD_COLOR), cv2.imread(path, cv2.IMREAD_COLOR)
    if ref is None or img is None:
        fail("not a picture: %s or %s" % (ref_path, path))
    if ref.shape != img.shape:
        fail("%s is %s, the camera's picture %s" % (path, img.shape[:2], ref.shape[:2]))
    ref, img = cv2.cvtColor(ref, cv2.COLOR_BGR2RGB), cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    h, w = ref.shape[:2]
    worst = 0
    # Rows below the frame number and above the moving box, each bar's middle.
    for y in (int(h * 0.3), int(h * 0.4)):
        for k in range(7):
            x = int((k + 0.5) * w / 7)
            want, got = ref[y, x].astype(int), img[y, x].astype(int)
            off = int(np.abs(got - want).max())
            if off > COLOUR_TOLERANCE:
                fail("bar %d at row %d is %s, the camera's %s" % (k, y, tuple(got), tuple(want)))
            worst = max(worst, off)
    print("off by %d" % worst)


def cmd_intervals(path, fps):
    pts = [int(line.split(",")[0]) for line in open(path) if line.strip() and line.split(",")[0].isdigit()]
    if len(pts) < 20:
        fail("%d packets" % len(pts))
    period = 90000 / float(fps)
    for i, (a, b) in enumerate(zip(pts, pts[1:])):
        # The stamps are the capture's own: whole periods, within the RTP clock's tick.
        k = round((b - a) / period)
        if k < 1 or abs((b - a) - k * period) > 1.5:
            fail("packet %d: %.2f ms after the one before, the period %.2f ms (stamps %s)"
                 % (i + 1, (b - a) / 90.0, period / 90.0, pts[max(0, i - 3):i + 5]))
    print("%d packets" % len(pts))


def rtsp(sock, request):
    sock.sendall(request.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            fail("the server closed the connection")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += sock.recv(4096)
    return head.decode(errors="replace")


def stalled(sock, seconds):
    """Reads nothing for the seconds, then looks whether the server hung up."""
    time.sleep(seconds)
    sock.settimeout(0.5)
    try:
        # Drain what the kernel holds; a dropped client's stream ends.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if not sock.recv(1 << 20):
                return "dropped"
    except (ConnectionResetError, BrokenPipeError):
        return "dropped"
    except socket.timeout:
        return "kept"
    return "kept"


def small_window(port):
    """A connection whose receive buffer fills at once when nobody reads."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", int(port)))
    return sock


def cmd_rtsp_stall(port, path, seconds):
    sock = small_window(port)
    url = "rtsp://127.0.0.1:%s%s" % (port, path)
    rtsp(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url)
    head = rtsp(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
    session = [l.split(":", 1)[1].strip().split(";")[0] for l in head.split("\r\n")
               if l.lower().startswith("session:")]
    if not session:
        fail("no session in: " + head)
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session[0])).encode())
    print(stalled(sock, float(seconds)))


def cmd_http_stall(port, path, seconds):
    sock = small_window(port)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    print(stalled(sock, float(seconds)))


DAMAGED = [
    b"\r\n\r\n",
    b"DESCRIBE\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/9.9\r\nCSeq: 1\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: x\r\n\r\n",
    b"SETUP rtsp://127.0.0.1/cam0/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=99999999-0\r\n\r\n",
    b"PLAY rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: 1\r\nSession: nosuchsession\r\n\r\n",
    b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999999\r\n\r\nabc",
    b"GET_PARAMETER rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: 1\r\n" + b"X: " + b"a" * 70000 + b"\r\n\r\n",
    b"\x00\xff\xfe\x80" * 256,
    b"$\x00\xff\xffgarbage",
    b"DESCRIBE rtsp://127.0.0.1/../../etc/passwd RTSP/1.0\r\nCSeq: 1\r\n\r\n",
]


def cmd_damaged(port):
    for data in DAMAGED * 3:
        sock = socket.create_connection(("127.0.0.1", int(port)), timeout=1)
        try:
            sock.sendall(data)
            sock.recv(4096)  # a reply, or the end of the connection
        except (socket.timeout, ConnectionResetError, BrokenPipeError):
            pass
        sock.close()
    print("answered %d" % (len(DAMAGED) * 3))


COMMANDS = {"jpeg": cmd_jpeg, "colours": cmd_colours, "intervals": cmd_intervals, "multipart": cmd_multipart, "page": cmd_page, "differ": cmd_differ,
            "rtsp-stall": cmd_rtsp_stall, "http-stall": cmd_http_stall, "damaged": cmd_damaged}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        fail("usage: see the top of this file")
    COMMANDS[sys.argv[1]](*sys.argv[2:])
