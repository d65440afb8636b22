#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python module's speed against zkcam on the virtual board, in one run:

    bench_python.py [BUILD_DIR] [-n N] [--rss-pictures N]

For 1280x720 and 1920x1080 it reads N pictures (default 300) with `zkcam
stats` (the library called directly) and with capture_array() in a Python
loop, on the main thread and on a thread of its own, and the library's
ReadFrameFromCamera called by ctypes on a thread of the same kind of process
(what the module adds to the call itself), three times each, alternating, and
prints the medians' ratios against
their targets: pictures per second at least 0.98 of zkcam's, CPU time per
picture at most 1.10 of it. Then it reads --rss-pictures pictures (default
10,000) with capture_array(out=...) and prints the resident set after the
first 1,000 and at the end (flat: at most 1% more). Last, at 1920x1080,
capture_array("RGB") against capture_array() followed by
cv2.cvtColor(..., COLOR_YUV2RGB_NV12) on the same NV12 array, in alternation
(at most the same time), and the conversion alone: the module's extra time
over NV12 beside cvtColor's on the same array.

Each measurement runs on a board of its own (zkboard run); the module is
the build's (BUILD_DIR/python)."""

import json
import os
import resource
import statistics
import subprocess
import sys
import time

PY = "/usr/bin/python3"
SIZES = [(1280, 720), (1920, 1080)]
REPEATS = 3


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


# ---- the measured programs, run on the board as this script with --worker ----

