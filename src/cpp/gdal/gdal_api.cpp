// gdal/gdal_api.cpp: GDAL's C API, reached inside the library the binding loaded
#include "gdal_api.hpp"

#include <dlfcn.h>

#include <cstring>

#include "../internals.hpp"
#include "../services.hpp"

namespace kiv::gdal {
namespace {

using internals::type_lookup;
namespace swig = internals::swig;

using GetMetadataItem = const char* (*)(void*, const char*, const char*);
using GetShortName = const char* (*)(void*);
using GetInt = int (*)();
using GetText = const char* (*)();
using GetCounter = unsigned (*)();
using ErrorHandler = void (*)(int, int, const char*);
using PushErrorHandler = void (*)(ErrorHandler);
using PopErrorHandler = void (*)();

// The binding's name of each function, in the order of `Fn`.
constexpr InternedText kFnNames[] = {&InternedTexts::GetDriverCount,
                                     &InternedTexts::GetDriver,
                                     &InternedTexts::GetDriverByName,
                                     &InternedTexts::Driver_ShortName_get,
                                     &InternedTexts::MajorObject_GetMetadataItem,
                                     &InternedTexts::Driver_Create};
static_assert(std::size(kFnNames) == kFnCount);

PyObject* fn_name(int fn) { return interned.*kFnNames[fn]; }

// What was learnt about the binding: the module and its functions once, at the first
// need; SWIG's object type at the first handle checked; the rest when the direct path
// is calibrated.
struct Binding {
  enum Found { kNotYet, kFound, kMissing } found = kNotYet;
  enum State { kUnknown, kCalibrating, kReady, kUnusable } state = kUnknown;
  PyObject* module = nullptr;           // the binding module (strong)
  PyObject* fns[kFnCount] = {};         // its own function objects (strong)
  PyObject* new_color_table = nullptr;  // its own `new_ColorTable` (strong), or null
  const void* base = nullptr;           // where its shared object is loaded
  PyTypeObject* swig_type = nullptr;    // SWIG's object type (static, never freed)
  const swig::TypeInfo* driver_ty = nullptr;
  bool swig_repr_labelled = false;     // a driver object's repr shows the label
  PyTypeObject* proxy_type = nullptr;  // the driver proxy class (strong), or null
  GetMetadataItem get_metadata_item = nullptr;
  GetShortName get_short_name = nullptr;
  GetInt last_error_type = nullptr;
  GetInt last_error_no = nullptr;
  GetText last_error_msg = nullptr;
  GetCounter error_counter = nullptr;
  PushErrorHandler push_error_handler = nullptr;
  PopErrorHandler pop_error_handler = nullptr;
  ErrorHandler quiet_error_handler = nullptr;
};

Binding binding;

// What the driver proxy class's repr depends on, as seen when it was checked to print
// "<MODULE.NAME; proxy of REPR(this) >". A class whose dicts or repr function changed
// is checked again before its proxies are answered without their repr.
struct ProxyClass {
  PyObject* mro = nullptr;      // strong
  PyObject* repr = nullptr;     // the `__repr__` function (strong)
  PyObject* code = nullptr;     // its code (strong)
  PyObject* name = nullptr;     // the class name (strong)
  PyObject* module = nullptr;   // the class's `__module__` (strong)
  internals::ClassDicts dicts;  // the dicts along the MRO, watched
};

ProxyClass proxy_class;

bool is_ascii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) > 127) return false;
  return true;
}

// Plain ASCII text without NUL, as a C string, or null.
const char* ascii_key(PyObject* key) {
  if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return nullptr;
  const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
  if (std::strlen(s) != static_cast<size_t>(PyUnicode_GET_LENGTH(key))) return nullptr;
  return s;
}

bool clean_error_state() {
  return binding.last_error_type() == 0 && binding.last_error_no() == 0 &&
         *binding.last_error_msg() == 0;
}

