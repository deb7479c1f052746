// dispatch.cpp: direct calls into our own descriptors while they are the ones installed
#include "dispatch.hpp"

#include <iterator>

namespace kiv::dispatch {
namespace {

PyObject* prop_name(Prop p) {
  PyObject* const names[kPropCount] = {T.category,
                                       T.is_raster,
                                       T.is_vector,
                                       T.creatable,
                                       T.updatable,
                                       T.virtualio,
                                       T.name,
                                       T.extension,
                                       T.extensions,
                                       T.copyable,
                                       T.creation_options_info,
                                       T.open_options_info,
                                       T.creation_options,
                                       T.open_options};
  return names[p];
}

PyObject* method_name(Method m) {
  PyObject* const names[kMethodCount] = {
      T._get_metadata_item_,     T.__str__,    T._set_creation_options_info_,
      T._set_open_options_info_, T._set_opts_, T._create_};
  return names[m];
}

// Instance attributes that must not be shadowed by a descriptor on the class.
PyObject* plain_name(int i) {
  PyObject* const names[] = {T._driver, T._open_opts, T._creation_opts, T._drivers};
  return names[i];
}
constexpr int kPlainCount = 4;

struct Own {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;          // version tag the members were last checked at
  unsigned int stale = 0;            // version tag found changed; 0 when none
  PyObject* props[kPropCount] = {};  // the descriptors installed (strong references)
  PyObject* methods[kMethodCount] = {};
  getter getters[kPropCount] = {};
  void* closures[kPropCount] = {};
  _PyCFunctionFastWithKeywords calls[kMethodCount] = {};
  PyObject* init = nullptr;  // `__init__` and `__new__` as installed (strong references)
  PyObject* new_ = nullptr;
};

// One record per class of the module, which is made once per process (module.cpp).
Own own[4];
int own_count = 0;

// The lookup result of `name` on `t`, as a new reference (or null).
PyObject* lookup(PyTypeObject* t, PyObject* name) {
  PyObject* r = type_lookup(t, name);
  Py_XINCREF(r);
  return r;
}

// Whether every member of `o` is still the descriptor recorded when it was sealed.
bool members_unchanged(Own& o) {
  PyTypeObject* t = o.type;
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  for (int p = 0; p < kPropCount; ++p)
    if (type_lookup(t, prop_name(static_cast<Prop>(p))) != o.props[p]) return false;
  for (int m = 0; m < kMethodCount; ++m)
    if (type_lookup(t, method_name(static_cast<Method>(m))) != o.methods[m])
      return false;
  for (int i = 0; i < kPlainCount; ++i)
    if (type_lookup(t, plain_name(i))) return false;
  return type_lookup(t, T.__init__) == o.init && type_lookup(t, T.__new__) == o.new_;
}

// The record of the class `t` when its members are the installed ones, else null.
Own* direct_type(PyTypeObject* t) {
#ifdef KIV_NO_FAST_MEMBERS
  (void)t;
  return nullptr;
#endif
  for (int i = 0; i < own_count; ++i) {
    Own& o = own[i];
    if (o.type != t) continue;
    if (valid_version(t) && t->tp_version_tag == o.version) return &o;
    if (valid_version(t) && t->tp_version_tag == o.stale) return nullptr;
    bool same = members_unchanged(o);  // looking up also renews the tag
    if (!valid_version(t)) return nullptr;
    if (same) {
      o.version = t->tp_version_tag;
      return &o;
    }
    o.stale = t->tp_version_tag;
    return nullptr;
  }
  return nullptr;
}

// The record of `self`'s class when its members are the installed ones, else null.
Own* direct(PyObject* self) { return direct_type(Py_TYPE(self)); }

// The instance's own dict entry `name`, borrowed, or null when absent.
nb::object instance_entry(PyObject* self, PyObject* name) {
  PyObject* d = instance_dict(self);
  if (!d) return nb::object();
  // A key of the dict may compare by Python code that replaces the instance's dict: the
  // dict is held for the lookup and the entry taken before anything else runs.
  nb::object dict = nb::borrow(d);
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(found);
}

}  // namespace

void seal(nb::handle cls) {
  auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (own_count == static_cast<int>(std::size(own))) {
    PyErr_SetString(PyExc_ImportError, "the driver module's classes are recorded already");
    throw nb::python_error();
  }
  Own& o = own[own_count++];
  o.type = t;
  for (int p = 0; p < kPropCount; ++p) {
    o.props[p] = lookup(t, prop_name(static_cast<Prop>(p)));
    if (o.props[p] && Py_IS_TYPE(o.props[p], &PyGetSetDescr_Type)) {
      PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(o.props[p])->d_getset;
      o.getters[p] = def->get;
      o.closures[p] = def->closure;
    }
  }
  for (int m = 0; m < kMethodCount; ++m) {
    o.methods[m] = lookup(t, method_name(static_cast<Method>(m)));
    if (o.methods[m] && Py_IS_TYPE(o.methods[m], &PyMethodDescr_Type)) {
      PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(o.methods[m])->d_method;
      if (def->ml_flags == (METH_FASTCALL | METH_KEYWORDS))
        o.calls[m] = reinterpret_cast<_PyCFunctionFastWithKeywords>(
            reinterpret_cast<void (*)()>(def->ml_meth));
    }
  }
  o.init = lookup(t, T.__init__);
  o.new_ = lookup(t, T.__new__);
  o.version = valid_version(t) && members_unchanged(o) ? t->tp_version_tag : 0;
}

bool own_class(nb::handle cls) {
  // `cls(...)` is the metaclass's plain type call: `__new__`, then `__init__` as found.
  return PyType_Check(cls.ptr()) && Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
         reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall == nullptr &&
         direct_type(reinterpret_cast<PyTypeObject*>(cls.ptr())) != nullptr;
}

bool fresh(nb::handle self) {
  if (!direct(self.ptr())) return false;
  return instance_dict_empty(self.ptr());
}

nb::object get(nb::handle self, Prop prop) {
  if (Own* o = direct(self.ptr()); o && o->getters[prop])
    return checked(o->getters[prop](self.ptr(), o->closures[prop]));
  return getattr(self, prop_name(prop));
}

bool own_prop(nb::handle self, Prop prop) {
  Own* o = direct(self.ptr());
  return o && o->getters[prop] == own[0].getters[prop];
}

bool own_method(nb::handle self, Method method) {
  Own* o = direct(self.ptr());
  return o && o->calls[method] && o->calls[method] == own[0].calls[method] &&
         !instance_entry(self.ptr(), method_name(method)).is_valid();
}

nb::object own_handle(nb::handle self, std::initializer_list<Prop> props, bool metadata) {
  Own* o = direct(self.ptr());
  if (!o) return nb::object();
  for (Prop p : props)
    if (!o->getters[p] || o->getters[p] != own[0].getters[p]) return nb::object();
  if (metadata && (!o->calls[kGetMetadataItem] ||
                   o->calls[kGetMetadataItem] != own[0].calls[kGetMetadataItem]))
    return nb::object();
  PyObject* dict = instance_dict(self.ptr());
  if (!dict || !PyDict_CheckExact(dict) || !text_keyed(dict)) return nb::object();
  // Lookups by text in a dict of text keys cannot fail or run code.
  if (metadata && PyDict_GetItemWithError(dict, T._get_metadata_item_)) return nb::object();
  return nb::borrow(PyDict_GetItemWithError(dict, T._driver));
}

bool flag(nb::handle self, Prop prop) { return truthy(get(self, prop)); }

nb::object call_n(nb::handle self, Method method, PyObject* const* args, size_t n) {
  PyObject* name = method_name(method);
  // A key of the instance dict compared by Python code may change the class: its record
  // is asked again after the search.
  if (Own* o = direct(self.ptr()); o && o->calls[method] &&
                                   !instance_entry(self.ptr(), name).is_valid() &&
                                   direct(self.ptr()) == o)
    return checked(o->calls[method](self.ptr(), args, static_cast<Py_ssize_t>(n), nullptr));
  // The bound method, then the call: what `self.<method>(*args)` does.
  nb::object bound = getattr(self, name);
  return checked(PyObject_Vectorcall(bound.ptr(), args, n, nullptr));
}

nb::object attr(nb::handle self, PyObject* name) {
  if (direct(self.ptr())) {
    if (nb::object found = instance_entry(self.ptr(), name); found.is_valid()) return found;
  }
  return getattr(self, name);
}

nb::object module_attr(nb::handle module, PyObject* name) {
  // A plain module finds its attributes in its dict first: the module type has no data
  // descriptor of these names, and a module-level __getattr__ only answers misses.
  if (Py_IS_TYPE(module.ptr(), &PyModule_Type)) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return getattr(module, name);
}

}  // namespace kiv::dispatch