def worker(kind, w, h, n):
    import numpy as np
    import zkpciv
    zkpciv.quiet()
    with zkpciv.Camera(0, size=(w, h)) as cam:
        for _ in range(5):
            cam.capture_array()
        if kind in ("capture", "capture-thread", "library-thread"):
            result = {}
            read = cam.capture_array
            if kind == "library-thread":
                # The library's own call from this process (ctypes releases the GIL), into one buffer.
                import ctypes
                lib = ctypes.CDLL("libzkpciv.so.1")
                buf = np.empty(w * h * 3 // 2, np.uint8)
                dst, length = buf.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), ctypes.c_int32()

                def read():
                    return lib.ReadFrameFromCamera(0, dst, ctypes.byref(length))

            def loop():
                t, c = time.perf_counter(), cpu_seconds()
                for _ in range(n):
                    read()
                t, c = time.perf_counter() - t, cpu_seconds() - c
                result.update(fps=n / t, cpu_ms_per_picture=c * 1e3 / n)

            if kind == "capture":
                loop()
            else:
                import threading
                reader = threading.Thread(target=loop)
                reader.start()
                reader.join()
            return result
        if kind == "rss":
            out = np.empty((h * 3 // 2, w), np.uint8)
            early = None
            for i in range(n):
                cam.capture_array(out=out)
                if i == 999:
                    early = rss_kib()
            return {"rss_kib_1000": early, "rss_kib_end": rss_kib()}
        if kind == "rgb":
            import cv2
            module, opencv = [], []
            for _ in range(n):
                t = time.perf_counter()
                cam.capture_array("RGB")
                module.append(time.perf_counter() - t)
                t = time.perf_counter()
                cv2.cvtColor(cam.capture_array(), cv2.COLOR_YUV2RGB_NV12)
                opencv.append(time.perf_counter() - t)
            # The conversion alone: both into arrays of their own, so that neither pays for new pages.
            nv12, rgb = [], []
            nv12_out, rgb_out = np.empty((h * 3 // 2, w), np.uint8), np.empty((h, w, 3), np.uint8)
            for _ in range(n):
                t = time.perf_counter()
                cam.capture_array(out=nv12_out)
                nv12.append(time.perf_counter() - t)
                t = time.perf_counter()
                cam.capture_array("RGB", out=rgb_out)
                rgb.append(time.perf_counter() - t)
            a = cam.capture_array()
            cvt = []
            for _ in range(n):
                t = time.perf_counter()
                cv2.cvtColor(a, cv2.COLOR_YUV2RGB_NV12)
                cvt.append(time.perf_counter() - t)

            def ms(v):
                return statistics.mean(v) * 1e3
            return {"rgb_ms": ms(module), "nv12_cvt_ms": ms(opencv), "nv12_ms": ms(nv12), "rgb_out_ms": ms(rgb),
                    "cvt_ms": ms(cvt),
                    "cv2_threads": cv2.getNumThreads()}
    raise SystemExit(f"unknown worker {kind}")


# ---- the driver ----

def on_board(bindir, env, *cmd):
    r = subprocess.run([os.path.join(bindir, "zkboard"), "run", "--", *cmd], env=env, capture_output=True, text=True,
                       timeout=900)
    if r.returncode != 0:
        raise SystemExit(f"bench_python: {' '.join(cmd)} failed ({r.returncode}):\n{r.stderr[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def verdict(ok):
    return "met" if ok else "MISSED"


def main(argv):
    args = list(argv)
    n, rss_n, build = 300, 10000, "build"
    while args:
        a = args.pop(0)
        if a == "-n":
            n = int(args.pop(0))
        elif a == "--rss-pictures":
            rss_n = int(args.pop(0))
        else:
            build = a
    bindir = os.path.join(build, "bin")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    me = os.path.abspath(__file__)

    status = 0
    for w, h in SIZES:
        ref, mod, thr, lib = [], [], [], []
        for _ in range(REPEATS):
            ref.append(on_board(bindir, env, os.path.join(bindir, "zkcam"), "stats", "0", "-n", str(n), "--size",
                                f"{w}x{h}", "--json"))
            mod.append(on_board(bindir, env, PY, me, "--worker", "capture", str(w), str(h), str(n)))
            thr.append(on_board(bindir, env, PY, me, "--worker", "capture-thread", str(w), str(h), str(n)))
            lib.append(on_board(bindir, env, PY, me, "--worker", "library-thread", str(w), str(h), str(n)))

        def med(runs, k):
            return statistics.median(r[k] for r in runs)
        rf, rc = med(ref, "fps"), med(ref, "cpu_ms_per_picture")
        print(f"{w}x{h}, {n} pictures per run, medians of {REPEATS}")
        print(f"  {'':30} {'pictures/s':>12} {'CPU ms/picture':>16}")
        print(f"  {'zkcam stats':30} {rf:12.1f} {rc:16.3f}")
        # The main thread's waits go by way of the core's worker (Ctrl+C ends them at
        # once); another thread's, without a time limit, are the library call itself.
        for name, runs in (("capture_array()", mod), ("capture_array(), own thread", thr)):
            mf, mc = med(runs, "fps"), med(runs, "cpu_ms_per_picture")
            rate, load = mf / rf, mc / rc
            print(f"  {name:30} {mf:12.1f} {mc:16.3f}")
            print(f"    rate {rate:.3f} of zkcam (>= 0.98): {verdict(rate >= 0.98)}; "
                  f"CPU {load:.3f} of zkcam (<= 1.10): {verdict(load <= 1.10)}")
        # What the module adds to the library's own call made from the same kind of process.
        lc = med(lib, "cpu_ms_per_picture")
        print(f"  {'the library by ctypes, thread':30} {med(lib, 'fps'):12.1f} {lc:16.3f}")
        print(f"    {lc / rc:.3f} of zkcam; capture_array() on its own thread "
              f"{med(thr, 'cpu_ms_per_picture') / lc:.3f} of it, "
              f"on the main thread {med(mod, 'cpu_ms_per_picture') / lc:.3f}")

    r = on_board(bindir, env, PY, me, "--worker", "rss", "1280", "720", str(rss_n))
    grow = r["rss_kib_end"] / r["rss_kib_1000"]
    print(f"capture_array(out=) at 1280x720, {rss_n} pictures: resident {r['rss_kib_1000']} KiB after 1000, "
          f"{r['rss_kib_end']} KiB at the end: {grow:.4f} (<= 1.01): {verdict(grow <= 1.01)}")

    r = on_board(bindir, env, PY, me, "--worker", "rgb", "1920", "1080", str(max(50, n // 2)))
    ratio = r["rgb_ms"] / r["nv12_cvt_ms"]
    print(f"1920x1080 RGB: capture_array('RGB') {r['rgb_ms']:.3f} ms, capture_array() + cv2.cvtColor "
          f"{r['nv12_cvt_ms']:.3f} ms: {ratio:.3f} (<= 1.00): {verdict(ratio <= 1.0)}")
    print(f"  the conversion alone: capture_array('RGB', out=) {r['rgb_out_ms'] - r['nv12_ms']:.3f} ms over "
          f"capture_array(out=) ({r['nv12_ms']:.3f} ms); cv2.cvtColor {r['cvt_ms']:.3f} ms on the same array "
          f"({r['cv2_threads']} OpenCV threads)")
    return status


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        print(json.dumps(worker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))))
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
