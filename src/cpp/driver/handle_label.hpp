// driver/handle_label.hpp: recognising driver handles by the label in their repr
#pragma once

#include "../capi.hpp"

namespace kiv {

/// `"GDALDriverShadow *" in o.__repr__()`; the binding's own driver handles are answered
/// without formatting their repr while it provably shows the label.
bool repr_shows_handle(nb::handle o);

}  // namespace kiv
