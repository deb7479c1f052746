// host/members.cpp: argument binding, text signatures and descriptor creation
#include "members.hpp"

#include <iterator>
#include <string>

#include "../cpp/capi.hpp"

namespace kiv::host {
namespace {

// Turns the Python error that the CPython call just before it left pending into a C++ exception;
// `guarded` later restores it as that same pending error.
[[noreturn]] void fail() { throw nb::python_error(); }

// Returns the index of the parameter named `name`, or -1 when no parameter has that name. Keywords
// that come in as other objects with equal text are caught by the second pass, which compares by
// value.
Py_ssize_t find(const Signature& sig, PyObject* name) {
  // Keyword names are usually the interned texts themselves.
  for (std::size_t i = 0; i < sig.count; ++i)
    if (name == sig.names[i]) return static_cast<Py_ssize_t>(i);
  for (std::size_t i = 0; i < sig.count; ++i) {
    int cmp = PyUnicode_Compare(name, sig.names[i]);
    if (cmp == 0) return static_cast<Py_ssize_t>(i);
    // PyUnicode_Compare also returns -1 for "less than", so only a pending error tells a failure
    // apart from an ordinary result.
    if (cmp == -1 && PyErr_Occurred()) fail();
  }
  return -1;
}

}  // namespace

// Example for parameters (in_src, sibling_files=[]): a call with "a" sets out[0] to "a". out[1]
// takes defaults[0], which is null for `[]`, so the member gets an empty handle and makes its own
// list. Every error is raised with the host's usual TypeError text.
nb::object bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) {
  const auto count = static_cast<Py_ssize_t>(sig.count);
  // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag, which can be set in the count the caller
  // passes.
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > count) {
    // A method's counts include self, as the host's own messages do.
    const Py_ssize_t self = sig.has_self ? 1 : 0;
    // Example: a method with two required parameters, called with three positional arguments,
    // reports "takes 3 positional arguments but 4 were given".
    const Py_ssize_t takes = count + self, given = nargs + self;
    if (sig.required == sig.count) {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes %zd positional argument%s but %zd %s given",
                   sig.qualname.c_str(), takes, takes == 1 ? "" : "s", given,
                   given == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %zd to %zd positional arguments but %zd were given",
                   sig.qualname.c_str(), static_cast<Py_ssize_t>(sig.required) + self,
                   takes, given);
    }
    fail();
  }
  // Slots left null mark what is still unbound, so the keyword pass can detect duplicates and the
  // default pass knows what to fill.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  nb::object extra;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
      PyObject* value = args[nargs + k];
      // `self` is bound already, as in a method written in Python.
      if (sig.has_self && PyUnicode_CompareWithASCIIString(key, "self") == 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'self'",
                     sig.qualname.c_str());
        fail();
      }
      Py_ssize_t at = find(sig, key);
      if (at >= 0) {
        // A filled slot means a positional argument or an earlier keyword already bound this
        // parameter.
        if (out[at]) {
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                       sig.qualname.c_str(), key);
          fail();
        }
        out[at] = value;
      } else if (sig.var_keywords) {
        // The dict is made only when the first unmatched keyword arrives.
        if (!extra.is_valid()) extra = nb::steal(PyDict_New());
        if (!extra.is_valid() || PyDict_SetItem(extra.ptr(), key, value) != 0) fail();
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.qualname.c_str(), key);
        fail();
      }
    }
  }
  Py_ssize_t missing = 0;
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (out[i]) continue;
    // The defaults array starts at the first optional parameter, which parse_params places after
    // every required one.
    if (i >= sig.required) {
      out[i] = sig.defaults[i - sig.required];
    } else {
      ++missing;
    }
  }
  // The names are joined the way the host does it, for example 'a' and 'b', or 'a', 'b', and 'c'.
  // Tracing three names: the separators are "", ", ", ", and ".
  if (missing) {
    nb::object names = nb::steal(PyUnicode_FromString(""));
    Py_ssize_t seen = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
      if (out[i]) continue;
      const char* sep =
          seen == 0 ? ""
                    : (seen == missing - 1 ? (missing == 2 ? " and " : ", and ") : ", ");
      names = nb::steal(PyUnicode_FromFormat("%U%s'%U'", names.ptr(), sep, sig.names[i]));
      if (!names.is_valid()) fail();
      ++seen;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                 sig.qualname.c_str(), missing, missing == 1 ? "" : "s", names.ptr());
    fail();
  }
  // With **kwargs the member always receives a dict, empty if no keyword was left over. Without
  // it, the returned object is empty.
  if (sig.var_keywords && !extra.is_valid()) extra = nb::steal(PyDict_New());
  if (sig.var_keywords && !extra.is_valid()) fail();
  return extra;
}

