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

GDAL's common options ``--config KEY VALUE`` (or ``--config KEY=VALUE``), ``--debug
LEVEL`` and ``--optfile FILE`` are applied by GDAL's own ``GeneralCmdLineProcessor``
before anything is read: ``--config GDAL_SKIP GTiff`` leaves GTiff out of every
list, and GDAL's debug messages reach stderr. Called in-process, ``main`` sets every
configuration option back as it was when it returns. A JSON file given to
``--config`` (a path to a file, or one ending in ``.json``) is still read as
``--defaults``, with a note. ``-q`` leaves notes out, ``-v`` says what the run reads
and sets; ``--defaults -`` reads standard input.

Exit codes: 0 success, 1 failure (unknown driver or option, a value of the wrong
type, bad config file, unwritable output, a closed or full standard output, no
driver fits the path), 2 bad usage.
Each error is one line on stderr; several problems make several lines. Notes (a
name taken in another spelling, the kind of option inferred) go to stderr too.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import importlib
import os
import sys
from collections.abc import Sequence

from kiv.cli import _common
from kiv.cli._common import PROG, UserError
from kiv.cli._text import table as text_table

# text_table: the terminal's table layout, for the package's other text views too
# (the advice's).
__all__ = ["build_parser", "main", "text_table"]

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
    "advise": ("advise", "measure which options suit a file"),
}


def _load_config(path: str, label: str | None = None) -> None:
    from kiv._algos.geo import config

    try:
        if path == "-":  # standard input, as the tools of Unix take "-"
            stdin = sys.stdin
            if stdin is None:
                raise UserError("--defaults -: standard input is closed")
            config.load(getattr(stdin, "buffer", stdin), label or "standard input")
        else:
            config.load(path, label)
    except config.ConfigError as exc:
        raise UserError(exc.problems) from None


