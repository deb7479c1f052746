// driver/handle_label.cpp: the handle label test, quick for SWIG objects
//
// GDAL's binding hands out driver handles as SWIG objects, or as proxy objects that hold
// one in `this`. Formatting their repr only to look for the label dominates building a
// driver, so for these two kinds the answer is read from the SWIG type name directly:
//
// * A SWIG object's repr is "<Swig Object of type '" NAME "' at 0x...>", followed by the
//   repr of the next object in its chain. The label contains no "'" and no hex digit run
//   can supply its letters, so it occurs exactly when it occurs in NAME (or in the
//   chain).
// * A proxy's repr is "<" MODULE "." CLASS "; proxy of " REPR(this) " >", with an empty
//   "proxy of" part when reading `this` or its repr raises. The label occurs in it
//   exactly when it occurs in REPR(this), given that MODULE and CLASS do not contain it.
//
// A type takes this path only after the prediction matched its real repr once, and only
// while nothing it depends on changed. For SWIG's object type that is its version tag
// (any attribute set on the type). SWIG clears the version tag of a proxy class each time
// it makes a proxy, so for proxy classes each call checks what the repr reads instead:
// the function found as `__repr__` and its code, the class name and module, that `this`
// and `__class__` are not class attributes of their own, and that the instance has no
// `__repr__` of its own. Anything else uses the real repr.
#include "handle_label.hpp"

#include <cstring>

namespace kiv {
namespace {

// SWIG's object and type records, as every SWIG runtime since 1.3 lays them out.
struct SwigTypeInfo {
  const char* name;
  const char* str;
};
struct SwigObject {
  PyObject_HEAD void* ptr;
  const SwigTypeInfo* ty;
  int own;
  PyObject* next;
};

constexpr const char* kLabel = "GDALDriverShadow *";

// A type seen to behave as predicted, and what must not change for that to hold.
struct Trusted {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;    // SWIG object types: the version tag
  PyObject* name = nullptr;    // proxies: the class name object
  PyObject* repr = nullptr;    // proxies: the repr function
  PyObject* code = nullptr;    // proxies: its code object
  PyObject* module = nullptr;  // proxies: the class's __module__ object
};

Trusted swig_types[2];
Trusted proxy_types[4];

bool version_matches(PyTypeObject* t, unsigned int version) {
  return valid_version(t) && t->tp_version_tag == version;
}

// The name SWIG prints for a type record (SWIG_TypePrettyName).
const char* pretty_name(const SwigTypeInfo* ty) {
  if (!ty) return "unknown";
  if (ty->str) {
    const char* last = ty->str;
    for (const char* s = ty->str; *s; ++s)
      if (*s == '|') last = s + 1;
    return last;
  }
  return ty->name ? ty->name : "unknown";
}

// `o.__repr__` would find the type's own attribute, not one in the instance dict.
bool no_instance_repr(PyObject* o) {
  PyObject** dictptr = _PyObject_GetDictPtr(o);
  if (!dictptr || !*dictptr) return true;
  PyObject* found = PyDict_GetItemWithError(*dictptr, T.__repr__);
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return !found;
}

const Trusted* find(Trusted* table, size_t n, PyTypeObject* t) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].type == t) return &table[i];
  return nullptr;
}

// Stores `entry` (holding references to what it names) in place of an entry for the same
// type, or in a free slot; a full table gives up its last slot.
void remember(Trusted* table, size_t n, const Trusted& entry) {
  size_t at = n - 1;
  for (size_t i = 0; i < n; ++i) {
    if (table[i].type == entry.type || table[i].type == nullptr) {
      at = i;
      break;
    }
  }
  Trusted old = table[at];
  table[at] = entry;
  for (PyObject* o : {reinterpret_cast<PyObject*>(entry.type), entry.name, entry.repr,
                      entry.code, entry.module})
    Py_XINCREF(o);
  for (PyObject* o :
       {reinterpret_cast<PyObject*>(old.type), old.name, old.repr, old.code, old.module})
    Py_XDECREF(o);
}

// Whether `t` looks like SWIG's object type, so that its records may be read.
bool swig_shaped(PyTypeObject* t) {
  return std::strcmp(t->tp_name, "SwigPyObject") == 0 &&
         t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(SwigObject)) &&
         t->tp_itemsize == 0 && t->tp_dictoffset == 0 &&
         t->tp_getattro == PyObject_GenericGetAttr && t->tp_repr != nullptr;
}

// `object.__class__`, the descriptor that `self.__class__` finds on a plain class.
PyObject* object_class() {
  static PyObject* descr = _PyType_Lookup(&PyBaseObject_Type, T.__class__);
  return descr;
}

// For a SWIG object of a trusted type: the label test, or -1 when it cannot be read.
int swig_answer(PyObject* o) {
  auto* v = reinterpret_cast<SwigObject*>(o);
  if (v->next) return -1;
  return std::strstr(pretty_name(v->ty), kLabel) != nullptr;
}

// For a SWIG object of an untrusted type: its repr, as `o.__repr__()` gives it, after
// trusting the type if the repr is what its records predict. Invalid when the type's
// `__repr__` is not its own slot, so the caller must ask the object itself.
nb::object learn_swig(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  PyObject* wrapper = _PyType_Lookup(t, T.__repr__);
  if (!wrapper || !PyObject_TypeCheck(wrapper, &PyWrapperDescr_Type) ||
      reinterpret_cast<PyWrapperDescrObject*>(wrapper)->d_wrapped !=
          reinterpret_cast<void*>(t->tp_repr))
    return nb::object();
  nb::object actual = checked(t->tp_repr(o));
  auto* v = reinterpret_cast<SwigObject*>(o);
  if (v->next || !valid_version(t)) return actual;
  nb::object predicted = checked(PyUnicode_FromFormat(
      "<Swig Object of type '%s' at %p>", pretty_name(v->ty), static_cast<void*>(v)));
  if (equals(actual, predicted)) remember(swig_types, 2, Trusted{t, t->tp_version_tag});
  return actual;
}

