// services.cpp: the only place that names the sibling modules base and geodatabase
#include "services.hpp"

namespace kiv::services {
namespace {

PyObject* driver_module = nullptr;
PyObject* xet_module = nullptr;
PyObject* xet_fromstring = nullptr;

constexpr const char* kBase = "kiv._algos.geo.base";
constexpr const char* kGeodatabase = "kiv._algos.geo.geodatabase";

nb::object import(const char* module) { return checked(PyImport_ImportModule(module)); }

[[noreturn]] void raise_from(nb::object exc) {
  if (!PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw nb::python_error();
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

}  // namespace

void load(nb::module_ m) {
  driver_module = m.ptr();
  nb::object base = import(kBase);
  // `from base import ...`: a missing name fails the load with the host's ImportError.
  for (PyObject* name : {T.error, T.gdata, T.dtypes, T.call_gdal_fun, T.xet, T.env,
                         T.mem_temp_path, T._gdal}) {
    PyObject* value = PyObject_GetAttr(base.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%s'", name, kBase);
      throw nb::python_error();
    }
    setattr(m, name, nb::steal(value));
  }
  // The package's own parser, as base imported it; kept for good, like the module.
  nb::object xet = getattr(m, T.xet);
  xet_fromstring = getattr(xet, T.fromstring).release().ptr();
  xet_module = xet.release().ptr();
}

bool own_xet(nb::handle xet) {
  if (xet.ptr() != xet_module) return false;
  PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(xet_module), T.fromstring);
  if (!f && PyErr_Occurred()) throw nb::python_error();
  return f == xet_fromstring;
}

nb::handle module() { return driver_module; }

nb::object base_attr(PyObject* name) { return getattr(import(kBase), name); }

nb::object geodatabase_attr(PyObject* name) {
  return getattr(import(kGeodatabase), name);
}

void raise_format_error(nb::handle message) {
  nb::object cls = getattr(attr(T.error), T.FormatError);
  raise_from(call(cls, {message}));
}

void raise_option_error(nb::handle errors, nb::handle all_sels) {
  nb::object cls = getattr(attr(T.error), T.FormatError);
  PyObject* args[2] = {errors.ptr(), all_sels.ptr()};
  nb::object names = checked(PyTuple_Pack(2, T.errors, T.all_sels));
  raise_from(checked(PyObject_Vectorcall(cls.ptr(), args, 0, names.ptr())));
}

}  // namespace kiv::services
