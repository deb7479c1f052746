"""Command-line tool over the GDAL drivers installed on this machine.

``kiv-drivers`` reads everything through the driver module
``kiv._algos.geo.driver``; each command is a module of this package:

``list`` (``listing``)
    every registered driver (position, short name, long name, category,
    extensions, create / copy / update / virtual-I/O flags), optionally filtered;
    as an aligned table, JSON or a standalone HTML page.
``show NAME``
    everything GDAL publishes about one driver, and its options of each kind.
``diff A B``
    two drivers side by side: the facts that differ, and per kind of option the
    options only one has and those whose default, type or allowed values differ.
``check NAME OPTION=VALUE ...``
    validates option names (any case) and values (by each option's documented
    type, every problem reported) against the driver through ``kiv.options`` and
    prints the options then chosen (configured defaults included). Dataset
    creation options, or layer creation options of a vector driver when every
    name is one of those; ``--dataset``, ``--layer`` and ``--open`` choose.
``report FILE``
    one standalone HTML page with the full statistics table and every driver's
    details; ``--json FILE`` writes every driver as ``show --json`` gives one.
``which PATH``
    the drivers GDAL identifies an existing file with, or those that would write a
    new one (by extension or connection prefix) and the one GDAL's tools pick;
    also what ``RasterDriver().create`` / ``VectorDriver().create`` would write.
``convert SRC DST``
    a copy of a dataset in another format (``-of``, else the driver GDAL's tools
    pick for DST), its ``-co``, ``-lco`` and ``-oo`` checked first as ``check``
    checks them; a progress bar on a terminal; nothing left by a refusal, a
    failure or Ctrl-C (exit 130).

Per-driver default options come from a JSON file named by ``KIV_CONFIG`` and/or
``--defaults`` (see ``kiv._algos.geo.config``); they are merged into
``env.RasterConfig`` / ``env.VectorConfig`` before any driver is read, so the driver
objects seed them as chosen values.

``--config KEY VALUE`` (or ``--config KEY=VALUE``) sets a GDAL configuration option,
as GDAL's own tools take it, before anything is read: ``--config GDAL_SKIP GTiff``
leaves GTiff out of every list. Called in-process, ``main`` sets each option back
as it was when it returns. A JSON file given to ``--config`` (a path to a file, or
one ending in ``.json``) is still read as ``--defaults``, with a note.

Exit codes: 0 success, 1 failure (unknown driver or option, a value of the wrong
type, bad config file, unwritable output, no driver fits the path), 2 bad usage.
Each error is one line on stderr; several problems make several lines. Notes (a
name taken in another spelling, the kind of option inferred) go to stderr too.
"""

from __future__ import annotations

import argparse
import errno
import importlib
import os
import sys
from collections.abc import Sequence

from kiv.cli import _common
from kiv.cli._common import PROG, UserError

__all__ = ["main"]

CONFIG_ENV = "KIV_CONFIG"
# Command -> (its module in this package, its line in --help). When a command is given,
# only its parser is made and only its module imported; the tool's own help and its
# errors about the command list them all.
COMMANDS = {
    "list": ("listing", "list every installed driver"),
    "show": ("show", "everything GDAL says about a driver"),
    "diff": ("diff", "compare two drivers"),
    "check": ("check", "validate options for a driver"),
    "report": ("report", "write an HTML page of all drivers"),
    "which": ("which", "the drivers that fit a path"),
    "convert": ("convert", "write a dataset in another format"),
}


def _load_config(path: str, label: str | None = None) -> None:
    from kiv._algos.geo import config

    try:
        config.load(path, label)
    except config.ConfigError as exc:
        raise UserError(exc.problems) from None


def _config_option(parser: argparse.ArgumentParser, dest: str) -> None:
    parser.add_argument(
        "--defaults",
        metavar="FILE",
        action="append",
        dest=dest,
        default=[],
        help="JSON file of per-driver default options "
        '({"raster": {"GTiff": {"COMPRESS": "LZW"}}, "vector": {...}}), '
        f"read after ${CONFIG_ENV}; may be repeated",
    )
    # Read from the command line before argparse sees it (see _gdal_config): here
    # for the help only.
    parser.add_argument(
        "--config",
        metavar=("KEY", "VALUE"),
        nargs=2,
        dest=f"{dest}_gdal",
        help="set a GDAL configuration option, as GDAL's tools take it "
        "(also --config KEY=VALUE), e.g. --config GDAL_SKIP GTiff; may be repeated",
    )


class _Formatter(argparse.HelpFormatter):
    """argparse's help layout at the terminal's width, read without ``shutil``.

    argparse makes a formatter for every argument declared and imports ``shutil``
    for the width; ``list`` runs most often and has no other use for it.
    """

    def __init__(self, prog: str, **kwargs) -> None:
        if kwargs.get("width") is None:
            kwargs["width"] = _columns() - 2  # what argparse takes itself
        super().__init__(prog, **kwargs)


