// vector_driver.cpp: the vector guard, vector capabilities and vector dataset creation
#include "vector_driver.hpp"

#include "dispatch.hpp"
#include "services.hpp"

namespace kiv {

void vector_driver_init(nb::handle self, nb::handle name) {
  driver_init_of_kind(self, name, dispatch::kIsVector, "vector");
}

nb::object creation_ftypes(nb::handle self) {
  return split_rule(metadata(self, interned.DMD_CREATIONFIELDDATATYPES));
}

nb::object dimension(nb::handle self) {
  bool z = metadata_flag(self, interned.DCAP_Z_GEOMETRIES);
  bool m = metadata_flag(self, interned.DCAP_MEASURED_GEOMETRIES);
  return nb::borrow(z ? (m ? interned.XYZM : interned.XYZ)
                      : (m ? interned.XYM : interned.XY));
}

bool multi_layers(nb::handle self) {
  return metadata_flag(self, interned.DCAP_MULTIPLE_VECTOR_LAYERS);
}
nb::object sql_dialects(nb::handle self) {
  nb::object dialects = split_rule(metadata(self, interned.SQL_DIALECTS));
  if (truthy(dialects)) return dialects;
  // GDAL publishes the dialects under this name; the short one above is never set.
  return split_rule(metadata(self, interned.DMD_SUPPORTED_SQL_DIALECTS));
}
bool vector_transformable(nb::handle self) {
  return dispatch::flag(self, dispatch::kCreatable);
}

nb::object vector_create_handle(nb::handle self, nb::handle out_dst) {
  nb::list options;
  nb::object path = destination(self, out_dst);
  nb::int_ zero(0);
  return call_create(self, path, {zero, zero, zero, zero, options});
}

nb::object vector_create(nb::handle self, nb::handle out_dst) {
  nb::object handle = dispatch::call(self, dispatch::kCreate, {out_dst});
  nb::object made = call(services::imported(services::kGeoDatabase), {handle});
  // GDAL's create takes no layer creation options: the layer creation options chosen on
  // this driver go with the dataset, for the layers the package creates in it (a dataset
  // object without that hook takes none).
  nb::object take = getattr_or_none(made, interned._take_layer_options_);
  if (!take.is_none()) call(take, {self});
  return made;
}

}  // namespace kiv
