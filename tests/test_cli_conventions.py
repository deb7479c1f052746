"""kiv-drivers follows the conventions of GDAL's tools and of Unix: closed and full
standard output, ``-`` for standard input, GDAL's --config, --debug and --optfile,
-q and -v, shell completion and a man page."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from kiv import cli

ROOT = Path(__file__).resolve().parent.parent


def _one_error(done, words=""):
    """The single error line of a failed run."""
    assert done.returncode == 1, (done.returncode, done.stderr)
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("kiv-drivers: error: ") and words in lines[0]
    return lines[0]


def _shell(command, tool_env, line, timeout=120, stdin=None):
    """Run the tool through the shell, with redirections in ``line``."""
    tool = shlex.join(command)
    return subprocess.run(
        ["bash", "-c", line.replace("TOOL", tool)],
        env=tool_env,
        capture_output=True,
        text=True,
        timeout=timeout,
        input=stdin,
    )


# Every command, as it runs for real, and the tool's own flags.
RUNS = [
    "list",
    "list --json",
    "show GTiff",
    "diff GTiff COG",
    "check GTiff TILED=YES",
    "check --gdal-args GTiff TILED=YES",
    "report -",
    "which out.tif",
    "--help",
    "--version",
    "list --help",
]


@pytest.mark.parametrize("args", RUNS + [f"{name} --help" for name in cli.COMMANDS])
@pytest.mark.parametrize(
    "stdout, words",
    [(">&-", "Bad file descriptor"), (">/dev/full", "No space left on device")],
)
def test_closed_or_full_stdout_one_line(command, tool_env, args, stdout, words):
    """A closed or full standard output: one line, exit 1, never a traceback."""
    done = _shell(command, tool_env, f"TOOL {args} {stdout}")
    line = _one_error(done, "cannot write to standard output")
    assert words in line


def test_closed_stdout_keeps_files_safe(command, tool_env, tmp_path):
    """Started without a standard output, a command that writes only a file does
    its work, and no file takes standard output's place."""
    page = tmp_path / "all.html"
    done = _shell(command, tool_env, f"TOOL list --html {shlex.quote(str(page))} >&-")
    assert done.returncode == 0, done.stderr
    assert page.read_text().lstrip().lower().startswith("<!doctype html")


CONFIG = '{"raster": {"GTiff": {"COMPRESS": "LZW"}}}'


# (shell line, standard input, exit code, what stdout holds, what stderr holds).
CASES = [
    # - is standard input for --defaults; a named pipe or a device is refused
    ("TOOL --defaults - check GTiff", CONFIG, 0, "COMPRESS=LZW", ""),
    ("TOOL --defaults - check --defaults - GTiff", CONFIG, 1, "", "given twice"),
    ("TOOL --defaults PIPE check GTiff", None, 1, "", "named pipe"),
    ("KIV_CONFIG=PIPE TOOL check GTiff", None, 1, "", "named pipe"),
    ("TOOL --defaults /dev/zero check GTiff", None, 1, "", "not a regular file"),
    # GDAL's own options, applied by GDAL's processor
    ("TOOL --debug on check --try GTiff TILED=YES", None, 0, "TILED=YES", "DEBUG"),
    (
        "TOOL --config CPL_DEBUG ON check --try GTiff TILED=YES",
        None,
        0,
        "TILED=YES",
        "DEBUG",
    ),
    ("TOOL --optfile OPTFILE", None, 0, '"name": "GTiff"', ""),
    ("TOOL --optfile PIPE list", None, 1, "", "not a regular file"),
    ("TOOL --optfile NOFILE list", None, 1, "", "--optfile"),
    ("TOOL --debug", None, 2, "", "LEVEL"),
    # -q and -v
    ("TOOL check GTiff compress=lzw", None, 0, "COMPRESS=LZW", "note:"),
    ("TOOL -q check GTiff compress=lzw", None, 0, "COMPRESS=LZW", ""),
    ("TOOL check -q GTiff compress=lzw", None, 0, "COMPRESS=LZW", ""),
    ("TOOL -q check GTiff COMPRES=LZW", None, 1, "", "error:"),
    ("TOOL -v check GTiff", None, 0, "", "GDAL"),
    ("TOOL -q -v list", None, 2, "", "-v"),
]


