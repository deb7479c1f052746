// driver/handle_label.cpp: the handle label test, quick for the binding's own handles
#include "handle_label.hpp"

#include "../gdal/gdal_api.hpp"

namespace kiv {

bool repr_shows_handle(nb::handle handle) {
  // Formatting a proxy's repr costs more than making the proxy; the binding's genuine
  // handles are answered from what provably makes up their repr.
  if (gdal::quick_label(handle.ptr()) == 1) return true;
  nb::object r = call_method(handle, interned.__repr__);
  return contains(r, nb::handle(interned.handle_label));
}

}  // namespace kiv
