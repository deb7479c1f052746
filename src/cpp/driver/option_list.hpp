// driver/option_list.hpp: option-list XML to option tables, and the chosen options
#pragma once

#include "../capi.hpp"
#include "../dispatch.hpp"

namespace kiv {

/// Remembers the module's own `read_xml_to_dict`, to call it directly when unreplaced.
void remember_option_list_names(nb::module_ m);

/// `read_xml_to_dict(xlm_str)`: a new option table from option-list XML.
nb::object read_xml_to_dict(nb::handle xlm_str);

/// The two kinds of option table a driver keeps.
enum class OptionKind { creation, open };

/// `Driver._set_creation_options_info_(self, raster)` and
/// `Driver._set_open_options_info_(self, raster)`: the table of `kind` held in
/// `self._creation_opts` or `self._open_opts`, read and seeded with the configured
/// defaults at the first request.
nb::object options_info(nb::handle self, nb::handle raster, OptionKind kind);

/// `Driver._set_opts_(self, opts, **kwargs)`.
void set_opts(nb::handle self, nb::handle opts, nb::handle kwargs);

/// `set_creation_options(**kwargs)` (`info` is `creation_options_info`) and
/// `set_open_options(**kwargs)` (`info` is `open_options_info`).
void set_options(nb::handle self, dispatch::Prop info, nb::handle kwargs);

/// `creation_options` and `open_options`: the chosen values of the table `self.<info>`.
nb::object chosen_options(nb::handle self, dispatch::Prop info);

}  // namespace kiv
