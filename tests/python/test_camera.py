# SPDX-License-Identifier: LGPL-2.1-or-later
"""The cameras from Python on the virtual board: listing, opening, every picture
format with its shape and the test picture's known pixels, out=, planes,
frames, files, properties, and the errors a caller makes."""

import math
import os
import re
import time

import cv2
import numpy as np
import pytest

import zkpciv
from conftest import BARS, bar_columns, bar_row, bar_rgb, check_nv12_bars
from slave_picture import frame_number

W, H = 640, 480


@pytest.fixture(scope="module")
def cam():
    with zkpciv.Camera(0, size=(W, H)) as c:
        yield c
        c.size = (W, H)


def test_cameras_lists_what_the_slave_has():
    listed = zkpciv.cameras()
    assert [c.camera for c in listed] == [0, 1]
    for c in listed:
        assert (c.host_chip, c.slave_chip) == (0, 1)
        assert c.status in ("open", "closed")
        assert c.size == (c.width, c.height) and c.width > 0 and c.height > 0


def test_an_open_camera_is_listed_open(cam):
    assert {c.camera: c.status for c in zkpciv.cameras()}[0] == "open"


def test_version_is_the_projects():
    assert zkpciv.__version__ == os.environ["ZK_PROJECT_VERSION"]


def i420_bars(a):
    row, luma = bar_row(H), W * H
    u = a.reshape(-1)[luma:luma + luma // 4].reshape(H // 2, W // 2)
    v = a.reshape(-1)[luma + luma // 4:].reshape(H // 2, W // 2)
    for x, (yy, uu, vv) in zip(bar_columns(W), BARS):
        assert (a[row, x], u[row // 2, x // 2], v[row // 2, x // 2]) == (yy, uu, vv)


def rgb_bars(a, order):
    for x, yuv in zip(bar_columns(W), BARS):
        want = bar_rgb(*yuv)
        got = a[bar_row(H), x].tolist()
        assert max(abs(g - w) for g, w in zip(got, want[::order])) <= 2, (x, got, want)


def gray_bars(a):
    for x, (y, _, _) in zip(bar_columns(W), BARS):
        assert a[bar_row(H), x] == y


FORMATS = [
    ("NV12", (H * 3 // 2, W), lambda a: check_nv12_bars(a, W, H)),
    ("I420", (H * 3 // 2, W), i420_bars),
    ("RGB", (H, W, 3), lambda a: rgb_bars(a, 1)),
    ("BGR", (H, W, 3), lambda a: rgb_bars(a, -1)),
    ("GRAY", (H, W), gray_bars),
]


@pytest.mark.parametrize("fmt,shape,check", FORMATS, ids=[f[0] for f in FORMATS])
def test_capture_array_gives_each_format(cam, fmt, shape, check):
    a = cam.capture_array(fmt)
    assert a.shape == shape and a.dtype == np.uint8
    check(a)
    if fmt == "GRAY":
        # The luma plane of a whole picture: a view, not a copy.
        assert a.base is not None and a.base.shape == (H * 3 // 2, W) and np.shares_memory(a, a.base)
    # out= is filled and returned, whatever it held before.
    out = np.full(shape, 7, np.uint8)
    assert cam.capture_array(fmt.lower(), out=out) is out
    check(out)


def test_rgb_matches_opencv_on_the_bars(cam):
    nv12 = cam.capture_array()
    ref = cv2.cvtColor(nv12, cv2.COLOR_YUV2RGB_NV12)[bar_row(H)]
    got = cam.capture_array("RGB")[bar_row(H)]
    assert np.abs(got.astype(int) - ref.astype(int)).max() <= 2


@pytest.mark.parametrize("out,why", [
    (np.zeros((H, W), np.uint8), "shape (720, 640)"),
    (np.zeros((H * 3 // 2, W), np.uint16), "uint8"),
    (np.zeros((H * 3 // 2, W * 2), np.uint8)[:, ::2], "C-contiguous"),
    (np.zeros((H * 3 // 2, W), np.uint8)[::-1], "C-contiguous"),
    (bytes(W * H * 3 // 2), "writable"),
], ids=["shape", "dtype", "strided", "reversed", "read-only"])
def test_capture_array_refuses_an_unfit_out(cam, out, why):
    before = cam.sequence
    with pytest.raises(ValueError, match=r"out must be a writable C-contiguous uint8 array of shape \(720, 640\)"):
        cam.capture_array(out=out)
    assert cam.sequence == before, why  # refused before the slave was asked


def test_capture_array_refuses_an_unknown_format(cam):
    with pytest.raises(ValueError, match="unknown picture format 'YUYV': NV12, RGB, BGR, I420 or GRAY"):
        cam.capture_array("YUYV")


def test_capture_planes_are_views_of_one_picture(cam):
    y, uv = cam.capture_planes()
    assert y.shape == (H, W) and uv.shape == (H // 2, W // 2, 2)
    assert uv.ctypes.data == y.ctypes.data + W * H  # one buffer, the chroma right after the luma
    for x, (yy, u, v) in zip(bar_columns(W), BARS):
        assert y[bar_row(H), x] == yy
        assert tuple(uv[bar_row(H) // 2, x // 2]) == (u, v)


def test_frames_come_in_order_with_rising_numbers_and_times(cam):
    start = time.monotonic()
    frames = list(cam.frames(5, format="GRAY"))
    end = time.monotonic()
    assert len(frames) == 5
    seqs = [f.sequence for f in frames]
    assert seqs == list(range(seqs[0], seqs[0] + 5))
    stamps = [f.timestamp for f in frames]
    assert start <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= end
    numbers = [frame_number(f.array) for f in frames]
    assert None not in numbers and all(b > a for a, b in zip(numbers, numbers[1:]))
    assert list(cam.frames(0)) == []


def test_frames_without_end_go_on(cam):
    it = cam.frames()
    assert [next(it).array.shape for _ in range(3)] == [(H * 3 // 2, W)] * 3


def read_y4m(path):
    data = open(path, "rb").read()
    head, _, rest = data.partition(b"\n")
    frame, _, pixels = rest.partition(b"\n")
    return head.decode(), frame, pixels


@pytest.mark.parametrize("name", ["pic.png", "PIC.PNG", "pic.y4m", "pic.nv12", "pic.yuv"])
def test_capture_file_writes_what_the_name_says(cam, tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"old contents")  # replaced in one step
    cam.capture_file(str(path))
    assert os.listdir(tmp_path) == [name]  # no temporary name left beside it
    ext = name.rsplit(".", 1)[1].lower()
    if ext == "png":
        bgr = cv2.imread(str(path))
        assert bgr.shape == (H, W, 3)
        rgb_bars(bgr, -1)
    elif ext == "y4m":
        head, frame, pixels = read_y4m(path)
        assert re.fullmatch(rf"YUV4MPEG2 W{W} H{H} F\d+:\d+ Ip A1:1 C420jpeg XCOLORRANGE=LIMITED", head), head
        assert frame == b"FRAME"
        i420_bars(np.frombuffer(pixels, np.uint8).reshape(H * 3 // 2, W))
    else:
        check_nv12_bars(np.fromfile(path, np.uint8).reshape(H * 3 // 2, W), W, H)


@pytest.mark.parametrize("name", ["pic.jpg", "PIC.JPEG"])
def test_capture_file_writes_jpeg_that_decodes_to_the_cameras_next_picture(cam, tmp_path, name):
    before = frame_number(cam.capture_array()[:H])
    cam.capture_file(str(tmp_path / name))
    after = frame_number(cam.capture_array()[:H])
    assert open(tmp_path / name, "rb").read(3) == b"\xff\xd8\xff"  # a JPEG's start of image
    bgr = cv2.imread(str(tmp_path / name))
    assert bgr.shape == (H, W, 3)
    # The picture between the two: its frame number, read from the decoded luma, lies between theirs.
    assert before < frame_number(cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)) < after
    for x, yuv in zip(bar_columns(W), BARS):
        got, want = bgr[bar_row(H), x].tolist(), bar_rgb(*yuv)[::-1]
        assert max(abs(g - w) for g, w in zip(got, want)) <= 8, (x, got, want)


def y4m_rate(path):
    num, den = read_y4m(path)[0].split(" F", 1)[1].split(" ", 1)[0].split(":")
    return int(num), int(den)


def test_the_y4m_rate_is_the_one_the_camera_delivered_at(tmp_path):
    with zkpciv.Camera(1, size=(W, H)) as one:
        one.capture_file(str(tmp_path / "first.y4m"))
        # One picture before it: no interval yet, the rate unknown as YUV4MPEG2 writes it.
        assert y4m_rate(tmp_path / "first.y4m") == (0, 0)
        a, b = one.frames(2)
        one.capture_file(str(tmp_path / "after.y4m"))
    num, den = y4m_rate(tmp_path / "after.y4m")
    assert den > 0 and math.gcd(num, den) == 1
    assert abs(num / den - 1 / (b.timestamp - a.timestamp)) <= 0.001


def test_capture_file_follows_a_link_and_refuses_what_it_cannot_write(cam, tmp_path):
    (tmp_path / "real.png").write_bytes(b"")
    os.symlink("real.png", tmp_path / "link.png")
    cam.capture_file(str(tmp_path / "link.png"))
    assert os.path.islink(tmp_path / "link.png") and cv2.imread(str(tmp_path / "real.png")).shape == (H, W, 3)
    with pytest.raises(ValueError, match=r"name the file .png, .jpg, .jpeg, .y4m, .nv12 or .yuv"):
        cam.capture_file(str(tmp_path / "pic.bmp"))
    os.mkdir(tmp_path / "dir.png")
    with pytest.raises(IsADirectoryError):
        cam.capture_file(str(tmp_path / "dir.png"))
    with pytest.raises(FileNotFoundError):
        cam.capture_file(str(tmp_path / "missing" / "pic.png"))
    assert sorted(os.listdir(tmp_path)) == ["dir.png", "link.png", "real.png"]


def test_capture_file_replaces_a_name_as_long_as_a_name_can_be(cam, tmp_path):
    path = tmp_path / ("n" * 246 + ".png")  # 250 characters
    cam.capture_file(str(path))
    cam.capture_file(str(path))  # replaced by way of a temporary name that fits too
    assert os.listdir(tmp_path) == [path.name] and cv2.imread(str(path)).shape == (H, W, 3)


def test_size_is_set_read_and_used(cam):
    cam.size = (320, 240)
    assert cam.size == (320, 240)
    assert cam.capture_array().shape == (360, 320)
    check_nv12_bars(cam.capture_array(), 320, 240)
    cam.size = (W, H)


@pytest.mark.parametrize("size,why", [
    ((641, 480), r"641x480 is odd: the library sets even widths and heights only \(it would round it down\)"),
    ((0, 480), "0x480 is smaller than 2x2"),
    ((-2, 480), "-2x480 is smaller than 2x2"),
    ((7680, 4320), "7680x4320 needs 49766400 bytes, more than the 24883200-byte host frame buffer"),
    ((2 ** 40, 2), r"1099511627776x2 is beyond the sizes the library serves \(at most \d+ on a side\)"),
])
def test_a_size_the_library_cannot_serve_is_refused_before_it_is_sent(cam, size, why):
    with pytest.raises(ValueError, match="camera 0: " + why + "$"):
        cam.size = size
    assert cam.size == (W, H)


def test_a_size_the_slave_refuses_keeps_the_old_one(cam):
    # Within the frame buffer, but wider than any side the slave serves.
    with pytest.raises(zkpciv.Error, match=r"camera 0 cannot take 8194x2: the slave chip refused it \(RetVal err!"):
        cam.size = (8194, 2)
    assert cam.size == (W, H)
    check_nv12_bars(cam.capture_array(), W, H)


def test_value_round_trip(cam):
    cam.value = -7
    assert cam.value == -7
    cam.value = 2**31 - 1
    assert cam.value == 2**31 - 1
    with pytest.raises(ValueError, match="32-bit"):
        cam.value = 2**31


@pytest.mark.parametrize("index", [2, -1, 25])
def test_a_camera_that_does_not_exist(index):
    with pytest.raises(ValueError, match=f"no camera {index}: the slave chip's cameras are 0 to 1"):
        zkpciv.Camera(index)


def test_a_camera_opens_once_per_process(cam):
    with pytest.raises(zkpciv.Error, match="camera 0 is open already in this process"):
        zkpciv.Camera(0)


def test_a_closed_camera_reads_nothing():
    c = zkpciv.Camera(1, size=(64, 48))
    check_nv12_bars(c.capture_array(), 64, 48)
    c.close()
    c.close()
    assert c.closed
    with pytest.raises(zkpciv.Error, match="camera 1 is closed"):
        c.capture_array()
    # Closed, it can be opened again.
    with zkpciv.Camera(1) as again:
        assert again.size == (64, 48)


def test_a_bad_timeout_is_refused():
    with pytest.raises(ValueError, match="timeout must be a positive number"):
        zkpciv.Camera(1, timeout=0)
