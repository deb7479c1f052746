// driver/driver.hpp: the Driver class core (handle, construction, capabilities, open,
// HTML)
#pragma once

#include "../capi.hpp"
#include "../dispatch.hpp"

namespace kiv {

/// Remembers the module's own functions and classes, to call them directly when
/// unreplaced.
void remember_driver_names(nb::module_ m, nb::handle driver_type);

/// `_to_driver_shadow_(data, allow_error)`: the handle that `data` is or holds, or None.
nb::object to_driver_shadow(nb::handle data, nb::handle allow_error);

/// `_to_driver_shadow_` as the driver module currently names it.
nb::object to_driver_shadow_via_module(nb::handle data, bool allow_error);

/// `Driver.__init__(self, name)`.
void driver_init(nb::handle self, nb::handle name);

/// The `__init__` of a driver of one kind: `driver_init`, then a FormatError
/// `"<name>" is not a <kind> driver!` unless the flag `self.<kind_flag>` holds.
void driver_init_of_kind(nb::handle self, nb::handle name, dispatch::Prop kind_flag,
                         const char* kind);

/// `cls(name)`, made directly when `cls` is `Driver` with its own `__new__`/`__init__`.
nb::object make_driver(nb::handle cls, nb::handle name);

/// `self._get_metadata_item_(key)`, called through the object.
inline nb::object metadata(nb::handle self, PyObject* key) {
  return dispatch::call(self, dispatch::kGetMetadataItem, {key});
}

/// The flag rule applied to metadata item `key`.
bool metadata_flag(nb::handle self, PyObject* key);

/// `self.name.lower() == lowered`, for a `lowered` that is already lower case.
bool name_matches(nb::handle self, nb::handle lowered);

/// `Driver._get_metadata_item_(self, psz)`.
nb::object get_metadata_item(nb::handle self, nb::handle psz);

/// `mem_temp_path(self.extension)`, the path of a new dataset in memory; refused with
/// ValueError for a driver that writes to a service rather than to files.
nb::object memory_path(nb::handle self);

/// `out_dst`, or for None `memory_path(self)`.
nb::object destination(nb::handle self, nb::handle out_dst);

/// GDAL's create of a new dataset at `path` through the package's `call_gdal_fun`:
/// `call_gdal_fun(_gdal.Driver_Create, handle, path, xsize, ysize, bands, type_code,
/// options)`, the handle being `self._driver`.
nb::object call_create(nb::handle self, nb::handle path, Args<5> sizes_type_options);

/// `Driver.__str__`.
nb::object driver_str(nb::handle self);
/// `Driver.__repr__`.
nb::object driver_repr(nb::handle self);

/// `Driver.name`.
nb::object driver_name(nb::handle self);
/// `Driver.is_raster`.
bool is_raster(nb::handle self);
/// `Driver.is_vector`.
bool is_vector(nb::handle self);
/// `Driver.creatable`.
bool creatable(nb::handle self);
/// `Driver.updatable`.
bool updatable(nb::handle self);
/// `Driver.virtualio`.
bool virtualio(nb::handle self);
/// `Driver.long_name`.
nb::object long_name(nb::handle self);
/// `Driver.extensions`.
nb::object extensions(nb::handle self);
/// `Driver.extension`.
nb::object extension(nb::handle self);
/// `Driver.category`.
nb::object category(nb::handle self);

/// `Driver.open(in_src, sibling_files)`; a missing `sibling_files` is a new empty list.
nb::object driver_open(nb::handle self, nb::handle in_src, nb::handle sibling_files);

/// `Driver._repr_html_`.
nb::object driver_repr_html(nb::handle self);

}  // namespace kiv
