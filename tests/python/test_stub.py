# SPDX-License-Identifier: LGPL-2.1-or-later
"""The type stub beside the module names what the module has, help() says
something for each of it, and mypy takes the stub from where the module is, in
the build tree and installed."""

import ast
import os
import subprocess
import sys

import pytest

import zkpciv


def stub():
    path = os.path.join(os.path.dirname(zkpciv.__file__), "zkpciv-stubs", "__init__.pyi")
    tree = ast.parse(open(path).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            for t in [node.target] if isinstance(node, ast.AnnAssign) else node.targets:
                names.add(t.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    return names, members


NAMES, MEMBERS = stub()
PUBLIC = sorted(n for n in dir(zkpciv) if not n.startswith("_") and not n.startswith("__"))


def test_the_stub_has_every_public_name():
    assert set(PUBLIC) <= NAMES
    assert "__version__" in NAMES


@pytest.mark.parametrize("cls", [n for n in PUBLIC if isinstance(getattr(zkpciv, n), type)
                                 and not issubclass(getattr(zkpciv, n), BaseException)])
def test_the_stub_has_every_member(cls):
    have = {n for n in dir(getattr(zkpciv, cls)) if not n.startswith("_")}
    assert have <= MEMBERS[cls]


@pytest.mark.parametrize("name", ["cameras", "quiet", "Camera", "Camera.capture_array", "Camera.capture_file",
                                  "Camera.frames", "Camera.size", "RingSender", "RingReceiver.receive", "NoChip"])
def test_help_says_something(name):
    obj = zkpciv
    for part in name.split("."):
        obj = getattr(obj, part)
    assert len((obj.__doc__ or "").strip()) > 20


def install(prefix):
    """The module and the library installed by cmake under prefix; the module's directory."""
    for component in ("zkpciv", "python"):
        subprocess.run(["cmake", "--install", os.environ["ZK_BUILD_DIR"], "--prefix", str(prefix), "--component",
                        component], check=True, capture_output=True)
    return prefix / os.environ["ZK_PYTHON_INSTALL_DIR"]


def installed_env(prefix, site):
    env = dict(os.environ, PYTHONPATH=str(site))
    env.pop("LD_LIBRARY_PATH", None)
    # Built for /usr (as the Debian package is), the module has no RUNPATH: the
    # loader finds the library in /usr's library directory, here in the copy's.
    if os.environ["ZK_INSTALL_PREFIX"] == "/usr":
        env["LD_LIBRARY_PATH"] = str(prefix / os.environ["ZK_INSTALL_LIBDIR"])
    return env


def test_cmake_install_puts_the_module_where_python_finds_it(tmp_path):
    site = install(tmp_path)
    assert sorted(p.name for p in site.iterdir()) == sorted([os.path.basename(zkpciv.__file__), "zkpciv-stubs"])
    assert [p.name for p in (site / "zkpciv-stubs").iterdir()] == ["__init__.pyi"]
    r = subprocess.run([sys.executable, "-c", "import zkpciv; print(zkpciv.__file__, zkpciv.__version__)"],
                       env=installed_env(tmp_path, site), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{site / os.path.basename(zkpciv.__file__)} {zkpciv.__version__}\n"


# A script as a user writes it, and one that misuses the module: mypy --strict
# passes the first and finds the second's fault only if it reads the stub.
TYPED = """import zkpciv


def sizes() -> list[tuple[int, int]]:
    return [c.size for c in zkpciv.cameras(timeout=5)]


with zkpciv.Camera(0, size=(640, 480)) as cam:
    picture = cam.capture_array("RGB")
    print(picture.shape, cam.sequence, sizes(), zkpciv.__version__)
"""
MISUSED = """import zkpciv

width: str = zkpciv.cameras()[0].width
"""


def mypy(tmp_path, source, pythonpath):
    pytest.importorskip("mypy", reason="mypy (Debian package mypy) is not installed")
    script = tmp_path / "script.py"
    script.write_text(source)
    env = dict(os.environ, PYTHONPATH=pythonpath)
    env.pop("LD_PRELOAD", None)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                           "--cache-dir", str(tmp_path / "cache"), str(script)],
                          env=env, cwd=tmp_path, capture_output=True, text=True)


@pytest.mark.parametrize("where", ["build tree", "installed"])
def test_mypy_takes_the_stub(tmp_path, where):
    # The build tree with PYTHONPATH as the README has it; installed, its directory alone.
    site = os.path.dirname(zkpciv.__file__) if where == "build tree" else str(install(tmp_path / "prefix"))
    r = mypy(tmp_path, TYPED, site)
    assert r.returncode == 0 and "Success: no issues found" in r.stdout, r.stdout + r.stderr
    r = mypy(tmp_path, MISUSED, site)
    assert r.returncode == 1, r.stdout + r.stderr
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in r.stdout


# Every name the status can have: a script that handles the four passes, and a
# name the module never gives is a comparison that mypy --strict refuses.
STATUSES = """from typing import Literal

import zkpciv

status: Literal["open", "closed", "absent", "unknown"] = zkpciv.cameras()[0].status
"""
NO_SUCH_STATUS = """import zkpciv

print(zkpciv.cameras()[0].status == "opened")
"""


def test_the_status_names_every_value_it_can_have(tmp_path):
    doc = zkpciv.CameraInfo.status.__doc__
    assert all(f"'{s}'" in doc for s in ("open", "closed", "absent", "unknown")), doc
    site = os.path.dirname(zkpciv.__file__)
    r = mypy(tmp_path, STATUSES, site)
    assert r.returncode == 0 and "Success: no issues found" in r.stdout, r.stdout + r.stderr
    r = mypy(tmp_path, NO_SUCH_STATUS, site)
    assert r.returncode == 1 and "Non-overlapping equality check" in r.stdout, r.stdout + r.stderr
