"""Every option list of every registered driver, through the module and by hand.

Side by side in one group: the module's ``read_xml_to_dict`` over the three option
lists of all drivers, and a plain-Python loop doing the same work with the standard
library's ElementTree. A second group builds the tables through driver objects.
Nothing here is random. Run: ``./run.sh bench -k option_lists``.
"""

import xml.etree.ElementTree as ET

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo import driver

KEYS = ("DMD_CREATIONOPTIONLIST", "DS_LAYER_CREATIONOPTIONLIST", "DMD_OPENOPTIONLIST")


def all_texts():
    handles = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    return [_gdal.MajorObject_GetMetadataItem(h, k) for h in handles for k in KEYS]


def plain_read(text):
    table = {}
    if not text:
        return table
    for option in ET.fromstring(text):
        info = dict(option.attrib)
        name = info.pop("name")
        values = [v.text for v in option]
        if values:
            info["value"] = values
        table[name] = info
    return table


@pytest.mark.benchmark(group="option-lists: parse all lists of all drivers")
@pytest.mark.parametrize("impl", ["extension", "plain-elementtree"])
def test_option_lists_parse_all(benchmark, impl):
    texts = all_texts()
    read = driver.read_xml_to_dict if impl == "extension" else plain_read
    assert [read(t) for t in texts] == [plain_read(t) for t in texts]
    benchmark(lambda: [read(t) for t in texts])


@pytest.mark.benchmark(group="option-lists: fetch and parse all lists of all drivers")
@pytest.mark.parametrize("impl", ["extension", "plain-elementtree"])
def test_option_lists_fetch_and_parse_all(benchmark, impl):
    n = gdal.GetDriverCount()
    if impl == "extension":
        def run():
            out = []
            for i in range(n):
                d = driver.Driver(i)
                for k in KEYS:
                    out.append(driver.read_xml_to_dict(d._get_metadata_item_(k)))
            return out
    else:
        def run():
            out = []
            for i in range(n):
                d = gdal.GetDriver(i)
                for k in KEYS:
                    out.append(plain_read(d.GetMetadataItem(k)))
            return out
    benchmark(run)
