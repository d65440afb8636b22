# SPDX-License-Identifier: LGPL-2.1-or-later
"""The slave simulator's test picture as the tests and benchmarks read it back: the
frame number the slave draws near the top (board/src/pattern.cpp lays it out), from a
picture as the library delivers it or as a client decodes it from a stream.

The number is 32 block pairs across the picture's width, most significant bit first:
an upper block brighter than the one below it is a 1, darker a 0."""

BITS = 32
# How far apart a pair's two blocks must be to read as a bit: the slave draws them
# 219 apart (video-range white and black); lossy coding (JPEG, H.264 at the server's
# rates) blurs that by far less, a flat or foreign picture has nothing near it.
MIN_CONTRAST = 60


def frame_number(luma, min_contrast=MIN_CONTRAST):
    """The frame number in a luma plane (a 2-D array of 8-bit samples, one row per
    picture row: a GRAY picture, the first rows of an NV12 one cut to the height),
    or None where the blocks are not there."""
    h, w = luma.shape[:2]
    bw, bh = w // BITS, max(2, h // 40)
    if bw < 1 or 3 * bh > h:
        return None
    upper, lower = luma[bh + bh // 2], luma[2 * bh + bh // 2]
    value = 0
    for i in range(BITS):
        x = i * bw + bw // 2
        a, b = int(upper[x]), int(lower[x])
        if abs(a - b) < min_contrast:
            return None
        value = (value << 1) | (1 if a > b else 0)
    return value
