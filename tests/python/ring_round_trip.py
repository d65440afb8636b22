# SPDX-License-Identifier: LGPL-2.1-or-later
"""Both ends of a ring transfer, one per chip (zkboard run --no-slave --also-chip 1):
chip 0 sends pieces of every size from one byte to half the ring, chip 1 takes
them in place and checks their sum against the one the sender computed, which
comes last in the stream. Exit status 0 when every byte arrived."""

import hashlib
import os
import random
import sys

import zkpciv

RING = 1 << 20
PIECES = 200


def pieces():
    rnd = random.Random(7)
    sizes = [1, RING // 2, RING // 2 - 1, 4096, 3] + [rnd.randrange(1, RING // 2) for _ in range(PIECES - 5)]
    for n in sizes:
        yield rnd.randbytes(n)


def main():
    chip = int(os.environ.get("ZKBOARD_CHIP", "0"))
    if chip == 1:
        with zkpciv.RingReceiver(peer=0, size=RING, timeout=60) as rx:
            total, count = hashlib.sha256(), 0
            while True:
                region = rx.receive()
                if region.nbytes == 32 and count == PIECES:
                    ok = region.tobytes() == total.digest()
                    print(f"chip 1: {count} pieces, checksum {'ok' if ok else 'wrong'}")
                    return 0 if ok else 1
                assert region.readonly and region.format == "B"
                total.update(region)
                count += 1
    with zkpciv.RingSender(peer=1, timeout=60) as tx:
        assert (tx.ring_size, tx.max_piece) == (RING, RING // 2)
        total = hashlib.sha256()
        for p in pieces():
            # bytes, bytearray and memoryview alike
            tx.send(p if len(p) % 3 else (bytearray(p) if len(p) % 2 else memoryview(p)))
            total.update(p)
        tx.send(total.digest())
    print("chip 0: sent")
    return 0


sys.exit(main())
