// vector_driver.cpp: the vector guard, vector capabilities and vector dataset creation
#include "vector_driver.hpp"

#include "dispatch.hpp"
#include "gdal/gdal_api.hpp"
#include "services.hpp"

namespace kiv {

void vector_driver_init(nb::handle self, nb::handle name) {
  driver_init(self, name);
  if (dispatch::flag(self, dispatch::kIsVector)) return;
  services::raise_format_error(
      concat({nb::str("\""), to_str(name), nb::str("\" is not a vector driver!")}));
}

nb::object creation_ftypes(nb::handle self) {
  return split_rule(metadata(self, T.DMD_CREATIONFIELDDATATYPES));
}

nb::object dimension(nb::handle self) {
  bool z = metadata_flag(self, T.DCAP_Z_GEOMETRIES);
  bool m = metadata_flag(self, T.DCAP_MEASURED_GEOMETRIES);
  return nb::borrow(z ? (m ? T.XYZM : T.XYZ) : (m ? T.XYM : T.XY));
}

bool multi_layers(nb::handle self) {
  return metadata_flag(self, T.DCAP_MULTIPLE_VECTOR_LAYERS);
}
nb::object sql_dialects(nb::handle self) {
  nb::object dialects = split_rule(metadata(self, T.SQL_DIALECTS));
  if (truthy(dialects)) return dialects;
  // GDAL publishes the dialects under this name; the short one above is never set.
  return split_rule(metadata(self, T.DMD_SUPPORTED_SQL_DIALECTS));
}
bool vector_transformable(nb::handle self) {
  return dispatch::flag(self, dispatch::kCreatable);
}

nb::object vector_create_handle(nb::handle self, nb::handle out_dst) {
  nb::list options;
  nb::object path = nb::borrow(out_dst);
  if (path.is_none()) path = memory_path(self);
  nb::object call_gdal_fun = services::attr(T.call_gdal_fun);
  gdal::Function create = gdal::function(gdal::kCreate);
  nb::object handle = dispatch::attr(self, T._driver);
  // The package's own wrapper passes the handle on unchanged and calls nothing that
  // could change it meanwhile: it gets the SWIG object itself. Another gets the handle
  // held, once checked.
  nb::object checked = gdal::binding_handle(create, handle);
  if (services::own_call_gdal_fun(call_gdal_fun)) handle = checked;
  nb::int_ zero(0);
  return call(call_gdal_fun, {create.f, handle, path, zero, zero, zero, zero, options});
}

nb::object vector_create(nb::handle self, nb::handle out_dst) {
  nb::object handle = dispatch::call(self, dispatch::kCreate, {out_dst});
  nb::object made = call(services::geodatabase_attr(T.GeoDatabase), {handle});
  // GDAL's create takes no layer creation options: the layer creation options chosen on
  // this driver go with the dataset, for the layers the package creates in it (a dataset
  // object without that hook takes none).
  nb::object take = getattr_or_none(made, T._take_layer_options_);
  if (!take.is_none()) call(take, {self});
  return made;
}

}  // namespace kiv
