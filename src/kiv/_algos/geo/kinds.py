"""The kinds of option a GDAL driver documents, each with its label and the metadata
item that lists them.
"""

from __future__ import annotations

from typing import NamedTuple

__all__ = ["OPTION_KINDS", "OptionKind", "kind_label", "option_label"]


class OptionKind(NamedTuple):
    """A kind of option: its key, its label and the metadata item listing them."""

    key: str
    label: str
    item: str


OPTION_KINDS: tuple[OptionKind, ...] = (
    OptionKind("dataset", "Dataset creation options", "DMD_CREATIONOPTIONLIST"),
    OptionKind("layer", "Layer creation options", "DS_LAYER_CREATIONOPTIONLIST"),
    OptionKind("open", "Open options", "DMD_OPENOPTIONLIST"),
    OptionKind(
        "multidim_dataset",
        "Multidimensional dataset creation options",
        "DMD_MULTIDIM_DATASET_CREATIONOPTIONLIST",
    ),
    OptionKind(
        "multidim_array",
        "Multidimensional array creation options",
        "DMD_MULTIDIM_ARRAY_CREATIONOPTIONLIST",
    ),
    OptionKind(
        "multidim_array_open",
        "Multidimensional array open options",
        "DMD_MULTIDIM_ARRAY_OPENOPTIONLIST",
    ),
    OptionKind(
        "multidim_attribute",
        "Multidimensional attribute creation options",
        "DMD_MULTIDIM_ATTRIBUTE_CREATIONOPTIONLIST",
    ),
    OptionKind(
        "multidim_dimension",
        "Multidimensional dimension creation options",
        "DMD_MULTIDIM_DIMENSION_CREATIONOPTIONLIST",
    ),
    # GDAL 3.12 on: options of the overviews a driver builds (GTiff, COG).
    OptionKind(
        "overview", "Overview creation options", "DMD_OVERVIEW_CREATIONOPTIONLIST"
    ),
)

_BY_KEY = {kind.key: kind for kind in OPTION_KINDS}


def kind_label(kind: str) -> str:
    """How a message names one option of ``kind`` ("dataset creation option")."""
    found = _BY_KEY.get(kind)
    return found.label.lower()[:-1] if found else kind.replace("_", " ") + " option"


def option_label(kind: str) -> str:
    """The label of a kind of option, as shown everywhere ("Open options")."""
    return _BY_KEY[kind].label