def _config_option(parser: argparse.ArgumentParser, dest: str) -> frozenset[str]:
    """Declare the options of the tool itself, taken before and after the command;
    return those that take a value (``_common.value_options``).
    """
    declared = []
    declared.append(
        parser.add_argument(
            "--defaults",
            metavar="FILE",
            action="append",
            dest=dest,
            default=[],
            help="JSON file of per-driver default options "
            '({"raster": {"GTiff": {"COMPRESS": "LZW"}}, "vector": {...}}), '
            f"read after ${CONFIG_ENV}; - reads standard input; may be repeated",
        )
    )
    # GDAL's own options are taken from the command line before argparse sees it
    # (see _GdalOptions): declared here for the help, completion and man page.
    declared.append(
        parser.add_argument(
            "--config",
            metavar=("KEY", "VALUE"),
            nargs=2,
            dest=f"{dest}_gdal",
            help="set a GDAL configuration option, as GDAL's tools take it "
            "(also --config KEY=VALUE), e.g. --config GDAL_SKIP GTiff; may be repeated",
        )
    )
    declared.append(
        parser.add_argument(
            "--debug",
            metavar="LEVEL",
            dest=f"{dest}_debug",
            help="GDAL's debug messages on stderr: on, off, or one category "
            "(as GDAL's tools take it: CPL_DEBUG)",
        )
    )
    declared.append(
        parser.add_argument(
            "--optfile",
            metavar="FILE",
            dest=f"{dest}_optfile",
            help="read more arguments from a file, as GDAL's tools do (one or more "
            "per line, # starts a comment)",
        )
    )
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        dest=f"{dest}_quiet",
        help="no notes on stderr: errors only",
    )
    talk.add_argument(
        "-v",
        "--verbose",
        action="count",
        dest=f"{dest}_verbose",
        default=0,
        help="also say what is read and set: GDAL's version, configuration "
        "options, files of defaults",
    )
    return _common.value_options(declared)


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
    meaning before --defaults) rather than a GDAL configuration option.
    """
    return word.lower().endswith(".json") or os.path.isfile(word)


# GDAL's common options that kiv takes (``GDALGeneralCmdLineProcessor``), with the
# number of words each takes after it.
GDAL_OPTIONS = {"--config": 2, "--debug": 1, "--optfile": 1}


def _usage_error(message: str) -> None:
    build_parser().error(message)


class _GdalOptions:
    """GDAL's common options of the command line, applied by GDAL's own processor.

    ``--config KEY VALUE``, ``--debug LEVEL`` and ``--optfile FILE`` are handed to
    ``gdal.GeneralCmdLineProcessor`` one at a time, in the order given, so that
    GDAL applies them as its own tools do; the words an option file holds take
    its place on the command line. ``--config KEY=VALUE`` is given to GDAL as
    ``KEY VALUE`` (GDAL before 3.9 takes only that), and a JSON file given to
    ``--config`` becomes ``--defaults FILE``, with a note. Words after ``--`` are
    left as they are.

    GDAL's configuration options are set back as they were when the run ends
    (all of them, read through ``CPLGetConfigOptions``, where the library is in
    reach): drivers are registered when GDAL's binding is first imported, so
    they are registered again once options are set, which applies those that
    decide which drivers there are (``GDAL_SKIP``, ``GDAL_DRIVER_PATH``), and
    again at the end if some were left out.
    """

    def __init__(self) -> None:
        self.saved: list[str] | None = None
        self.keys: dict[str, str | None] = {}
        self.count = 0
        self.used = False
        self.said: list[str] = []
        self.applied: list[list[str]] = []

    def __enter__(self) -> _GdalOptions:
        return self

    def take(self, argv: list[str]) -> list[str]:
        """The command line without GDAL's options, each applied by GDAL."""
        rest: list[str] = []
        words = list(argv)
        files = 0
        while words:
            word = words.pop(0)
            if word == "--":
                rest += [word, *words]
                break
            flag, eq, attached = word.partition("=")
            if flag not in GDAL_OPTIONS:
                rest.append(word)
                continue
            given = [attached] if eq else []
            if flag == "--config":
                if not given:
                    given = words[:1]
                    del words[:1]
                if not given:
                    _usage_error("argument --config: expected KEY VALUE or KEY=VALUE")
                if _is_defaults_file(given[0]):
                    sys.stderr.write(
                        f"{PROG}: note: --config {given[0]} read as --defaults "
                        f"{given[0]}: --config sets GDAL configuration options "
                        "(KEY VALUE), as in GDAL's tools\n"
                    )
                    rest += ["--defaults", given[0]]
                    continue
                key, eq, value = given[0].partition("=")
                if not eq:
                    if not words:
                        _usage_error(f"argument --config: no VALUE for {key}")
                    value = words.pop(0)
                if not key or "\0" in key or "\0" in value:
                    _usage_error(
                        f"argument --config: {key!r} is no configuration option"
                    )
                given = [key, value]
            elif not given:
                given = words[:1]
                del words[:1]
                if not given:
                    what = (
                        "a LEVEL (on, off or a category)"
                        if flag == "--debug"
                        else "a FILE"
                    )
                    _usage_error(f"argument {flag}: expected {what}")
            if flag == "--optfile":
                files += 1
                if files > 64:  # an option file that names itself
                    raise UserError("--optfile: more than 64 option files read")
                _regular(given[0], "--optfile")
            words[:0] = self._apply([flag, *given])
        return rest

    def _apply(self, words: list[str]) -> list[str]:
        """Hand one option to GDAL's processor; the words it leaves (an option
        file's), to be read as if given in its place.
        """
        _common.module()  # says in one line when GDAL's binding is missing
        from osgeo import gdal

        from kiv._algos.geo.base import ErrorCapture

        self._save(gdal, words)
        with ErrorCapture() as log:
            left = gdal.GeneralCmdLineProcessor([PROG, *words])
        said = [" ".join(m.split()) for _, _, m in log.records if m.strip()]
        if left is None:
            raise UserError(
                [f"{words[0]}: GDAL: {m}" for m in said]
                or [f"{words[0]}: GDAL refused it"]
            )
        if words[0] == "--config" and gdal.GetConfigOption(words[1]) != words[2]:
            # GDAL's tools set some options (CPL_DEBUG from GDAL 3.12 on) in an
            # early pass of their own, and the processor then leaves them alone.
            gdal.SetConfigOption(words[1], words[2])
        self.said += said
        self.applied.append(words)
        return list(left[1:])

    def _save(self, gdal, words: list[str]) -> None:
        """Remember GDAL's options before the first one is set, and register its
        drivers again once the run's options are in place (see ``apply``).
        """
        self.used = True
        if self.saved is None and not self.keys:
            self.count = gdal.GetDriverCount()
            from kiv._algos.geo import gdal_api

            try:
                self.saved = gdal_api.config_options()
            except OSError:
                self.saved = None
        key = {"--config": words[1:2], "--debug": ["CPL_DEBUG"]}.get(words[0], [])
        for name in key:  # without the library, these at least are set back
            self.keys.setdefault(name, gdal.GetConfigOption(name))

    def register(self) -> None:
        """Register GDAL's drivers again under the options given; GDAL's words
        meanwhile come as notes.
        """
        if not self.used:
            return
        from osgeo import gdal

        _register(gdal)
        for message in self.said:
            sys.stderr.write(f"{PROG}: note: GDAL: {message}\n")

    def __exit__(self, *exc_info) -> None:
        if not self.used:
            return
        from osgeo import gdal

        if self.saved is not None:
            from kiv._algos.geo import gdal_api

            gdal_api.set_config_options(self.saved)
        else:
            for key, value in self.keys.items():
                gdal.SetConfigOption(key, value)
        if gdal.GetDriverCount() < self.count:  # drivers left out come back
            _register(gdal)


