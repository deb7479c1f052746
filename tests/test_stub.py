"""The type stub shipped with the package describes the module's real interface."""

import ast
import importlib.resources
import inspect
import types
from pathlib import Path

import pytest

from kiv._algos.geo import driver as driver_module

SOURCE_STUB = Path(__file__).resolve().parents[1] / "src/kiv/_algos/geo/driver.pyi"

# What every class dict holds besides the members of its class body.
CLASS_FRAME = {"__module__", "__new__", "__dict__", "__doc__", "__weakref__"}


def stub_text():
    """The stub installed with the package, else the one in the source tree."""
    installed = importlib.resources.files("kiv._algos.geo") / "driver.pyi"
    if installed.is_file():
        return installed.read_text()
    return SOURCE_STUB.read_text()


def stub_parameters(args):
    """Parameter names and defaults of a stub function, after self."""
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults
    ]
    params = [(n, d) for n, d in zip(names, defaults, strict=True) if n != "self"]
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


def compare_function(where, node, func):
    """Differences between a stub function and the runtime one."""
    try:
        runtime = runtime_parameters(func)
    except (TypeError, ValueError) as exc:
        return [f"{where}: no runtime signature ({exc})"]
    stub = stub_parameters(node.args)
    return [] if stub == runtime else [f"{where}: stub {stub} != runtime {runtime}"]


def mismatches(text, module):
    """Every difference between the stub `text` and the runtime `module`."""
    tree = ast.parse(text)
    found = []
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    own_functions = [
        name
        for name, value in vars(module).items()
        if isinstance(value, types.BuiltinFunctionType)
    ]
    if list(functions) != own_functions:
        found.append(f"functions: stub {list(functions)} != runtime {own_functions}")
    for name, node in functions.items():
        if hasattr(module, name):
            found += compare_function(name, node, getattr(module, name))

    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    own_classes = [
        name
        for name, value in vars(module).items()
        if isinstance(value, type) and value.__module__ == module.__name__
    ]
    if list(classes) != own_classes:
        found.append(f"classes: stub {list(classes)} != runtime {own_classes}")
    for cls_name, node in classes.items():
        cls = getattr(module, cls_name, None)
        if cls is None:
            continue
        members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        own = [k for k in vars(cls) if k not in CLASS_FRAME]
        if list(members) != own:
            found.append(f"{cls_name}: stub {list(members)} != runtime {own}")
        for name, fn in members.items():
            where = f"{cls_name}.{name}"
            member = vars(cls).get(name)
            is_property = any(
                getattr(d, "id", None) == "property" for d in fn.decorator_list
            )
            if member is None:
                continue
            if is_property != isinstance(member, types.GetSetDescriptorType):
                found.append(f"{where}: property in one, method in the other")
            elif not is_property:
                found += compare_function(where, fn, member)
    return found


def test_stub_matches_module():
    """Functions, classes, members (in order) and signatures are the module's."""
    assert mismatches(stub_text(), driver_module) == []


@pytest.mark.parametrize(
    "old, new",
    [
        pytest.param(
            "def open(self, in_src: str,",
            "def open(self, source: str,",
            id="renamed-parameter",
        ),
        pytest.param('name: Any = "GTiff"', 'name: Any = "COG"', id="other-default"),
        pytest.param(
            "def __len__(self)", "def __len__(self, n: int)", id="extra-parameter"
        ),
        pytest.param(
            "def _set_opts_(self, opts: OptionInfoTable, **kwargs: Any)",
            "def _set_opts_(self, opts: OptionInfoTable)",
            id="missing-kwargs",
        ),
        pytest.param(
            "    @property\n    def dimension",
            "    def dimension",
            id="property-as-method",
        ),
        pytest.param(
            "    def _create_(self, out_dst: str | None) -> Any: ...\n",
            "",
            id="missing-member",
        ),
        pytest.param(
            "    @property\n    def creatables(self) -> list[Driver]: ...\n"
            "    @property\n    def rasters(self) -> list[Driver]: ...\n",
            "    @property\n    def rasters(self) -> list[Driver]: ...\n"
            "    @property\n    def creatables(self) -> list[Driver]: ...\n",
            id="members-out-of-order",
        ),
        pytest.param(
            "def read_xml_to_dict(xlm_str",
            "def read_xml_to_dict(xml_str",
            id="module-function",
        ),
        pytest.param(
            "class DriveStatistics:", "class DriverStatistics:", id="renamed-class"
        ),
    ],
)
def test_stub_check_reports_each_kind_of_difference(old, new):
    """The comparison itself notices a stub that drifted from the module."""
    text = stub_text()
    assert old in text
    assert mismatches(text.replace(old, new, 1), driver_module) != []
