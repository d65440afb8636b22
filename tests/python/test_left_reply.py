# SPDX-License-Identifier: LGPL-2.1-or-later
"""A program that ends while the slave still works on its request (zk-slave
--latency-ms, half a second per echo) leaves the reply on the control port:
the next program of the chip reads it away before its own requests, so that
its replies are its own."""

import time

from conftest import run_python


def test_the_next_program_gets_its_own_replies():
    left = run_python("""
import os, threading, zkpciv
zkpciv.quiet()
cam = zkpciv.Camera(0, size=(64, 48))
threading.Timer(0.2, lambda: os._exit(0)).start()
cam.capture_array()
os._exit(1)
""")
    assert left.returncode == 0, left.stderr
    time.sleep(1.5)  # the slave's echo of the left request is on the port by now
    r = run_python("""
import zkpciv
from conftest import check_nv12_bars
zkpciv.quiet()
with zkpciv.Camera(0) as cam:
    print(cam.size, cam.value)
    cam.size = (32, 16)
    check_nv12_bars(cam.capture_array(), 32, 16)
    print(cam.size)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["(64, 48) 0", "(32, 16)"]
