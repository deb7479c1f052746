// raster_driver.cpp: the raster guard, raster capabilities and raster dataset creation
#include "raster_driver.hpp"

#include "services.hpp"

namespace kiv {

void raster_driver_init(nb::handle self, nb::handle name) {
  driver_init(self, name);
  if (flag_attr(self, T.is_raster)) return;
  services::raise_format_error(
      concat({nb::str("\""), to_str(name), nb::str("\" is not a raster driver!")}));
}

nb::object compress_modes(nb::handle self) {
  nb::object table = getattr(self, T.creation_options_info);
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
  bool copy = flag_attr(self, T.copyable);
  bool create = flag_attr(self, T.creatable);
  return copy || create;
}

nb::object raster_create_handle(nb::handle self, nb::handle out_dst, nb::handle xsize,
                                nb::handle ysize, nb::handle bands, nb::handle dtype) {
  nb::object options = getattr(self, T.creation_options);
  nb::object path = nb::borrow(out_dst);
  if (path.is_none()) path = call(services::attr(T.mem_temp_path), {getattr(self, T.extension)});
  nb::object code = call_method(services::attr(T.dtypes), T.get_raster_dtype_code, {dtype});
  nb::object call_gdal_fun = services::attr(T.call_gdal_fun);
  nb::object create = services::gdal(T.Driver_Create);
  return call(call_gdal_fun, {create, getattr(self, T._driver), path, xsize, ysize, bands,
                              code, options});
}

nb::object raster_create(nb::handle self, nb::handle out_dst, nb::handle xsize,
                         nb::handle ysize, nb::handle bands, nb::handle dtype) {
  nb::object handle = call_method(self, T._create_, {out_dst, xsize, ysize, bands, dtype});
  return call(services::geodatabase_attr(T.GeoDatabase), {handle});
}

}  // namespace kiv