// `o.this` for an instance of the binding's driver proxy class, as the strong reference
// the binding would find, or invalid when the lookup could find it elsewhere than in the
// instance or fails (the binding's own path then tells). With no `this` on the class and
// the plain attribute lookup, the instance's own entry is what the binding reads; the
// lookup makes no instance dict where there is none.
nb::object this_of(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t->tp_getattro != PyObject_GenericGetAttr || type_lookup(t, interned.this_))
    return nb::object();
  PyObject* inner = PyObject_GenericGetAttr(o, interned.this_);
  if (!inner) PyErr_Clear();
  return nb::steal(inner);
}

// The result of an internal probe call, or an invalid object (error cleared) when it
// failed as a call may fail: a probe does not surface as the caller's error. What no
// probe expects (KeyboardInterrupt and other exceptions that are no `Exception`, running
// out of memory or of recursion depth) goes on to the caller.
nb::object probe(PyObject* result) {
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) ||
        PyErr_ExceptionMatches(PyExc_MemoryError) ||
        PyErr_ExceptionMatches(PyExc_RecursionError))
      throw nb::python_error();
    PyErr_Clear();
  }
  return nb::steal(result);
}

// The descriptor `object.__class__`.
PyObject* object_class() {
  static PyObject* descr = type_lookup(&PyBaseObject_Type, interned.__class__);
  return descr;
}

