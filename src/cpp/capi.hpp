// capi.hpp: thin helpers over CPython's public C API that give C++ the interpreter's own
// semantics for calls, attributes and text rules (its internals: internals.hpp)
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kiv {
namespace nb = nanobind;

/// Interned texts used as attribute names, metadata keys and fixed values.
struct InternedTexts {
// clang-format off
#define KIV_TEXTS(X)                                                                    \
  /* attribute and method names */                                                      \
  X(_driver) X(_open_opts) X(_creation_opts) X(_drivers) X(_get_metadata_item_)         \
  X(_set_creation_options_info_) X(_set_open_options_info_) X(_set_opts_) X(_create_)   \
  X(__repr__) X(__str__) X(__call__) X(__init__) X(__new__) X(__instancecheck__)        \
  X(__module__) X(__class__) X(this_, "this") X(name) X(category) X(is_raster)          \
  X(is_vector) X(creatable) X(updatable) X(virtualio) X(extension) X(extensions)        \
  X(copyable) X(creation_options_info) X(open_options_info) X(creation_options)         \
  X(open_options) X(rasters) X(vectors) X(attrib) X(text) X(fromstring) X(get)          \
  X(items) X(pop) X(upper) X(lower) X(split)                                            \
  /* option tables */                                                                   \
  X(value) X(current) X(COMPRESS) X(creation_dot_options, "creation.options")           \
  X(MAX_INPUT_LENGTH) X(MAX_DEPTH)                                                      \
  /* services and their members */                                                      \
  X(error) X(gdata) X(dtypes) X(call_gdal_fun) X(xet) X(env) X(mem_temp_path)           \
  X(_gdal) X(get_sel) X(GeoDatabase) X(_take_layer_options_) X(open_file) X(__spec__)   \
  X(_initializing) X(__path__) X(modules) X(base_module, "kiv._algos.geo.base")         \
  X(geodatabase_module, "kiv._algos.geo.geodatabase") X(FormatError) X(errors)          \
  X(GDALWarning) X(RasterCount) X(all_sels) X(get_raster_dtype_code) X(RasterConfig)    \
  X(VectorConfig) X(JupyterShowMaxShape) X(KIVHTMLDetails) X(KIVHTMLTable)              \
  X(set_base_info) X(add_details) X(add_row) X(add_head) X(to_html) X(Driver)           \
  X(read_xml_to_dict) X(_to_driver_shadow_)                                             \
  /* the binding's functions */                                                         \
  X(GetDriver) X(GetDriverByName) X(GetDriverCount) X(Driver_ShortName_get)             \
  X(MajorObject_GetMetadataItem) X(Driver_Create)                                       \
  /* metadata items */                                                                  \
  X(DCAP_RASTER) X(DCAP_VECTOR) X(DCAP_CREATE) X(DCAP_UPDATE) X(DCAP_VIRTUALIO)         \
  X(DCAP_CREATECOPY) X(DCAP_COORDINATE_EPOCH) X(DMD_SUBDATASETS)                        \
  X(DMD_CREATIONDATATYPES) X(DMD_CREATIONFIELDDATATYPES) X(DCAP_Z_GEOMETRIES)           \
  X(DCAP_MEASURED_GEOMETRIES) X(DCAP_MULTIPLE_VECTOR_LAYERS) X(SQL_DIALECTS)            \
  X(DMD_SUPPORTED_SQL_DIALECTS) X(DMD_LONGNAME) X(DMD_EXTENSION) X(DMD_EXTENSIONS)      \
  X(DMD_CREATIONOPTIONLIST) X(DS_LAYER_CREATIONOPTIONLIST) X(DMD_OPENOPTIONLIST)        \
  X(DMD_CONNECTION_PREFIX)                                                              \
  /* fixed texts */                                                                     \
  X(Raster) X(Vector) X(raster_vector, "Raster/Vector") X(empty, "") X(YES)             \
  X(handle_label, "GDALDriverShadow *") X(XY) X(XYZ) X(XYM) X(XYZM)                     \
  X(ellipsis, "...") X(Name) X(Category) X(Creatable) X(Extension)                      \
  X(creation_options_title, "Creation Options") X(open_options_title, "Open Options")   \
  X(Rasters) X(Vectors) X(Total)
#define KIV_PICK(_1, _2, NAME, ...) NAME
#define KIV_DECLARE_1(id) PyObject* id = nullptr;
#define KIV_DECLARE_2(id, text) PyObject* id = nullptr;
#define KIV_DECLARE(...) KIV_PICK(__VA_ARGS__, KIV_DECLARE_2, KIV_DECLARE_1)(__VA_ARGS__)
  KIV_TEXTS(KIV_DECLARE)
#undef KIV_DECLARE
#undef KIV_DECLARE_1
#undef KIV_DECLARE_2
  // clang-format on
};

/// The interned texts; valid once `init_texts` has run at module load.
extern InternedTexts interned;

/// One of the interned texts named at compile time, for tables: `interned.*text`.
using InternedText = PyObject* InternedTexts::*;

/// Interns every text of `interned`; called once when the module loads.
void init_texts();

/// Whether every key of the dict `d` is exact text, so that a lookup by text runs no
/// Python code (no `__eq__` of a key object). Meant for the few keys of an instance dict.
inline bool text_keyed(PyObject* d) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}

