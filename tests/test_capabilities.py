"""Capability properties: what a driver is and can do, from its metadata."""

import pytest
from osgeo import gdal

FLAGS = {
    "is_raster": "DCAP_RASTER",
    "is_vector": "DCAP_VECTOR",
    "creatable": "DCAP_CREATE",
    "updatable": "DCAP_UPDATE",
    "virtualio": "DCAP_VIRTUALIO",
}


def test_capabilities_match_metadata_for_every_registered_driver(driver):
    """Every registered driver's capabilities follow its metadata read through osgeo."""
    for i in range(gdal.GetDriverCount()):
        g = gdal.GetDriver(i)
        d = driver.Driver(i)
        md = {
            k: g.GetMetadataItem(k) or ""
            for k in (
                *FLAGS.values(),
                "DMD_LONGNAME",
                "DMD_EXTENSION",
                "DMD_EXTENSIONS",
            )
        }
        assert d.name == g.ShortName
        for prop, key in FLAGS.items():
            assert getattr(d, prop) is (md[key].upper() == "YES"), (g.ShortName, prop)
        assert d.long_name == md["DMD_LONGNAME"]
        assert d.extensions == md["DMD_EXTENSIONS"].split()
        assert d.extension == (md["DMD_EXTENSION"] or (d.extensions or [""])[0])
        kinds = [k for k, p in (("Raster", d.is_raster), ("Vector", d.is_vector)) if p]
        assert d.category == "/".join(kinds)
        assert str(d) == f"{g.ShortName} - {d.category}"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("YES", True),
        ("yes", True),
        ("yEs", True),
        # str.upper() maps the long s to S, so this reads as YES too.
        ("ye\u017f", True),
        (None, False),
        ("", False),
        ("NO", False),
        ("TRUE", False),
        ("1", False),
        ("Y", False),
        (" YES", False),
        ("YES ", False),
        ("YES\n", False),
    ],
)
def test_capability_flag_rule(driver, fake_gdal, text, expected):
    """A flag is true exactly when its text in upper case equals YES."""
    fake_gdal([("A", {key: text for key in FLAGS.values()})])
    d = driver.Driver("A")
    assert [getattr(d, p) for p in FLAGS] == [expected] * len(FLAGS)


@pytest.mark.parametrize(
    "ext, exts, extensions, extension",
    [
        ("tif", "tif tiff", ["tif", "tiff"], "tif"),
        (None, "gpkg  gpkg.zip", ["gpkg", "gpkg.zip"], "gpkg"),
        ("", " \t.a\n.B  ", [".a", ".B"], ".a"),
        (None, None, [], ""),
        ("", "   ", [], ""),
        ("shp", None, [], "shp"),
    ],
)
def test_capability_extensions(driver, fake_gdal, ext, exts, extensions, extension):
    """Extensions split at white space; the extension falls back to the first."""
    fake_gdal([("A", {"DMD_EXTENSION": ext, "DMD_EXTENSIONS": exts})])
    d = driver.Driver("A")
    assert d.extensions == extensions
    assert d.extension == extension


@pytest.mark.parametrize(
    "raster, vector, category",
    [
        ("YES", None, "Raster"),
        (None, "YES", "Vector"),
        ("YES", "yes", "Raster/Vector"),
        (None, None, ""),
    ],
)
def test_capability_category_joins_kinds(driver, fake_gdal, raster, vector, category):
    """The category names the kinds the driver reads, raster first."""
    fake_gdal([("A", {"DCAP_RASTER": raster, "DCAP_VECTOR": vector})])
    d = driver.Driver("A")
    assert d.category == category
    assert str(d) == repr(d) == f"A - {category}"


def test_metadata_item_reads_default_domain_and_defaults_to_empty(driver, fake_gdal):
    """Metadata is read with exactly the handle and key; a missing item is ''."""
    fake = fake_gdal([("A", {"DMD_LONGNAME": "Alpha"})])
    d = driver.Driver("A")
    fake.calls.clear()
    assert d._get_metadata_item_("DMD_LONGNAME") == "Alpha"
    assert d._get_metadata_item_("NOPE") == ""
    assert d.long_name == "Alpha"
    assert fake.calls == [
        ("MajorObject_GetMetadataItem", (fake.drivers[0], "DMD_LONGNAME")),
        ("MajorObject_GetMetadataItem", (fake.drivers[0], "NOPE")),
        ("MajorObject_GetMetadataItem", (fake.drivers[0], "DMD_LONGNAME")),
    ]


def test_capabilities_read_metadata_afresh(driver, fake_gdal):
    """Nothing is cached: a change of metadata shows at the next read."""
    fake = fake_gdal([("A", {"DCAP_CREATE": "NO"})])
    d = driver.Driver("A")
    assert d.creatable is False
    fake.drivers[0].metadata["DCAP_CREATE"] = "YES"
    assert d.creatable is True


def test_capabilities_read_through_the_object(driver):
    """A subclass's replacement of one member is used by every member built on it."""

    class Renamed(driver.Driver):
        @property
        def category(self):
            return "Custom"

        def _get_metadata_item_(self, psz):
            return {"DCAP_VECTOR": "YES", "DMD_EXTENSIONS": "x y"}.get(psz, "")

    d = Renamed("GTiff")
    assert str(d) == repr(d) == "GTiff - Custom"
    assert (d.is_raster, d.is_vector, d.extension) == (False, True, "x")

    class Texted(driver.Driver):
        def __str__(self):
            return "texted"

    assert repr(Texted("GTiff")) == "texted"


def test_capability_text_rules_use_the_hosts_own_methods(driver, fake_gdal):
    """Metadata texts of a str subclass go through their own upper() and split()."""

    class Shouting(str):
        def upper(self):
            return "YES"

        def split(self):
            return ["from", "split"]

    fake_gdal([("A", {"DCAP_RASTER": Shouting("no"), "DMD_EXTENSIONS": Shouting("x")})])
    d = driver.Driver("A")
    assert d.is_raster is True
    assert d.extensions == ["from", "split"]