bool contains_label(PyObject* text) {
  int r = PyUnicode_Contains(text, interned.handle_label);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Records what the proxy class `t` looks like now, if its repr is still the one first
// checked and it reads nothing that could hide or fake the label.
bool watch_proxy_class(PyTypeObject* t) {
  ProxyClass& w = proxy_class;
  w.dicts.forget();
  if (Py_TYPE(t) != &PyType_Type || !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
      t->tp_getattro != PyObject_GenericGetAttr || t->tp_mro != w.mro)
    return false;
  PyObject* module =
      PyDict_GetItemWithError(internals::class_dict(t), interned.__module__);
  if (PyErr_Occurred()) throw nb::python_error();
  if (type_lookup(t, interned.__repr__) != w.repr ||
      internals::function_code(w.repr) != w.code || type_lookup(t, interned.this_) ||
      type_lookup(t, interned.__class__) != object_class() ||
      internals::heap_type_name(t) != w.name || module != w.module)
    return false;
  // Without a watch (too deep a class, no watcher left), proxies keep their repr.
  return w.dicts.watch(w.mro);
}

// Whether nothing the proxy class's repr depends on changed since it was watched.
bool proxy_class_unchanged(PyTypeObject* t) {
  ProxyClass& w = proxy_class;
  if (!w.mro) return false;
  if (t->tp_mro == w.mro && internals::function_code(w.repr) == w.code &&
      internals::heap_type_name(t) == w.name && w.dicts.unchanged())
    return true;
  return watch_proxy_class(t);
}

// Learns the proxy class from the genuine proxy `h`, if its repr reads exactly as SWIG's
// proxy repr: "<" MODULE "." NAME "; proxy of " REPR(this) " >".
void learn_proxy_class(PyObject* h, PyObject* swig_object) {
  PyTypeObject* t = Py_TYPE(h);
  nb::object keep_type = nb::borrow(reinterpret_cast<PyObject*>(t));
  if (Py_TYPE(t) != &PyType_Type || !(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
  PyObject* fn = type_lookup(t, interned.__repr__);
  PyObject* module =
      PyDict_GetItemWithError(internals::class_dict(t), interned.__module__);
  if (PyErr_Occurred()) throw nb::python_error();
  PyObject* name = internals::heap_type_name(t);
  if (!fn || !PyFunction_Check(fn) || !module || !PyUnicode_CheckExact(module) ||
      !PyUnicode_CheckExact(name) || contains_label(module) || contains_label(name))
    return;
  nb::object keep_fn = nb::borrow(fn), keep_module = nb::borrow(module),
             keep_name = nb::borrow(name);
  nb::object actual = probe(PyObject_CallMethodNoArgs(h, interned.__repr__));
  nb::object inner = probe(PyObject_Repr(swig_object));
  if (!actual.is_valid() || !inner.is_valid() || !PyUnicode_CheckExact(inner.ptr()) ||
      !contains_label(inner.ptr()))
    return;
  nb::object predicted =
      checked(PyUnicode_FromFormat("<%U.%U; proxy of %U >", module, name, inner.ptr()));
  if (!PyUnicode_CheckExact(actual.ptr()) ||
      PyUnicode_Compare(actual.ptr(), predicted.ptr()) != 0)
    return;
  ProxyClass& w = proxy_class;
  w.mro = Py_NewRef(t->tp_mro);
  w.repr = keep_fn.release().ptr();
  w.code = Py_NewRef(internals::function_code(fn));
  w.name = keep_name.release().ptr();
  w.module = keep_module.release().ptr();
  watch_proxy_class(t);
}

// The C pointer of a genuine driver handle, or null. `o` must be held by the caller:
// reading a proxy's `this` may run the garbage collector.
void* driver_pointer(PyObject* o) {
  nb::object inner;
  if (binding.proxy_type && Py_TYPE(o) == binding.proxy_type) {
    inner = this_of(o);
    if (!inner.is_valid()) return nullptr;
    o = inner.ptr();
  }
  if (Py_TYPE(o) != binding.swig_type) return nullptr;
  const swig::Object* s = swig::object(o);
  if (s->ty != binding.driver_ty || s->next) return nullptr;
  return s->ptr;
}

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Whether `f` is a function the binding module defines itself.
bool own_function(PyObject* f, PyObject* module, const char* name, const void* base) {
  if (!PyCFunction_CheckExact(f) || PyCFunction_GET_SELF(f) != module) return false;
  const PyMethodDef* def = internals::builtin_def(f);
  Dl_info info;
  return std::strcmp(def->ml_name, name) == 0 &&
         dladdr(reinterpret_cast<void*>(def->ml_meth), &info) && info.dli_fbase == base;
}

// Resolves GDAL's functions through the shared object of the module `m`, if `m` is
// provably the binding module loaded from it; fills `binding` only then.
bool resolve_binding(PyObject* m) {
  if (!PyModule_CheckExact(m)) return false;
  PyModuleDef* def = PyModule_GetDef(m);
  PyObject* file = PyModule_GetFilenameObject(m);
  if (!file) {
    PyErr_Clear();
    return false;
  }
  nb::object keep = nb::steal(file);
  const char* path = PyUnicode_AsUTF8(file);
  if (!def || !path) {
    PyErr_Clear();
    return false;
  }
  void* lib = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
  if (!lib) return false;
  Binding r;
  Dl_info info;
  void* init = dlsym(lib, "PyInit__gdal");
  bool same = init && dladdr(init, &info) && info.dli_fbase != nullptr;
  const void* base = same ? info.dli_fbase : nullptr;
  same = same && dladdr(def, &info) && info.dli_fbase == base;
  same = same && resolve(lib, "GDALGetMetadataItem", r.get_metadata_item) &&
         resolve(lib, "GDALGetDriverShortName", r.get_short_name) &&
         resolve(lib, "CPLGetLastErrorType", r.last_error_type) &&
         resolve(lib, "CPLGetLastErrorNo", r.last_error_no) &&
         resolve(lib, "CPLGetLastErrorMsg", r.last_error_msg) &&
         resolve(lib, "CPLGetErrorCounter", r.error_counter) &&
         resolve(lib, "CPLPushErrorHandler", r.push_error_handler) &&
         resolve(lib, "CPLPopErrorHandler", r.pop_error_handler) &&
         resolve(lib, "CPLQuietErrorHandler", r.quiet_error_handler);
  dlclose(lib);  // drops only the reference taken above: the binding keeps it loaded
  if (!same) return false;
  // The module's dict holds text keys only, and each function is held as soon as found.
  nb::object fns[kFnCount];
  PyObject* dict = PyModule_GetDict(m);
  for (int i = 0; i < kFnCount; ++i) {
    PyObject* f = PyDict_GetItemWithError(dict, fn_name(i));
    if (!f) {
      PyErr_Clear();
      return false;
    }
    if (!own_function(f, m, utf8(fn_name(i)), base)) return false;
    fns[i] = nb::borrow(f);
  }
  PyObject* color_table = PyDict_GetItemString(dict, "new_ColorTable");
  if (color_table && own_function(color_table, m, "new_ColorTable", base))
    binding.new_color_table = Py_NewRef(color_table);
  for (int i = 0; i < kFnCount; ++i) binding.fns[i] = fns[i].release().ptr();
  binding.module = Py_NewRef(m);
  binding.base = base;
  binding.get_metadata_item = r.get_metadata_item;
  binding.get_short_name = r.get_short_name;
  binding.last_error_type = r.last_error_type;
  binding.last_error_no = r.last_error_no;
  binding.last_error_msg = r.last_error_msg;
  binding.error_counter = r.error_counter;
  binding.push_error_handler = r.push_error_handler;
  binding.pop_error_handler = r.pop_error_handler;
  binding.quiet_error_handler = r.quiet_error_handler;
  return true;
}

// Whether the binding is known: the `_gdal` that the package's `base` gave the driver
// module when it loaded, proven once to be GDAL's binding, whatever `_gdal` names now.
bool know_binding() {
  if (binding.found == Binding::kNotYet)
    binding.found = resolve_binding(services::loaded_gdal().ptr()) ? Binding::kFound
                                                                   : Binding::kMissing;
  return binding.found == Binding::kFound;
}

bool named_swig(PyTypeObject* t) { return swig::object_type_name(t->tp_name); }

// An object that the binding's own functions make: a driver handle, or a colour table
// when no driver is registered.
nb::object made_by_binding() {
  nb::object count = probe(PyObject_CallNoArgs(binding.fns[kGetDriverCount]));
  // The sign of an int is not its size from Python 3.12 on: ask for its value.
  int positive = count.is_valid() && PyLong_CheckExact(count.ptr())
                     ? PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_GT)
                     : 0;
  if (positive < 0) throw nb::python_error();
  if (positive) {
    nb::object zero = nb::int_(0);
    nb::object h = probe(PyObject_CallOneArg(binding.fns[kGetDriver], zero.ptr()));
    if (h.is_valid() && !h.is_none()) return h;
  }
  if (!binding.new_color_table) return nb::object();
  return probe(PyObject_CallNoArgs(binding.new_color_table));
}

// SWIG's object type as the binding uses it, or null when it cannot be known. It is
// taken from an object the binding makes (or the SWIG object in its `this`) and kept
// only if it is a static type named SwigPyObject, of SWIG's layout, defined inside the
// binding's own shared object: no object made in Python can pass for it.
//
// Asking the binding runs Python code, which may check a handle in turn (that check
// finds nothing learnt yet), and lets other threads run: each thread that needs the
// type before it is known learns it itself, and every one of them finds the same
// static type, so whichever publishes first publishes what the others would.
PyTypeObject* swig_type() {
  if (binding.swig_type) return binding.swig_type;
  // Whether this thread is learning the type now, further down its own stack.
  static thread_local bool learning = false;
  if (learning || !know_binding()) return binding.swig_type;
  learning = true;
  struct Done {
    ~Done() { learning = false; }
  } done;
  nb::object made = made_by_binding();
  if (!made.is_valid()) return binding.swig_type;
  nb::object o = made;
  if (!named_swig(Py_TYPE(o.ptr()))) {
    o = probe(PyObject_GetAttr(made.ptr(), interned.this_));
    if (!o.is_valid()) return binding.swig_type;
  }
  PyTypeObject* t = Py_TYPE(o.ptr());
  Dl_info info;
  if (named_swig(t) && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
      swig::has_object_layout(t) && dladdr(t, &info) && info.dli_fbase == binding.base &&
      !binding.swig_type)
    binding.swig_type = t;
  return binding.swig_type;
}

// Learns the binding's driver handles from one its own GetDriver made, and checks once
// that the direct reads answer as the binding does.
bool calibrate() {
  PyTypeObject* t = swig_type();
  if (!t) return false;
  unsigned before = binding.error_counter();
  nb::object count = probe(PyObject_CallNoArgs(binding.fns[kGetDriverCount]));
  if (!count.is_valid() || !PyLong_CheckExact(count.ptr()) ||
      PyLong_AsLong(count.ptr()) < 1) {
    PyErr_Clear();
    return false;
  }
  nb::object zero = nb::int_(0);
  nb::object h = probe(PyObject_CallOneArg(binding.fns[kGetDriver], zero.ptr()));
  if (!h.is_valid()) return false;
  PyObject* swig_object = h.ptr();
  nb::object inner, proxy;
  if (Py_TYPE(swig_object) != t) {
    proxy = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(swig_object)));
    inner = this_of(swig_object);
    if (!inner.is_valid()) return false;
    swig_object = inner.ptr();
  }
  if (Py_TYPE(swig_object) != t) return false;
  const swig::Object* s = swig::object(swig_object);
  if (s->next || !s->ptr || !s->ty || !s->ty->name ||
      std::strcmp(s->ty->name, "_p_GDALDriverShadow") != 0)
    return false;
  nb::object as_int = probe(PyNumber_Long(swig_object));
  if (!as_int.is_valid() || PyLong_AsVoidPtr(as_int.ptr()) != s->ptr) {
    PyErr_Clear();
    return false;
  }
  // A name and a missing item, both ways.
  nb::object name = probe(PyObject_CallOneArg(binding.fns[kShortName], h.ptr()));
  const char* direct_name = binding.get_short_name(s->ptr);
  nb::object missing_key = nb::str("KIV_NO_SUCH_ITEM");
  PyObject* args[2] = {h.ptr(), missing_key.ptr()};
  nb::object missing =
      probe(PyObject_Vectorcall(binding.fns[kMetadataItem], args, 2, nullptr));
  const char* direct_missing = binding.get_metadata_item(s->ptr, "KIV_NO_SUCH_ITEM", "");
  if (!name.is_valid() || !missing.is_valid()) return false;
  if (!direct_name || !is_ascii(direct_name) || !PyUnicode_CheckExact(name.ptr()) ||
      PyUnicode_CompareWithASCIIString(name.ptr(), direct_name) != 0 ||
      !missing.is_none() || direct_missing || binding.error_counter() != before ||
      !clean_error_state())
    return false;
  nb::object swig_repr = probe(PyObject_Repr(swig_object));
  if (!swig_repr.is_valid() || !PyUnicode_CheckExact(swig_repr.ptr())) return false;
  binding.driver_ty = s->ty;
  binding.swig_repr_labelled = contains_label(swig_repr.ptr());
  if (proxy.is_valid()) {
    binding.proxy_type = reinterpret_cast<PyTypeObject*>(proxy.release().ptr());
#if !KIV_NO_FAST_HANDLES
    learn_proxy_class(h.ptr(), swig_object);
#endif
  }
  return binding.error_counter() == before && clean_error_state();
}

