// internals.hpp: the reads of CPython's and SWIG's own structures that the fast paths
// rest on, each behind one named helper; no other file touches these structures
//
// Built and tested on Python 3.11, 3.13 and 3.14; each helper says in one line why the
// public API does not serve.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace kiv::internals {

// --- classes --------------------------------------------------------------------------

/// The version tag of `t`, or 0 while it has none. The interpreter renews it whenever an
/// attribute of `t` or of a base changes; no public call tells that cheaply.
inline unsigned type_version(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030D0000
  return t->tp_version_tag;  // 3.13 keeps tags valid without the flag
#else
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

/// What looking `name` up on the class `t` (through its MRO) finds, borrowed, or null.
/// Unlike the public getattr it runs no Python code and calls no descriptor.
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) {
  return _PyType_Lookup(t, name);
}

/// The dict of the heap class `t`, borrowed. `PyType_GetDict` (3.12 on) returns a new
/// reference where a borrowed one is all a lookup needs.
inline PyObject* class_dict(PyTypeObject* t) { return t->tp_dict; }

/// The name object of the heap class `t` (what `t.__name__` gives), borrowed: compared by
/// identity, which `PyType_GetName`'s new reference would cost a call for.
inline PyObject* heap_type_name(PyTypeObject* t) {
  return reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
}

/// A new instance of the class `t` whose `__new__` is `object`'s, which only allocates:
/// made without the generic call's argument checks, which would pass anyway.
inline PyObject* alloc_instance(PyTypeObject* t) { return t->tp_alloc(t, 0); }

// --- instances ------------------------------------------------------------------------

/// The instance dict of `o`, borrowed, or null when it has none yet. The public
/// `PyObject_GenericGetDict` would make one.
inline PyObject* instance_dict(PyObject* o) {
  PyObject** slot = _PyObject_GetDictPtr(o);
  return slot ? *slot : nullptr;
}

/// Whether `o` has room for an instance dict that is not there yet.
inline bool instance_dict_empty(PyObject* o) {
  PyObject** slot = _PyObject_GetDictPtr(o);
  return slot && !*slot;
}

/// A read-only `Py_ssize_t` member at `offset`, for `__dictoffset__` and
/// `__weaklistoffset__`: their constants are public from 3.12 on, in structmember.h
/// before (deprecated there since).
inline constexpr PyMemberDef ssize_member(const char* name, Py_ssize_t offset) {
#if PY_VERSION_HEX >= 0x030C0000
  return {name, Py_T_PYSSIZET, offset, Py_READONLY, nullptr};
#else
  return {name, T_PYSSIZET, offset, READONLY, nullptr};
#endif
}

// --- functions and descriptors --------------------------------------------------------

/// The C signature of METH_FASTCALL | METH_KEYWORDS, which Python names publicly only
/// from 3.13 on.
using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t,
                                           PyObject*);

/// The code of the Python function `f`, borrowed, compared by identity.
inline PyObject* function_code(PyObject* f) { return PyFunction_GET_CODE(f); }

/// The C getter behind the getset descriptor `descr`, or null for any other object: it
/// is called directly, without the descriptor protocol, while the class keeps it.
inline PyGetSetDef* getset_def(PyObject* descr) {
  if (!descr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type)) return nullptr;
  return reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset;
}

/// The C function behind the fastcall method descriptor `descr`, or null for any other
/// object: it is called directly, without a bound method, while the class keeps it.
inline FastCallWithKeywords method_fastcall(PyObject* descr) {
  if (!descr || !Py_IS_TYPE(descr, &PyMethodDescr_Type)) return nullptr;
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
  if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) return nullptr;
  return reinterpret_cast<FastCallWithKeywords>(
      reinterpret_cast<void (*)()>(def->ml_meth));
}

/// The method record of the builtin function `f` (a `PyCFunction_CheckExact` object):
/// its C name and function tell a module's own function from a stand-in, which the
/// public API does not show.
inline const PyMethodDef* builtin_def(PyObject* f) {
  return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}

// --- class dicts watched --------------------------------------------------------------

