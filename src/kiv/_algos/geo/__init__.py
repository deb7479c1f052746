"""Internal GDAL layer of kiv.

The compiled ``driver`` module and the pure-Python helpers it calls live here.
This package ``__init__`` imports neither, so importing it never loads GDAL; it only
checks that GDAL's Python binding can be found, so that its absence is said in one
line rather than as a failure deep inside the extension's start.
"""

from importlib.util import find_spec as _find_spec

try:
    _binding = _find_spec("osgeo")
except (ImportError, ValueError):
    _binding = None
if _binding is None:
    raise ImportError(
        "kiv needs GDAL's Python binding (osgeo), which is not installed: install "
        "Debian's python3-gdal, or with pip the GDAL package built for the installed "
        "libgdal"
    )
del _binding
