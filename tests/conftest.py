"""Shared fixtures: the driver module, and a stand-in for GDAL's binding."""

import pytest
from osgeo import _gdal, gdal

import kiv._algos.geo.driver as driver_module

HANDLE_LABEL = "GDALDriverShadow *"


def pytest_report_header(config):
    return (
        f"GDAL {gdal.__version__}, {_gdal.GetDriverCount()} drivers registered"
    )


@pytest.fixture
def driver():
    """The driver module under test."""
    return driver_module


class FakeHandle:
    """A driver handle of the stand-in binding: its repr shows the handle label."""

    def __init__(self, name, metadata):
        self.short_name = name
        self.metadata = dict(metadata)

    def __repr__(self):
        return f"<Swig Object of type '{HANDLE_LABEL}' at {id(self):#x}>"


class FakeGdal:
    """A stand-in for ``_gdal`` over a registry of ``FakeHandle`` drivers.

    Every call is recorded in ``calls`` as ``(function name, args)``.
    """

    def __init__(self, drivers):
        self.drivers = [FakeHandle(name, md) for name, md in drivers]
        self.calls = []

    def GetDriverCount(self):
        self.calls.append(("GetDriverCount", ()))
        return len(self.drivers)

    def GetDriver(self, i):
        self.calls.append(("GetDriver", (i,)))
        return self.drivers[i] if 0 <= i < len(self.drivers) else None

    def GetDriverByName(self, name):
        self.calls.append(("GetDriverByName", (name,)))
        return next((h for h in self.drivers if h.short_name == name), None)

    def Driver_ShortName_get(self, h):
        self.calls.append(("Driver_ShortName_get", (h,)))
        return h.short_name

    def MajorObject_GetMetadataItem(self, h, key, *domain):
        self.calls.append(("MajorObject_GetMetadataItem", (h, key, *domain)))
        return h.metadata.get(key)

    def Driver_Create(self, *args):
        self.calls.append(("Driver_Create", args))
        return ("dataset", args)


@pytest.fixture
def fake_gdal(monkeypatch):
    """Install a stand-in ``_gdal`` on the driver module; call it with the drivers.

    ``fake_gdal([("A", {"DCAP_RASTER": "YES"}), ...])`` returns the stand-in.
    """

    def install(drivers):
        fake = FakeGdal(drivers)
        monkeypatch.setattr(driver_module, "_gdal", fake)
        return fake

    return install