// Whether the direct path may stand in for the binding module `m`'s functions.
bool ready(PyObject* m) {
  if (binding.state == Binding::kReady) return m == binding.module;
  if (binding.state == Binding::kUnusable || binding.state == Binding::kCalibrating)
    return false;
  if (!know_binding() || m != binding.module) return false;
  // Calibration calls the binding; with a stale error state it would reset it in
  // exceptions mode, so it waits for a clear state.
  if (!clean_error_state()) return false;
  // Calibration runs Python code (the binding, a repr), which may come back here. An
  // exception that no probe expects leaves it to be tried again at the next call.
  binding.state = Binding::kCalibrating;
  bool ok = false;
  try {
    ok = calibrate();
  } catch (...) {
    binding.state = Binding::kUnknown;
    throw;
  }
  binding.state = ok ? Binding::kReady : Binding::kUnusable;
  return ok;
}

// Whether calling `f` runs Python code first: a plain function, a method bound to one,
// or an object whose class defines `__call__` as one. Whatever such code passes on to
// the binding is its own doing.
bool python_callable(PyObject* f) {
  if (PyFunction_Check(f)) return true;
  if (PyMethod_Check(f)) return PyFunction_Check(PyMethod_GET_FUNCTION(f));
  PyObject* call = type_lookup(Py_TYPE(f), interned.__call__);
  return call && PyFunction_Check(call);
}

