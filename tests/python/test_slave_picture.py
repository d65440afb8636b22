# SPDX-License-Identifier: LGPL-2.1-or-later
"""The frame number reader the tests and benchmarks share (support/slave_picture.py)
on the slave's own pictures: the number of each, through lossy coding as the server's
clients see it, one bit per block pair, and nothing where the blocks are not."""

import cv2
import numpy as np
import pytest

import zkpciv
from slave_picture import BITS, frame_number

# The server's size and the module tests' size.
SIZES = [(1280, 720), (640, 480)]


@pytest.fixture(scope="module", params=SIZES, ids=["%dx%d" % s for s in SIZES])
def pictures(request):
    """Five pictures in a row from camera 0 at one size, their luma planes."""
    w, h = request.param
    with zkpciv.Camera(0, size=(w, h)) as cam:
        gray = [f.array for f in cam.frames(5, format="GRAY")]
        nv12 = cam.capture_array()
    return gray, nv12


def blocks(luma):
    """The block width and height the slave draws at this size."""
    h, w = luma.shape
    return w // BITS, max(2, h // 40)


def test_every_picture_has_a_number_rising_with_the_next(pictures):
    gray, nv12 = pictures
    numbers = [frame_number(p) for p in gray]
    assert None not in numbers and all(b > a for a, b in zip(numbers, numbers[1:]))
    # NV12's first rows are the same luma plane.
    h = nv12.shape[0] * 2 // 3
    assert frame_number(nv12[:h]) > numbers[-1]


@pytest.mark.parametrize("quality", [90, 50, 20])
def test_a_lossy_copy_reads_as_the_picture(pictures, quality):
    picture = pictures[0][2]
    ok, jpeg = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    copy = cv2.imdecode(jpeg, cv2.IMREAD_GRAYSCALE)
    assert not np.array_equal(copy, picture)
    assert frame_number(copy) == frame_number(picture)


@pytest.mark.parametrize("bit", [0, 1, 15, 30, 31])
def test_each_block_pair_is_one_bit_most_significant_first(pictures, bit):
    picture = pictures[0][1]
    n = frame_number(picture)
    bw, bh = blocks(picture)
    cols = slice(bit * bw, (bit + 1) * bw)
    flipped = picture.copy()
    flipped[bh:2 * bh, cols] = picture[2 * bh:3 * bh, cols]
    flipped[2 * bh:3 * bh, cols] = picture[bh:2 * bh, cols]
    assert frame_number(flipped) == n ^ (1 << (BITS - 1 - bit))


def test_no_number_where_the_blocks_are_not(pictures):
    picture = pictures[0][3]
    h, w = picture.shape
    bw, bh = blocks(picture)
    one_pair_flat = picture.copy()
    one_pair_flat[2 * bh:3 * bh, 7 * bw:8 * bw] = picture[bh:2 * bh, 7 * bw:8 * bw]
    cases = {
        "flat grey": np.full((h, w), 128, np.uint8),
        "one pair alike": one_pair_flat,
        "too narrow for 32 blocks": picture[:, :BITS - 1],
        "too short for the blocks": picture[:5],
    }
    for name, luma in cases.items():
        assert frame_number(luma) is None, name
    # A contrast above what the slave draws reads nothing either.
    assert frame_number(picture, min_contrast=220) is None
    assert frame_number(picture) is not None
