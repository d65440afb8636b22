# SPDX-License-Identifier: LGPL-2.1-or-later
"""What a program using the module sees as a process: the library's console lines
on standard error (or nowhere), the chip's lock against a second program, no
chip at all, errors that never end the interpreter, and files that another user
planted. Each case is a child process of its own; this one never opens the chip."""

import ast
import os
import pwd
import shlex
import shutil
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
    code = """
import zkpciv
for call in (zkpciv.cameras, zkpciv.Camera, zkpciv.RingReceiver):
    try:
        call()
    except zkpciv.NoChip as e:
        print(repr(str(e)))
"""
    r = run_python(code, board=False)
    assert r.returncode == 0, r.stderr
    lines = [ast.literal_eval(line) for line in r.stdout.splitlines()]
    assert len(lines) == 3 and len(set(lines)) == 1
    start = ("no slave chip: /dev/mcc_userdev: No such file or directory; /dev/pcie_dma: No such file or directory; "
             "on a development machine run the program on the virtual board: ")
    assert lines[0].startswith(start)
    # The line runs this very program: the interpreter, -c and the whole CODE, quoted for the shell.
    words = shlex.split(lines[0][len(start):])
    assert words[:2] == ["zkboard", "run"] or words[0].endswith("/zkboard") and words[1] == "run"
    assert words[words.index("--") + 1:] == [sys.executable, "-c", code]


@pytest.mark.parametrize("code,error", [
    # Each of these would end the process with the library's assertion if it reached the library.
    ("zkpciv.Camera(0, size=(4096, 4096))", "ValueError: camera 0: 4096x4096 needs 25165824 bytes, more than"),
    ("zkpciv.Camera(0, size=(-4, 2))", "ValueError: camera 0: -4x2 is smaller than 2x2"),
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


PLANTED = r"""
set -e
mount -t tmpfs -o mode=1777 zkpy-shared "$1"
cd "$1"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
as_nobody mkdir -m 755 nd
as_nobody ln -s "$2" nd/py.png
as_nobody ln -s "$2" py.png
as_nobody ln -s nd cams
as_nobody mkfifo -m 622 f.nv12
as_nobody sh -c 'echo theirs >theirs.y4m'
mkdir own
ln -s own mine
shift 2
exec "$@"
"""

WRITE = """
import os, zkpciv
zkpciv.quiet()
fifo = os.open({S!r} + "/f.nv12", os.O_RDONLY | os.O_NONBLOCK)
with zkpciv.Camera(0, size=(64, 48)) as cam:
    for name in {names!r}:
        try:
            cam.capture_file({S!r} + "/" + name)
            print(name, "written")
        except OSError as e:
            print(name, type(e).__name__, e.strerror)
try:
    print("fifo", len(os.read(fifo, 1 << 20)))
except BlockingIOError:
    print("fifo", 0)
"""


def private_mounts():
    """Root, setpriv, and a mount namespace of this process's own to be had."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None and shutil.which("unshare") is not None and \
        subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not private_mounts(), reason="needs root, setpriv and a mount namespace of its own")
def test_capture_file_follows_and_writes_nothing_another_user_planted(tmp_path):
    # As root, in a mount namespace of its own: S is a sticky directory that everyone
    # may write, on a tmpfs that goes with the namespace, and nobody plants there. The
    # kernel's rules for it hold whatever the machine's settings.
    secret = tmp_path / "secret"
    secret.write_text("secret\n")
    secret.chmod(0o600)
    S = str(tmp_path / "S")
    os.mkdir(S)
    sticky = "a sticky directory that everyone can write: not"
    uid = pwd.getpwnam("nobody").pw_uid
    cases = {
        # nobody's link to nobody's directory, on the way to nobody's link to the secret
        "cams/py.png": f"PermissionError leads through {S}/cams, a symbolic link of uid {uid} in {S}, {sticky} "
                       "followed (the kernel's protected_symlinks rule); name the directory itself",
        # root's own link on to nobody's
        "mine/../cams/py.png": f"PermissionError leads through {S}/cams, a symbolic link of uid {uid} in {S}, "
                               f"{sticky} followed (the kernel's protected_symlinks rule); name the directory itself",
        "py.png": f"PermissionError a symbolic link of uid {uid} in {S}, {sticky} followed (the kernel's "
                  "protected_symlinks rule); name the file itself",
        "f.nv12": f"PermissionError a FIFO of uid {uid} in {S}, {sticky} written (the kernel's protected_fifos rule); "
                  "name one of your own",
        "theirs.y4m": f"PermissionError a file of uid {uid} in {S}, {sticky} replaced (the kernel's protected_regular "
                      "rule); name one of your own",
        # root's own link to a directory, and a new name: written as ever
        "mine/x.png": "written",
        "own.nv12": "written",
    }
    code = WRITE.format(S=S, names=list(cases))
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", PLANTED, "sh", S, str(secret),
                        sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{n} {w}" for n, w in cases.items()] + ["fifo 0"]
    assert secret.read_text() == "secret\n" and (secret.stat().st_mode & 0o777, secret.stat().st_uid) == (0o600, 0)
