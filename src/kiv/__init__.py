"""kiv: geospatial data access built on GDAL.

The names most scripts need are here::

    from kiv import Driver, RasterDriver, VectorDriver, DriveStatistics
    from kiv import validate, which, trial
    from kiv import create, copy
    kiv.open("roads.gpkg")  # best called so: imported by name it hides Python's open
    from kiv import KivError, OptionError, GDALError  # every class of kiv.errors

The driver classes come from the driver module ``kiv._algos.geo.driver``;
``validate``, ``which`` and ``trial`` from ``kiv.options``; ``create`` and ``copy``
from ``kiv.write``; ``open`` from ``kiv.opening``; the exceptions from ``kiv.errors``.

Importing the package is cheap: it loads no compiled extension and calls no GDAL
function; each name loads its module when first used (and is then kept here).
"""

__version__ = "0.1.0"

# Each public name and the module that defines it.
_LAZY = {
    "Driver": "kiv._algos.geo.driver",
    "RasterDriver": "kiv._algos.geo.driver",
    "VectorDriver": "kiv._algos.geo.driver",
    "DriveStatistics": "kiv._algos.geo.driver",
    "validate": "kiv.options",
    "which": "kiv.options",
    "create": "kiv.write",
    "copy": "kiv.write",
    "advise": "kiv.advise",
    "Advice": "kiv.advise",
    "open": "kiv.opening",
    "trial": "kiv.options",
    "Trial": "kiv.options",
    "KivError": "kiv.errors",
    "OptionError": "kiv.errors",
    "ConfigError": "kiv.errors",
    "FormatError": "kiv.errors",
    "GDALError": "kiv.errors",
    "GDALWarning": "kiv.errors",
    "MissingFolderError": "kiv.errors",
    "ReadOnlyError": "kiv.errors",
    "CopyCancelled": "kiv.errors",
}

__all__ = [*_LAZY, "errors", "__version__"]

# Type checkers and editors see the names imported; typing itself is not loaded.
TYPE_CHECKING = False
if TYPE_CHECKING:  # pragma: no cover
    from kiv._algos.geo.driver import (
        Driver,
        DriveStatistics,
        RasterDriver,
        VectorDriver,
    )
    from kiv.advise import Advice, advise
    from kiv.errors import (
        ConfigError,
        CopyCancelled,
        FormatError,
        GDALError,
        GDALWarning,
        KivError,
        MissingFolderError,
        OptionError,
        ReadOnlyError,
    )
    from kiv.opening import open
    from kiv.options import Trial, trial, validate, which
    from kiv.write import copy, create
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if name == "errors":
        import importlib

        return importlib.import_module("kiv.errors")
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # the next lookup finds it without coming here
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})
