"""Shell completion (bash, zsh) and the man page of ``kiv-drivers``, generated from
its argument parser by libraries made for it: ``shtab`` and ``argparse-manpage``.

The files live in the source tree under ``share/`` and are installed with the
package (under the environment's ``share/``: ``bash-completion/completions``,
``zsh/site-functions``, ``man/man1``). After a change to the command line, write
them anew::

    python -m kiv.cli._generate            # into ./share
    python -m kiv.cli._generate --check    # exit 1 when they are out of date

The test suite checks that they are up to date where both libraries are installed
(they are in the ``test`` extra).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from kiv.cli import PROG, build_parser

# Where each file goes, under share/ of the source tree and of the installation.
FILES = {
    "bash": Path("bash-completion/completions") / PROG,
    "zsh": Path("zsh/site-functions") / f"_{PROG}",
    "man": Path("man/man1") / f"{PROG}.1",
}
# Arguments that name files: completed as file names.
_FILE_METAVARS = {"FILE", "PATH", "SOURCE", "DEST", "DESTINATION"}
# The man page's date line changes with the day it is made; it is left out of the
# comparison with what is in the tree.
_DATE_LINE = ".TH "


def parser() -> argparse.ArgumentParser:
    """The tool's full parser, laid out at a fixed width, file arguments marked."""
    import shtab

    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "80"
    try:
        made = build_parser(full=True)
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved
    for found in _parsers(made):
        for action in found._actions:
            metavar = action.metavar if isinstance(action.metavar, str) else None
            if metavar in _FILE_METAVARS or action.dest in ("path", "html"):
                action.complete = shtab.FILE  # type: ignore[attr-defined]
    return made


def _parsers(top: argparse.ArgumentParser):
    yield top
    for action in top._actions:
        choices = action.choices
        # The commands' parsers: the choices of the action add_subparsers made.
        if isinstance(choices, dict) and all(
            isinstance(sub, argparse.ArgumentParser) for sub in choices.values()
        ):
            for sub in dict.fromkeys(choices.values()):
                yield from _parsers(sub)


def texts() -> dict[str, str]:
    """The three files' texts: bash and zsh completion, the man page."""
    import shtab
    from argparse_manpage.manpage import Manpage

    import kiv

    made = parser()
    out = {shell: shtab.complete(made, shell=shell) for shell in ("bash", "zsh")}
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "80"
    try:
        page = Manpage(
            made,
            _data={
                "project_name": "kiv",
                "version": kiv.__version__,
                "manual_title": "kiv manual",
                "description": "inspect the GDAL drivers installed here",
            },
        )
        out["man"] = str(page)
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved
    return out


def _comparable(kind: str, text: str) -> str:
    if kind != "man":
        return text
    kept = [line for line in text.splitlines() if not line.startswith(_DATE_LINE)]
    # Python's argparse wraps long usage lines differently from release to release:
    # the pages are compared word by word.
    return " ".join(" ".join(kept).split())


def stale(root: Path) -> list[Path]:
    """The files under ``root`` that differ from what the parser gives now."""
    found = []
    for kind, text in texts().items():
        path = root / FILES[kind]
        try:
            old = path.read_text(encoding="utf-8")
        except OSError:
            found.append(path)
            continue
        if _comparable(kind, old) != _comparable(kind, text):
            found.append(path)
    return found


def write(root: Path) -> list[Path]:
    """Write the three files under ``root``; return their paths."""
    written = []
    for kind, text in texts().items():
        path = root / FILES[kind]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        written.append(path)
    return written


def main(argv: list[str] | None = None) -> int:
    """Write the files (or, with ``--check``, tell which are out of date)."""
    p = argparse.ArgumentParser(prog="python -m kiv.cli._generate")
    p.add_argument("root", nargs="?", default="share", help="the share/ folder")
    p.add_argument("--check", action="store_true", help="only check, write nothing")
    args = p.parse_args(argv)
    root = Path(args.root)
    if args.check:
        old = stale(root)
        for path in old:
            sys.stderr.write(f"out of date: {path}\n")
        return 1 if old else 0
    for path in write(root):
        sys.stdout.write(f"{path}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
