# SPDX-License-Identifier: LGPL-2.1-or-later
"""What a program using the module sees as a process: the library's console lines
on standard error (or nowhere), the chip's lock against a second program, no
chip at all, and errors that never end the interpreter. Each case is a child
process of its own; this one never opens the chip."""

import subprocess
import sys

import pytest

from conftest import child_env, run_python

CAPTURE = """
import zkpciv
{before}
with zkpciv.Camera(0, size=(64, 48)) as cam:
    a = cam.capture_array()
print("picture", a.shape)
"""


def test_console_lines_go_to_standard_error():
    r = run_python(CAPTURE.format(before=""))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "picture (72, 64)\n"
    assert "u64InPhyAddr:0x" in r.stderr and "~PCIV_OpenMsgPort ok" in r.stderr


def test_quiet_drops_them():
    r = run_python(CAPTURE.format(before="zkpciv.quiet()"))
    assert r.returncode == 0, r.stderr
    assert (r.stdout, r.stderr) == ("picture (72, 64)\n", "")


def test_a_busy_chip_names_the_program_that_has_it():
    holder = subprocess.Popen(
        [sys.executable, "-c", "import zkpciv, sys\nzkpciv.quiet()\nc = zkpciv.Camera(0)\nprint('ready', flush=True)\n"
         "sys.stdin.read()\n"], env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        r = run_python("""
import zkpciv
try:
    zkpciv.Camera(0)
except zkpciv.ChipBusy as e:
    print(e.pid, e.program, isinstance(e, zkpciv.Error))
    print(e)
try:
    zkpciv.cameras()
except zkpciv.ChipBusy as e:
    print("again")
""")
        assert r.returncode == 0, r.stderr
        name = open(f"/proc/{holder.pid}/comm").read().strip()
        assert r.stdout == f"{holder.pid} {name} True\nchip 1 is in use by PID {holder.pid} ({name})\nagain\n"
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert holder.returncode == 0


def test_a_forked_copy_fails_at_once_and_the_parent_goes_on():
    # The copy has neither the link thread nor the library's: each call that would
    # wait for the slave raises at once, where it waited for its timeout and then
    # blamed the slave.
    r = run_python("""
import os, zkpciv
zkpciv.quiet()
cam = zkpciv.Camera(0, size=(64, 48), timeout=5)
cam.capture_array()
print(os.getpid())
pid = os.fork()
if pid == 0:
    for call in (cam.capture_array, lambda: setattr(cam, "size", (32, 32)), zkpciv.cameras):
        try:
            call()
            print("child: no error")
        except Exception as e:
            print("child:", type(e).__name__, e)
    os._exit(0)
os.waitpid(pid, 0)
print("parent:", cam.capture_array().shape)
""")
    assert r.returncode == 0, r.stderr
    parent, *lines = r.stdout.splitlines()
    why = (f"child: Error the link to the slave chip belongs to PID {parent}, of which this process is a copy made "
           f"by fork(): read the pictures in PID {parent} and pass them on")
    assert lines == [why, why, why, "parent: (72, 64)"]


def test_no_chip_says_which_device_and_how_to_run_on_the_board():
    r = run_python("""
import zkpciv
for call in (zkpciv.cameras, zkpciv.Camera, zkpciv.RingReceiver):
    try:
        call()
    except zkpciv.NoChip as e:
        print(e)
""", board=False)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and len(set(lines)) == 1
    assert lines[0].startswith("no slave chip: /dev/mcc_userdev: No such file or directory; "
                               "/dev/pcie_dma: No such file or directory; on a development machine run the program "
                               "on the virtual board: zkboard run -- ")
    assert lines[0].endswith(" -c")  # this program's own command line


@pytest.mark.parametrize("code,error", [
    # Each of these would end the process with the library's assertion if it reached the library.
    ("zkpciv.Camera(0, size=(4096, 4096))", "ValueError: camera 0 cannot take 4096x4096: its pictures need"),
    ("zkpciv.Camera(0, size=(-4, 2))", "ValueError: camera 0 cannot take -4x2"),
    ("zkpciv.Camera(5)", "ValueError: no camera 5"),
])
def test_a_mistake_raises_and_the_program_goes_on(code, error):
    r = run_python(f"""
import zkpciv
try:
    {code}
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
with zkpciv.Camera(0, size=(64, 48)) as cam:
    print(cam.capture_array().shape)
""")
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    assert first.startswith(error) and second == "(72, 64)"