@pytest.mark.parametrize("line, stdin, code, out, err", CASES)
def test_conventions(command, tool_env, line, stdin, code, out, err):
    # A folder whose name holds none of the words the line's place-holders are.
    tmp_path = Path(tempfile.mkdtemp(prefix="kiv_conventions_"))
    try:
        _conventions(command, tool_env, tmp_path, line, stdin, code, out, err)
    finally:
        shutil.rmtree(tmp_path, ignore_errors=True)


def _conventions(command, tool_env, tmp_path, line, stdin, code, out, err):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    optfile = tmp_path / "options.txt"
    optfile.write_text(
        "# GDAL's option file: words, --config among them\n"
        "--config GDAL_SKIP PNG\nlist --raster\n--json\n"
    )
    line = (
        line.replace("PIPE", shlex.quote(str(pipe)))
        .replace("OPTFILE", shlex.quote(str(optfile)))
        .replace("NOFILE", shlex.quote(str(tmp_path / "none.txt")))
    )
    done = _shell(command, tool_env, line, timeout=60, stdin=stdin or "")
    assert done.returncode == code, done.stderr
    assert "Traceback" not in done.stderr
    assert out in done.stdout
    if err == "":
        assert done.stderr == ""
    elif err == "DEBUG":  # GDAL's own debug lines, as GDAL's tools print them
        assert any(
            not line.startswith("kiv-drivers:") for line in done.stderr.splitlines()
        ), done.stderr
    else:
        assert err in done.stderr
    if "--optfile" in line and code == 0:  # its --config applied, its words read
        assert '"name": "PNG"' not in done.stdout


def test_optfile_and_config_set_back_in_process(tmp_path):
    """Called in-process, every GDAL configuration option an option file sets is
    set back as it was when main returns."""
    optfile = tmp_path / "options.txt"
    optfile.write_text("--config KIV_TEST_OPTION 1 --debug on\nlist --json\n")
    code = (
        "import io, sys\n"
        "from osgeo import gdal\n"
        "from kiv import cli\n"
        "sys.stdout = io.StringIO()\n"
        f"status = cli.main(['--optfile', {str(optfile)!r}])\n"
        "sys.stdout = sys.__stdout__\n"
        "print(status, gdal.GetConfigOption('KIV_TEST_OPTION'),"
        " gdal.GetConfigOption('CPL_DEBUG'))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "None", "None"]


# --- completion and the man page ---------------------------------------------------


def test_completion_and_man_page_are_the_parsers():
    """The files installed with the package are what shtab and argparse-manpage
    make of the parser as it is."""
    pytest.importorskip("shtab", reason="needs shtab (the test extra)")
    pytest.importorskip("argparse_manpage", reason="needs argparse-manpage")
    from kiv.cli import _generate

    assert _generate.stale(ROOT / "share") == []
    texts = _generate.texts()
    for name in cli.COMMANDS:
        assert name in texts["bash"] and name in texts["zsh"]
        assert f"kiv\\-drivers {name}" in texts["man"]
    for flag in ("--debug", "--optfile", "--quiet", "--verbose", "--defaults"):
        assert flag.replace("-", "\\-") in texts["man"] and flag in texts["bash"]


def test_bash_completes_commands_and_flags():
    """Sourced in bash, the completion offers the commands and a command's flags."""
    script = ROOT / "share" / "bash-completion" / "completions" / "kiv-drivers"
    line = (
        f"source {shlex.quote(str(script))}; "
        "try_complete() { COMP_WORDS=($1); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); "
        'COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}; COMPREPLY=(); '
        '_shtab_kiv_drivers kiv-drivers "${COMP_WORDS[-1]}"; '
        'echo "${COMPREPLY[@]}"; }; '
        'try_complete "kiv-drivers ch"; try_complete "kiv-drivers check --j"'
    )
    done = subprocess.run(["bash", "-c", line], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["check", "--json"]


def test_installed_with_the_package():
    """The build installs the three files under the environment's share/."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    for kind in ("bash-completion/completions", "zsh/site-functions", "man/man1"):
        assert f"${{SKBUILD_DATA_DIR}}/share/{kind}" in cmake
    for kind in _generate_files():
        assert (ROOT / "share" / kind).is_file()


def _generate_files():
    return [
        "bash-completion/completions/kiv-drivers",
        "zsh/site-functions/_kiv-drivers",
        "man/man1/kiv-drivers.1",
    ]
