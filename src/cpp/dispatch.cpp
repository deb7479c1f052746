// dispatch.cpp: direct calls into our own descriptors while they are the ones installed
#include "dispatch.hpp"

#include <iterator>

#include "internals.hpp"

namespace kiv::dispatch {
namespace {

using internals::type_lookup;
using Name = InternedText;

// The Python name of each property, method and plain instance attribute, in enum order.
constexpr Name kPropNames[] = {&InternedTexts::category,
                               &InternedTexts::is_raster,
                               &InternedTexts::is_vector,
                               &InternedTexts::creatable,
                               &InternedTexts::updatable,
                               &InternedTexts::virtualio,
                               &InternedTexts::name,
                               &InternedTexts::extension,
                               &InternedTexts::extensions,
                               &InternedTexts::copyable,
                               &InternedTexts::creation_options_info,
                               &InternedTexts::open_options_info,
                               &InternedTexts::creation_options,
                               &InternedTexts::open_options};
static_assert(std::size(kPropNames) == kPropCount);

constexpr Name kMethodNames[] = {&InternedTexts::_get_metadata_item_,
                                 &InternedTexts::__str__,
                                 &InternedTexts::_set_creation_options_info_,
                                 &InternedTexts::_set_open_options_info_,
                                 &InternedTexts::_set_opts_,
                                 &InternedTexts::_create_};
static_assert(std::size(kMethodNames) == kMethodCount);

// Instance attributes that must not be shadowed by a descriptor on the class.
constexpr Name kPlainNames[] = {&InternedTexts::_driver, &InternedTexts::_open_opts,
                                &InternedTexts::_creation_opts, &InternedTexts::_drivers};

PyObject* prop_name(int p) { return interned.*kPropNames[p]; }
PyObject* method_name(int m) { return interned.*kMethodNames[m]; }

// What the interpreter would find for a class's members, as the module installed them.
struct ClassRecord {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;          // version tag the members were last checked at
  unsigned int stale = 0;            // version tag found changed; 0 when none
  PyObject* props[kPropCount] = {};  // the descriptors installed (strong references)
  PyObject* methods[kMethodCount] = {};
  getter getters[kPropCount] = {};
  void* closures[kPropCount] = {};
  internals::FastCallWithKeywords calls[kMethodCount] = {};
  PyObject* init = nullptr;  // `__init__` and `__new__` as installed (strong references)
  PyObject* new_ = nullptr;
};

// One record per class of the module, which is made once per process (module.cpp);
// `Driver`'s first.
ClassRecord records[kClassCount];
int record_count = 0;

const ClassRecord& driver_record() { return records[0]; }

// The lookup result of `name` on `t`, as a new reference (or null).
PyObject* lookup(PyTypeObject* t, PyObject* name) {
  PyObject* r = type_lookup(t, name);
  Py_XINCREF(r);
  return r;
}

// Whether every member of `o` is still the descriptor recorded when it was sealed.
bool members_unchanged(const ClassRecord& o) {
  PyTypeObject* t = o.type;
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  for (int p = 0; p < kPropCount; ++p)
    if (type_lookup(t, prop_name(p)) != o.props[p]) return false;
  for (int m = 0; m < kMethodCount; ++m)
    if (type_lookup(t, method_name(m)) != o.methods[m]) return false;
  for (Name plain : kPlainNames)
    if (type_lookup(t, interned.*plain)) return false;
  return type_lookup(t, interned.__init__) == o.init &&
         type_lookup(t, interned.__new__) == o.new_;
}

// The record of the class `t` when its members are the installed ones, else null.
ClassRecord* direct_type(PyTypeObject* t) {
#if KIV_NO_FAST_MEMBERS
  (void)t;
  return nullptr;
#else
  for (int i = 0; i < record_count; ++i) {
    ClassRecord& o = records[i];
    if (o.type != t) continue;
    unsigned version = internals::type_version(t);
    if (version && version == o.version) return &o;
    if (version && version == o.stale) return nullptr;
    bool same = members_unchanged(o);  // looking up also renews the tag
    version = internals::type_version(t);
    if (!version) return nullptr;
    if (same) {
      o.version = version;
      return &o;
    }
    o.stale = version;
    return nullptr;
  }
  return nullptr;
#endif
}

// The record of `self`'s class when its members are the installed ones, else null.
ClassRecord* direct(PyObject* self) { return direct_type(Py_TYPE(self)); }

// The instance's own dict entry `name`, borrowed, or null when absent.
nb::object instance_entry(PyObject* self, PyObject* name) {
  PyObject* d = internals::instance_dict(self);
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
  if (record_count == kClassCount) {
    PyErr_SetString(PyExc_ImportError,
                    "the driver module makes more classes than dispatch::kClassCount");
    throw nb::python_error();
  }
  ClassRecord& o = records[record_count++];
  o.type = t;
  for (int p = 0; p < kPropCount; ++p) {
    o.props[p] = lookup(t, prop_name(p));
    if (PyGetSetDef* def = internals::getset_def(o.props[p])) {
      o.getters[p] = def->get;
      o.closures[p] = def->closure;
    }
  }
  for (int m = 0; m < kMethodCount; ++m) {
    o.methods[m] = lookup(t, method_name(m));
    o.calls[m] = internals::method_fastcall(o.methods[m]);
  }
  o.init = lookup(t, interned.__init__);
  o.new_ = lookup(t, interned.__new__);
  unsigned version = internals::type_version(t);
  o.version = version && members_unchanged(o) ? version : 0;
}

bool own_class(nb::handle cls) {
  // `cls(...)` is the metaclass's plain type call: `__new__`, then `__init__` as found.
  return PyType_Check(cls.ptr()) && Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
         reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall == nullptr &&
         direct_type(reinterpret_cast<PyTypeObject*>(cls.ptr())) != nullptr;
}

bool fresh(nb::handle self) {
  if (!direct(self.ptr())) return false;
  return internals::instance_dict_empty(self.ptr());
}

nb::object get(nb::handle self, Prop prop) {
  if (ClassRecord* o = direct(self.ptr()); o && o->getters[prop])
    return checked(o->getters[prop](self.ptr(), o->closures[prop]));
  return getattr(self, prop_name(prop));
}

bool own_prop(nb::handle self, Prop prop) {
  ClassRecord* o = direct(self.ptr());
  return o && o->getters[prop] == driver_record().getters[prop];
}

bool own_method(nb::handle self, Method method) {
  ClassRecord* o = direct(self.ptr());
  return o && o->calls[method] && o->calls[method] == driver_record().calls[method] &&
         !instance_entry(self.ptr(), method_name(method)).is_valid();
}

nb::object own_handle(nb::handle self, std::initializer_list<Prop> props, bool metadata) {
  ClassRecord* o = direct(self.ptr());
  if (!o) return nb::object();
  const ClassRecord& driver = driver_record();
  for (Prop p : props)
    if (!o->getters[p] || o->getters[p] != driver.getters[p]) return nb::object();
  if (metadata && (!o->calls[kGetMetadataItem] ||
                   o->calls[kGetMetadataItem] != driver.calls[kGetMetadataItem]))
    return nb::object();
  PyObject* dict = internals::instance_dict(self.ptr());
  if (!dict || !PyDict_CheckExact(dict) || !text_keyed(dict)) return nb::object();
  // Lookups by text in a dict of text keys cannot fail or run code.
  if (metadata && PyDict_GetItemWithError(dict, interned._get_metadata_item_))
    return nb::object();
  return nb::borrow(PyDict_GetItemWithError(dict, interned._driver));
}

bool flag(nb::handle self, Prop prop) { return truthy(get(self, prop)); }

nb::object call_n(nb::handle self, Method method, PyObject* const* args, size_t n) {
  PyObject* name = method_name(method);
  // A key of the instance dict compared by Python code may change the class: its record
  // is asked again after the search.
  if (ClassRecord* o = direct(self.ptr()); o && o->calls[method] &&
                                           !instance_entry(self.ptr(), name).is_valid() &&
                                           direct(self.ptr()) == o)
    return checked(
        o->calls[method](self.ptr(), args, static_cast<Py_ssize_t>(n), nullptr));
  // The bound method, then the call: what `self.<method>(*args)` does.
  nb::object bound = getattr(self, name);
  return checked(PyObject_Vectorcall(bound.ptr(), args, n, nullptr));
}

nb::object attr(nb::handle self, PyObject* name) {
  if (direct(self.ptr())) {
    if (nb::object found = instance_entry(self.ptr(), name); found.is_valid())
      return found;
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
