# SPDX-License-Identifier: LGPL-2.1-or-later
"""The slave chip's firmware killed while a picture is awaited (the board keeps
the program running): the program gets exceptions, never an exit."""

import os
import signal
import threading

import pytest

import zkpciv


def slave_pid():
    """The board's slave simulator: zk-slave, started by the same zkboard as this process."""
    board = os.getppid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comm == "zk-slave" and int(rest[1]) == board:
            return int(pid)
    pytest.fail("no zk-slave beside this process")


def test_killed_mid_read_raises_and_the_program_goes_on():
    zkpciv.quiet()
    cam = zkpciv.Camera(0, size=(64, 48), timeout=2)
    assert cam.capture_array().shape == (72, 64)
    victim = slave_pid()
    # The slave answers after a second: it dies with the request unanswered.
    threading.Timer(0.3, lambda: os.kill(victim, signal.SIGKILL)).start()
    with pytest.raises(zkpciv.SlaveTimeout, match="waiting for a picture of camera 0"):
        cam.capture_array()
    # Nothing more reaches the library, which would wait or end the process.
    for call in (cam.capture_array, lambda: cam.value, zkpciv.cameras):
        with pytest.raises(zkpciv.LinkDown, match="stuck: a picture of camera 0 has had no reply for"):
            call()
    cam.close()
    assert cam.closed
