# SPDX-License-Identifier: LGPL-2.1-or-later
"""The type stub beside the module names what the module has, and help() says
something for each of it."""

import ast
import os

import pytest

import zkpciv


def stub():
    path = os.path.join(os.path.dirname(zkpciv.__file__), "zkpciv.pyi")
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


def test_cmake_install_puts_the_module_where_python_finds_it(tmp_path):
    import subprocess
    import sys
    for component in ("zkpciv", "python"):
        subprocess.run(["cmake", "--install", os.environ["ZK_BUILD_DIR"], "--prefix", str(tmp_path), "--component",
                        component], check=True, capture_output=True)
    site = tmp_path / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "dist-packages"
    assert sorted(p.name for p in site.iterdir()) == sorted([os.path.basename(zkpciv.__file__), "zkpciv.pyi"])
    env = dict(os.environ, PYTHONPATH=str(site))
    env.pop("LD_LIBRARY_PATH", None)
    r = subprocess.run([sys.executable, "-c", "import zkpciv; print(zkpciv.__file__, zkpciv.__version__)"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{site / os.path.basename(zkpciv.__file__)} {zkpciv.__version__}\n"
