"""A plain-Python rendering of the driver classes, for side-by-side benchmarks only.

It follows the same rules as the extension module (handle recognition by repr,
metadata flags, category join, registry snapshot and lookups) so that the two can
be timed on the same work in one run. It is not part of the package.
"""

from kiv._algos.geo.base import _gdal, error


def _to_driver_shadow_(data, allow_error=True):
    if isinstance(data, Driver):
        data = data._driver
    if not isinstance(data, (str, bytes, bytearray)):
        if "GDALDriverShadow *" in data.__repr__():
            return data
    this = getattr(data, "this", None)
    if this and not isinstance(this, (str, bytes, bytearray)):
        if "GDALDriverShadow *" in this.__repr__():
            return this
    if allow_error:
        return None
    raise error.FormatError("Driver(" + str(data) + ") is incorrect!")


class Driver:
    def __init__(self, name):
        if isinstance(name, Driver):
            self._driver = name._driver
            self._open_opts = name._open_opts
            self._creation_opts = name._creation_opts
            return
        if isinstance(name, int):
            self._driver = _to_driver_shadow_(_gdal.GetDriver(name), False)
        elif isinstance(name, str):
            dr = _gdal.GetDriverByName(name)
            if dr is None:
                dr = name
            self._driver = _to_driver_shadow_(dr, False)
        else:
            self._driver = _to_driver_shadow_(name, False)
        self._open_opts = {}
        self._creation_opts = {}

    def __str__(self):
        return str(self.name) + " - " + str(self.category)

    def _get_metadata_item_(self, psz):
        return _gdal.MajorObject_GetMetadataItem(self._driver, psz) or ""

    @property
    def name(self):
        return _gdal.Driver_ShortName_get(self._driver)

    @property
    def is_raster(self):
        return self._get_metadata_item_("DCAP_RASTER").upper() == "YES"

    @property
    def is_vector(self):
        return self._get_metadata_item_("DCAP_VECTOR").upper() == "YES"

    @property
    def creatable(self):
        return self._get_metadata_item_("DCAP_CREATE").upper() == "YES"

    @property
    def updatable(self):
        return self._get_metadata_item_("DCAP_UPDATE").upper() == "YES"

    @property
    def virtualio(self):
        return self._get_metadata_item_("DCAP_VIRTUALIO").upper() == "YES"

    @property
    def long_name(self):
        return self._get_metadata_item_("DMD_LONGNAME")

    @property
    def extensions(self):
        return self._get_metadata_item_("DMD_EXTENSIONS").split()

    @property
    def extension(self):
        ext = self._get_metadata_item_("DMD_EXTENSION")
        if ext:
            return ext
        exts = self.extensions
        return exts[0] if exts else ""

    @property
    def category(self):
        kinds = []
        if self.is_raster:
            kinds.append("Raster")
        if self.is_vector:
            kinds.append("Vector")
        return "/".join(kinds)


class DriveStatistics:
    def __init__(self):
        self._drivers = []
        for i in range(_gdal.GetDriverCount()):
            self._drivers.append(Driver(i))

    def __len__(self):
        return len(self._drivers)

    def __getitem__(self, indices):
        if isinstance(indices, int):
            return self._drivers[indices]
        key = str(indices).lower()
        for d in self._drivers:
            if d.name.lower() == key:
                return d
        raise error.FormatError('"' + str(indices) + '" is not a driver!')

    @property
    def creatables(self):
        return [d for d in self._drivers if d.creatable]

    @property
    def rasters(self):
        return [d for d in self._drivers if "Raster" in d.category]

    @property
    def updatables(self):
        return [d for d in self._drivers if d.updatable]

    @property
    def vectors(self):
        return [d for d in self._drivers if "Vector" in d.category]

    @property
    def virtualios(self):
        return [d for d in self._drivers if d.virtualio]