// For a proxy of a trusted class: the label test, or -1 when the real repr must decide.
int proxy_answer(PyObject* o, const Trusted& p) {
  PyTypeObject* t = Py_TYPE(o);
  auto* ht = reinterpret_cast<PyHeapTypeObject*>(t);
  if (ht->ht_name != p.name || t->tp_getattro != PyObject_GenericGetAttr) return -1;
  if (_PyType_Lookup(t, T.__repr__) != p.repr || PyFunction_GET_CODE(p.repr) != p.code)
    return -1;
  if (_PyType_Lookup(t, T.this_) || _PyType_Lookup(t, T.__class__) != object_class())
    return -1;
  PyObject* module = PyDict_GetItemWithError(t->tp_dict, T.__module__);
  if (module != p.module) {
    if (PyErr_Occurred()) throw nb::python_error();
    return -1;
  }
  // With no class attribute of either name, `o.__repr__` and `o.this` both come from the
  // instance dict; a missing `this` makes the repr show no handle.
  PyObject** dictptr = _PyObject_GetDictPtr(o);
  PyObject* dict = dictptr ? *dictptr : nullptr;
  if (!dict) return 0;
  if (PyDict_GetItemWithError(dict, T.__repr__)) return -1;
  if (PyErr_Occurred()) throw nb::python_error();
  PyObject* inner = PyDict_GetItemWithError(dict, T.this_);
  if (!inner) {
    if (PyErr_Occurred()) throw nb::python_error();
    return 0;
  }
  nb::object this_ = nb::borrow(inner);
  const Trusted* s = find(swig_types, 2, Py_TYPE(inner));
  if (!s || !version_matches(s->type, s->version)) return -1;
  return swig_answer(inner);
}

// Whether `t` looks like a class of SWIG proxies: its repr is SWIG's proxy repr function
// and `this` is a plain instance attribute, so reading it runs no code.
bool proxy_shaped(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_getattro != PyObject_GenericGetAttr)
    return false;
  PyObject* fn = _PyType_Lookup(t, T.__repr__);
  if (!fn || !PyFunction_Check(fn)) return false;
  PyObject* name = reinterpret_cast<PyFunctionObject*>(fn)->func_name;
  return PyUnicode_Check(name) &&
         PyUnicode_CompareWithASCIIString(name, "_swig_repr") == 0 &&
         _PyType_Lookup(t, T.this_) == nullptr;
}

// For a proxy of an untrusted class: its repr, from `o.__repr__()`, after trusting the
// class if the repr is what SWIG's proxy format predicts.
nb::object learn_proxy(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  nb::object actual = call_method(o, T.__repr__);
  if (!no_instance_repr(o) || _PyType_Lookup(t, T.__class__) != object_class())
    return actual;
  PyObject** dictptr = _PyObject_GetDictPtr(o);
  if (!dictptr || !*dictptr) return actual;
  PyObject* inner = PyDict_GetItemWithError(*dictptr, T.this_);
  if (!inner) {
    if (PyErr_Occurred()) throw nb::python_error();
    return actual;
  }
  nb::object keep = nb::borrow(inner);
  if (!find(swig_types, 2, Py_TYPE(inner)) && swig_shaped(Py_TYPE(inner)))
    learn_swig(inner);
  const Trusted* s = find(swig_types, 2, Py_TYPE(inner));
  if (!s || !version_matches(s->type, s->version)) return actual;
  PyObject* fn = _PyType_Lookup(t, T.__repr__);
  auto* ht = reinterpret_cast<PyHeapTypeObject*>(t);
  PyObject* module = PyDict_GetItemWithError(t->tp_dict, T.__module__);
  if (!module) {
    if (PyErr_Occurred()) throw nb::python_error();
    return actual;
  }
  if (!fn || !PyFunction_Check(fn) || !PyUnicode_Check(module) ||
      !PyUnicode_Check(ht->ht_name))
    return actual;
  nb::object inner_repr = checked(Py_TYPE(inner)->tp_repr(inner));
  nb::object predicted = checked(PyUnicode_FromFormat("<%U.%U; proxy of %U >", module,
                                                      ht->ht_name, inner_repr.ptr()));
  if (!equals(actual, predicted) ||
      contains(nb::handle(module), nb::handle(T.handle_label)) ||
      contains(nb::handle(ht->ht_name), nb::handle(T.handle_label)))
    return actual;
  remember(proxy_types, 4,
           Trusted{t, 0, ht->ht_name, fn, PyFunction_GET_CODE(fn), module});
  return actual;
}

}  // namespace

bool repr_shows_handle(nb::handle handle) {
  PyObject* o = handle.ptr();
  PyTypeObject* t = Py_TYPE(o);
  if (const Trusted* s = find(swig_types, 2, t)) {
    if (version_matches(t, s->version)) {
      int answer = swig_answer(o);
      if (answer >= 0) return answer == 1;
    }
  } else if (const Trusted* p = find(proxy_types, 4, t)) {
    int answer = proxy_answer(o, *p);
    if (answer >= 0) return answer == 1;
  }
  nb::object r;
  if (swig_shaped(t)) {
    r = learn_swig(o);
  } else if (proxy_shaped(t)) {
    r = learn_proxy(o);
  }
  if (!r.is_valid()) r = call_method(o, T.__repr__);
  return contains(r, nb::handle(T.handle_label));
}

}  // namespace kiv
