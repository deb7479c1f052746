"""Per-driver default options read from a JSON file into ``env``.

A file ``{"raster": {DRIVER: {OPTION: VALUE}}, "vector": {...}}`` (both sections
optional) names default options per driver short name; ``load`` merges them into
``env.RasterConfig`` / ``env.VectorConfig`` under ``"creation.options"``, where driver
objects read them.
"""

from __future__ import annotations

import os
from typing import Any

__all__ = ["ConfigError", "MAX_BYTES", "load"]

# A config file names a few drivers and options; anything this big is a mistake.
MAX_BYTES = 1024 * 1024


class ConfigError(ValueError):
    """A config file that cannot be read or is not of the expected shape."""


def _check_value(value: Any) -> bool:
    scalar = (str, int, float, bool, type(None))
    if isinstance(value, list):
        return all(isinstance(v, scalar) and v is not None for v in value)
    return isinstance(value, scalar)


def load(path: str | os.PathLike[str], label: str | None = None) -> None:
    """Merge a JSON config file's per-driver defaults into the package settings.

    Parameters
    ----------
    path : path-like
        A JSON file ``{"raster": {DRIVER: {OPTION: VALUE}}, "vector": {...}}``;
        both sections are optional. Values are texts, numbers, booleans, ``null``
        (the driver's own default) or lists of those.
    label : str, optional
        How to name the file in messages (default: the path).

    Raises
    ------
    ConfigError
        The file cannot be read, is not JSON or is not of that shape. Nothing is
        merged then.
    """
    from kiv._algos.geo import env

    where = label or os.fspath(path)
    try:
        # Read at most one byte past the limit: a device such as /dev/zero never ends.
        with open(path, "rb") as f:
            raw = f.read(MAX_BYTES + 1)
        if len(raw) > MAX_BYTES:
            raise ConfigError(f"config {where}: larger than {MAX_BYTES} bytes, not read")
        text = raw.decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
        raise ConfigError(f"config {where}: cannot read: {reason}") from None
    import json  # imported here: most runs never read a config

    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise ConfigError(f"config {where}: not valid JSON: {exc}") from None
    if not isinstance(data, dict):
        raise ConfigError(f"config {where}: expected a JSON object at the top")
    targets = {"raster": env.RasterConfig, "vector": env.VectorConfig}
    for section in data:
        if section not in targets:
            raise ConfigError(
                f"config {where}: unknown section {section!r} "
                "(expected 'raster' and/or 'vector')"
            )
    merges = []
    for section, per_driver in data.items():
        if not isinstance(per_driver, dict):
            raise ConfigError(f"config {where}: {section!r} must map driver names")
        for driver_name, options in per_driver.items():
            if not driver_name or not isinstance(options, dict):
                raise ConfigError(
                    f"config {where}: {section}.{driver_name!r} must map "
                    "option names to values"
                )
            for option, value in options.items():
                if not option or not _check_value(value):
                    raise ConfigError(
                        f"config {where}: {section}.{driver_name}.{option}: "
                        "a value must be a text, number, boolean, null or list"
                    )
            merges.append((targets[section], driver_name, options))
    for config, driver_name, options in merges:
        config.set_driver_options(driver_name, **options)
