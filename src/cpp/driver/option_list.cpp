// driver/option_list.cpp: option-list XML to option tables, seeding, chosen options
#include "option_list.hpp"

#include <climits>

#include "../dispatch.hpp"
#include "../services.hpp"
#include "driver.hpp"
#include "option_xml.hpp"

namespace kiv {
namespace {

PyObject* own_read_xml_to_dict = nullptr;

nb::object read_xml_via_module(nb::handle text) {
  nb::object f = services::attr(T.read_xml_to_dict);
  if (f.ptr() == own_read_xml_to_dict) return read_xml_to_dict(text);
  return call(f, {text});
}

// The configured defaults of every driver, and which configuration gave them.
struct Defaults {
  nb::object opts;
  PyObject* config = nullptr;
};

// `config.get("creation.options", {})` of `env.RasterConfig` or `env.VectorConfig`.
Defaults configured_defaults(PyObject* config_name) {
  nb::object config = getattr(services::attr(T.env), config_name);
  return {call_method(config, T.get, {T.creation_dot_options, nb::dict()}), config_name};
}

// A configuration of the wrong shape: the table is not stored, so every request reports
// it again instead of going on without the defaults.
struct BadConfig : nb::python_error {};

// Stores this driver's configured defaults as the "current" value of matching options.
void seed(nb::handle self, nb::handle table, const Defaults& defaults) {
  nb::handle def_opts = defaults.opts;
  if (!def_opts.is_valid() || def_opts.is_none() || !truthy(def_opts)) return;
  nb::object name = dispatch::get(self, dispatch::kName);
  nb::object mine = call_method(def_opts, T.get, {name, nb::dict()});
  if (getattr_or_none(mine, T.items).is_none()) {
    PyErr_Format(PyExc_TypeError,
                 "env.%U.get('creation.options')[%R] must map option names to "
                 "values, not %s",
                 defaults.config, name.ptr(), Py_TYPE(mine.ptr())->tp_name);
    throw BadConfig();
  }
  for_each_item(mine, [&](nb::handle key, nb::handle value) {
    if (contains(table, key)) setitem(getitem(table, key), T.current, value);
  });
}

#ifndef KIV_NO_FAST_XML
// `xet.<name>` read as xet's own code reads its globals; false unless an exact int.
bool xet_limit(nb::handle xet, PyObject* name, long long& out) {
  PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(xet.ptr()), name);
  if (!v) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  // Beyond long long, a limit is as good as none (or as always exceeded).
  if (overflow) out = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return true;
}

// The package's own parser accepts plain XML text and nothing that could read otherwise,
// so while neither it nor its `fromstring` was replaced the table can be made without a
// tree; an invalid object sends the text through the parser.
nb::object read_xml_natively(nb::handle xet, nb::handle text) {
  if (!services::own_xet(xet)) return {};
  XmlLimits limits{};
  if (!xet_limit(xet, T.MAX_INPUT_LENGTH, limits.max_length) ||
      !xet_limit(xet, T.MAX_DEPTH, limits.max_depth))
    return {};
  return parse_option_list(text, limits);
}
#endif

// Stores the table `fresh` in `self.<slot>`, then has `prepare` seed it, so that what
// seeding reads through the object (a subclass's `name`, say) finds the table stored.
// If another thread stored a table there since `seen` was read, that one is kept and
// returned instead, unseeded by this thread, so no choice made in it is lost. An error
// while seeding leaves the table stored as seeded so far, except a configuration of the
// wrong shape: the table is then taken back, so that every request reports it again.
template <typename Prepare>
nb::object install(nb::handle self, PyObject* slot, nb::handle seen, nb::handle fresh,
                   Prepare&& prepare) {
  nb::object now = dispatch::attr(self, slot);
  if (now.ptr() != seen.ptr() && truthy(now)) return now;
  setattr(self, slot, fresh);
  try {
    prepare();
  } catch (const BadConfig&) {
    if (dispatch::attr(self, slot).ptr() == fresh.ptr()) setattr(self, slot, seen);
    throw;
  }
  return dispatch::attr(self, slot);
}

}  // namespace

void remember_option_list_names(nb::module_ m) {
  own_read_xml_to_dict = getattr(m, T.read_xml_to_dict).release().ptr();
}

