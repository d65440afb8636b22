#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""whep_client: a WebRTC viewer of WHEP on GStreamer's webrtcbin, for bench_serve.

  whep_client.py URL [USER PASSWORD]

POSTs an offer to URL (http://HOST:PORT/camN/whep), plays the answer's stream
with no jitter buffer (latency=0), decodes it (openh264dec) and writes each
picture to standard output as grey samples, one picture after another, as the
bench's ffmpeg clients do. Its ICE candidates are on 127.0.0.1. Says on
standard error when it sends its offer ("whep_client: posted NS", the system's
monotonic clock in nanoseconds), for the time to its first picture. Ends with
status 1 when the server refuses, and at SIGTERM with a DELETE of its session.
"""
import hashlib
import http.client
import os
import re
import signal
import sys
import time
import urllib.parse

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,ssrc=(uint)1")


def request(url, method, body=b"", headers=None, auth=None):
    """One request, with a digest login when the server asks for one."""
    u = urllib.parse.urlsplit(url)
    for _ in range(2):
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
        h = dict(headers or {})
        if auth and auth.get("header"):
            h["Authorization"] = auth["header"]
        conn.request(method, u.path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        challenge = r.getheader("WWW-Authenticate") or ""
        if r.status != 401 or not auth or not challenge.startswith("Digest "):
            return r, data
        c = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', challenge[7:])}
        md5 = lambda t: hashlib.md5(t.encode()).hexdigest()  # noqa: E731
        ha1 = md5("%s:%s:%s" % (auth["user"], c["realm"], auth["password"]))
        ha2 = md5("%s:%s" % (method, u.path))
        response = md5("%s:%s:00000001:b1f2:auth:%s" % (ha1, c["nonce"], ha2))
        auth["header"] = ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=00000001, '
                          'cnonce="b1f2", response="%s", algorithm=MD5'
                          % (auth["user"], c["realm"], c["nonce"], u.path, response))
    return r, data


def main():
    url = sys.argv[1]
    auth = {"user": sys.argv[2], "password": sys.argv[3]} if len(sys.argv) > 3 else None
    Gst.init(None)
    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("viewer")
    rtc = Gst.ElementFactory.make("webrtcbin", "rtc")
    rtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    rtc.set_property("latency", 0)
    pipe.add(rtc)
    ice = rtc.get_property("ice-agent")  # kept: the agent of the whole session
    ice.emit("add-local-ip-address", "127.0.0.1")
    session = {}

    def on_pad(_, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        # The answer has no parameter sets: the caps before the first say the
        # profile the offer asked for, which the decoder wants to know.
        tail = Gst.parse_bin_from_description(
            "rtph264depay request-keyframe=true ! h264parse ! "
            "capssetter caps=video/x-h264,profile=constrained-baseline ! openh264dec ! videoconvert ! "
            "video/x-raw,format=GRAY8 ! fdsink fd=1 sync=false", True)
        pipe.add(tail)
        pad.link(tail.get_static_pad("sink"))
        tail.sync_state_with_parent()

    def on_gathered(*_):
        if rtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE or session:
            return
        session["sent"] = True
        GLib.idle_add(post)

    def post():
        sdp = rtc.get_property("local-description").sdp.as_text()
        print("whep_client: posted %d" % time.monotonic_ns(), file=sys.stderr, flush=True)
        r, data = request(url, "POST", sdp.encode(), {"Content-Type": "application/sdp"}, auth)
        if r.status != 201:
            print("whep_client: %d %s" % (r.status, data.decode(errors="replace").strip()), file=sys.stderr)
            loop.quit()
            session["failed"] = True
            return False
        session["location"] = urllib.parse.urljoin(url, r.getheader("Location"))
        _, answer = GstSdp.SDPMessage.new_from_text(data.decode())
        rtc.emit("set-remote-description",
                 GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, answer), None)
        return False

    def on_bus(_, message):
        if message.type in (Gst.MessageType.ERROR, Gst.MessageType.EOS):
            loop.quit()
        return True

    rtc.connect("pad-added", on_pad)
    rtc.connect("notify::ice-gathering-state", on_gathered)
    rtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, Gst.Caps.from_string(CAPS))
    pipe.get_bus().add_watch(GLib.PRIORITY_DEFAULT, on_bus)
    pipe.set_state(Gst.State.PLAYING)
    promise = Gst.Promise.new()
    rtc.emit("create-offer", None, promise)
    promise.wait()
    reply = promise.get_reply()  # held: the offer is the reply's
    offer = reply.get_value("offer")
    rtc.emit("set-local-description", offer, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    if "location" in session:
        try:
            request(session["location"], "DELETE", auth=auth)
        except OSError:
            pass
    sys.stdout.flush()
    os._exit(1 if "failed" in session else 0)


if __name__ == "__main__":
    main()