def _register(gdal) -> None:
    from kiv._algos.geo.base import ErrorCapture

    with ErrorCapture() as found:
        gdal.AllRegister()
    for _, _, message in found.records:
        sys.stderr.write(f"{PROG}: note: GDAL: {message}\n")


def _regular(path: str, flag: str) -> None:
    """Refuse a file that is not a regular one (a named pipe would be waited on)."""
    import stat

    try:
        mode = os.stat(path).st_mode
    except OSError as exc:
        raise UserError(f"{flag} {path}: cannot read: {exc.strerror or exc}") from None
    if not stat.S_ISREG(mode):
        raise UserError(f"{flag} {path}: not a regular file")


class _Debug:
    """GDAL's debug messages (``CPL_DEBUG``, set by ``--debug``, ``--config`` or the
    environment) on stderr, as GDAL's tools print them, for the run.

    The package sends the debug messages of the GDAL calls it makes to the
    ``logging`` logger ``kiv.gdal`` (see ``ErrorCapture``); the tool gives that
    logger a handler that writes each message on a line of stderr.
    """

    def __init__(self) -> None:
        self.handler = None

    def __enter__(self) -> _Debug:
        loaded = "osgeo._gdal" in sys.modules or "osgeo.gdal" in sys.modules
        if not loaded and not os.environ.get("CPL_DEBUG"):
            return self
        try:
            from osgeo import _gdal
        except ImportError:
            return self
        if _gdal.GetConfigOption("CPL_DEBUG") is None:
            return self
        import logging

        logger = logging.getLogger("kiv.gdal")
        self.handler = logging.StreamHandler(sys.stderr)
        self.handler.setFormatter(logging.Formatter("%(message)s"))
        self.level, self.propagate = logger.level, logger.propagate
        logger.addHandler(self.handler)
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        return self

    def __exit__(self, *exc_info) -> None:
        if self.handler is None:
            return
        import logging

        logger = logging.getLogger("kiv.gdal")
        logger.removeHandler(self.handler)
        logger.setLevel(self.level)
        logger.propagate = self.propagate


