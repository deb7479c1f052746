// services.hpp: the package services of the sibling modules base and geodatabase
#pragma once

#include "capi.hpp"
#include "dispatch.hpp"

namespace kiv::services {

/// Imports the service names of `base`, in order, into the driver module `m`.
void load(nb::module_ m);

/// Whether `xet` is the package's own parser module, its `fromstring` still the one it
/// had when the driver module loaded.
bool own_xet(nb::handle xet);

/// `_gdal` as the package's `base` gave it when the driver module loaded: GDAL's binding
/// module, whatever the driver module's `_gdal` names now.
nb::handle loaded_gdal();

/// Whether `f` is the package's own `call_gdal_fun`, as `base` gave it at load.
bool own_call_gdal_fun(nb::handle f);

/// The driver module itself.
nb::handle module();

/// The driver module's attribute `name`, looked up at each call.
inline nb::object attr(PyObject* name) { return dispatch::module_attr(module(), name); }

/// The names taken from a sibling module at each use.
enum Imported : int {
  kGetSel,       ///< `from base import get_sel`
  kOpenFile,     ///< `from geodatabase import open_file`
  kGeoDatabase,  ///< `from geodatabase import GeoDatabase`
  kImportedCount
};

/// `from <module> import <name>` for `name`, at call time.
nb::object imported(Imported name);

/// Raises `error.FormatError(message)`.
[[noreturn]] void raise_format_error(nb::handle message);

/// Raises `error.FormatError(errors=errors, all_sels=all_sels)`.
[[noreturn]] void raise_option_error(nb::handle errors, nb::handle all_sels);

}  // namespace kiv::services