/// Whether the dicts of a class and its bases changed since they were watched. A class's
/// version tag cannot tell for GDAL's proxy class: SWIG renews it with every proxy it
/// makes, and from 3.12 a class gets only so many. Python 3.11 renews a dict's version at
/// every change to it; from 3.12 a dict watcher hears every change.
class ClassDicts {
 public:
  /// The most classes watched, `object` left out.
  static constexpr Py_ssize_t kMaxDepth = 8;

  /// Watches the dicts of the classes of the MRO `mro` but its last (`object`, which
  /// cannot change); false, watching nothing, when there are too many or no watcher
  /// can be had.
  bool watch(PyObject* mro);

  /// Whether none of the dicts last watched changed since.
  bool unchanged() const;

  /// Forgets what was watched: `unchanged()` is false until the next `watch`.
  void forget() { valid_ = false; }

 private:
  bool valid_ = false;
#if PY_VERSION_HEX >= 0x030C0000
  // Every change to any watched dict counts; a watch holds while the count stays.
  static int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++changes_;
    return 0;
  }
  static inline int watcher_ = -1;  // -2: none could be had
  static inline std::uint64_t changes_ = 0;
  std::uint64_t seen_ = 0;
#else
  PyObject* dicts_[kMaxDepth] = {};  // borrowed: the classes are held by their watcher
  std::uint64_t versions_[kMaxDepth] = {};
  Py_ssize_t depth_ = 0;
#endif
};

inline bool ClassDicts::watch(PyObject* mro) {
  valid_ = false;
  Py_ssize_t n = PyTuple_GET_SIZE(mro) - 1;
  if (n > kMaxDepth) return false;
#if PY_VERSION_HEX >= 0x030C0000
  // The interpreter has a few watcher slots; with none left, nothing is watched.
  if (watcher_ == -1) {
    watcher_ = PyDict_AddWatcher(on_change);
    if (watcher_ < 0) {
      PyErr_Clear();
      watcher_ = -2;
    }
  }
  if (watcher_ < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (PyDict_Watch(watcher_, class_dict(base)) < 0) {
      PyErr_Clear();
      return false;
    }
  }
  seen_ = changes_;
#else
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    dicts_[i] = class_dict(base);
    versions_[i] = reinterpret_cast<PyDictObject*>(dicts_[i])->ma_version_tag;
  }
  depth_ = n;
#endif
  valid_ = true;
  return true;
}

inline bool ClassDicts::unchanged() const {
  if (!valid_) return false;
#if PY_VERSION_HEX >= 0x030C0000
  return seen_ == changes_;
#else
  for (Py_ssize_t i = 0; i < depth_; ++i)
    if (reinterpret_cast<PyDictObject*>(dicts_[i])->ma_version_tag != versions_[i])
      return false;
  return true;
#endif
}

// --- SWIG -----------------------------------------------------------------------------

namespace swig {

/// SWIG's type record, as every SWIG runtime since 1.3 lays it out (the first members).
struct TypeInfo {
  const char* name;
  const char* str;
};

/// SWIG's object, as every SWIG runtime since 1.3 lays it out; later releases add
/// members after these (SWIG 4.5: 64 bytes). Read only from objects whose type is the
/// very type object the binding uses, proven so first.
struct Object {
  PyObject_HEAD void* ptr;
  const TypeInfo* ty;
  int own;
  PyObject* next;
};

/// `o` as SWIG's object; `o` must be of the binding's own SWIG type.
inline const Object* object(PyObject* o) { return reinterpret_cast<const Object*>(o); }

/// Whether a static type of this name may be SWIG's object type: "SwigPyObject", or as
/// SWIG 4.5 names it, qualified by SWIG's runtime module
/// ("swig_runtime_data5.SwigPyObject").
inline bool object_type_name(const char* name) {
  constexpr char kName[] = "SwigPyObject";
  constexpr std::size_t kLen = sizeof kName - 1;
  std::size_t n = std::strlen(name);
  if (n == kLen) return std::strcmp(name, kName) == 0;
  return n > kLen && name[n - kLen - 1] == '.' &&
         std::strcmp(name + n - kLen, kName) == 0;
}

/// Whether the type `t` has at least SWIG's object layout.
inline bool has_object_layout(PyTypeObject* t) {
  return t->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(Object));
}

}  // namespace swig
}  // namespace kiv::internals
