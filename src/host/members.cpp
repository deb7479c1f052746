// host/members.cpp: argument binding and descriptor creation for the native members
#include "members.hpp"

#include <string>

namespace kiv::host {
namespace {

[[noreturn]] void fail() { throw nb::python_error(); }

Py_ssize_t find(const Signature& sig, PyObject* name) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    int eq = PyUnicode_CompareWithASCIIString(name, sig.names[i]);
    if (eq == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

}  // namespace

nb::object bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) {
  const auto count = static_cast<Py_ssize_t>(sig.count);
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > count) {
    // Counts include self, as the host's own messages do.
    if (sig.required == sig.count) {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes %zd positional argument%s but %zd %s given", sig.qualname,
                   count + 1, count == 0 ? "" : "s", nargs + 1,
                   nargs == 0 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %zd to %zd positional arguments but %zd were given",
                   sig.qualname, static_cast<Py_ssize_t>(sig.required) + 1, count + 1,
                   nargs + 1);
    }
    fail();
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  nb::object extra;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      Py_ssize_t at = find(sig, key);
      if (at >= 0) {
        if (out[at]) {
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                       sig.qualname, key);
          fail();
        }
        out[at] = value;
      } else if (sig.var_keywords) {
        if (!extra.is_valid()) extra = nb::steal(PyDict_New());
        if (!extra.is_valid() || PyDict_SetItem(extra.ptr(), key, value) != 0) fail();
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.qualname, key);
        fail();
      }
    }
  }
  Py_ssize_t missing = 0;
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (out[i]) continue;
    if (i >= sig.required) {
      out[i] = sig.defaults[i - sig.required];
    } else {
      ++missing;
    }
  }
  if (missing) {
    nb::object names = nb::steal(PyUnicode_FromString(""));
    Py_ssize_t seen = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
      if (out[i]) continue;
      const char* sep =
          seen == 0 ? ""
                    : (seen == missing - 1 ? (missing == 2 ? " and " : ", and ") : ", ");
      names = nb::steal(PyUnicode_FromFormat("%U%s'%s'", names.ptr(), sep, sig.names[i]));
      if (!names.is_valid()) fail();
      ++seen;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                 sig.qualname, missing, missing == 1 ? "" : "s", names.ptr());
    fail();
  }
  if (sig.var_keywords && !extra.is_valid()) extra = nb::steal(PyDict_New());
  if (sig.var_keywords && !extra.is_valid()) fail();
  return extra;
}

void add_property(nb::handle cls, const char* name, getter get, const char* doc) {
  // Descriptor definitions must outlive the class; the module is never unloaded.
  auto* def = new PyGetSetDef{name, get, nullptr, doc, nullptr};
  nb::object descr =
      nb::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid() || PyObject_SetAttrString(cls.ptr(), name, descr.ptr()) != 0)
    fail();
}

void add_method(nb::handle cls, const char* name, _PyCFunctionFastWithKeywords fn,
                const char* doc) {
  auto* def = new PyMethodDef{
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
      METH_FASTCALL | METH_KEYWORDS, doc};
  nb::object descr =
      nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid() || PyObject_SetAttrString(cls.ptr(), name, descr.ptr()) != 0)
    fail();
}

void add_function(nb::module_ m, const char* name, _PyCFunctionFastWithKeywords fn,
                  const char* doc) {
  auto* def = new PyMethodDef{
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
      METH_FASTCALL | METH_KEYWORDS, doc};
  nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
  if (!module_name.is_valid()) fail();
  nb::object f = nb::steal(PyCMethod_New(def, nullptr, module_name.ptr(), nullptr));
  if (!f.is_valid() || PyModule_AddObjectRef(m.ptr(), name, f.ptr()) != 0) fail();
}

const char* with_signature(const char* signature, const char* doc) {
  // Kept for the life of the process, like the descriptors that point at it.
  auto* text = new std::string(signature);
  *text += "\n--\n\n";
  if (doc) *text += doc;
  return text->c_str();
}

}  // namespace kiv::host
