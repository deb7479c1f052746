// gdal/gdal_api.hpp: GDAL's C API, reached inside the library the binding loaded
//
// The driver module speaks to GDAL through its Python binding `_gdal`. For the reads that
// dominate its work (driver short names and metadata items) it may call GDAL's C
// functions directly instead, but only while nothing observable can differ:
//
// * the module's `_gdal` is, at that call, the binding module itself, and the function
//   found on it is the binding's own function object;
// * the handle is a genuine driver handle of the binding: a SWIG object of the binding's
//   own object type and driver type record, or an instance of the binding's own driver
//   proxy class that holds one in `this` and finds it there by the plain lookup;
// * the key is plain ASCII text, GDAL's error state is clear before the call (so the
//   reset the binding makes in exceptions mode changes nothing), GDAL raises no error
//   during it, and the result is NULL or plain ASCII (the binding's decoding of other
//   bytes differs between GDAL releases).
//
// Anything else goes through the binding's function, exactly as a Python caller would.
// When GDAL does report an error during a direct read, its error handlers have heard it
// once already: the binding then gives its answer (or its exception) with them quiet.
//
// Whatever reaches one of the binding's functions is first checked to be, or to lead
// through `this` to, a SWIG object of the binding's own type (`binding_handle`). That
// type is learnt from an object the binding makes, the first time it is needed, and
// proven to be defined inside the binding's shared object; nothing about it rests on
// the direct path or its calibration.
//
// Checked on Python 3.11 (GDAL 3.6), 3.13 (GDAL 3.10) and 3.14 (GDAL 3.13). What the
// direct reads save: README, Performance.
#pragma once

#include "../capi.hpp"

namespace kiv::gdal {

/// The binding functions the module calls.
enum Fn : int {
  kGetDriverCount,
  kGetDriver,
  kGetDriverByName,
  kShortName,
  kMetadataItem,
  kCreate,
  kFnCount
};

/// `_gdal.<fn>` as the driver module names it now, and whether the direct path may stand
/// in for a call of it.
struct Function {
  nb::object f;
  bool direct = false;
};

/// The handle to pass to `f` in place of `handle`. A function of Python code (a plain or
/// bound function, or an object whose class defines `__call__` in Python) receives
/// `handle` itself. Any other callable may be GDAL's binding, which looks for the SWIG
/// object it converts by following `this` (any attribute lookup) without a depth limit
/// and takes any type named "SwigPyObject" for its own: a made-up object would hang or
/// crash it. So `this` is followed here as the binding follows it, to a bounded depth,
/// and the SWIG object it ends in is returned, to be passed on, so that the binding
/// finds it at once; anything that does not end in an object of the binding's own SWIG
/// type is refused with TypeError.
nb::object binding_handle(const Function& f, nb::handle handle);

/// Looks up `_gdal.<fn>` through the driver module's current `_gdal`.
Function function(Fn fn);

/// `f(handle, key)` for `_gdal.MajorObject_GetMetadataItem`.
nb::object metadata_item(const Function& f, nb::handle handle, nb::handle key);

/// The flag rule (`upper() == "YES"`) of `f(handle, key)` read directly: 1 or 0, or -1
/// when only the binding's own result can tell.
int metadata_flag(const Function& f, nb::handle handle, PyObject* key);

/// `f(handle)` for `_gdal.Driver_ShortName_get`.
nb::object short_name(const Function& f, nb::handle handle);

/// Whether the short name of `handle`, read directly, lower-cases to the ASCII text
/// `lowered`: 1 or 0, or -1 when only the binding's own result can tell.
int short_name_matches(const Function& f, nb::handle handle, nb::handle lowered);

/// Direct reads of one binding function over many handles in a row. A reader checks the
/// function and GDAL's error state once; it stays valid only while no Python code runs,
/// so a caller that runs any (a lookup through Python, a call of the binding) must mark
/// it `stale()`, and `ensure()` it before the next read. The handles given to it must be
/// held by the caller for the whole call: reading one may run the garbage collector.
class Reader {
 public:
  explicit Reader(Fn fn) : fn_(fn) {}

  /// A reader for one function already looked up, ready at once.
  explicit Reader(const Function& f);

  /// Before a read: looks `_gdal.<fn>` up again and checks GDAL's error state if Python
  /// code may have run since (this may itself run Python code).
  void ensure() {
    if (!fresh_) refresh();
  }

  /// After Python code may have run.
  void stale() { fresh_ = false; }

  /// The flag rule of item `key` of `handle`: 1 or 0, or -1 to go through `function()`.
  int flag(nb::handle handle, PyObject* key);

  /// Whether the short name of `handle` lower-cases to the ASCII text `lowered`: 1 or 0,
  /// or -1 to go through `function()`.
  int name_matches(nb::handle handle, PyObject* lowered);

  /// Runs the direct read `r` if the reader is live; false when the binding must answer.
  template <typename Read>
  bool read(Read&& r);

  /// Whether GDAL reported an error during the last direct read. GDAL's error handlers
  /// were then told once already: the binding's answer is to be had quietly.
  bool errored() const { return errored_; }

  /// The binding's function, called with GDAL's error handlers quiet.
  nb::object quiet_call(nb::handle handle, nb::handle key);

 private:
  void refresh();
  void check();

  Fn fn_;
  Function f_;
  bool fresh_ = false;
  bool live_ = false;
  bool errored_ = false;
  unsigned counter_ = 0;
};

/// Whether `o.__repr__()` would show the driver handle label, answered without calling
/// it: 1 for a genuine driver handle of the binding whose repr provably shows it (a SWIG
/// driver object, or a proxy of the binding's unchanged driver class holding one), -1
/// when only the repr itself can tell. Such a handle is no instance of any other class.
int quick_label(PyObject* o);

}  // namespace kiv::gdal
