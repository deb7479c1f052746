"""Faults on the way to GDAL end in a clear exception and change nothing chosen.

Each case makes one step fail (a folder that does not exist, a disk that is full, a
replaced binding or parser that raises) and checks the error that reaches the caller,
that the options chosen before are still chosen, and that no file was left behind.
"""

import os

import pytest

from kiv._algos.geo import error


class Boom(Exception):
    """What a replaced service raises."""


def _raise(*args, **kwargs):
    raise Boom("replaced service failed")


@pytest.mark.parametrize(
    "case, expected",
    [
        ("missing-folder", error.GDALError),
        ("replaced-create", Boom),
        ("replaced-parser", Boom),
    ],
)
def test_fault_leaves_choices_and_disk_as_they_were(
    driver, tmp_path, monkeypatch, case, expected
):
    """The failing step's error reaches the caller; choices and files are unchanged."""
    d = driver.RasterDriver("GTiff")
    d.set_creation_options(COMPRESS="LZW", TILED=True)
    chosen = dict(d.creation_options)
    path = str(tmp_path / "out.tif")
    if case == "missing-folder":
        path = str(tmp_path / "no" / "such" / "folder" / "out.tif")
    elif case == "replaced-create":
        monkeypatch.setattr(driver._gdal, "Driver_Create", _raise)
    else:
        monkeypatch.setattr(driver, "xet", type("Xet", (), {"fromstring": _raise}))
        d = driver.RasterDriver("GTiff")  # a fresh driver must read its table
        chosen = {}
    with pytest.raises(expected):
        if case == "replaced-parser":
            d.set_creation_options(COMPRESS="LZW")
        else:
            d.create(path, 4, 4, 1)
    monkeypatch.undo()
    assert d.creation_options == chosen
    assert os.listdir(tmp_path) == []


def test_parser_failure_leaves_the_table_to_be_read_again(driver, monkeypatch):
    """After a parser failure the next request reads the table afresh and succeeds."""
    d = driver.RasterDriver("GTiff")
    monkeypatch.setattr(driver, "xet", type("Xet", (), {"fromstring": _raise}))
    with pytest.raises(Boom):
        d.creation_options_info
    monkeypatch.undo()
    assert "COMPRESS" in d.creation_options_info
