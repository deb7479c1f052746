// gdal/gdal_api.cpp: GDAL's C API, reached inside the library the binding loaded
#include "gdal_api.hpp"

namespace kiv::gdal {}
