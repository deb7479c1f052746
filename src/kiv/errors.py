"""Every exception kiv raises on purpose, and the warning GDAL's warnings become.

All exceptions derive from ``KivError``, and each is also the built-in exception a
caller would expect, so either kind of ``except`` clause catches it::

    KivError
    ├── OptionError          (also ValueError)  options a driver would not take
    ├── ConfigError          (also ValueError)  a defaults file kiv cannot use
    ├── FormatError                             no such driver, or not of the kind asked
    └── GDALError            (also RuntimeError) GDAL refused; the message is GDAL's
        ├── MissingFolderError (also FileNotFoundError)
        ├── ReadOnlyError      (also PermissionError)
        └── CopyCancelled      the progress callback cancelled a copy

``GDALWarning`` (a ``UserWarning``) carries each warning GDAL gave during a call.
Importing this module loads neither GDAL nor the compiled extension.
"""

from kiv._algos.geo.error import (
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

__all__ = [
    "ConfigError",
    "CopyCancelled",
    "FormatError",
    "GDALError",
    "GDALWarning",
    "KivError",
    "MissingFolderError",
    "OptionError",
    "ReadOnlyError",
]
