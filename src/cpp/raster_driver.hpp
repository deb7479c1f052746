// raster_driver.hpp: drivers of raster data, and raster dataset creation
#pragma once

#include "driver/driver.hpp"

namespace kiv {

/// `RasterDriver.__init__(self, name)`: the driver construction, then the raster guard.
void raster_driver_init(nb::handle self, nb::handle name);

/// `RasterDriver.compress_modes`.
nb::object compress_modes(nb::handle self);
/// `RasterDriver.coordinate_epoch`.
bool coordinate_epoch(nb::handle self);
/// `RasterDriver.copyable`.
bool copyable(nb::handle self);
/// `RasterDriver.creation_dtypes`.
nb::object creation_dtypes(nb::handle self);
/// `RasterDriver.sub_datasets`.
bool sub_datasets(nb::handle self);
/// `RasterDriver.transformable`.
bool raster_transformable(nb::handle self);

/// `RasterDriver._create_(out_dst, xsize, ysize, bands, dtype)`: the new dataset handle.
nb::object raster_create_handle(nb::handle self, nb::handle out_dst, nb::handle xsize,
                                nb::handle ysize, nb::handle bands, nb::handle dtype);

/// `RasterDriver.create(...)`: the new dataset as a `GeoDatabase`.
nb::object raster_create(nb::handle self, nb::handle out_dst, nb::handle xsize,
                         nb::handle ysize, nb::handle bands, nb::handle dtype);

}  // namespace kiv