[[noreturn]] void refuse_handle(nb::handle handle, const char* why) {
  PyErr_Format(PyExc_TypeError,
               "an object of type %.200s is no driver handle of GDAL's binding: %s",
               Py_TYPE(handle.ptr())->tp_name, why);
  throw nb::python_error();
}

// The flag rule for a C text: "YES" in any case, nothing before or after.
int yes(const char* v) {
  if (!v) return 0;
  if (!is_ascii(v)) return -1;
  return (v[0] | 0x20) == 'y' && (v[1] | 0x20) == 'e' && (v[2] | 0x20) == 's' && !v[3];
}

// Whether the C text `v` lower-cases to the ASCII text `want`, or -1 when the host's
// own lower() must tell.
int lower_matches(const char* v, const char* want) {
  if (!v || !is_ascii(v)) return -1;
  for (; *v && *want; ++v, ++want) {
    char c = *v;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != *want) return 0;
  }
  return *v == *want;
}

}  // namespace

Function function(Fn fn) {
  nb::object m = services::attr(interned._gdal);
  nb::object f = dispatch::module_attr(m, fn_name(fn));
#if KIV_NO_FAST_GDAL
  return {f, false};
#else
  return {f, ready(m.ptr()) && f.ptr() == binding.fns[fn]};
#endif
}