class _Notes:
    """With ``-q``: the run's notes on stderr are left out, errors kept.

    Every command writes its notes as whole lines ``kiv-drivers: note: ...`` to
    ``sys.stderr``; for the run, it is replaced by a filter that drops them.
    """

    def __init__(self, stream, quiet: bool) -> None:
        self.stream = stream
        self.quiet = quiet
        self.pending = ""

    def write(self, text: str) -> int:
        if not self.quiet:
            return self.stream.write(text)
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if not line.startswith(f"{PROG}: note: "):
                self.stream.write(line + "\n")
        return len(text)

    def flush(self) -> None:
        if self.pending and not self.pending.startswith(f"{PROG}: note: "):
            self.stream.write(self.pending)
        self.pending = ""
        self.stream.flush()

    def __getattr__(self, name: str):
        return getattr(self.stream, name)


def _info(args: argparse.Namespace, gdal_options: _GdalOptions, verbose: int) -> None:
    """With ``-v``: what the run reads and sets, as notes."""
    if not verbose:
        return
    from osgeo import gdal

    lines = [
        f"{gdal.VersionInfo('--version')}, {gdal.GetDriverCount()} drivers registered"
    ]
    lines += [f"GDAL's {' '.join(words)} applied" for words in gdal_options.applied]
    from_env = os.environ.get(CONFIG_ENV)
    if from_env:
        lines.append(f"defaults read from {from_env} (from ${CONFIG_ENV})")
    lines += [
        f"defaults read from {'standard input' if p == '-' else p}"
        for p in [*args.config_before, *args.config]
    ]
    for line in lines:
        sys.stderr.write(f"{PROG}: note: {line}\n")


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
    or None when there is none or the tool's own help comes first.
    """
    words = iter(argv)
    for word in words:
        if word == "--defaults":
            next(words, None)
        elif word in ("-h", "--help"):
            return None
        elif not word.startswith("-"):
            return word if word in COMMANDS else None
    return None


def build_parser(
    argv: Sequence[str] = (), full: bool = False
) -> argparse.ArgumentParser:
    """The tool's parser: every command's arguments with ``full`` (for completion
    and the man page), else only those of the command named in ``argv``.
    """
    # Before the command and after it, --defaults fills separate lists: a
    # subcommand's defaults would otherwise replace what was given before it.
    common = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    common_values = _config_option(common, "config")
    p = argparse.ArgumentParser(
        prog=PROG,
        formatter_class=_Formatter,
        description="Inspect the GDAL drivers installed here. "
        "Without a command, lists them.",
        epilog=f"Per-driver default options are also read from the JSON file named "
        f"by ${CONFIG_ENV}. --config, --debug and --optfile are GDAL's own, applied "
        "by GDAL as its tools apply them. Exit codes: 0 success, 1 failure, 2 bad "
        "usage.",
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
        parser.set_defaults(value_options=common_values)
        if name == wanted or full:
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


def _fail(problems: Sequence[str]) -> int:
    """One line on stderr per problem; a problem's own line breaks are escaped."""
    for problem in problems or [""]:
        sys.stderr.write(f"{PROG}: error: {_common.one_line(problem)}\n")
    return 1


# What a failed write says. Files the tool writes report their own path (see
# ``_common.write``), so such an error without a path is standard output's.
_WRITE_ERRORS = {
    errno.ENOSPC,
    errno.EIO,
    errno.EFBIG,
    errno.EDQUOT,
    errno.EPIPE,
    errno.EBADF,
}


def _drop_stdout() -> None:
    """Make what is left of standard output go nowhere, so that the interpreter's
    own flush at exit does not fail a second time.
    """
    if sys.stdout is not sys.__stdout__ or sys.stdout is None:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


class _ClosedStdout:
    """Standard output when the tool was started without one (``>&-``): every
    write fails as writing to a closed descriptor does.
    """

    encoding = "utf-8"
    errors = "strict"

    def __init__(self) -> None:
        self.tried = False

    def write(self, text: str) -> int:
        self.tried = True
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def flush(self) -> None:
        if self.tried:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def isatty(self) -> bool:
        return False


