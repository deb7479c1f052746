// vector_driver.hpp: drivers of vector data, and vector dataset creation
#pragma once

#include "driver/driver.hpp"

namespace kiv {

/// `VectorDriver.__init__(self, name)`: the driver construction, then the vector guard.
void vector_driver_init(nb::handle self, nb::handle name);

/// `VectorDriver.creation_ftypes`.
nb::object creation_ftypes(nb::handle self);
/// `VectorDriver.dimension`.
nb::object dimension(nb::handle self);
/// `VectorDriver.multi_layers`.
bool multi_layers(nb::handle self);
/// `VectorDriver.sql_dialects`.
nb::object sql_dialects(nb::handle self);
/// `VectorDriver.transformable`.
bool vector_transformable(nb::handle self);

/// `VectorDriver._create_(out_dst)`: the new dataset handle.
nb::object vector_create_handle(nb::handle self, nb::handle out_dst);

/// `VectorDriver.create(out_dst)`: the new dataset as a `GeoDatabase`.
nb::object vector_create(nb::handle self, nb::handle out_dst);

}  // namespace kiv
