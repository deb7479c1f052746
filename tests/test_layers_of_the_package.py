"""How the package's modules depend on each other, read from their import statements.

The graph is built from the source of every module of ``kiv`` with ``ast``: every
``import`` and ``from ... import`` (those inside functions too, which run later but
still make the one module need the other), and ``importlib.import_module`` of a
constant name; not those under ``if TYPE_CHECKING:``, which never run. The compiled
driver module has no import statements of its own (it takes its services from
``base`` and ``geodatabase`` by name when called): it is a node without edges.

The rules: no cycles; the internal modules (``kiv._algos.*``) import no public one
(``kiv.options``, ``kiv.facts``, ``kiv.paths``, ``kiv.write``, ``kiv.opening``,
``kiv.advise``, ``kiv.cli.*``); and no module uses a private name of another
(``mod._name``, ``from mod import _name``, ``from mod._sub import name``,
``import mod._sub``), nor argparse's private table of a
parser's options. A private name is the business of where it is defined: a name of a
module of that module alone, a private submodule (``kiv.cli._common``) of its
package.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import kiv

ROOT = Path(kiv.__file__).parent
PUBLIC = ("kiv.options", "kiv.facts", "kiv.paths", "kiv.write", "kiv.opening")
PUBLIC_PACKAGES = ("kiv.advise", "kiv.cli")
INTERNAL = "kiv._algos"
# Members of the driver module's objects that are its own business: read through the
# gateway (kiv._algos.geo.gateway) and nowhere else.
DRIVER_INTERNALS = ("_creation_opts", "_open_opts", "_get_metadata_item_")
GATEWAY = "kiv._algos.geo.gateway"


def _name_of(path: Path) -> str:
    parts = ["kiv", *path.relative_to(ROOT).with_suffix("").parts]
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _modules() -> dict[str, tuple[Path, bool]]:
    """Every module of the package: name -> (source, whether it is a package)."""
    found = {
        _name_of(path): (path, path.name == "__init__.py")
        for path in sorted(ROOT.rglob("*.py"))
        if "__pycache__" not in path.parts
    }
    # The compiled module, known by its stub.
    for stub in ROOT.rglob("*.pyi"):
        found.setdefault(_name_of(stub), (None, False))
    return found


MODULES = _modules()


def _is_public(name: str) -> bool:
    return name in PUBLIC or any(
        name == p or name.startswith(p + ".") for p in PUBLIC_PACKAGES
    )


def _is_type_checking(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _statements(tree: ast.AST):
    """Every node of the tree but those under ``if TYPE_CHECKING:``."""
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and _is_type_checking(child):
                stack.extend(child.orelse)
                continue
            stack.append(child)


def _base(module: str, is_package: bool, level: int) -> str:
    """The package a relative import of this level starts from."""
    parts = module.split(".")
    if not is_package:
        parts.pop()
    for _ in range(level - 1):
        parts.pop()
    return ".".join(parts)


class _Imports:
    """What one module imports: the modules, and the names it takes from each."""

    def __init__(self, module: str) -> None:
        path, is_package = MODULES[module]
        self.module = module
        self.edges: set[str] = set()
        self.taken: list[tuple[str, str, int]] = []  # (from module, name, line)
        # Modules named whole by an import (``import m``, ``from m import name``).
        self.named: list[tuple[str, int]] = []
        self.aliases: dict[str, str] = {}  # local name -> kiv module
        self.tree = ast.parse(path.read_text(), str(path)) if path else None
        for node in _statements(self.tree) if self.tree else ():
            if isinstance(node, ast.Import):
                for alias in node.names:
                    self._add(alias.name, node.lineno)
                    self.named.append((alias.name, node.lineno))
                    if alias.asname and alias.name in MODULES:
                        self.aliases[alias.asname] = alias.name
            elif isinstance(node, ast.ImportFrom):
                source = node.module or ""
                if node.level:
                    base = _base(module, is_package, node.level)
                    source = f"{base}.{source}" if source else base
                for alias in node.names:
                    inner = f"{source}.{alias.name}"
                    if inner in MODULES:
                        self._add(inner, node.lineno)
                        self.aliases[alias.asname or alias.name] = inner
                    else:
                        self._add(source, node.lineno)
                    if source in MODULES:
                        self.taken.append((source, alias.name, node.lineno))
                self.named.append((source, node.lineno))
            elif isinstance(node, ast.Call) and _is_import_module(node):
                self._add(node.args[0].value, node.lineno)
                self.named.append((node.args[0].value, node.lineno))

    def _add(self, name: str, line: int) -> None:
        if name in MODULES and name != self.module:
            self.edges.add(name)


def _is_import_module(node: ast.Call) -> bool:
    func = node.func
    named = (isinstance(func, ast.Attribute) and func.attr == "import_module") or (
        isinstance(func, ast.Name) and func.id == "import_module"
    )
    return (
        named
        and len(node.args) == 1
        and isinstance(node.args[0], ast.Constant)
        and isinstance(node.args[0].value, str)
    )


IMPORTS = {name: _Imports(name) for name in MODULES}


def _cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def test_the_graph_is_read_from_every_module():
    """The reader sees lazy imports and relative ones (a check of the test)."""
    assert len(MODULES) > 40 and "kiv._algos.geo.driver" in MODULES
    # A lazy import inside a function: kiv.write imports geodatabase there.
    assert "kiv._algos.geo.geodatabase" in IMPORTS["kiv.write"].edges
    # A relative one: base takes the gateway's funnel.
    assert GATEWAY in IMPORTS["kiv._algos.geo.base"].edges
    # Under TYPE_CHECKING, kiv's own __init__ names every module: no edge; it
    # imports kiv.errors by a constant name.
    assert IMPORTS["kiv"].edges == {"kiv.errors"}


def test_no_import_cycles():
    graph = {name: imports.edges for name, imports in IMPORTS.items()}
    assert _cycles(graph) == []


def test_internal_modules_import_no_public_one():
    wrong = [
        f"{name} imports {target}"
        for name, imports in IMPORTS.items()
        if name.startswith(INTERNAL + ".")
        for target in sorted(imports.edges)
        if _is_public(target)
    ]
    assert wrong == []


def _may_use(user: str, module: str, name: str) -> bool:
    if f"{module}.{name}" in MODULES:  # a private submodule: its package's
        return user == module or user.startswith(module + ".")
    return user == module


def _private(name: str) -> bool:
    # Dunder names are Python's; sunder names (_repr_html_) are hooks of an API.
    return name.startswith("_") and not name.endswith("_")


def _dotted(node: ast.AST) -> str | None:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = _dotted(node.value)
        return None if inner is None else f"{inner}.{node.attr}"
    return None


def _private_uses(imports: _Imports) -> list[str]:
    user = imports.module
    found = [
        f"{user}:{line} takes {name} from {source}"
        for source, name, line in imports.taken
        if _private(name) and not _may_use(user, source, name)
    ]
    for target, line in imports.named:
        if target not in MODULES:
            continue
        parts = target.split(".")
        # A private submodule on the way: ``kiv.cli._text`` is kiv.cli's own.
        if any(
            _private(part) and not _may_use(user, ".".join(parts[:k]), part)
            for k, part in enumerate(parts[1:], 1)
        ):
            found.append(f"{user}:{line} imports {target}")
    for node in _statements(imports.tree) if imports.tree else ():
        if not isinstance(node, ast.Attribute) or not _private(node.attr):
            continue
        dotted = _dotted(node.value)
        if dotted is None:
            continue
        head, _, rest = dotted.partition(".")
        module = imports.aliases.get(head)
        if module is None and dotted in MODULES:
            module = dotted
        elif module is not None and rest:
            module = f"{module}.{rest}"
        if module in MODULES and not _may_use(user, module, node.attr):
            found.append(f"{user}:{node.lineno} uses {module}.{node.attr}")
    return found


def test_no_module_uses_a_private_name_of_another():
    wrong = [line for imports in IMPORTS.values() for line in _private_uses(imports)]
    assert wrong == []


def _attribute_names(imports: _Imports):
    """Every attribute read by name, and every name given to getattr."""
    for node in _statements(imports.tree) if imports.tree else ():
        if isinstance(node, ast.Attribute):
            yield node.attr, node.lineno
        elif (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Name)
            and node.func.id in ("getattr", "hasattr", "setattr")
            and len(node.args) >= 2
            and isinstance(node.args[1], ast.Constant)
        ):
            yield node.args[1].value, node.lineno


def test_no_module_reads_argparse_private_tables():
    wrong = [
        f"{name}:{line}"
        for name, imports in IMPORTS.items()
        for attr, line in _attribute_names(imports)
        if attr == "_option_string_actions"
    ]
    assert wrong == []


def test_the_driver_modules_own_members_are_read_through_the_gateway():
    wrong = [
        f"{name}:{line} reads {attr}"
        for name, imports in IMPORTS.items()
        if name != GATEWAY
        for attr, line in _attribute_names(imports)
        if attr in DRIVER_INTERNALS
    ]
    assert wrong == []


@pytest.mark.parametrize(
    ("code", "expected"),
    [
        ("from kiv.options import _x", ["kiv.m:1 takes _x from kiv.options"]),
        ("from kiv import options\noptions._x(1)", ["kiv.m:2 uses kiv.options._x"]),
        ("import kiv.options as o\no._x", ["kiv.m:2 uses kiv.options._x"]),
        ("from kiv.cli import _common", ["kiv.m:1 takes _common from kiv.cli"]),
        ("from .cli import _common", ["kiv.m:1 takes _common from kiv.cli"]),
        ("from kiv.options import validate", []),
        ("from kiv import _trial", []),  # a private submodule of kiv, used in kiv
        ("from kiv.cli._text import table", ["kiv.m:1 imports kiv.cli._text"]),
        ("import kiv.cli._text", ["kiv.m:1 imports kiv.cli._text"]),
        ("from kiv.cli import text_table", []),
        ("from kiv._algos.geo.base import Interrupts", []),
    ],
)
def test_the_private_name_reader(monkeypatch, tmp_path, code, expected):
    """The reader finds each form of use (a check of the test), in a module
    ``kiv.m`` made for it."""
    source = tmp_path / "m.py"
    source.write_text(code)
    monkeypatch.setitem(MODULES, "kiv.m", (source, False))
    found = _private_uses(_Imports("kiv.m"))
    assert found == expected


def test_the_cycle_finder():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert _cycles(graph) == [["a", "b", "c"]]
    assert _cycles({"a": {"b"}, "b": set()}) == []
