"""Help texts and call signatures of the module, its classes and their members."""

import pytest

DRIVER_INIT = """
        Create a Dataset object!

        Parameters
        ----------
        name: str.
            A driver name.

        """

RASTER_INIT = """
        Create a raster driver object.

        **Optional
        ----------
        name = str. Default 'GTiff'.
            A raster driver name.
        """

VECTOR_INIT = """
        Create a vector driver object.

        **Optional
        ----------
        name = str. Default 'ESRI Shapefile'.
            A vector driver.
        """

RASTER_CREATE = """
        Create a new Dataset with this driver.

        Parameters
        ----------
        out_dst: str.
            Path of the dataset to create. None for memory.
        xsize: int.
            Width of created raster in pixels.
        ysize: int.
            Height of created raster in pixels.
        bands: int.
            Number of bands.

        **Optional
        ----------
        dtype: int. str or RaterDataType, default = 'Float32'.
            Raster data type. Set to `dtypes.RaterDataType` for raster datasets.

        Returns
        -------
        Dataset
        """

VECTOR_CREATE = """
        Create a new Dataset with this driver.

        Parameters
        ----------
        out_dst: str.
            Path of the dataset to create. None for memory.

        Returns
        -------
        Dataset
        """

CREATION_INFO = "creation options. --> list"
OPEN_INFO = "open options. --> list"
CATEGORY = "Driver category. --> str"
CREATE_ARGS = "($self, /, out_dst, xsize, ysize, bands, dtype='Float32')"

# Per owner (None for the module): (member, help text, text signature), in the order of
# the class body; the first row, without a member, is the owner's own help text.
# Properties have no text signature.
HELP = {
    None: [
        (None, "Driver objects over the format drivers registered in GDAL.", None),
        ("_to_driver_shadow_", None, "(data, allow_error=True)"),
        ("read_xml_to_dict", None, "(xlm_str)"),
    ],
    "Driver": [
        (None, "A kiv Driver object.", None),
        ("__init__", DRIVER_INIT, "($self, /, name)"),
        ("__repr__", None, "($self, /)"),
        ("__str__", None, "($self, /)"),
        ("_get_metadata_item_", None, "($self, /, psz)"),
        ("_repr_html_", None, "($self, /)"),
        ("_set_creation_options_info_", CREATION_INFO, "($self, /, raster=None)"),
        ("_set_open_options_info_", OPEN_INFO, "($self, /, raster=None)"),
        ("_set_opts_", None, "($self, /, opts, **kwargs)"),
        ("category", CATEGORY, None),
        ("creatable", "Whether the target drive supports creation. --> bool", None),
        ("creation_options", "Creation options. --> dict", None),
        ("creation_options_info", "Creation options info. --> list", None),
        ("extension", "Driver extension. --> str", None),
        ("extensions", "Driver extensions. --> list", None),
        ("is_raster", "Is a raster driver. --> bool", None),
        ("is_vector", "Is a vector driver. --> bool", None),
        ("long_name", "Driver long name. --> str", None),
        ("name", "Driver name. --> str", None),
        ("open", None, "($self, /, in_src, sibling_files=[])"),
        ("open_options", "Open options. --> dict", None),
        ("open_options_info", "Open options info. --> list", None),
        (
            "set_creation_options",
            "Set create options! For more, see ~.creation_options_info!",
            "($self, /, **kwargs)",
        ),
        ("set_open_options", None, "($self, /, **kwargs)"),
        (
            "updatable",
            "Whether the target driver can be modified/updated. --> bool",
            None,
        ),
        (
            "virtualio",
            "Whether the raster driver supports virtual dataset. --> bool",
            None,
        ),
    ],
    "RasterDriver": [
        (None, "Raster driver object.", None),
        ("__init__", RASTER_INIT, "($self, /, name='GTiff')"),
        ("_create_", None, CREATE_ARGS),
        ("category", CATEGORY, None),
        (
            "compress_modes",
            "The compression methods supported by the raster driver.--> list",
            None,
        ),
        (
            "coordinate_epoch",
            "Whether the raster driver supports georeferencing. --> bool",
            None,
        ),
        ("copyable", "Whether the target drive supports copy. --> bool", None),
        ("create", RASTER_CREATE, CREATE_ARGS),
        ("creation_dtypes", "Supported data storage types.--> list", None),
        ("creation_options_info", CREATION_INFO, None),
        ("open_options_info", OPEN_INFO, None),
        (
            "sub_datasets",
            "Whether the raster driver supports sub dataset. --> bool",
            None,
        ),
        (
            "transformable",
            "Whether the raster driver supports transformable. --> bool",
            None,
        ),
    ],
    "VectorDriver": [
        (None, "Vector driver object.", None),
        ("__init__", VECTOR_INIT, "($self, /, name='ESRI Shapefile')"),
        ("_create_", None, "($self, /, out_dst)"),
        ("category", CATEGORY, None),
        ("create", VECTOR_CREATE, "($self, /, out_dst)"),
        ("creation_ftypes", "Supported field storage types.--> list", None),
        ("creation_options_info", CREATION_INFO, None),
        ("dimension", "Get the dimension vector driver. --> str", None),
        (
            "multi_layers",
            "Whether the vector driver supports multi layers. --> bool",
            None,
        ),
        ("open_options_info", OPEN_INFO, None),
        ("sql_dialects", "The vector driver support's sql dialects. --> list", None),
        (
            "transformable",
            "Whether the vector driver supports transformable. --> bool",
            None,
        ),
    ],
    "DriveStatistics": [
        (None, "Drive statistics object.", None),
        ("__init__", None, "($self, /)"),
        ("__len__", None, "($self, /)"),
        ("__getitem__", None, "($self, /, indices)"),
        ("creatables", "List of supported drivers that can be created. --> list", None),
        ("rasters", "List of supported drivers that can be raster. --> list", None),
        (
            "updatables",
            "List of supported drivers that can be updatables. --> list",
            None,
        ),
        ("vectors", "List of supported drivers that can be vector. --> list", None),
        (
            "virtualios",
            "List of supported drivers that can be virtualios. --> list",
            None,
        ),
        ("_repr_html_", "HTML style for Jupyter NoteBook.", "($self, /)"),
    ],
}

CASES = [
    pytest.param(
        owner,
        member,
        doc,
        signature,
        id=".".join(part for part in (owner, member) if part) or "module",
    )
    for owner, rows in HELP.items()
    for member, doc, signature in rows
]

# What every class dict holds besides the members of its class body.
CLASS_FRAME = {"__module__", "__new__", "__dict__", "__doc__", "__weakref__"}


@pytest.mark.parametrize("owner, member, doc, signature", CASES)
def test_help_text_and_signature(driver, owner, member, doc, signature):
    """Each object carries exactly its help text and its call signature."""
    holder = getattr(driver, owner) if owner else driver
    obj = vars(holder)[member] if member else holder
    assert obj.__doc__ == doc
    assert getattr(obj, "__text_signature__", None) == signature


@pytest.mark.parametrize("owner", [owner for owner in HELP if owner])
def test_class_members_in_class_body_order(driver, owner):
    """Each class defines exactly its members, in the order of its class body."""
    own = [name for name in vars(getattr(driver, owner)) if name not in CLASS_FRAME]
    assert own == [member for member, _, _ in HELP[owner] if member]
