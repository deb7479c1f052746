"""The type stub shipped beside the extension describes its real interface."""

import ast
import inspect
import types
from pathlib import Path

import pytest

from kiv._algos.geo import driver as driver_module

STUB = Path(driver_module.__file__).with_name("driver.pyi")


def stub_tree():
    if not STUB.exists():
        pytest.skip("the stub is installed beside the extension only")
    return ast.parse(STUB.read_text())


def parameters(args):
    """Parameter names and defaults of a stub function, after self."""
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults
    ]
    params = [(n, d) for n, d in zip(names, defaults) if n != "self"]
    if args.kwarg:
        params.append(("**" + args.kwarg.arg, None))
    return params


def runtime_parameters(func):
    out = []
    for p in inspect.signature(func).parameters.values():
        if p.name == "self":
            continue
        if p.kind is p.VAR_KEYWORD:
            out.append(("**" + p.name, None))
        else:
            default = None if p.default is p.empty else p.default
            out.append((p.name, default))
    return out


def test_stub_matches_module():
    """Every class, member and signature in the stub exists, and nothing is missing."""
    tree = stub_tree()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    for name, node in functions.items():
        assert parameters(node.args) == runtime_parameters(getattr(driver_module, name))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(classes) == {"Driver", "RasterDriver", "VectorDriver", "DriveStatistics"}
    for cls_name, node in classes.items():
        cls = getattr(driver_module, cls_name)
        members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        own = {k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__",
                                                "__weakref__", "__new__")}
        assert set(members) == own, cls_name
        for name, fn in members.items():
            member = vars(cls)[name]
            if fn.decorator_list:  # @property
                assert isinstance(member, types.GetSetDescriptorType), (cls_name, name)
                continue
            assert parameters(fn.args) == runtime_parameters(member), (cls_name, name)
