"""Run-time settings of kiv's GDAL layer.

``RasterConfig`` and ``VectorConfig`` hold settings for raster and vector output.
Both are mutable mappings and start empty; nothing is read from files or the
environment. The key used so far is ``"creation.options"``: a mapping of GDAL driver
short name to that driver's default creation options (name -> value)::

    from kiv._algos.geo import env
    env.RasterConfig["creation.options"] = {"GTiff": {"COMPRESS": "LZW"}}
    env.RasterConfig.set_driver_options("GTiff", TILED=True)   # merges
    env.RasterConfig.clear()                                    # back to defaults

Options given explicitly to a writer override these defaults. A value of ``None``
means "use the driver's own default".

``JupyterShowMaxShape`` is the largest table shown in a notebook, as a tuple
``(max rows, max columns)``; bigger tables show their head and tail with an
ellipsis between. Reassign it to change the limit; it is read afresh on each use::

    env.JupyterShowMaxShape = (40, 12)
"""

from __future__ import annotations

from collections.abc import Iterator, MutableMapping
from typing import Any

__all__ = ["Config", "RasterConfig", "VectorConfig", "JupyterShowMaxShape"]

CREATION_OPTIONS = "creation.options"


class Config(MutableMapping):
    """A mutable mapping of setting name (str) to value.

    Parameters
    ----------
    name : str
        Label used in ``repr``.
    """

    def __init__(self, name: str = "Config") -> None:
        self._name = name
        self._data: dict[str, Any] = {}

    def __getitem__(self, key: str) -> Any:
        return self._data[key]

    def __setitem__(self, key: str, value: Any) -> None:
        if not isinstance(key, str):
            raise TypeError(f"setting name must be a str, not {type(key).__name__}")
        self._data[key] = value

    def __delitem__(self, key: str) -> None:
        del self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        return f"{self._name}({self._data!r})"

    def set_driver_options(self, driver_name: str, **options: Any) -> None:
        """Merge default creation options for one driver.

        Parameters
        ----------
        driver_name : str
            GDAL driver short name, e.g. ``"GTiff"``.
        **options
            Option name -> value; they replace earlier values of the same names.
        """
        if not isinstance(driver_name, str) or not driver_name:
            raise ValueError(f"driver name must be a non-empty str: {driver_name!r}")
        per_driver = self._data.get(CREATION_OPTIONS)
        if not isinstance(per_driver, MutableMapping):
            per_driver = dict(per_driver or {})
            self._data[CREATION_OPTIONS] = per_driver
        current = per_driver.get(driver_name)
        if not isinstance(current, MutableMapping):
            current = dict(current or {})
            per_driver[driver_name] = current
        current.update(options)


RasterConfig = Config("RasterConfig")
VectorConfig = Config("VectorConfig")

JupyterShowMaxShape: tuple[int, int] = (20, 10)
