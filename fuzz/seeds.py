#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/TARGET/NAME) from the
cases of the tests. A seed is the stand-in's decisions in the order the library
asks for them (standin.cpp): a 0 byte is the everyday answer, so a run of zeros
brings the link up and answers every request as the tests' slave does."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Enumeration (open, attributes, local id, remote ids), link wait (open, attributes,
# probe, connect), control port (open, connect), /dev/pcie_dma (open, address, mapping).
INIT = bytes(13)
SEND = b"\x00"         # the write takes the whole message
READ_MADE = b"\x00"    # the read takes the target's well-formed reply


def s32(v):
    return struct.pack("<i", v)


def u16(v):
    return struct.pack("<H", v)


def header(target, mtype, length, retval):
    return struct.pack("<IIIi", target, mtype, length, retval)


def frame_read(cam=0, reply=b""):
    return bytes([cam, 1]) + SEND + reply


def size_reply(w, h):
    # GetCameraProperty(cam 0, size): the reply carries 16-bit width and height.
    return bytes([0, 0]) + SEND + READ_MADE + b"\x02" + u16(w) + u16(h)


SEEDS = {
    "fuzz_frame_read": {
        "pitch_1280_default_size": INIT + frame_read(0, READ_MADE + b"\x00\x00"),
        "pitch_1536": INIT + frame_read(0, READ_MADE + b"\x01" + s32(1536)),
        "pitch_1279_below_width": INIT + frame_read(0, READ_MADE + b"\x01" + s32(1279)),
        "pitch_minus_1": INIT + frame_read(0, READ_MADE + b"\x01" + s32(-1)),
        "echo_of_type_28": INIT + frame_read(0, b"\x03" + header(1, 28, 16, 1280) + b"\x00"),
        "size_1920x1080_then_read": INIT + size_reply(1920, 1080) + frame_read(0, READ_MADE + b"\x00\x00"),
        "nothing_waiting_twice": INIT + frame_read(0, b"\x01\x01" + READ_MADE + b"\x00\x00"),
    },
    "fuzz_property": {
        # camera, type, set?, values (two words for type 1)
        "set_size_1281x721": INIT + bytes([0, 1, 1]) + s32(1281) + s32(721) + SEND + READ_MADE + b"\x00" + bytes(17),
        "set_size_refused_5": INIT + bytes([0, 1, 1]) + s32(1281) + s32(721) + SEND + READ_MADE + b"\x01" + s32(5),
        "get_size_1920x1080": INIT + bytes([1, 1, 0]) + bytes(8) + SEND + READ_MADE + b"\x00"
        + struct.pack("<iIii", 1, 1, 1920, 1080) + b"\x10",
        "get_size_short_echo": INIT + bytes([0, 1, 0]) + bytes(8) + SEND + READ_MADE + b"\x00" + bytes(16) + b"\x08",
        "set_value_7": INIT + bytes([0, 2, 1]) + s32(7) + SEND + READ_MADE + b"\x00" + bytes(17),
        "unknown_type_4": INIT + bytes([0, 4, 0]) + s32(0),
        "camera_2": INIT + bytes([202, 1, 0]) + bytes(8),
    },
    "fuzz_msg": {
        # target, port, operation
        "open_send_1035_read": bytes([1, 0, 0, 0]) + bytes([1, 0, 2]) + bytes(8) + struct.pack("<I", 1035) + bytes(1040)
        + b"\x01",
        "read_of_10_bytes": bytes([1, 0, 0, 0]) + bytes([1, 0, 3]) + b"\x02" + u16(10) + bytes(10),
        "read_of_1052_bytes": bytes([1, 0, 0, 0]) + bytes([1, 0, 3]) + b"\x02" + u16(1052) + bytes(1052),
        "open_twice_then_close": bytes([1, 0, 0, 0]) + bytes([1, 0, 0]) + bytes([1, 0, 1]),
        "port_362": bytes([1, 250, 0]),
        "connect_refused": bytes([1, 3, 0, 0, 1]),
        "alloc_and_wait": bytes([0, 0, 4, 0]) + bytes([1, 0, 5]),
    },
    "fuzz_port_set": {
        "bring_up_and_announce": bytes(1) + bytes(4) + b"\x01" + bytes(6) + b"\x00" + bytes(2 * 258) + SEND + READ_MADE
        + b"\x00",
        "three_remote_ids": b"\x00\x00\x00\x07\x03\x05\x06\x0d" + b"\x01" + bytes(6),
        "withdraw_without_announce": bytes(1) + bytes(4) + b"\x01" + bytes(6) + b"\x01" + SEND + READ_MADE + b"\x00",
        "ctrl_c_refused": bytes(1) + bytes(4) + b"\x01" + bytes(6) + b"\x02" + SEND + READ_MADE + b"\x01" + s32(1),
        "no_remote_chip": b"\x00\x00\x00\x00\x28",
    },
    "fuzz_pciv": {
        "setattr_null_record": bytes([2, 1, 3]),
        "start_channel_127": bytes([4, 201]) + b"\x00",
        "eintr_three_times": bytes([4, 0]) + b"\x00" + b"\x01\x01\x01\x00",
        "malloc_three_third_fails": bytes([16, 3, 0, 0]) + b"\x00" + b"\x00" + bytes(16) + b"\x00" + bytes(16)
        + b"\x04\x05" + b"\x00\x00",
        "malloc_chn_four_third_fails": bytes([19, 3, 4, 0]) + b"\x00" + (b"\x00" + bytes(24)) * 2 + b"\x02"
        + b"\x00\x00",
        "dma_busy": bytes([6, 0]) + bytes(16) + b"\x00\x01" + b"\x00" + b"\x03",
        "base_window_chip_2": bytes([9, 0]) + bytes(40) + s32(2) + b"\x00\x00" + bytes(32),
    },
    "fuzz_trans_getdata": {
        "one_region": u16(4095) + b"\x00" + bytes(4) + READ_MADE + b"\x00" + u16(0) + u16(100) + b"\x01\x01" + b"\x00",
        "region_past_the_ring": u16(99) + b"\x00" + bytes(4) + READ_MADE + b"\x00" + u16(50) + u16(60) + b"\x00\x01",
        "sequence_gap": u16(4095) + b"\x00" + bytes(4) + READ_MADE + b"\x00" + u16(0) + u16(10) + b"\x02\x01",
        "short_body": u16(4095) + b"\x00" + bytes(4) + READ_MADE + b"\x00" + u16(0) + u16(10) + b"\x00\x00\x04",
    },
    "fuzz_trans_sender": {
        "gather_send_release": u16(1023) + u16(4095) + bytes(4) + b"\x00" + u16(512) + b"\x05" + b"\x01" + bytes(3)
        + b"\x00\x00" + b"\x02" + b"\x01" + READ_MADE + b"\x00\x01\x00\x01",
        "release_past_the_ring": u16(1023) + u16(4095) + bytes(4) + b"\x02" + READ_MADE + b"\x00\x00" + u16(4097)
        + b"\x00\x01",
        "dma_busy_then_done": u16(1023) + u16(4095) + bytes(4) + b"\x00" + u16(64) + b"\x05" + b"\x01" + b"\x03\x03\x00"
        + b"\x00",
    },
}

for target, seeds in SEEDS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
