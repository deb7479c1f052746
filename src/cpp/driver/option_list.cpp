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
  nb::object f = services::attr(interned.read_xml_to_dict);
  if (f.ptr() == own_read_xml_to_dict) return read_xml_to_dict(text);
  return call(f, {text});
}

// The configured defaults of every driver, and which configuration gave them.
struct Defaults {
  nb::object opts;
  PyObject* config = nullptr;
};

// The configuration that seeds a driver's table: for `raster` None the driver's own kind
// (raster first), for True raster drivers only, for False vector drivers only; null for
// none.
PyObject* config_for(nb::handle self, nb::handle raster) {
  if (raster.is_none())
    return dispatch::flag(self, dispatch::kIsRaster) ? interned.RasterConfig
                                                     : interned.VectorConfig;
  if (truthy(raster))
    return dispatch::flag(self, dispatch::kIsRaster) ? interned.RasterConfig : nullptr;
  return dispatch::flag(self, dispatch::kIsVector) ? interned.VectorConfig : nullptr;
}

// `config.get("creation.options", {})` of `env.<config_name>`; none for null.
Defaults configured_defaults(PyObject* config_name) {
  if (!config_name) return {};
  nb::object config = getattr(services::attr(interned.env), config_name);
  return {call_method(config, interned.get, {interned.creation_dot_options, nb::dict()}),
          config_name};
}

// A configuration of the wrong shape: the table is not stored, so every request reports
// it again instead of going on without the defaults.
struct BadConfig : nb::python_error {};

// Stores this driver's configured defaults as the "current" value of matching options.
void seed(nb::handle self, nb::handle table, const Defaults& defaults) {
  nb::handle def_opts = defaults.opts;
  if (!def_opts.is_valid() || def_opts.is_none() || !truthy(def_opts)) return;
  nb::object name = dispatch::get(self, dispatch::kName);
  nb::object mine = call_method(def_opts, interned.get, {name, nb::dict()});
  if (getattr_or_none(mine, interned.items).is_none()) {
    PyErr_Format(PyExc_TypeError,
                 "env.%U.get('creation.options')[%R] must map option names to "
                 "values, not %s",
                 defaults.config, name.ptr(), Py_TYPE(mine.ptr())->tp_name);
    throw BadConfig();
  }
  for_each_item(mine, [&](nb::handle key, nb::handle value) {
    if (contains(table, key)) setitem(getitem(table, key), interned.current, value);
  });
}

#if !KIV_NO_FAST_XML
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
  if (!xet_limit(xet, interned.MAX_INPUT_LENGTH, limits.max_length) ||
      !xet_limit(xet, interned.MAX_DEPTH, limits.max_depth))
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
  own_read_xml_to_dict = getattr(m, interned.read_xml_to_dict).release().ptr();
}

nb::object read_xml_to_dict(nb::handle xlm_str) {
  nb::dict table;
  if (!truthy(xlm_str)) return table;
  nb::object xet = services::attr(interned.xet);
#if !KIV_NO_FAST_XML
  nb::object native = read_xml_natively(xet, xlm_str);
  if (native.is_valid()) return native;
#endif
  nb::object root = call_method(xet, interned.fromstring, {xlm_str});
  nb::object options = checked(PyObject_GetIter(root.ptr()));
  while (PyObject* o = PyIter_Next(options.ptr())) {
    nb::object option = nb::steal(o);
    nb::object info = getattr(option, interned.attrib);
    nb::object name = call_method(info, interned.pop, {interned.name});
    nb::list values;
    nb::object children = checked(PyObject_GetIter(option.ptr()));
    while (PyObject* c = PyIter_Next(children.ptr())) {
      nb::object child = nb::steal(c);
      values.append(getattr(child, interned.text));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyList_GET_SIZE(values.ptr()) != 0) setitem(info, interned.value, values);
    setitem(table, name, info);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return table;
}

nb::object options_info(nb::handle self, nb::handle raster, OptionKind kind) {
  bool creation = kind == OptionKind::creation;
  PyObject* slot = creation ? interned._creation_opts : interned._open_opts;
  nb::object table = dispatch::attr(self, slot);
  if (truthy(table)) return table;
  // Creation options: the kind decides which list is read (a vector driver's are its
  // layers'), so the defaults are chosen first. Open options: after the table is
  // stored, like the rest of the seeding.
  Defaults defaults;
  PyObject* key = interned.DMD_OPENOPTIONLIST;
  if (creation) {
    defaults = configured_defaults(config_for(self, raster));
    key = defaults.config == interned.VectorConfig ? interned.DS_LAYER_CREATIONOPTIONLIST
                                                   : interned.DMD_CREATIONOPTIONLIST;
  }
  nb::object fresh = read_xml_via_module(metadata(self, key));
  return install(self, slot, table, fresh, [&] {
    if (!creation) defaults = configured_defaults(config_for(self, raster));
    seed(self, fresh, defaults);
  });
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
    setitem(getitem(opts, key), interned.current, value);
  }
}

void set_options(nb::handle self, dispatch::Prop info, nb::handle kwargs) {
  nb::object opts = dispatch::get(self, info);
  nb::object method = getattr(self, interned._set_opts_);
  nb::object args = checked(PyTuple_Pack(1, opts.ptr()));
  checked(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object chosen_options(nb::handle self, dispatch::Prop info) {
  nb::object opts = dispatch::get(self, info);
  nb::dict chosen;
  for_each_item(opts, [&](nb::handle name, nb::handle option) {
    if (contains(option, interned.current))
      setitem(chosen, name, getitem(option, interned.current));
  });
  return chosen;
}

}  // namespace kiv