PyObject* default_value(std::string_view shown) {
  // None, True and False come back borrowed, and nothing here adds a reference to them.
  if (shown == "None") return Py_None;
  if (shown == "True") return Py_True;
  if (shown == "False") return Py_False;
  if (shown == "[]") return nullptr;  // the function makes a new list itself
  // A quoted text; kept for the life of the process, like the descriptors.
  std::string quoted(shown.substr(1, shown.size() - 2));
  PyObject* text = PyUnicode_InternFromString(quoted.c_str());
  if (!text) fail();
  return text;
}

// A class scope prefixes the class's __qualname__, giving for example "Driver.open". The **kwargs
// entry is skipped, so `var_keywords` is true exactly when fewer names than parameters were bound.
Signature make_signature(nb::handle scope, const char* name, const Param* params,
                         std::size_t count) {
  std::string qualname = name;
  if (!PyModule_Check(scope.ptr())) {
    nb::object cls = nb::steal(PyObject_GetAttrString(scope.ptr(), "__qualname__"));
    if (!cls.is_valid()) fail();
    qualname = std::string(utf8(cls)) + "." + qualname;
  }
  // Kept for the life of the process, like the descriptors that use them.
  auto* names = new PyObject*[count + 1];
  auto* defaults = new PyObject*[count + 1];
  std::size_t bound = 0, required = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (params[i].keywords) continue;
    names[bound] = PyUnicode_InternFromString(std::string(params[i].name).c_str());
    if (!names[bound]) fail();
    if (params[i].shown.empty()) {
      ++required;
    } else {
      // Required parameters precede optional ones, so `bound - required` counts the optional
      // parameters already seen.
      defaults[bound - required] = default_value(params[i].shown);
    }
    ++bound;
  }
  return {std::move(qualname),         names, bound, required, defaults, bound < count,
          !PyModule_Check(scope.ptr())};
}

// Example: open with in_src, sibling_files=[] and self gives "open($self, /, in_src,
// sibling_files=[])" followed by "\n--\n\n" and the doc. That is the layout from which CPython
// separates __text_signature__ and __doc__.
const char* with_signature(const char* name, const Param* params, std::size_t count,
                           bool has_self, const char* doc) {
  // Kept for the life of the process, like the descriptors that point at it.
  auto* text = new std::string(name);
  *text += has_self ? "($self, /" : "(";
  for (std::size_t i = 0; i < count; ++i) {
    // After "$self, /" each parameter needs a leading comma; without self, only the first one does
    // not.
    if (has_self || i > 0) *text += ", ";
    if (params[i].keywords) *text += "**";
    *text += params[i].name;
    if (!params[i].shown.empty()) (*text += "=") += params[i].shown;
  }
  *text += ")\n--\n\n";
  if (doc) *text += doc;
  return text->c_str();
}

void add_property(nb::handle cls, const char* name, getter get, const char* doc) {
  // Descriptor definitions must outlive the class; the module is never unloaded.
  auto* def = new PyGetSetDef{name, get, nullptr, doc, nullptr};
  nb::object descr =
      nb::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid() || PyObject_SetAttrString(cls.ptr(), name, descr.ptr()) != 0)
    fail();
}

