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
