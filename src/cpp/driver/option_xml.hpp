// driver/option_xml.hpp: option-list XML parsed natively into option tables
#pragma once

#include "../host.hpp"

namespace kiv {

/// The option table that `read_xml_to_dict` builds from `text` through the package's
/// parser, made here without it; an invalid object when `text` must go through the
/// parser instead (anything but plain, accepted, namespace-free XML text).
nb::object parse_option_list(nb::handle text);

}  // namespace kiv
