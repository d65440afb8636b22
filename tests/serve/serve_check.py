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
  serve_check.py post PORT LENGTH SEND   a POST that announces LENGTH bytes and
                                      sends up to SEND of them while it waits:
                                      "answered STATUS" with the answer's status
  serve_check.py headers PORT N       a GET with N bytes of headers: "ended" once
                                      the server answered or closed
  serve_check.py digest PORT PATH USER PASSWORD [NONCE]
                                      digest logins crafted by hand: a fresh nonce
                                      serves, a replayed header, a count that does
                                      not rise, a forged nonce, a wrong password or
                                      URI, NONCE (another run's) are refused:
                                      "nonce N" with the nonce it was given
  serve_check.py wrong PORT PATH USER N   N digest logins with a wrong password,
                                      each on its own connection: "refused N"
  serve_check.py rtsp-setup PORT PATH udp|tcp [tls]   DESCRIBE and a SETUP for
                                      the transport (over TLS with tls): the
                                      SETUP's status line and Transport header
  serve_check.py rtsp-status PORT PATH [tls]   one DESCRIBE (CSeq 7): "STATUS
                                      LINE; CSeq C; Retry-After R; closed|open"
  serve_check.py rtsp-logins PORT PATH USER N   N DESCRIBEs on one connection,
                                      each with a made-up digest login as USER:
                                      "N refused" when each got 401
  serve_check.py silent PORT N S      N connections that send nothing: "open N"
                                      once they are, then "closed K of N" for those
                                      the server closed within S seconds
  serve_check.py rtsp-sessions PORT PATH N   N SETUPs, each for a new session,
                                      on one connection: "N set up, then closed"
                                      or "N set up, kept"
  serve_check.py keyframes FILE FIRST LATER   ffprobe's key_frame a line, one
                                      per picture: any key frames among the
                                      FIRST pictures and exactly LATER after them:
                                      "N pictures, key frames at I J ...", else fails
  serve_check.py refresh FILE SKIP    an H.264 stream (Annex B) that a decoder
                                      starts SKIP pictures in, where it has no key
                                      frame: its last picture comes out whole, as
                                      from the whole stream: "N of M pictures",
                                      else fails
  serve_check.py nodelay PID PORT     every TCP connection of process PID on its
                                      local PORT sends without delay (TCP_NODELAY):
                                      "N connections", else fails; status 77 where
                                      another process's sockets cannot be looked at
  serve_check.py whep PORT CAMERA USER PASSWORD   a WHEP viewer's requests by
                                      hand (USER "-" for none): offers refused
                                      (no login, a wrong password, garbage, no
                                      video, no H.264, an SDP that is not one,
                                      one announced too long, 40 in a row), then
                                      one taken (201, its Location, every ICE
                                      candidate of the answer), a PATCH, a DELETE,
                                      the same DELETE again: "candidates A B ..."
  serve_check.py webrtc-view JSON WxH   what webrtc_check.js saw: the page
                                      shows WebRTC, the <video> at WxH presented
                                      pictures at a live rate, and every ICE
                                      candidate of the server's is 127.0.0.1:
                                      "N pictures in 3 s"
  serve_check.py whep-offer PORT CAMERA USER PASSWORD   one offer that is never
                                      connected: "STATUS LOCATION"
The pattern is the slave's: 75% colour bars, its frame number in blocks near the top.
"""
import ctypes
import errno
import hashlib
import json
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from slave_picture import frame_number  # noqa: E402 (support/ of this tree, found from here)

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


def parts_of(path):
    """The JPEG bodies of a multipart/x-mixed-replace stream, the last one left
    out when the stream was cut inside it."""
    data = open(path, "rb").read()
    bodies, pos = [], 0
    while True:
        start = data.find(b"--zkpicture\r\n", pos)
        if start < 0:
            return bodies
        head_end = data.find(b"\r\n\r\n", start)
        if head_end < 0:
            return bodies
        headers = dict(line.split(b": ", 1) for line in data[start:head_end].split(b"\r\n")[1:])
        n = int(headers[b"Content-Length"])
        body = data[head_end + 4:head_end + 4 + n]
        if len(body) < n:
            return bodies
        bodies.append(body)
        pos = head_end + 4 + n


def bounce(t, span):
    """Where the slave's moving box is along one axis (board/src/pattern.cpp)."""
    if span <= 0:
        return 0
    m = t % (2 * span)
    return m if m <= span else 2 * span - m


def torn(gray, n):
    """Why a picture is not all of frame n, or "": the moving box, drawn far below
    the number, is where frame n puts it (one frame on or back moves it by more
    than the margins looked at here), black inside and the bars around it."""
    h, w = gray.shape
    box = max(2, (min(w, h) // 8) & ~1)
    bx = bounce(n * max(1, w // 90), w - box)
    by = h // 2 + bounce(n * max(1, h // 120), h - h // 2 - box)
    cx, cy = bx + box // 2, by + box // 2
    # Inside, 2 px in from each edge; outside, 3 px off each (the box moves
    # w/90 and h/120 px a frame). Blue (bar 6) is too dark to tell from black.
    inside = [(cx, cy), (bx + 2, cy), (bx + box - 3, cy), (cx, by + 2), (cx, by + box - 3)]
    outside = [(bx - 4, cy), (bx + box + 3, cy), (cx, by - 4), (cx, by + box + 3)]
    for x, y in inside:
        if gray[y, x] > 40:
            return "frame %d: %d at (%d, %d), inside its box at (%d, %d)" % (n, gray[y, x], x, y, bx, by)
    for x, y in outside:
        if 0 <= x < w and 0 <= y < h and x * 7 // w != 6 and gray[y, x] < 45:
            return "frame %d: %d at (%d, %d), outside its box at (%d, %d)" % (n, gray[y, x], x, y, bx, by)
    return ""


def cmd_whole(path, least):
    """Every picture of a live view whole: its frame number readable and the box
    where that frame has it; at least LEAST of them, frames increasing."""
    frames = []
    for k, body in enumerate(parts_of(path)):
        gray = cv2.cvtColor(decode(body), cv2.COLOR_BGR2GRAY)
        n = frame_number(gray)
        if n is None:
            fail("part %d: its frame number's blocks are not whole" % k)
        why = torn(gray, n)
        if why:
            fail("part %d: %s" % (k, why))
        frames.append(n)
    if len(frames) < int(least):
        fail("%d pictures, want %s" % (len(frames), least))
    if any(b <= a for a, b in zip(frames, frames[1:])):
        fail("frames not increasing: %s" % frames)
    print("%d pictures whole, frames %d to %d" % (len(frames), frames[0], frames[-1]))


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
    session = [line.split(":", 1)[1].strip().split(";")[0] for line in head.split("\r\n")
               if line.lower().startswith("session:")]
    if not session:
        fail("no session in: " + head)
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session[0])).encode())
    print(stalled(sock, float(seconds)))


def cmd_http_stall(port, path, seconds):
    sock = small_window(port)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    print(stalled(sock, float(seconds)))


def connect(port, tls=False):
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the test's own certificate
        sock = context.wrap_socket(sock)
    return sock


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def cmd_rtsp_setup(port, path, transport, tls=""):
    sock = connect(port, tls == "tls")
    url = "rtsp://127.0.0.1:%s%s" % (port, path)
    head = rtsp(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url)
    if not head.startswith("RTSP/1.0 200"):
        fail("DESCRIBE: " + head.split("\r\n")[0])
    want = {"udp": "RTP/AVP;unicast;client_port=50000-50001",
            "tcp": "RTP/AVP/TCP;unicast;interleaved=0-1"}[transport]
    head = rtsp(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: %s\r\n\r\n" % (url, want))
    print("%s; %s" % (head.split("\r\n")[0], header(head, "Transport")))


def cmd_rtsp_status(port, path, tls=""):
    sock = connect(port, tls == "tls")
    head = rtsp(sock, "DESCRIBE rtsp://127.0.0.1:%s%s RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n\r\n"
                % (port, path))
    sock.settimeout(5)
    try:
        end = "closed" if not sock.recv(4096) else "open"
    except socket.timeout:
        end = "open"
    except (ConnectionResetError, ssl.SSLError):
        end = "reset"
    print("%s; CSeq %s; Retry-After %s; %s" % (head.split("\r\n")[0], header(head, "CSeq"),
                                               header(head, "Retry-After"), end))


def cmd_rtsp_logins(port, path, user, count):
    sock = connect(port)
    url = "rtsp://127.0.0.1:%s%s" % (port, path)
    refused = 0
    for i in range(int(count)):
        head = rtsp(sock, 'DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: Digest username="%s", '
                    'realm="GStreamer RTSP Server", nonce="0123456789abcdef", uri="%s", '
                    'response="00000000000000000000000000000000"\r\n\r\n' % (url, i + 1, user, url))
        refused += head.startswith("RTSP/1.0 401")
    print("%d refused" % refused)


def cmd_silent(port, count, seconds):
    socks = [socket.create_connection(("127.0.0.1", int(port)), timeout=10) for _ in range(int(count))]
    print("open %d" % len(socks), flush=True)
    open_socks, end = set(socks), time.monotonic() + float(seconds)
    while open_socks and time.monotonic() < end:
        ready, _, _ = select.select(list(open_socks), [], [], max(0.0, end - time.monotonic()))
        for sock in ready:
            try:
                if sock.recv(4096):
                    continue  # an answer; the close follows
            except ConnectionResetError:
                pass
            open_socks.discard(sock)
    print("closed %d of %d" % (len(socks) - len(open_socks), len(socks)))


def cmd_rtsp_sessions(port, path, count):
    sock = connect(port)
    url = "rtsp://127.0.0.1:%s%s" % (port, path)
    done = 0
    try:
        for i in range(int(count)):
            head = rtsp(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: %d\r\n"
                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % (url, i + 1))
            if not head.startswith("RTSP/1.0 200"):
                fail("SETUP %d: %s" % (i + 1, head.split("\r\n")[0]))
            done += 1
    except (ConnectionResetError, BrokenPipeError, SystemExit):
        pass
    # A dropped client's connection ends; a kept one stays open.
    sock.settimeout(5)
    try:
        while sock.recv(4096):
            pass
        print("%d set up, then closed" % done)
    except socket.timeout:
        print("%d set up, kept" % done)
    except ConnectionResetError:
        print("%d set up, then closed" % done)


DAMAGED = [
    b"\r\n\r\n",
    b"DESCRIBE\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/9.9\r\nCSeq: 1\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: x\r\n\r\n",
    b"SETUP rtsp://127.0.0.1/cam0/stream=0 RTSP/1.0\r\nCSeq: 1\r\n"
    b"Transport: RTP/AVP/TCP;interleaved=99999999-0\r\n\r\n",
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


def cmd_post(port, length, send):
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\n\r\n" % int(length))
    sock.setblocking(False)
    zeros, sent, answer = bytes(1 << 16), 0, b""
    end = time.monotonic() + 30
    while b"\r\n" not in answer and time.monotonic() < end:
        _, writable, _ = select.select([], [sock] if sent < int(send) else [], [], 0)
        readable, _, _ = select.select([sock], [], [], 0 if writable else 0.5)
        try:
            if readable:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
            elif writable:
                sent += sock.send(zeros)
        except BlockingIOError:
            pass
        except (ConnectionResetError, BrokenPipeError):
            break
    if b"\r\n" not in answer:
        fail("no answer after %d bytes of the body" % sent)
    print("answered %s" % answer.split(b"\r\n")[0].split(b" ")[1].decode())


def cmd_headers(port, size):
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    line = b"X-Filler: " + b"a" * 8000 + b"\r\n"
    try:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        for _ in range(int(size) // len(line)):
            sock.sendall(line)
        sock.sendall(b"\r\n")
        sock.recv(4096)
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        fail("the server neither answered nor closed")
    print("ended")


def http_get(port, path, headers=()):
    """One GET on a connection of its own: the status and the headers."""
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n" % (path, port)
    sock.sendall((request + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    lines = data.split(b"\r\n\r\n")[0].decode(errors="replace").split("\r\n")
    if not lines[0].startswith("HTTP/1."):
        fail("no answer to GET %s" % path)
    return int(lines[0].split()[1]), [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]


def digest_challenge(headers):
    for name, value in headers:
        if name.lower() == "www-authenticate" and value.startswith("Digest "):
            return {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:])}
    fail("no digest challenge in %s" % headers)


def digest(user, password, method, uri, nonce, nc, realm="zkcam-serve"):
    def md5(t):
        return hashlib.md5(t.encode()).hexdigest()
    cnonce = "0a4f113b"
    ha1, ha2 = md5("%s:%s:%s" % (user, realm, password)), md5("%s:%s" % (method, uri))
    response = md5("%s:%s:%08x:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
    return ("Authorization", 'Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%08x, '
            'cnonce="%s", response="%s", algorithm=MD5' % (user, realm, nonce, uri, nc, cnonce, response))


def cmd_digest(port, path, user, password, old=None):
    def expect(want, header, why, stale=None):
        status, headers = http_get(port, path, [header] if header else [])
        if status != want:
            fail("%s: %d, want %d" % (why, status, want))
        if stale is not None and want == 401:
            got = digest_challenge(headers).get("stale", "").lower() == "true"
            if got != stale:
                fail("%s: stale=%s, want %s" % (why, got, stale))
        return headers
    challenge = digest_challenge(expect(401, None, "no login", stale=False))
    nonce = challenge["nonce"]
    if challenge.get("qop") != "auth" or challenge.get("realm") != "zkcam-serve":
        fail("challenge %s" % challenge)
    first = digest(user, password, "GET", path, nonce, 1)
    expect(200, first, "a fresh nonce")
    for i in range(3):
        expect(401, first, "the same header again, connection %d" % (i + 1), stale=True)
    expect(200, digest(user, password, "GET", path, nonce, 2), "the next count")
    expect(401, digest(user, password, "GET", path, nonce, 2), "the same count again", stale=True)
    expect(401, digest(user, password, "GET", path, "1234", 1), "a nonce never issued", stale=False)
    forged = nonce[:-1] + ("0" if nonce[-1] != "0" else "1")
    expect(401, digest(user, password, "GET", path, forged, 1), "a nonce with a forged code", stale=False)
    fresh = digest_challenge(expect(401, None, "no login again"))["nonce"]
    expect(401, digest(user, password + "x", "GET", path, fresh, 1), "a wrong password", stale=False)
    expect(401, digest(user, password, "GET", path + "x", fresh, 1), "another URI's login", stale=False)
    if old:
        expect(401, digest(user, password, "GET", path, old, 1), "another run's nonce", stale=False)
    print("nonce %s" % nonce)


def cmd_wrong(port, path, user, count):
    nonce = digest_challenge(http_get(port, path)[1])["nonce"]
    for i in range(int(count)):
        status, _ = http_get(port, path, [digest(user, "not-the-password", "GET", path, nonce, i + 1)])
        if status != 401:
            fail("a wrong password got %d" % status)
    print("refused %s" % count)


def cmd_keyframes(path, first, later):
    flags = [line.split(",")[0].strip() for line in open(path) if line.strip()]
    keys = [i for i, f in enumerate(flags) if f == "1"]
    text = "%d pictures, key frames at %s" % (len(flags), " ".join(str(i) for i in keys) or "none")
    if not keys or keys[0] != 0:
        fail("the first picture is no key frame: " + text)
    if len([i for i in keys if i >= int(first)]) != int(later):
        fail("not %s key frames after the first %s pictures: %s" % (later, first, text))
    print(text)


def nal_units(data):
    """The NAL units of an Annex B stream, each without its start code."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, a in enumerate(starts):
        b = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        units.append(data[a:b].rstrip(b"\x00"))
    return [u for u in units if u]


def grey_pictures(data):
    """The pictures ffmpeg decodes from an H.264 stream, grey, 1280x720."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", "-", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                       input=data, capture_output=True, check=False, timeout=60)
    n = 1280 * 720
    return [np.frombuffer(r.stdout[i:i + n], np.uint8).reshape(720, 1280) for i in range(0, len(r.stdout) - n + 1, n)]


def cmd_refresh(path, skip):
    data = open(path, "rb").read()
    units = nal_units(data)
    # A picture begins with the slice whose first macroblock is 0 (the slice
    # header's first field, ue(v): a single 1 bit). Access unit delimiters,
    # parameter sets and SEI go with the picture that follows them.
    kept, pictures, header = [], 0, []
    for u in units:
        kind = u[0] & 0x1F
        if kind in (1, 5) and len(u) > 1 and u[1] & 0x80:
            pictures += 1
        if kind in (1, 5):
            if pictures > int(skip):
                kept += header + [u]
            header = []
        elif kind in (7, 8):
            kept.append(u)
        else:
            header.append(u)
    if pictures <= int(skip) + 60:
        fail("%d pictures: too few to start %s in" % (pictures, skip))
    if any(u[0] & 0x1F == 5 for u in kept):
        fail("a key frame after the first %s pictures" % skip)
    whole = grey_pictures(data)
    cut = grey_pictures(b"".join(b"\x00\x00\x00\x01" + u for u in kept))
    if not cut:
        fail("started %s pictures in, no picture of %d came out" % (skip, pictures - int(skip)))
    off = float(np.mean(np.abs(cut[-1].astype(int) - whole[-1].astype(int))))
    if frame_number(cut[-1]) != frame_number(whole[-1]) or off > 1.0:
        fail("started %s pictures in, the last picture (frame %s) is %.1f off the whole stream's (frame %s)"
             % (skip, frame_number(cut[-1]), off, frame_number(whole[-1])))
    print("%d of %d pictures" % (len(cut), pictures - int(skip)))


def cmd_nodelay(pid, port):
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(int(pid))
    except OSError as e:
        print("cannot open process %s: %s" % (pid, e))
        sys.exit(77)
    count = 0
    try:
        for name in os.listdir("/proc/%s/fd" % pid):
            try:
                if not os.readlink("/proc/%s/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
            if fd < 0:
                err = ctypes.get_errno()
                if err in (errno.EPERM, errno.ENOSYS):
                    print("cannot look at process %s's sockets: %s" % (pid, os.strerror(err)))
                    sys.exit(77)
                continue
            sock = socket.socket(fileno=fd)
            try:
                if sock.type != socket.SOCK_STREAM or sock.family not in (socket.AF_INET, socket.AF_INET6):
                    continue
                if sock.getsockname()[1] != int(port):
                    continue
                try:
                    peer = sock.getpeername()
                except OSError:
                    continue  # the listener
                if not sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY):
                    fail("the connection from %s:%d waits to fill its packets (no TCP_NODELAY)" % peer[:2])
                count += 1
            finally:
                sock.close()
    finally:
        os.close(pidfd)
    if count == 0:
        fail("no connection on port %s" % port)
    print("%d connections" % count)


# A browser's offer to receive video as Chromium makes it (its ICE credentials
# and DTLS fingerprint made up: no connection is made from it).
OFFER = "\r\n".join([
    "v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
    "a=msid-semantic: WMS", "m=video 9 UDP/TLS/RTP/SAVPF 96 102 108", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Ab12", "a=ice-pwd:Cd34Ef56Gh78Ij90Kl12Mn34", "a=ice-options:trickle",
    "a=fingerprint:sha-256 " + ":".join(["5A"] * 32), "a=setup:actpass", "a=mid:0", "a=recvonly", "a=rtcp-mux",
    "a=rtcp-rsize", "a=rtpmap:96 VP8/90000", "a=rtcp-fb:96 nack", "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack pli",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", "a=rtpmap:108 H264/90000",
    "a=rtcp-fb:108 nack pli", "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    ""])


def http_request(port, method, path, body=b"", headers=(), login=None):
    """One request on a connection of its own, with a digest login (USER,
    PASSWORD) answered to the server's challenge: the status, the headers and
    the body."""
    def once(extra):
        sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Length: %d\r\n" % (method, path, port, len(body))
        sock.sendall((head + "".join("%s: %s\r\n" % h for h in list(headers) + extra) + "\r\n").encode() + body)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"\r\ncontent-length: *(\d+)", data[:head_end].lower())
                if m and len(data) >= head_end + 4 + int(m.group(1)):
                    break
        sock.close()
        top, _, rest = data.partition(b"\r\n\r\n")
        lines = top.decode(errors="replace").split("\r\n")
        if not lines[0].startswith("HTTP/1."):
            fail("no answer to %s %s" % (method, path))
        return int(lines[0].split()[1]), [tuple(h.split(": ", 1)) for h in lines[1:] if ": " in h], rest
    status, headers_got, rest = once([])
    if status == 401 and login:
        nonce = digest_challenge(headers_got)["nonce"]
        status, headers_got, rest = once([digest(login[0], login[1], method, path, nonce, 1)])
    return status, headers_got, rest


def header_of(headers, name):
    return next((v for k, v in headers if k.lower() == name.lower()), None)


def cmd_whep(port, camera, user, password):
    path = "/cam%s/whep" % camera
    login = None if user == "-" else (user, password)
    sdp = [("Content-Type", "application/sdp")]
    if login:
        status, _, _ = http_request(port, "POST", path, OFFER.encode(), sdp)
        if status != 401:
            fail("an offer without a login: %d, want 401" % status)
        status, _, _ = http_request(port, "POST", path, OFFER.encode(), sdp, (user, password + "x"))
        if status != 401:
            fail("an offer with a wrong password: %d, want 401" % status)
    refused = [
        ("garbage", b"hello, server", sdp),
        ("binary", bytes(range(256)) * 8, sdp),
        ("no video", OFFER.replace("m=video", "m=audio").encode(), sdp),
        ("no H.264", OFFER.replace("H264", "VP9").encode(), sdp),
        ("no ICE credentials", re.sub(r"a=ice-(ufrag|pwd):[^\r]*\r\n", "", OFFER).encode(), sdp),
        ("a thousand media", (OFFER + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" * 1000).encode(), sdp),
        ("not SDP", OFFER.encode(), [("Content-Type", "text/plain")]),
    ]
    for why, body, headers in refused:
        status, _, text = http_request(port, "POST", path, body, headers, login)
        if status not in (400, 413, 415):
            fail("an offer with %s: %d, want 400, 413 or 415" % (why, status))
    # Announced too long: refused on its head, before its body is sent.
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
    sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
                  "Content-Length: 100000000\r\n\r\n" % path).encode())
    answer = sock.recv(4096)
    sock.close()
    if not re.match(rb"HTTP/1\.[01] (413|401) ", answer):
        fail("an offer announced at 100 MB: %r" % answer[:60])
    for i in range(40):
        status, _, _ = http_request(port, "POST", path, b"v=0\r\n" + b"a=x\r\n" * i, sdp, login)
        if status != 400:
            fail("offer %d of a loop: %d, want 400" % (i, status))
    status, headers, answer = http_request(port, "POST", path, OFFER.encode(), sdp, login)
    if status != 201:
        fail("a browser's offer: %d %s" % (status, answer[:200]))
    location = header_of(headers, "Location")
    if not location or not location.startswith(path + "/"):
        fail("the answer's Location: %s" % location)
    text = answer.decode()
    if header_of(headers, "Content-Type") != "application/sdp" or "m=video" not in text or "a=sendonly" not in text:
        fail("the answer: %s" % text[:300])
    if not re.search(r"a=rtpmap:108 H264/90000", text):
        fail("the answer does not take the constrained baseline format: %s" % text[:400])
    candidates = [c.split()[4] for c in text.split("\r\n") if c.startswith("a=candidate:")]
    if not candidates:
        fail("no ICE candidate in the answer")
    trickle = [("Content-Type", "application/trickle-ice-sdpfrag")]
    frag = b"a=ice-ufrag:Ab12\r\na=ice-pwd:Cd34Ef56Gh78Ij90Kl12Mn34\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\n" \
           b"a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host\r\n"
    status, _, _ = http_request(port, "PATCH", location, frag, trickle, login)
    if status != 204:
        fail("a trickled candidate: %d, want 204" % status)
    status, _, _ = http_request(port, "DELETE", location, b"", (), login)
    if status != 200:
        fail("DELETE of the session: %d, want 200" % status)
    status, _, _ = http_request(port, "DELETE", location, b"", (), login)
    if status != 404:
        fail("DELETE of the session again: %d, want 404" % status)
    print("candidates " + " ".join(candidates))


def cmd_webrtc_view(path, size):
    seen = json.loads(open(path).readline())
    w, h = (int(v) for v in size.split("x"))
    if seen["shows"] != "WebRTC":
        fail("the page shows %r" % seen["shows"])
    if (seen["width"], seen["height"]) != (w, h):
        fail("the video is %dx%d, want %s" % (seen["width"], seen["height"], size))
    # 3 s of a 30/s camera: 90 pictures; a loaded machine's browser presents fewer.
    if seen["frames"] < 30:
        fail("%d pictures presented in 3 s" % seen["frames"])
    if not seen["candidates"] or any(c != "127.0.0.1" for c in seen["candidates"]):
        fail("the server's ICE candidates: %s" % seen["candidates"])
    print("%d pictures in 3 s" % seen["frames"])


def cmd_whep_offer(port, camera, user, password):
    login = None if user == "-" else (user, password)
    status, headers, _ = http_request(port, "POST", "/cam%s/whep" % camera, OFFER.encode(),
                                      [("Content-Type", "application/sdp")], login)
    print("%d %s" % (status, header_of(headers, "Location")))


COMMANDS = {"webrtc-view": cmd_webrtc_view, "whep": cmd_whep, "whep-offer": cmd_whep_offer,
            "jpeg": cmd_jpeg, "colours": cmd_colours, "intervals": cmd_intervals,
            "multipart": cmd_multipart, "whole": cmd_whole, "page": cmd_page, "differ": cmd_differ,
            "rtsp-stall": cmd_rtsp_stall, "http-stall": cmd_http_stall, "damaged": cmd_damaged,
            "digest": cmd_digest, "wrong": cmd_wrong, "post": cmd_post, "headers": cmd_headers,
            "rtsp-setup": cmd_rtsp_setup, "rtsp-sessions": cmd_rtsp_sessions,
            "silent": cmd_silent, "rtsp-status": cmd_rtsp_status,
            "rtsp-logins": cmd_rtsp_logins, "keyframes": cmd_keyframes, "refresh": cmd_refresh,
            "nodelay": cmd_nodelay}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        fail("usage: see the top of this file")
    COMMANDS[sys.argv[1]](*sys.argv[2:])