nb::object read_xml_to_dict(nb::handle xlm_str) {
  nb::dict table;
  if (!truthy(xlm_str)) return table;
  nb::object xet = services::attr(T.xet);
#ifndef KIV_NO_FAST_XML
  nb::object native = read_xml_natively(xet, xlm_str);
  if (native.is_valid()) return native;
#endif
  nb::object root = call_method(xet, T.fromstring, {xlm_str});
  nb::object options = checked(PyObject_GetIter(root.ptr()));
  while (PyObject* o = PyIter_Next(options.ptr())) {
    nb::object option = nb::steal(o);
    nb::object info = getattr(option, T.attrib);
    nb::object name = call_method(info, T.pop, {T.name});
    nb::list values;
    nb::object children = checked(PyObject_GetIter(option.ptr()));
    while (PyObject* c = PyIter_Next(children.ptr())) {
      nb::object child = nb::steal(c);
      values.append(getattr(child, T.text));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyList_GET_SIZE(values.ptr()) != 0) setitem(info, T.value, values);
    setitem(table, name, info);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return table;
}

nb::object set_creation_options_info(nb::handle self, nb::handle raster) {
  nb::object table = dispatch::attr(self, T._creation_opts);
  if (truthy(table)) return table;
  Defaults def_opts;
  PyObject* key = T.DMD_CREATIONOPTIONLIST;
  if (raster.is_none()) {
    if (dispatch::flag(self, dispatch::kIsRaster)) {
      def_opts = configured_defaults(T.RasterConfig);
    } else {
      def_opts = configured_defaults(T.VectorConfig);
      key = T.DS_LAYER_CREATIONOPTIONLIST;
    }
  } else if (truthy(raster)) {
    if (dispatch::flag(self, dispatch::kIsRaster))
      def_opts = configured_defaults(T.RasterConfig);
  } else if (dispatch::flag(self, dispatch::kIsVector)) {
    def_opts = configured_defaults(T.VectorConfig);
    key = T.DS_LAYER_CREATIONOPTIONLIST;
  }
  nb::object text = metadata(self, key);
  nb::object fresh = read_xml_via_module(text);
  return install(self, T._creation_opts, table, fresh, [&] {
    seed(self, fresh, def_opts);
  });
}

nb::object set_open_options_info(nb::handle self, nb::handle raster) {
  nb::object table = dispatch::attr(self, T._open_opts);
  if (truthy(table)) return table;
  nb::object text = metadata(self, T.DMD_OPENOPTIONLIST);
  nb::object fresh = read_xml_via_module(text);
  return install(self, T._open_opts, table, fresh, [&] {
    Defaults def_opts;
    if (raster.is_none()) {
      def_opts = configured_defaults(
          dispatch::flag(self, dispatch::kIsRaster) ? T.RasterConfig : T.VectorConfig);
    } else if (truthy(raster)) {
      if (dispatch::flag(self, dispatch::kIsRaster))
        def_opts = configured_defaults(T.RasterConfig);
    } else if (dispatch::flag(self, dispatch::kIsVector)) {
      def_opts = configured_defaults(T.VectorConfig);
    }
    seed(self, fresh, def_opts);
  });
}

nb::object creation_options_info(nb::handle self, PyObject* raster) {
  return dispatch::call(self, dispatch::kSetCreationOptionsInfo, {raster});
}

nb::object open_options_info(nb::handle self, PyObject* raster) {
  return dispatch::call(self, dispatch::kSetOpenOptionsInfo, {raster});
}

void set_opts(nb::handle, nb::handle opts, nb::handle kwargs) {
  // Every name is checked before anything is written, so one unknown name changes
  // nothing.
  nb::list error_keys;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    if (!contains(opts, key)) error_keys.append(nb::handle(key));
  }
  if (PyList_GET_SIZE(error_keys.ptr()) != 0)
    services::raise_option_error(error_keys, opts);
  pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    setitem(getitem(opts, key), T.current, value);
  }
}

void set_options(nb::handle self, dispatch::Prop info, nb::handle kwargs) {
  nb::object opts = dispatch::get(self, info);
  nb::object method = getattr(self, T._set_opts_);
  nb::object args = checked(PyTuple_Pack(1, opts.ptr()));
  checked(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object chosen_options(nb::handle self, dispatch::Prop info) {
  nb::object opts = dispatch::get(self, info);
  nb::dict chosen;
  for_each_item(opts, [&](nb::handle name, nb::handle option) {
    if (contains(option, T.current)) setitem(chosen, name, getitem(option, T.current));
  });
  return chosen;
}

}  // namespace kiv
