// gdal/gdal_api.hpp: GDAL's C API, reached inside the library the binding loaded
#pragma once

#include "../host.hpp"

namespace kiv::gdal {}