class _Output:
    """Standard output and error for one run, set back as they were after it.

    A terminal that cannot show a character gets a replacement mark rather than a
    failure. Without a standard output (the tool started with it closed), its
    descriptor is taken by the null device, so that no file opened during the
    run takes its number, and writes fail with one line of error.
    """

    def __init__(self) -> None:
        self.stdout = sys.stdout
        self.stderr = sys.stderr
        self.errors = getattr(sys.stdout, "errors", None)
        self.closed: _ClosedStdout | None = None
        self.held_fd = False

    def __enter__(self) -> _Output:
        if sys.stdout is None:
            self.closed = _ClosedStdout()
            sys.stdout = self.closed  # type: ignore[assignment]
            try:
                os.fstat(1)
            except OSError:
                try:
                    fd = os.open(os.devnull, os.O_WRONLY)
                    if fd != 1:
                        os.dup2(fd, 1)
                        os.close(fd)
                    self.held_fd = True
                except OSError:
                    pass
        else:
            reconfigure = getattr(sys.stdout, "reconfigure", None)
            if reconfigure is not None and self.errors is not None:
                reconfigure(errors="replace")
        return self

    def quiet(self, quiet: bool) -> None:
        """Leave the run's notes out of stderr (``-q``)."""
        if quiet and self.stderr is not None:
            sys.stderr = _Notes(self.stderr, True)  # type: ignore[assignment]

    @property
    def failed(self) -> bool:
        """Whether the run tried to write to a standard output it was not given."""
        return self.closed is not None and self.closed.tried

    def __exit__(self, *exc_info) -> None:
        if isinstance(sys.stderr, _Notes):
            try:
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
        sys.stderr = self.stderr
        if self.closed is not None:
            sys.stdout = self.stdout
            if self.held_fd:
                try:
                    os.close(1)
                except OSError:
                    pass
        elif self.errors is not None and getattr(self.stdout, "reconfigure", None):
            try:
                self.stdout.reconfigure(errors=self.errors)
            except (OSError, ValueError):
                pass  # a stream that failed: the run said so, or its reader left


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command-line tool; return the process exit code.

    Called in-process, it leaves the caller's standard output and error as it
    found them, and GDAL's configuration options too (see ``--config``). Usage
    errors and ``--help`` return their exit codes (2 and 0) rather than raise
    ``SystemExit``.
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    with _Output() as output:
        status = _run(argv, output)
        if output.failed and status == 0:
            return _fail(["cannot write to standard output: Bad file descriptor"])
        return status


def _flush() -> None:
    if sys.stdout is not None:
        sys.stdout.flush()


def _exit_code(exc: SystemExit) -> int:
    if exc.code is None:
        return 0
    return exc.code if isinstance(exc.code, int) else 1


def _run(argv: list[str], output: _Output) -> int:
    try:
        try:
            with _GdalOptions() as gdal_options, contextlib.ExitStack() as stack:
                try:
                    argv = gdal_options.take(argv)
                    stack.enter_context(_Debug())  # CPL_DEBUG, however it was set
                    args = _parse(build_parser(argv), argv)
                    if args.command is None:
                        argv = [*argv, "list"]
                        args = _parse(build_parser(argv), argv)
                except SystemExit as exc:  # --help, --version, a usage error
                    _flush()
                    return _exit_code(exc)
                quiet = args.config_before_quiet or getattr(args, "config_quiet", 0)
                verbose = args.config_before_verbose + getattr(
                    args, "config_verbose", 0
                )
                if quiet and verbose:
                    _usage_error("argument -q/--quiet: not allowed with -v/--verbose")
                output.quiet(bool(quiet))
                gdal_options.register()
                _info(args, gdal_options, verbose)
                from_env = os.environ.get(CONFIG_ENV)
                if from_env:
                    _load_config(from_env, f"{from_env} (from ${CONFIG_ENV})")
                paths = [*args.config_before, *args.config]
                if paths.count("-") > 1:
                    raise UserError("--defaults -: standard input given twice")
                for path in paths:
                    _load_config(path)
                status = args.func(args)
                _flush()
                return status
        except UserError as exc:
            return _fail(exc.problems)
        except SystemExit as exc:  # a usage error found once parsed
            return _exit_code(exc)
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
