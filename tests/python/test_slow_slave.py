# SPDX-License-Identifier: LGPL-2.1-or-later
"""Waiting for a slave that takes its time (zk-slave --latency-ms, a second per
echo): other threads run meanwhile, Ctrl+C ends the wait, a time limit raises
SlaveTimeout and the link is stuck until the late reply is in."""

import os
import signal
import threading
import time

import pytest

import zkpciv
from conftest import check_nv12_bars

W, H = 64, 48


@pytest.fixture(scope="module")
def cam():
    zkpciv.quiet()
    with zkpciv.Camera(0, size=(W, H)) as c:
        yield c


def after(seconds, action):
    t = threading.Timer(seconds, action)
    t.start()
    return t


def wait_for_link(cam):
    """Until the call that was left behind is back: the link is free again."""
    for _ in range(100):
        try:
            return cam.capture_array()
        except zkpciv.LinkDown:
            time.sleep(0.1)
    pytest.fail("the link stayed stuck")


def test_other_threads_run_while_a_picture_is_awaited(cam):
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.05)
        before = count[0]
        a = cam.capture_array()
        during = count[0] - before
    finally:
        stop.set()
        t.join()
    check_nv12_bars(a, W, H)
    # Holding the GIL for the whole second would have stopped the counter.
    assert during > 10000


@pytest.fixture(params=["module's", "program's"])
def wakeup_fd(request):
    """Python's wakeup fd: none (the module sets its own while it waits), or the program's (asyncio's way)."""
    if request.param == "module's":
        yield None
        assert signal.set_wakeup_fd(-1) == -1
        return
    r, w = os.pipe()
    os.set_blocking(w, False)
    old = signal.set_wakeup_fd(w)
    yield w
    assert signal.set_wakeup_fd(old) == w  # still the program's after the waits
    os.close(r)
    os.close(w)


def test_ctrl_c_ends_the_wait_and_the_next_picture_comes(cam, wakeup_fd):
    before = cam.sequence
    timer = after(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    try:
        with pytest.raises(KeyboardInterrupt):
            cam.capture_array()
    finally:
        timer.cancel()
    assert cam.sequence == before  # raised in the wait, not after a picture
    # The next call waits for the interrupted one's reply first: replies stay matched.
    check_nv12_bars(cam.capture_array(), W, H)
    assert cam.sequence == before + 1


def test_ctrl_c_during_frames(cam):
    got, timers = [], []
    try:
        with pytest.raises(KeyboardInterrupt):
            for f in cam.frames(format="GRAY"):
                got.append(f.sequence)
                # Ctrl+C while the second picture is awaited.
                timers.append(after(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)))
    finally:
        for t in timers:
            t.cancel()
    assert len(got) == 1
    check_nv12_bars(cam.capture_array(), W, H)


def test_a_time_limit_raises_and_the_link_is_stuck_until_the_reply(cam):
    cam.timeout = 0.2
    try:
        with pytest.raises(zkpciv.SlaveTimeout, match=r"no reply from the slave chip in 0.2 s \(waiting for a picture "
                                                      r"of camera 0\)") as e:
            cam.capture_array()
        assert isinstance(e.value, TimeoutError)
        with pytest.raises(zkpciv.LinkDown, match="the link to the slave chip is stuck: a picture of camera 0 has had "
                                                  "no reply"):
            cam.size = (W, H)
    finally:
        cam.timeout = None
    check_nv12_bars(wait_for_link(cam), W, H)


def test_a_threads_picture_keeps_its_turn_and_the_main_threads_waits_stay_its_own(cam):
    # A thread without a time limit makes its calls itself; the main thread's waits
    # behind such a call still end with Ctrl+C and at their time limit, and the
    # replies stay matched: the thread gets its own picture, the main thread the next.
    got = []
    reader = threading.Thread(target=lambda: got.append(cam.capture_array()))
    reader.start()
    try:
        time.sleep(0.1)  # the thread's call is under way
        timer = after(0.1, lambda: os.kill(os.getpid(), signal.SIGINT))
        try:
            with pytest.raises(KeyboardInterrupt):
                cam.capture_array()
        finally:
            timer.cancel()
        assert not got  # raised while the thread's picture was still awaited
        cam.timeout = 0.2
        try:
            with pytest.raises(zkpciv.SlaveTimeout, match=r"still waiting for a picture of camera 0"):
                cam.capture_array()
        finally:
            cam.timeout = None
    finally:
        reader.join()
    assert len(got) == 1
    check_nv12_bars(got[0], W, H)
    check_nv12_bars(wait_for_link(cam), W, H)