void add_fastcall(nb::handle scope, const char* name, internals::FastCallWithKeywords fn,
                  const char* doc) {
  // Kept for the life of the process, like the member that points at it.
  auto* def = new PyMethodDef{
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
      METH_FASTCALL | METH_KEYWORDS, doc};
  if (PyModule_Check(scope.ptr())) {
    nb::object module_name = nb::steal(PyModule_GetNameObject(scope.ptr()));
    if (!module_name.is_valid()) fail();
    // Module functions get no bound self. The module's name becomes their __module__.
    nb::object f = nb::steal(PyCMethod_New(def, nullptr, module_name.ptr(), nullptr));
    if (!f.is_valid() || PyModule_AddObjectRef(scope.ptr(), name, f.ptr()) != 0) fail();
    return;
  }
  nb::object descr =
      nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(scope.ptr()), def));
  if (!descr.is_valid() || PyObject_SetAttrString(scope.ptr(), name, descr.ptr()) != 0)
    fail();
}

namespace {

// The instance layout: the object header, then the `__dict__` slot and the list of weak
// references, as a plain Python class has them.
struct Instance {
  PyObject_HEAD PyObject* dict;
  PyObject* weaklist;
};

// The type is visited because each instance of a heap type holds a reference to it. Weak
// references are not owned, so the weaklist is not visited.
int instance_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<Instance*>(self)->dict);
  return 0;
}

int instance_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Instance*>(self)->dict);
  return 0;
}

void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so the collector never sees a half-destroyed object. Weak references
  // are cleared while the object is still intact. The type is released last, after the memory is
  // freed.
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Instance*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  instance_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// PyType_FromSpec reads these two member names to set the dict and weaklist offsets of the type.
PyMemberDef instance_members[] = {
    internals::ssize_member("__dictoffset__", offsetof(Instance, dict)),
    internals::ssize_member("__weaklistoffset__", offsetof(Instance, weaklist)),
    {nullptr, 0, 0, 0, nullptr}};

// `__weakref__`: the first weak reference to the object, or None.
PyObject* instance_weakref(PyObject* self, void*) {
  PyObject* first = reinterpret_cast<Instance*>(self)->weaklist;
  return Py_NewRef(first ? first : Py_None);
}

PyGetSetDef instance_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", instance_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

nb::object new_class(nb::handle m, const char* name, const char* doc, nb::handle base) {
  nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
  if (!module_name.is_valid()) fail();
  // The dotted name gives the class its __module__ and __name__; CPython copies it.
  std::string qualified = std::string(utf8(module_name)) + "." + name;
  // An invalid `base` means the class derives from object and owns the Instance layout.
  bool root = !base.is_valid();
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(instance_clear)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc)},
                         {Py_tp_members, instance_members},
                         {Py_tp_getset, instance_getset},
                         {0, nullptr}};
  // Only the root class lays out the instance; a subclass inherits the layout, so its
  // slots end before the layout's two.
  if (!root) slots[std::size(slots) - 3] = {0, nullptr};
  // A basic size of 0 lets a subclass inherit the root's size. HAVE_GC matches the traverse and
  // clear slots, and BASETYPE allows subclassing.
  PyType_Spec spec{qualified.c_str(), root ? static_cast<int>(sizeof(Instance)) : 0, 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  PyObject* bases = root ? nullptr : base.ptr();
  // A null `bases` makes the class derive from object. The class is tied to module `m`.
  nb::object cls = nb::steal(PyType_FromModuleAndSpec(m.ptr(), &spec, bases));
  // The module and the caller each hold their own reference to the class.
  if (!cls.is_valid() || PyModule_AddObjectRef(m.ptr(), name, cls.ptr()) != 0) fail();
  return cls;
}

}  // namespace kiv::host
