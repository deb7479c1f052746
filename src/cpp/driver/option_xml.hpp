// driver/option_xml.hpp: option-list XML parsed natively into option tables
#pragma once

#include "../capi.hpp"

namespace kiv {

/// The limits of the package's parser (`xet.MAX_INPUT_LENGTH`, `xet.MAX_DEPTH`).
struct XmlLimits {
  long long max_length;
  long long max_depth;
};

/// The option table that `read_xml_to_dict` builds from `text` through the package's
/// parser with `limits`, made here without it; an invalid object when `text` must go
/// through the parser instead (anything but plain, accepted, namespace-free XML text).
nb::object parse_option_list(nb::handle text, XmlLimits limits);

}  // namespace kiv
