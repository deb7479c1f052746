// drive_statistics.hpp: a snapshot of the driver registry, its lookups, lists and table
#pragma once

#include "capi.hpp"
#include "dispatch.hpp"

namespace kiv {

/// `DriveStatistics.__init__(self)`: one plain `Driver` per registry position.
void statistics_init(nb::handle self);

/// `len(stats)`.
Py_ssize_t statistics_len(nb::handle self);

/// `stats[indices]`: by position (list rules) or by case-insensitive short name.
nb::object statistics_getitem(nb::handle self, nb::handle indices);

/// The drivers whose property `prop` is true; `prop` is the flag of GDAL's item `key`.
nb::list drivers_with(nb::handle self, dispatch::Prop prop, PyObject* key);

/// The drivers whose `category` contains `word` ("Raster" or "Vector"), which is so
/// exactly when GDAL's flag `key` (DCAP_RASTER or DCAP_VECTOR) is set.
nb::list drivers_of(nb::handle self, PyObject* word, PyObject* key);

/// `DriveStatistics._repr_html_`.
nb::object statistics_repr_html(nb::handle self);

}  // namespace kiv
