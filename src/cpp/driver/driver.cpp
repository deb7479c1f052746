// driver/driver.cpp: handles, construction, metadata, capabilities, open, HTML
#include "driver.hpp"

#include "../dispatch.hpp"
#include "../gdal/gdal_api.hpp"
#include "../internals.hpp"
#include "../services.hpp"
#include "handle_label.hpp"

namespace kiv {
namespace {

PyObject* the_driver_type = nullptr;
PyObject* own_to_driver_shadow = nullptr;

// Texts are never driver handles, whatever their repr shows: a short name that happens to
// contain the handle label must not be mistaken for a handle and passed on to GDAL.
bool is_text(PyObject* o) {
  return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o);
}

// `isinstance(o, Driver)`, with `Driver` looked up in the module at each call, as the
// statistics look it up to make their drivers.
bool is_driver(PyObject* o) {
  nb::object cls = services::attr(interned.Driver);
  PyTypeObject* t = Py_TYPE(o);
  if (cls.ptr() == the_driver_type) {
    if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(the_driver_type)))
      return true;
    // Ints and texts answer `__class__` with their own type, so only a metaclass hook
    // could make them instances; asking for one is what makes isinstance slow.
    if (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type) {
      static PyObject* plain =
          internals::type_lookup(&PyType_Type, interned.__instancecheck__);
      if (internals::type_lookup(Py_TYPE(the_driver_type), interned.__instancecheck__) ==
          plain)
        return false;
    }
  }
  int r = PyObject_IsInstance(o, cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// GDAL reads a name up to its first NUL: "GTiff\0junk" would be GTiff. Refused as the
// package refuses such paths and option texts.
void refuse_nul(nb::handle text) {
  Py_ssize_t at = PyUnicode_FindChar(text.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw nb::python_error();
  if (at == -1) return;
  PyErr_Format(PyExc_ValueError, "%R contains NUL, which GDAL would cut the text at",
               text.ptr());
  throw nb::python_error();
}

}  // namespace

void remember_driver_names(nb::module_ m, nb::handle type) {
  the_driver_type = type.ptr();
  own_to_driver_shadow = getattr(m, interned._to_driver_shadow_).release().ptr();
}

nb::object to_driver_shadow(nb::handle data, nb::handle allow_error) {
  // A genuine handle whose repr provably shows the label is no `Driver` either.
  if (gdal::quick_label(data.ptr()) == 1) return nb::borrow(data);
  nb::object cur = nb::borrow(data);
  if (is_driver(cur.ptr())) cur = dispatch::attr(cur, interned._driver);
  if (!is_text(cur.ptr()) && repr_shows_handle(cur)) return cur;
  nb::object inner = getattr_or_none(cur, interned.this_);
  if (truthy(inner) && !is_text(inner.ptr()) && repr_shows_handle(inner)) return inner;
  if (truthy(allow_error)) return nb::none();
  nb::object message =
      concat({nb::str("Driver("), to_str(cur), nb::str(") is incorrect!")});
  services::raise_format_error(message);
}

nb::object to_driver_shadow_via_module(nb::handle data, bool allow_error) {
  nb::object f = services::attr(interned._to_driver_shadow_);
  nb::handle flag = allow_error ? Py_True : Py_False;
  if (f.ptr() == own_to_driver_shadow) return to_driver_shadow(data, flag);
  return call(f, {data, flag});
}

void driver_init(nb::handle self, nb::handle name) {
  if (is_driver(name.ptr())) {
    setattr(self, interned._driver, dispatch::attr(name, interned._driver));
    setattr(self, interned._open_opts, dispatch::attr(name, interned._open_opts));
    setattr(self, interned._creation_opts, dispatch::attr(name, interned._creation_opts));
    return;
  }
  nb::object handle;
  if (PyLong_Check(name.ptr())) {
    nb::object found = call(gdal::function(gdal::kGetDriver).f, {name});
    handle = to_driver_shadow_via_module(found, false);
  } else if (PyUnicode_Check(name.ptr())) {
    refuse_nul(name);
    nb::object found = call(gdal::function(gdal::kGetDriverByName).f, {name});
    // An unknown short name is reported as the caller wrote it.
    if (found.is_none()) found = nb::borrow(name);
    handle = to_driver_shadow_via_module(found, false);
  } else {
    handle = to_driver_shadow_via_module(name, false);
  }
  if (dispatch::fresh(self)) {
    // No class attribute of these names: the three setattrs below would fill a new
    // instance dict in this order.
    nb::object attrs = checked(PyDict_New());
    nb::object open_opts = checked(PyDict_New());
    nb::object creation_opts = checked(PyDict_New());
    if (PyDict_SetItem(attrs.ptr(), interned._driver, handle.ptr()) != 0 ||
        PyDict_SetItem(attrs.ptr(), interned._open_opts, open_opts.ptr()) != 0 ||
        PyDict_SetItem(attrs.ptr(), interned._creation_opts, creation_opts.ptr()) != 0 ||
        PyObject_GenericSetDict(self.ptr(), attrs.ptr(), nullptr) != 0)
      throw nb::python_error();
    return;
  }
  setattr(self, interned._driver, handle);
  setattr(self, interned._open_opts, nb::dict());
  setattr(self, interned._creation_opts, nb::dict());
}

void driver_init_of_kind(nb::handle self, nb::handle name, dispatch::Prop kind_flag,
                         const char* kind) {
  driver_init(self, name);
  if (dispatch::flag(self, kind_flag)) return;
  nb::object message = checked(
      PyUnicode_FromFormat("\"%U\" is not a %s driver!", to_str(name).ptr(), kind));
  services::raise_format_error(message);
}

nb::object make_driver(nb::handle cls, nb::handle name) {
  if (!dispatch::own_class(cls) || cls.ptr() != the_driver_type) return call(cls, {name});
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  nb::object self = checked(internals::alloc_instance(type));
  driver_init(self, name);
  return self;
}

nb::object get_metadata_item(nb::handle self, nb::handle psz) {
  gdal::Function f = gdal::function(gdal::kMetadataItem);
  nb::object item = gdal::metadata_item(f, dispatch::attr(self, interned._driver), psz);
  if (truthy(item)) return item;
  return nb::borrow(interned.empty);
}

bool metadata_flag(nb::handle self, PyObject* key) {
  if (!dispatch::own_method(self, dispatch::kGetMetadataItem))
    return flag_rule(metadata(self, key));
  // `_get_metadata_item_` is ours: the flag can come straight from GDAL's text.
  gdal::Function f = gdal::function(gdal::kMetadataItem);
  nb::object handle = dispatch::attr(self, interned._driver);
  if (int flag = gdal::metadata_flag(f, handle, key); flag >= 0) return flag == 1;
  nb::object item = gdal::metadata_item(f, handle, key);
  return truthy(item) && flag_rule(item);
}

bool name_matches(nb::handle self, nb::handle lowered) {
  nb::object name;
  if (dispatch::own_prop(self, dispatch::kName)) {
    gdal::Function f = gdal::function(gdal::kShortName);
    nb::object handle = dispatch::attr(self, interned._driver);
    if (int match = gdal::short_name_matches(f, handle, lowered); match >= 0)
      return match == 1;
    name = gdal::short_name(f, handle);
  } else {
    name = dispatch::get(self, dispatch::kName);
  }
  return lower_equals(name, lowered);
}

nb::object memory_path(nb::handle self) {
  // A driver reached through a connection text ("PG:...") has no file to make in
  // memory, and some read past a text that lacks their prefix.
  nb::object prefix = metadata(self, interned.DMD_CONNECTION_PREFIX);
  if (truthy(prefix)) {
    nb::object name = to_str(dispatch::get(self, dispatch::kName));
    PyErr_Format(PyExc_ValueError,
                 "%U writes to a service (\"%U...\"), not to files: give out_dst",
                 name.ptr(), to_str(prefix).ptr());
    throw nb::python_error();
  }
  return call(services::attr(interned.mem_temp_path),
              {dispatch::get(self, dispatch::kExtension)});
}

nb::object destination(nb::handle self, nb::handle out_dst) {
  return out_dst.is_none() ? memory_path(self) : nb::borrow(out_dst);
}

nb::object call_create(nb::handle self, nb::handle path, Args<5> sizes_type_options) {
  const auto& rest = sizes_type_options;
  nb::object call_gdal_fun = services::attr(interned.call_gdal_fun);
  gdal::Function create = gdal::function(gdal::kCreate);
  nb::object handle = dispatch::attr(self, interned._driver);
  // The package's own wrapper passes the handle on unchanged and calls nothing that
  // could change it meanwhile: it gets the SWIG object itself. Another gets the handle
  // held, once checked.
  nb::object genuine = gdal::binding_handle(create, handle);
  if (services::own_call_gdal_fun(call_gdal_fun)) handle = genuine;
  return call(call_gdal_fun,
              {create.f, handle, path, rest[0], rest[1], rest[2], rest[3], rest[4]});
}

nb::object driver_str(nb::handle self) {
  nb::object name = to_str(dispatch::get(self, dispatch::kName));
  nb::object cat = to_str(dispatch::get(self, dispatch::kCategory));
  return concat({name, nb::str(" - "), cat});
}

nb::object driver_repr(nb::handle self) { return dispatch::call(self, dispatch::kStr); }

nb::object driver_name(nb::handle self) {
  gdal::Function f = gdal::function(gdal::kShortName);
  return gdal::short_name(f, dispatch::attr(self, interned._driver));
}

bool is_raster(nb::handle self) { return metadata_flag(self, interned.DCAP_RASTER); }
bool is_vector(nb::handle self) { return metadata_flag(self, interned.DCAP_VECTOR); }
bool creatable(nb::handle self) { return metadata_flag(self, interned.DCAP_CREATE); }
bool updatable(nb::handle self) { return metadata_flag(self, interned.DCAP_UPDATE); }
bool virtualio(nb::handle self) { return metadata_flag(self, interned.DCAP_VIRTUALIO); }

nb::object long_name(nb::handle self) { return metadata(self, interned.DMD_LONGNAME); }

nb::object extensions(nb::handle self) {
  return split_rule(metadata(self, interned.DMD_EXTENSIONS));
}

nb::object extension(nb::handle self) {
  nb::object ext = metadata(self, interned.DMD_EXTENSION);
  if (truthy(ext)) return ext;
  nb::object all = dispatch::get(self, dispatch::kExtensions);
  if (truthy(all)) return getitem(all, nb::int_(0));
  return nb::borrow(interned.empty);
}

nb::object category(nb::handle self) {
  bool raster = dispatch::flag(self, dispatch::kIsRaster);
  bool vector = dispatch::flag(self, dispatch::kIsVector);
  PyObject* text = raster ? (vector ? interned.raster_vector : interned.Raster)
                          : (vector ? interned.Vector : interned.empty);
  return nb::borrow(text);
}

nb::object driver_open(nb::handle self, nb::handle in_src, nb::handle sibling_files) {
  nb::object open_ops = dispatch::get(self, dispatch::kOpenOptions);
  long flags = 0;
  if (equals(dispatch::get(self, dispatch::kCategory), nb::handle(interned.Raster))) {
    flags = 26;
  } else if (equals(dispatch::get(self, dispatch::kCategory),
                    nb::handle(interned.Vector))) {
    flags = 4;
  }
  if (dispatch::flag(self, dispatch::kCreatable)) flags |= 1;
  nb::object open_file = services::imported(services::kOpenFile);
  nb::list drivers;
  drivers.append(dispatch::get(self, dispatch::kName));
  nb::object siblings = sibling_files.is_valid() ? nb::borrow(sibling_files) : nb::list();
  return call(open_file, {in_src, nb::int_(flags), drivers, open_ops, siblings});
}

nb::object driver_repr_html(nb::handle self) {
  nb::object gdata = services::attr(interned.gdata);
  nb::object dl = call(getattr(gdata, interned.KIVHTMLDetails));
  nb::dict base_info;
  base_info[nb::handle(interned.Name)] = dispatch::get(self, dispatch::kName);
  base_info[nb::handle(interned.Category)] = dispatch::get(self, dispatch::kCategory);
  base_info[nb::handle(interned.Creatable)] = dispatch::get(self, dispatch::kCreatable);
  base_info[nb::handle(interned.Extension)] = dispatch::get(self, dispatch::kExtension);
  call_method(dl, interned.set_base_info, {base_info});
  nb::dict data;
  data[nb::handle(interned.creation_options_title)] =
      dispatch::get(self, dispatch::kCreationOptionsInfo);
  data[nb::handle(interned.open_options_title)] =
      dispatch::get(self, dispatch::kOpenOptionsInfo);
  call_method(dl, interned.add_details, {data});
  return call_method(dl, interned.to_html);
}

}  // namespace kiv
