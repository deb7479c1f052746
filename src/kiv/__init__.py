"""kiv: geospatial data access built on GDAL.

Importing the package is cheap: it loads no compiled extension and calls no GDAL
function; the GDAL-backed modules load when first used.
"""

__version__ = "0.1.0"
