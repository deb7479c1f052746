"""Internal GDAL layer of kiv.

The compiled ``driver`` module and the pure-Python helpers it calls live here.
This package ``__init__`` imports neither, so importing it never loads GDAL.
"""
