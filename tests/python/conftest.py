# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the tests of the module share: the slave simulator's test picture as a
user sees it (colour bars; support/slave_picture.py reads its frame number) and
ways to run Python code in a process of its own."""

import os
import subprocess
import sys

import numpy as np
import pytest

# The seven 75% bars of the test picture, BT.601 limited range: (Y, U, V).
BARS = [(180, 128, 128), (162, 44, 142), (131, 156, 44), (112, 72, 58), (84, 184, 198), (65, 100, 212),
        (35, 212, 114)]


def bar_columns(width):
    """The centre column of each bar."""
    return [(2 * k + 1) * width // 14 for k in range(7)]


def bar_row(height):
    """A row that holds nothing but the bars: below the frame number, above the moving box."""
    return height * 2 // 5


def bar_rgb(y, u, v):
    """BT.601 limited range to RGB, as a reference for the converted pictures."""
    c, d, e = 1.164 * (y - 16), u - 128, v - 128
    rgb = (c + 1.596 * e, c - 0.391 * d - 0.813 * e, c + 2.018 * d)
    return [min(255, max(0, round(x))) for x in rgb]


def check_nv12_bars(nv12, width, height):
    """The luma and the interleaved U, V of every bar in a packed NV12 picture."""
    assert nv12.shape == (height * 3 // 2, width) and nv12.dtype == np.uint8
    row = bar_row(height)
    for x, (y, u, v) in zip(bar_columns(width), BARS):
        assert nv12[row, x] == y
        assert tuple(nv12[height + row // 2, (x // 2) * 2:(x // 2) * 2 + 2]) == (u, v)


def child_env(board=True):
    """The environment for a child process: on this board, or on no board at all."""
    env = dict(os.environ)
    if not board:
        for k in list(env):
            if k.startswith("ZKBOARD_"):
                del env[k]
        # The board's emulation goes; a sanitizer build's runtime stays.
        env["LD_PRELOAD"] = os.environ.get("ZK_SANITIZER_PRELOAD", "")
    return env


def run_python(code, board=True, timeout=60, **kw):
    """Runs `code` with this interpreter in a process of its own."""
    return subprocess.run([sys.executable, "-c", code], env=child_env(board), capture_output=True, text=True,
                          timeout=timeout, **kw)


@pytest.fixture
def zkpciv():
    import zkpciv as module
    return module
