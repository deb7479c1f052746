// raster_driver.cpp: the raster guard, raster capabilities and raster dataset creation
#include "raster_driver.hpp"

#include "dispatch.hpp"
#include "services.hpp"

namespace kiv {

void raster_driver_init(nb::handle self, nb::handle name) {
  driver_init_of_kind(self, name, dispatch::kIsRaster, "raster");
}

nb::object compress_modes(nb::handle self) {
  nb::object table = dispatch::get(self, dispatch::kCreationOptionsInfo);
  if (!contains(table, interned.COMPRESS)) return nb::list();
  nb::object option = getitem(table, interned.COMPRESS);
  if (!contains(option, interned.value)) return nb::list();
  // A new list each read: the caller must not reach into the option table.
  return checked(PySequence_List(getitem(option, interned.value).ptr()));
}

bool coordinate_epoch(nb::handle self) {
  return metadata_flag(self, interned.DCAP_COORDINATE_EPOCH);
}
bool copyable(nb::handle self) { return metadata_flag(self, interned.DCAP_CREATECOPY); }
nb::object creation_dtypes(nb::handle self) {
  return split_rule(metadata(self, interned.DMD_CREATIONDATATYPES));
}
bool sub_datasets(nb::handle self) {
  return metadata_flag(self, interned.DMD_SUBDATASETS);
}

bool raster_transformable(nb::handle self) {
  bool copy = dispatch::flag(self, dispatch::kCopyable);
  bool create = dispatch::flag(self, dispatch::kCreatable);
  return copy || create;
}

nb::object raster_create_handle(nb::handle self, nb::handle out_dst, nb::handle xsize,
                                nb::handle ysize, nb::handle bands, nb::handle dtype) {
  nb::object options = dispatch::get(self, dispatch::kCreationOptions);
  nb::object path = destination(self, out_dst);
  nb::object code = call_method(services::attr(interned.dtypes),
                                interned.get_raster_dtype_code, {dtype});
  return call_create(self, path, {xsize, ysize, bands, code, options});
}

namespace {

// Some drivers make fewer bands than asked (GTX makes one) without a word from GDAL.
void warn_if_fewer_bands(nb::handle self, nb::handle handle, nb::handle bands) {
  if (!PyLong_CheckExact(bands.ptr())) return;
  nb::object made = getattr_or_none(handle, interned.RasterCount);
  if (!PyLong_CheckExact(made.ptr())) return;
  int fewer = PyObject_RichCompareBool(made.ptr(), bands.ptr(), Py_LT);
  if (fewer < 0) throw nb::python_error();
  if (!fewer) return;
  nb::object category = getattr(services::attr(interned.error), interned.GDALWarning);
  nb::object name = to_str(dispatch::get(self, dispatch::kName));
  if (PyErr_WarnFormat(category.ptr(), 1, "%U made %S band(s) of the %S asked for",
                       name.ptr(), made.ptr(), bands.ptr()) != 0)
    throw nb::python_error();
}

}  // namespace

nb::object raster_create(nb::handle self, nb::handle out_dst, nb::handle xsize,
                         nb::handle ysize, nb::handle bands, nb::handle dtype) {
  nb::object handle =
      dispatch::call(self, dispatch::kCreate, {out_dst, xsize, ysize, bands, dtype});
  // Wrapped first: should the warning be raised as an error, the dataset object that
  // goes with it releases what was made.
  nb::object dataset = call(services::imported(services::kGeoDatabase), {handle});
  warn_if_fewer_bands(self, handle, bands);
  return dataset;
}

}  // namespace kiv
