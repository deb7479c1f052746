// host/members.hpp: CPython-native members (getset and fastcall method descriptors)
//
// nanobind creates the classes; their members are plain CPython descriptors. A getset
// descriptor or a METH_FASTCALL method descriptor is the cheapest call the interpreter
// knows (no overload dispatch, no bound-method object for `obj.method(...)`), and it
// keeps the host's rules: a Python subclass or a replaced class attribute still takes
// precedence, and `__doc__` is exactly the help text, with the call signature kept apart
// in `__text_signature__`.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace kiv::host {
namespace nb = nanobind;

/// Runs `f`, turning a C++ exception into a pending Python error and a null result.
///
/// Members can reach one another without passing through Python code (a property
/// replaced by another member's descriptor, say), so each entry counts as one level of
/// the host's recursion limit: a cycle ends in RecursionError, not a stack overflow.
template <typename F>
PyObject* guarded(F&& f) noexcept {
  if (Py_EnterRecursiveCall(" while calling a driver member")) return nullptr;
  PyObject* result = nullptr;
  try {
    result = f();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  Py_LeaveRecursiveCall();
  return result;
}

inline PyObject* to_python(nb::object o) { return o.release().ptr(); }
inline PyObject* to_python(bool b) { return PyBool_FromLong(b); }
inline PyObject* to_python(Py_ssize_t n) { return PyLong_FromSsize_t(n); }

/// The parameters of a member, as Python would declare them after `self`.
struct Signature {
  const char* qualname;       ///< "Driver.open", used in argument errors
  const char* const* names;   ///< parameter names, positional-or-keyword
  std::size_t count;          ///< number of names
  std::size_t required;       ///< how many leading names have no default
  PyObject* const* defaults;  ///< defaults of the others (borrowed, kept alive)
  bool var_keywords;          ///< ends with **kwargs
};

/// Binds fastcall arguments to `sig` like a Python function call: fills `out` (borrowed
/// references) and, for `**kwargs`, returns a new dict of the remaining keywords.
nb::object bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out);

/// Lets `cls(...)` construct through the host's own protocol (`__new__`, then the
/// class's `__init__` as found on it), as Python subclasses of nanobind classes do.
inline void construct_through_init(nb::handle cls) {
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = nullptr;
}

/// Adds a read-only property `name` to `cls`, computed by `get`.
void add_property(nb::handle cls, const char* name, getter get, const char* doc);

/// Adds a method descriptor `name` to `cls`.
void add_method(nb::handle cls, const char* name, _PyCFunctionFastWithKeywords fn,
                const char* doc);

/// Adds a module function `name` to `m`.
void add_function(nb::module_ m, const char* name, _PyCFunctionFastWithKeywords fn,
                  const char* doc);

/// A property computed by `Fn(self)`.
template <auto Fn>
PyObject* property(PyObject* self, void*) {
  return guarded([&] { return to_python(Fn(nb::handle(self))); });
}

/// Calls `Fn(self, args...)` with the arguments bound to the parameters of `sig`.
template <std::size_t... I, typename F>
PyObject* call_bound(F&& fn, PyObject* self, PyObject** slots, nb::object& kwargs,
                     std::index_sequence<I...>) {
  if constexpr (std::is_void_v<decltype(fn(nb::handle(self), nb::handle(slots[I])...))>) {
    (void)kwargs;
    fn(nb::handle(self), nb::handle(slots[I])...);
    Py_RETURN_NONE;
  } else {
    return to_python(fn(nb::handle(self), nb::handle(slots[I])...));
  }
}

/// A fastcall method `Fn(self, p1, ..., pN)` over the N parameters of `Sig`.
template <auto Fn, const Signature& Sig, std::size_t N>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[N + 1] = {};
    nb::object kwargs = bind_arguments(Sig, args, nargs, kwnames, slots);
    if (Sig.var_keywords) slots[N] = kwargs.ptr();
    return call_bound(Fn, self, slots, kwargs,
                      std::make_index_sequence<N + (Sig.var_keywords ? 1 : 0)>{});
  });
}

/// A fastcall module function `Fn(p1, ..., pN)` over the N parameters of `Sig`.
template <auto Fn, const Signature& Sig, std::size_t N>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[N] = {};
    bind_arguments(Sig, args, nargs, kwnames, slots);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return to_python(Fn(nb::handle(slots[I])...));
    }(std::make_index_sequence<N>{});
  });
}

/// `doc` with the call signature in front, in the form CPython keeps apart as
/// `__text_signature__`; `doc` may be null for a member without help text.
const char* with_signature(const char* signature, const char* doc);

}  // namespace kiv::host