def _columns() -> int:
    """``shutil.get_terminal_size().columns``: COLUMNS, the terminal, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


def _is_defaults_file(word: str) -> bool:
    """Whether a word given to --config names a JSON file of defaults (the flag's
    meaning before --defaults) rather than a GDAL configuration option."""
    return word.lower().endswith(".json") or os.path.isfile(word)


def _gdal_config(argv: list[str]) -> tuple[list[str], list[tuple[str, str]]]:
    """The command line without its ``--config`` settings, and the settings.

    ``--config KEY VALUE``, ``--config KEY=VALUE`` and ``--config=KEY=VALUE`` are
    GDAL's form; a JSON file given to ``--config`` becomes ``--defaults FILE`` in
    its place, with a note. Words after ``--`` are left as they are.
    """
    rest: list[str] = []
    settings: list[tuple[str, str]] = []
    words = iter(argv)
    for word in words:
        if word == "--":
            rest += [word, *words]
            break
        if word != "--config" and not word.startswith("--config="):
            rest.append(word)
            continue
        given = word.partition("=")[2] if "=" in word else next(words, None)
        if given is None:
            _usage_error("argument --config: expected KEY VALUE or KEY=VALUE")
        elif _is_defaults_file(given):
            sys.stderr.write(
                f"{PROG}: note: --config {given} read as --defaults {given}: "
                "--config sets GDAL configuration options (KEY VALUE), as in "
                "GDAL's tools\n"
            )
            rest += ["--defaults", given]
        elif "=" in given:
            key, _, value = given.partition("=")
            settings.append((key, value))
        else:
            value = next(words, None)
            if value is None:
                _usage_error(f"argument --config: no VALUE for {given}")
            settings.append((given, value))
    for key, _ in settings:
        if not key or "\0" in key:
            _usage_error(f"argument --config: {key!r} is no configuration option")
    return rest, settings


def _usage_error(message: str) -> None:
    _parser().error(message)


class _GdalConfig:
    """GDAL configuration options set for a run, and set back as they were after.

    Drivers are registered when GDAL's binding is first imported; registering
    again after the options are set applies those that decide which drivers are
    registered (``GDAL_SKIP``, ``GDAL_DRIVER_PATH``), as GDAL's tools read them
    before they register drivers. What GDAL says meanwhile comes as notes.
    """

    def __init__(self, settings: Sequence[tuple[str, str]]) -> None:
        self.settings = list(settings)
        self.before: list[tuple[str, str | None]] = []
        self.count = 0

    def __enter__(self) -> _GdalConfig:
        if not self.settings:
            return self
        _common.module()  # says in one line when GDAL's binding is missing
        from osgeo import gdal

        self.count = gdal.GetDriverCount()
        for key, value in self.settings:
            self.before.append((key, gdal.GetConfigOption(key)))
            gdal.SetConfigOption(key, value)
        self._register(gdal)
        return self

    def __exit__(self, *exc_info) -> None:
        if not self.before:
            return
        from osgeo import gdal

        for key, value in reversed(self.before):
            gdal.SetConfigOption(key, value)
        if gdal.GetDriverCount() < self.count:  # drivers left out come back
            self._register(gdal)

    @staticmethod
    def _register(gdal) -> None:
        from kiv._algos.geo.base import ErrorCapture

        with ErrorCapture() as found:
            gdal.AllRegister()
        for _, _, message in found.records:
            sys.stderr.write(f"{PROG}: note: GDAL: {message}\n")


class _Version(argparse.Action):
    """``--version``: kiv's version and the installed GDAL's, then exit."""

    def __init__(self, option_strings, dest, **kwargs) -> None:
        super().__init__(option_strings, dest, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        import kiv

        try:
            from osgeo import gdal

            found = gdal.VersionInfo("--version")
        except ImportError:
            found = "GDAL's Python binding is not installed"
        sys.stdout.write(f"{PROG} (kiv) {kiv.__version__}\n{found}\n")
        sys.stdout.flush()
        parser.exit()


def _output_options(parser: argparse.ArgumentParser, json_help: str) -> None:
    out = parser.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help=json_help)
    out.add_argument(
        "--html",
        metavar="FILE",
        type=_common.output_path,
        help="write a standalone HTML page (- for standard output)",
    )


def _command_in(argv: Sequence[str]) -> str | None:
    """The command named on the command line (its first word that is no option),
    or None when there is none or the tool's own help comes first."""
    words = iter(argv)
    for word in words:
        if word == "--defaults":
            next(words, None)
        elif word in ("-h", "--help"):
            return None
        elif not word.startswith("-"):
            return word if word in COMMANDS else None
    return None


