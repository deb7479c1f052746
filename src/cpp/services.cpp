// services.cpp: the only place that names the sibling modules base and geodatabase
#include "services.hpp"

#include <iterator>

namespace kiv::services {
namespace {

PyObject* driver_module = nullptr;
PyObject* xet_module = nullptr;
PyObject* xet_fromstring = nullptr;
PyObject* gdal_at_load = nullptr;
PyObject* call_gdal_fun_at_load = nullptr;

constexpr const char* kBase = "kiv._algos.geo.base";
constexpr const char* kGeodatabase = "kiv._algos.geo.geodatabase";

nb::object import(const char* module) { return checked(PyImport_ImportModule(module)); }

// `raise exc` for an exception instance made by the caller.
[[noreturn]] void raise_exception(nb::object exc) {
  if (!PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw nb::python_error();
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

}  // namespace

void load(nb::module_ m) {
  // Kept for good: the module is made once per process (module.cpp).
  driver_module = Py_NewRef(m.ptr());
  nb::object base = import(kBase);
  // `from base import ...`: a missing name fails the load with the host's ImportError.
  for (PyObject* name :
       {interned.error, interned.gdata, interned.dtypes, interned.call_gdal_fun,
        interned.xet, interned.env, interned.mem_temp_path, interned._gdal}) {
    PyObject* value = PyObject_GetAttr(base.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%s'", name, kBase);
      throw nb::python_error();
    }
    setattr(m, name, nb::steal(value));
  }
  // The binding and the package's own GDAL call wrapper, as base gave them.
  gdal_at_load = getattr(m, interned._gdal).release().ptr();
  call_gdal_fun_at_load = getattr(m, interned.call_gdal_fun).release().ptr();
  // The package's own parser, as base imported it; kept for good, like the module.
  nb::object xet = getattr(m, interned.xet);
  xet_fromstring = getattr(xet, interned.fromstring).release().ptr();
  xet_module = xet.release().ptr();
}

bool own_xet(nb::handle xet) {
  if (xet.ptr() != xet_module || !PyModule_CheckExact(xet_module)) return false;
  PyObject* f =
      PyDict_GetItemWithError(PyModule_GetDict(xet_module), interned.fromstring);
  if (!f && PyErr_Occurred()) throw nb::python_error();
  return f == xet_fromstring;
}

nb::handle module() { return driver_module; }

nb::handle loaded_gdal() { return gdal_at_load; }

bool own_call_gdal_fun(nb::handle f) { return f.ptr() == call_gdal_fun_at_load; }

namespace {

// What the statement `from <module> import <name>` finds without importing anything: the
// attribute `name` of the module `module_name` when sys.modules holds it as a plain
// module that is done executing and is no package; otherwise invalid, and the statement
// itself runs. For such a module the statement is a lookup in sys.modules and in the
// module's dict (a module-level __getattr__ answers only misses), so the answer is the
// same.
nb::object imported_attr(PyObject* module_name, PyObject* name) {
  PyObject* modules = PySys_GetObject("modules");  // borrowed; sets no error
  if (!modules || !PyDict_CheckExact(modules)) return nb::object();
  PyObject* m = PyDict_GetItemWithError(modules, module_name);
  if (!m) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
  }
  nb::object held = nb::borrow(m);
  if (!PyModule_CheckExact(m)) return nb::object();
  nb::object dict = nb::borrow(PyModule_GetDict(m));
  // Lookups by text in a module's dict of text keys run no code.
  if (PyDict_GetItemWithError(dict.ptr(), interned.__path__)) return nb::object();
  PyObject* spec = PyDict_GetItemWithError(dict.ptr(), interned.__spec__);
  if (PyErr_Occurred()) throw nb::python_error();
  if (spec && spec != Py_None) {
    nb::object held_spec = nb::borrow(spec);
    nb::object initializing = getattr_or_none(held_spec, interned._initializing);
    if (truthy(initializing)) return nb::object();
  }
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
  }
  return nb::borrow(found);
}

// Each name of `Imported`: the module that holds it, by its name as interned text and
// as C text, and the name.
struct ImportRow {
  InternedText module_name;
  const char* module;
  InternedText name;
};
constexpr ImportRow kImports[] = {
    {&InternedTexts::base_module, kBase, &InternedTexts::get_sel},
    {&InternedTexts::geodatabase_module, kGeodatabase, &InternedTexts::open_file},
    {&InternedTexts::geodatabase_module, kGeodatabase, &InternedTexts::GeoDatabase},
};
static_assert(std::size(kImports) == kImportedCount, "one row per imported name");

// The compiled `from <module> import <name>` of each name, made at its first use.
PyObject* importers[kImportedCount] = {};

}  // namespace

// The statement is run by the interpreter itself, so that the lookup (a submodule of that
// name included) and its ImportError are exactly those of the statement.
nb::object imported(Imported which) {
  const ImportRow& row = kImports[which];
  PyObject* name = interned.*row.name;
  nb::object found = imported_attr(interned.*row.module_name, name);
  if (found.is_valid()) return found;
  if (!importers[which]) {
    nb::object source = checked(PyUnicode_FromFormat(
        "def get():\n    from %s import %U\n    return %U\n", row.module, name, name));
    nb::object code = checked(Py_CompileString(utf8(source), "<kiv>", Py_file_input));
    nb::dict ns;
    ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    checked(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    importers[which] = nb::object(ns["get"]).release().ptr();
  }
  return call(importers[which]);
}

void raise_format_error(nb::handle message) {
  nb::object cls = getattr(attr(interned.error), interned.FormatError);
  raise_exception(call(cls, {message}));
}

void raise_option_error(nb::handle errors, nb::handle all_sels) {
  nb::object cls = getattr(attr(interned.error), interned.FormatError);
  PyObject* args[2] = {errors.ptr(), all_sels.ptr()};
  nb::object names = checked(PyTuple_Pack(2, interned.errors, interned.all_sels));
  raise_exception(checked(PyObject_Vectorcall(cls.ptr(), args, 0, names.ptr())));
}

}  // namespace kiv::services
