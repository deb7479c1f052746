// capi.cpp: the host's call, attribute and text rules, with exact fast paths
#include "capi.hpp"

namespace kiv {

InternedTexts interned;

void init_texts() {
#define KIV_INTERN_1(id) interned.id = PyUnicode_InternFromString(#id);
#define KIV_INTERN_2(id, text) interned.id = PyUnicode_InternFromString(text);
#define KIV_INTERN(...) KIV_PICK(__VA_ARGS__, KIV_INTERN_2, KIV_INTERN_1)(__VA_ARGS__)
  KIV_TEXTS(KIV_INTERN)
#undef KIV_INTERN
#undef KIV_INTERN_1
#undef KIV_INTERN_2
  if (PyErr_Occurred()) throw nb::python_error();
}

nb::object getattr_or_none(nb::handle o, PyObject* name) {
  PyObject* r = PyObject_GetAttr(o.ptr(), name);
  if (r) return nb::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

nb::object concat(std::initializer_list<nb::handle> parts) {
  nb::object out = nb::borrow(interned.empty);
  for (nb::handle p : parts) out = checked(PyUnicode_Concat(out.ptr(), p.ptr()));
  return out;
}

bool flag_rule(nb::handle item) {
  PyObject* o = item.ptr();
  // For pure-ASCII text, str.upper() maps a-z to A-Z and keeps the length, so the
  // comparison can be made in place. Anything else goes through the host's own upper().
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
    if (PyUnicode_GET_LENGTH(o) != 3) return false;
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o));
    return (s[0] | 0x20) == 'y' && (s[1] | 0x20) == 'e' && (s[2] | 0x20) == 's';
  }
  nb::object up = call_method(item, interned.upper);
  return equals(up, nb::handle(interned.YES));
}

nb::object split_rule(nb::handle text) {
  if (PyUnicode_CheckExact(text.ptr()))
    return checked(PyUnicode_Split(text.ptr(), nullptr, -1));
  return call_method(text, interned.split);
}

// `a.lower() == b` for a `b` that is already lower case.
bool lower_equals(nb::handle a, nb::handle lowered) {
  PyObject* x = a.ptr();
  PyObject* y = lowered.ptr();
  // ASCII text lower-cases character by character and keeps its length, so the test
  // can be made in place; everything else goes through the host's own lower().
  if (PyUnicode_CheckExact(x) && PyUnicode_IS_ASCII(x) && PyUnicode_CheckExact(y) &&
      PyUnicode_IS_ASCII(y)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    if (n != PyUnicode_GET_LENGTH(y)) return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(x);
    const Py_UCS1* t = PyUnicode_1BYTE_DATA(y);
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS1 c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<Py_UCS1>(c | 0x20);
      if (c != t[i]) return false;
    }
    return true;
  }
  return equals(call_method(a, interned.lower), lowered);
}

void unpack2(nb::handle value, nb::object& first, nb::object& second) {
  PyObject* v = value.ptr();
  if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) &&
      PySequence_Fast_GET_SIZE(v) == 2) {
    first = nb::borrow(PySequence_Fast_GET_ITEM(v, 0));
    second = nb::borrow(PySequence_Fast_GET_ITEM(v, 1));
    return;
  }
  // Everything else is unpacked by the host itself, so that iteration, errors and their
  // messages are exactly those of `a, b = value` in the running interpreter.
  static PyObject* unpacker = [] {
    nb::dict ns;
    nb::object code = checked(
        Py_CompileString("def unpack2(value):\n    a, b = value\n    return a, b\n",
                         "<kiv>", Py_file_input));
    checked(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    return nb::object(ns["unpack2"]).release().ptr();
  }();
  nb::object pair = call(unpacker, {value});
  first = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
  second = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
}

}  // namespace kiv