/// Wraps a new reference from the C API, turning a null result into the pending error.
inline nb::object checked(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

/// `o.<name>`, as the host looks it up (descriptors, instance dict, __getattr__).
inline nb::object getattr(nb::handle o, PyObject* name) {
  return checked(PyObject_GetAttr(o.ptr(), name));
}

/// `getattr(o, name, None)`: only a missing attribute gives None.
nb::object getattr_or_none(nb::handle o, PyObject* name);

/// `o.<name> = v` through the host's attribute protocol.
inline void setattr(nb::handle o, PyObject* name, nb::handle v) {
  if (PyObject_SetAttr(o.ptr(), name, v.ptr()) != 0) throw nb::python_error();
}

/// The arguments of a call, written `{a, b, ...}`: their number is part of the type, so
/// every argument buffer below is sized at compile time.
template <size_t N>
using Args = const nb::handle (&)[N];

/// `f(*args)` through vectorcall.
template <size_t N>
nb::object call(nb::handle f, Args<N> args) {
  PyObject* stack[N];
  for (size_t i = 0; i < N; ++i) stack[i] = args[i].ptr();
  return checked(PyObject_Vectorcall(f.ptr(), stack, N, nullptr));
}

/// `f()`.
inline nb::object call(nb::handle f) { return checked(PyObject_CallNoArgs(f.ptr())); }

/// `self.<name>(*args)`, found through the object like any method call.
template <size_t N>
nb::object call_method(nb::handle self, PyObject* name, Args<N> args) {
  PyObject* stack[N + 1] = {self.ptr()};
  for (size_t i = 0; i < N; ++i) stack[i + 1] = args[i].ptr();
  return checked(PyObject_VectorcallMethod(
      name, stack, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `self.<name>()`.
inline nb::object call_method(nb::handle self, PyObject* name) {
  return checked(PyObject_CallMethodNoArgs(self.ptr(), name));
}

/// The host's truth test.
inline bool truthy(nb::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

/// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

/// `a == b`, tested for truth.
inline bool equals(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

/// The UTF-8 text of the str `o`, valid while `o` lives; a text that has none (a lone
/// surrogate) raises the host's UnicodeEncodeError.
inline const char* utf8(nb::handle o) {
  const char* s = PyUnicode_AsUTF8(o.ptr());
  if (!s) throw nb::python_error();
  return s;
}

/// `str(o)`.
inline nb::object to_str(nb::handle o) { return checked(PyObject_Str(o.ptr())); }

/// `a + b + ...` for texts that are already `str`.
nb::object concat(std::initializer_list<nb::handle> parts);

/// `len(o)`.
inline Py_ssize_t length(nb::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

/// `o[key]`.
inline nb::object getitem(nb::handle o, nb::handle key) {
  return checked(PyObject_GetItem(o.ptr(), key.ptr()));
}

/// `o[key] = v`.
inline void setitem(nb::handle o, nb::handle key, nb::handle v) {
  if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) != 0) throw nb::python_error();
}

/// `item.upper() == "YES"`: the metadata flag rule.
bool flag_rule(nb::handle item);

/// `text.split()`: the metadata split rule.
nb::object split_rule(nb::handle text);

/// `a.lower() == lowered`, for a `lowered` that is already lower case.
bool lower_equals(nb::handle a, nb::handle lowered);

/// `a, b = value`, with the host's unpacking errors.
void unpack2(nb::handle value, nb::object& first, nb::object& second);

/// `for key, value in mapping.items(): fn(key, value)`.
template <typename F>
void for_each_item(nb::handle mapping, F&& fn) {
  nb::object items = call_method(mapping, interned.items);
  nb::object it = checked(PyObject_GetIter(items.ptr()));
  while (PyObject* pair = PyIter_Next(it.ptr())) {
    nb::object p = nb::steal(pair);
    nb::object key, value;
    unpack2(p, key, value);
    fn(key, value);
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace kiv
