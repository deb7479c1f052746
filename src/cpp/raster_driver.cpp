// raster_driver.cpp: the raster guard, raster capabilities and raster dataset creation
#include "raster_driver.hpp"

#include "dispatch.hpp"
#include "gdal/gdal_api.hpp"
#include "services.hpp"

namespace kiv {

void raster_driver_init(nb::handle self, nb::handle name) {
  driver_init(self, name);
  if (dispatch::flag(self, dispatch::kIsRaster)) return;
  services::raise_format_error(
      concat({nb::str("\""), to_str(name), nb::str("\" is not a raster driver!")}));
}

nb::object compress_modes(nb::handle self) {
  nb::object table = dispatch::get(self, dispatch::kCreationOptionsInfo);
  if (!contains(table, T.COMPRESS)) return nb::list();
  nb::object option = getitem(table, T.COMPRESS);
  if (!contains(option, T.value)) return nb::list();
  // A new list each read: the caller must not reach into the option table.
  return checked(PySequence_List(getitem(option, T.value).ptr()));
}

bool coordinate_epoch(nb::handle self) {
  return metadata_flag(self, T.DCAP_COORDINATE_EPOCH);
}
bool copyable(nb::handle self) { return metadata_flag(self, T.DCAP_CREATECOPY); }
nb::object creation_dtypes(nb::handle self) {
  return split_rule(metadata(self, T.DMD_CREATIONDATATYPES));
}
bool sub_datasets(nb::handle self) { return metadata_flag(self, T.DMD_SUBDATASETS); }

bool raster_transformable(nb::handle self) {
  bool copy = dispatch::flag(self, dispatch::kCopyable);
  bool create = dispatch::flag(self, dispatch::kCreatable);
  return copy || create;
}

nb::object raster_create_handle(nb::handle self, nb::handle out_dst, nb::handle xsize,
                                nb::handle ysize, nb::handle bands, nb::handle dtype) {
  nb::object options = dispatch::get(self, dispatch::kCreationOptions);
  nb::object path = nb::borrow(out_dst);
  if (path.is_none()) path = memory_path(self);
  nb::object code =
      call_method(services::attr(T.dtypes), T.get_raster_dtype_code, {dtype});
  nb::object call_gdal_fun = services::attr(T.call_gdal_fun);
  gdal::Function create = gdal::function(gdal::kCreate);
  nb::object handle = dispatch::attr(self, T._driver);
  // The package's own wrapper passes the handle on unchanged and calls nothing that
  // could change it meanwhile: it gets the SWIG object itself. Another gets the handle
  // held, once checked.
  nb::object checked = gdal::binding_handle(create, handle);
  if (services::own_call_gdal_fun(call_gdal_fun)) handle = checked;
  return call(call_gdal_fun,
              {create.f, handle, path, xsize, ysize, bands, code, options});
}

namespace {

// Some drivers make fewer bands than asked (GTX makes one) without a word from GDAL.
void warn_if_fewer_bands(nb::handle self, nb::handle handle, nb::handle bands) {
  if (!PyLong_CheckExact(bands.ptr())) return;
  nb::object made = getattr_or_none(handle, T.RasterCount);
  if (!PyLong_CheckExact(made.ptr())) return;
  int fewer = PyObject_RichCompareBool(made.ptr(), bands.ptr(), Py_LT);
  if (fewer < 0) throw nb::python_error();
  if (!fewer) return;
  nb::object category = getattr(services::attr(T.error), T.GDALWarning);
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
  nb::object dataset = call(services::geodatabase_attr(T.GeoDatabase), {handle});
  warn_if_fewer_bands(self, handle, bands);
  return dataset;
}

}  // namespace kiv