def _parser(argv: Sequence[str] = ()) -> argparse.ArgumentParser:
    # Before the command and after it, --defaults fills separate lists: a
    # subcommand's defaults would otherwise replace what was given before it.
    common = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    _config_option(common, "config")
    p = argparse.ArgumentParser(
        prog=PROG,
        formatter_class=_Formatter,
        description="Inspect the GDAL drivers installed here. "
        "Without a command, lists them.",
        epilog=f"Per-driver default options are also read from the JSON file named "
        f"by ${CONFIG_ENV}. --config takes GDAL's configuration options, as GDAL's "
        "tools do. Exit codes: 0 success, 1 failure, 2 bad usage.",
    )
    _config_option(p, "config_before")
    p.add_argument(
        "--version", action=_Version, help="print kiv's and GDAL's versions and exit"
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    wanted = _command_in(argv)
    for name, (module, text) in COMMANDS.items():
        if wanted not in (None, name):
            continue
        parser = sub.add_parser(
            name, parents=[common], help=text, formatter_class=_Formatter
        )
        if name == wanted:
            command = importlib.import_module(f"kiv.cli.{module}")
            command.declare(parser, _output_options)
    return p


def _parse(parser: argparse.ArgumentParser, argv: list[str]) -> argparse.Namespace:
    """Parse the command line; OPTION=VALUE items may also follow flags of ``check``.

    argparse takes a command's positionals in one run, so in ``check GPKG --layer
    A=1`` the item after the flag would be left over; it joins the others here.
    """
    args, extra = parser.parse_known_args(argv)
    if extra:
        if args.command == "check" and not any(e.startswith("-") for e in extra):
            args.options = [*args.options, *extra]
        else:
            parser.error(f"unrecognized arguments: {' '.join(extra)}")
    args.argv = argv  # the words in their order, for commands that need it
    return args


# Control characters (those that end a line among them) are written as escapes, so
# that a name holding one can neither make a line of its own nor steer the terminal.
_LINE_BREAKS = {c: repr(chr(c))[1:-1] for c in (*range(0x20), 0x7F, 0x85) if c != 0x09}
_LINE_BREAKS.update({0x2028: "\\u2028", 0x2029: "\\u2029"})


def _fail(problems: Sequence[str]) -> int:
    """One line on stderr per problem; a problem's own line breaks are escaped."""
    for problem in problems or [""]:
        sys.stderr.write(f"{PROG}: error: {problem.translate(_LINE_BREAKS)}\n")
    return 1


# What a failed write says. Files the tool writes report their own path (see
# ``_common.write``), so such an error without a path is standard output's.
_WRITE_ERRORS = {errno.ENOSPC, errno.EIO, errno.EFBIG, errno.EDQUOT, errno.EPIPE}


def _drop_stdout() -> None:
    """Make what is left of standard output go nowhere, so that the interpreter's
    own flush at exit does not fail a second time."""
    if sys.stdout is not sys.__stdout__:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command-line tool; return the process exit code.

    Called in-process, it leaves the caller's standard output as it found it,
    and GDAL's configuration options too (see ``--config``).
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    # Driver texts are not all ASCII; a terminal that cannot show a character
    # gets a replacement mark rather than a failure, for this run only.
    stdout = sys.stdout
    reconfigure = getattr(stdout, "reconfigure", None)
    errors = getattr(stdout, "errors", None)
    if reconfigure is not None:
        reconfigure(errors="replace")
    try:
        return _run(argv)
    finally:
        if reconfigure is not None and errors is not None:
            try:
                stdout.reconfigure(errors=errors)
            except (OSError, ValueError):
                pass  # a stream that failed: the run said so, or its reader left


def _run(argv: list[str]) -> int:
    argv, settings = _gdal_config(argv)
    args = _parse(_parser(argv), argv)
    if args.command is None:
        argv = [*argv, "list"]
        args = _parse(_parser(argv), argv)
    try:
        try:
            with _GdalConfig(settings):
                from_env = os.environ.get(CONFIG_ENV)
                if from_env:
                    _load_config(from_env, f"{from_env} (from ${CONFIG_ENV})")
                for path in [*args.config_before, *args.config]:
                    _load_config(path)
                status = args.func(args)
                sys.stdout.flush()
                return status
        except UserError as exc:
            return _fail(exc.problems)
        except ImportError as exc:
            # Without GDAL's binding the package says so in one line; anything else
            # missing is a fault of the installation, with its traceback.
            if not str(exc).startswith("kiv needs GDAL's Python binding"):
                raise
            return _fail([str(exc)])
    except BrokenPipeError:
        # The reader went away: drop what is left instead of failing again at exit.
        _drop_stdout()
        return 1
    except OSError as exc:
        reason = exc.strerror or str(exc)
        if exc.filename is None and exc.errno in _WRITE_ERRORS:
            _drop_stdout()
            return _fail([f"cannot write to standard output: {reason}"])
        return _fail([f"{reason}: {exc.filename}" if exc.filename else reason])
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
