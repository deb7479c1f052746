"""The tool fails in one line, never with a traceback, and writes pages whole."""

import os
import resource
import signal
import subprocess

import pytest
from conftest import ok


def _one_error(done):
    """The single error line of a failed run."""
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("kiv-drivers: error: ")
    return lines[0]


@pytest.mark.parametrize(
    "args", [["list", "--json"], ["report", "-"], ["show", "GTiff"]]
)
def test_full_standard_output(command, tool_env, args):
    """A full disk on stdout (ENOSPC) is one line and exit 1, also at exit."""
    with open("/dev/full", "w") as full:
        done = subprocess.run(
            [*command, *args],
            env=tool_env,
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
    line = _one_error(done)
    assert line.endswith("cannot write to standard output: No space left on device")


def _limit_file_size():
    # A file may grow to 4 KiB: writing more fails as a full disk does (EFBIG).
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("old", [None, "the old page\n"])
def test_report_to_a_full_disk_leaves_no_partial_page(command, tool_env, tmp_path, old):
    """The page is written whole or not at all: the old file stays, nothing is left."""
    page = tmp_path / "report.html"
    if old is not None:
        page.write_text(old)
    done = subprocess.run(
        [*command, "report", page],
        env=tool_env,
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=_limit_file_size,
    )
    assert _one_error(done).startswith(f"kiv-drivers: error: cannot write {page}: ")
    assert sorted(os.listdir(tmp_path)) == ([] if old is None else ["report.html"])
    if old is not None:
        assert page.read_text() == old


def test_pages_replace_files_keep_mode_and_links(run, tmp_path):
    """A page replaces a file in place: its mode stays, a link keeps its target."""
    target = tmp_path / "real.html"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "link.html"
    link.symlink_to(target)
    ok(run("list", "--html", link))
    assert link.is_symlink() and target.read_text().startswith("<!DOCTYPE html>")
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.html", "real.html"]


def test_a_name_cannot_forge_an_error_line(run):
    """Line breaks and control characters in a name are written as escapes."""
    done = run("show", "gtif\nkiv-drivers: error: forged\x1b[2J")
    line = _one_error(done)
    assert "gtif\\nkiv-drivers: error: forged\\x1b[2J" in line


@pytest.mark.parametrize("name", ["gtif", "GTif"])
def test_refused_driver_names_get_the_close_one(run, name):
    for command in (["show", name], ["check", name, "X=1"], ["diff", name, "PNG"]):
        assert _one_error(run(*command)).endswith(f'"{name}" is not a driver! (GTiff?)')


def test_show_counts_positions_from_the_end(run, registry):
    """-1 is the last driver, as DriveStatistics()[-1] is; past the start is refused."""
    last = ok(run("show", "--json", "-1"))
    assert last == ok(run("show", "--json", str(len(registry) - 1)))
    line = _one_error(run("show", str(-len(registry) - 1)))
    assert f"no driver at position {-len(registry) - 1}" in line


def test_validate_names_an_option_whose_value_cannot_be_written():
    from kiv.options import OptionError, validate

    with pytest.raises(OptionError) as info:
        validate("GTiff", ZLEVEL=10**5000)
    assert [p.name for p in info.value.problems] == ["ZLEVEL"]
    assert "ZLEVEL=<int of " in str(info.value)