nb::object binding_handle(const Function& f, nb::handle handle) {
  if (python_callable(f.f.ptr())) return nb::borrow(handle);
  PyTypeObject* swig_object_type = swig_type();
  if (!swig_object_type)
    refuse_handle(handle, "the binding made no object to learn SWIG's type from");
  // The binding takes an object of SWIG's type as it is, and takes any other type named
  // like it for one too; of anything else it reads `this`, again and again. The same
  // steps here stop at a depth no genuine handle reaches.
  constexpr int kMaxDepth = 8;
  nb::object o = nb::borrow(handle);
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    PyTypeObject* t = Py_TYPE(o.ptr());
    if (t == swig_object_type) return o;
    if (named_swig(t))
      refuse_handle(handle, "it leads to a made-up type named like SWIG's own");
    PyObject* next = PyObject_GetAttr(o.ptr(), interned.this_);
    if (!next) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      refuse_handle(handle, "it holds no SWIG object of the binding in `this`");
    }
    o = nb::steal(next);
  }
  refuse_handle(handle, "its chain of `this` does not end");
}

nb::object metadata_item(const Function& f, nb::handle handle, nb::handle key) {
  void* p = f.direct ? driver_pointer(handle.ptr()) : nullptr;
  const char* k = ascii_key(key.ptr());
  const char* value = nullptr;
  Reader reader(f);
  // The binding passes "" as the domain for the default one.
  if (p && k && reader.read([&] { value = binding.get_metadata_item(p, k, ""); })) {
    if (!value) return nb::none();
    if (is_ascii(value)) return checked(PyUnicode_FromString(value));
  }
  if (reader.errored()) return reader.quiet_call(handle, key);
  return call(f.f, {binding_handle(f, handle), key});
}

int metadata_flag(const Function& f, nb::handle handle, PyObject* key) {
  return Reader(f).flag(handle, key);
}

nb::object short_name(const Function& f, nb::handle handle) {
  void* p = f.direct ? driver_pointer(handle.ptr()) : nullptr;
  const char* value = nullptr;
  Reader reader(f);
  if (p && reader.read([&] { value = binding.get_short_name(p); }) && value &&
      is_ascii(value))
    return checked(PyUnicode_FromString(value));
  if (reader.errored()) return reader.quiet_call(handle, nb::handle());
  return call(f.f, {binding_handle(f, handle)});
}

