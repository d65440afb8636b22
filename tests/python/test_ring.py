# SPDX-License-Identifier: LGPL-2.1-or-later
"""The ring transfer between two chips' Python programs, and its checks before
the library is asked."""

import os
import subprocess
import sys

import pytest

from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))


def board(*args, timeout=120):
    cmd = [os.path.join(os.environ["ZK_BIN_DIR"], "zkboard"), "run", "--no-slave", "--also-chip", "1", "--",
           sys.executable, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def test_round_trip_with_a_checksum():
    r = board(os.path.join(HERE, "ring_round_trip.py"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "chip 1: 200 pieces, checksum ok" in r.stdout and "chip 0: sent" in r.stdout


CHECKS = """
import os, zkpciv
zkpciv.quiet()
if os.environ["ZKBOARD_CHIP"] == "1":
    with zkpciv.RingReceiver(peer=0, size=4096, timeout=30) as rx:
        view = rx.receive()
        print("got", bytes(view))
        rx.release()
        try:
            view.tobytes()
        except ValueError:
            print("the view goes with the region")
else:
    tx = zkpciv.RingSender(peer=1, timeout=30)
    for data in (b"", bytes(2049)):
        try:
            tx.send(data)
        except ValueError as e:
            print(e)
    try:
        zkpciv.Camera(0)
    except zkpciv.Error as e:
        print(e)
    tx.send(b"abc")
    tx.drain()
    tx.close()
"""


def test_checks_before_the_library():
    r = board("-c", CHECKS)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert "a piece of 0 bytes: send 1 to 2048 bytes at a time (the local buffer, and half the ring)" in out
    assert "a piece of 2049 bytes: send 1 to 2048 bytes at a time (the local buffer, and half the ring)" in out
    assert any(line.startswith("the chip's DMA buffer holds a ring transfer of this process") for line in out)
    assert "got b'abc'" in out and "the view goes with the region" in out


@pytest.mark.parametrize("code,error", [
    ("zkpciv.RingSender(peer=32)", "peer must be a chip id from 0 to 31, not 32"),
    ("zkpciv.RingSender(write_done_port=100)", "write_done_port must be a message port from 101 to 361, not 100"),
    ("zkpciv.RingReceiver(size=1)", "size must be from 2 to 24883200 bytes"),
    ("zkpciv.RingSender(buffer_size=0)", "buffer_size must be from 1 to 24883200 bytes"),
])
def test_bad_arguments(code, error):
    r = run_python(f"import zkpciv\ntry:\n    {code}\nexcept ValueError as e:\n    print(e)\n", board=False)
    assert (r.returncode, r.stdout) == (0, error + "\n"), r.stderr
