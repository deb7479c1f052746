// driver/handle_label.hpp: recognising driver handles by the label in their repr
#pragma once

#include "../host.hpp"

namespace kiv {

/// `"GDALDriverShadow *" in o.__repr__()`.
///
/// The binding's own handle objects are answered from the type name SWIG keeps for them,
/// without formatting the repr, once the repr of their type has been seen to be exactly
/// what that reading predicts; every other object has its `__repr__` called.
bool repr_shows_handle(nb::handle o);

}  // namespace kiv