int short_name_matches(const Function& f, nb::handle handle, nb::handle lowered) {
  return Reader(f).name_matches(handle, lowered.ptr());
}

Reader::Reader(const Function& f) : fn_(kFnCount), f_(f) { check(); }

void Reader::refresh() {
  f_ = function(fn_);
  check();
}

void Reader::check() {
  fresh_ = true;
  live_ = f_.direct && clean_error_state();
  if (live_) counter_ = binding.error_counter();
}

// Runs `r` directly while the reader is live. GDAL's error counter tells whether an error
// came up since the error state was last seen clear; if one did, the binding must answer
// from then on.
template <typename Read>
bool Reader::read(Read&& r) {
  errored_ = false;
  if (!live_ || !fresh_) return false;
  r();
  unsigned now = binding.error_counter();
  if (now == counter_) return true;
  live_ = false;
  errored_ = true;
  return false;
}

nb::object Reader::quiet_call(nb::handle handle, nb::handle key) {
  // Only a genuine handle is read directly, and the binding receives it as it is.
  errored_ = false;
  stale();
  binding.push_error_handler(binding.quiet_error_handler);
  struct Pop {
    ~Pop() { binding.pop_error_handler(); }
  } pop;
  if (key.is_valid()) return call(f_.f, {handle, key});
  return call(f_.f, {handle});
}

int Reader::flag(nb::handle handle, PyObject* key) {
  void* p = live_ ? driver_pointer(handle.ptr()) : nullptr;
  const char* k = ascii_key(key);
  const char* v = nullptr;
  if (!p || !k) return -1;
  if (read([&] { v = binding.get_metadata_item(p, k, ""); })) return yes(v);
  if (!errored_) return -1;
  nb::object item = quiet_call(handle, key);
  return truthy(item) && flag_rule(item);
}

int Reader::name_matches(nb::handle handle, PyObject* lowered) {
  const char* want = ascii_key(lowered);
  void* p = live_ ? driver_pointer(handle.ptr()) : nullptr;
  const char* v = nullptr;
  if (!want || !p) return -1;
  if (read([&] { v = binding.get_short_name(p); })) return lower_matches(v, want);
  if (!errored_) return -1;
  return lower_equals(quiet_call(handle, nb::handle()), lowered);
}

int quick_label(PyObject* o) {
#if !KIV_NO_FAST_HANDLES
  if (binding.state != Binding::kReady) return -1;
  PyTypeObject* t = Py_TYPE(o);
  if (t == binding.swig_type) {
    // SWIG's object type is immutable; its repr names the type record of the object
    // and of every object chained to it.
    const swig::Object* s = swig::object(o);
    return binding.swig_repr_labelled && s->ty == binding.driver_ty && !s->next ? 1 : -1;
  }
  if (t != binding.proxy_type || !proxy_class_unchanged(t)) return -1;
  PyObject* dict = PyObject_GenericGetDict(o, nullptr);
  if (!dict) {
    PyErr_Clear();
    return -1;
  }
  nb::object keep = nb::steal(dict);
  // Making the dict may have run the collector, and a finalizer may have changed `o`.
  if (!PyDict_CheckExact(dict) || Py_TYPE(o) != t) return -1;
  // A proxy as the binding makes it holds `this` alone; otherwise look for an instance
  // `__repr__`, which would be called instead of the class's.
  PyObject* inner = nullptr;
  if (PyDict_GET_SIZE(dict) == 1) {
    PyObject* key;
    Py_ssize_t pos = 0;
    PyDict_Next(dict, &pos, &key, &inner);
    if (key != interned.this_) return -1;
  } else {
    if (!text_keyed(dict) || PyDict_GetItemWithError(dict, interned.__repr__)) return -1;
    inner = PyDict_GetItemWithError(dict, interned.this_);
  }
  if (!inner || Py_TYPE(inner) != binding.swig_type) return -1;
  const swig::Object* s = swig::object(inner);
  return s->ty == binding.driver_ty && !s->next ? 1 : -1;
#else
  (void)o;
  return -1;
#endif
}

}  // namespace kiv::gdal
