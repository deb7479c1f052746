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
//   proxy class whose instance dict holds one in `this` (where the binding reads it);
// * the key is plain ASCII text, GDAL's error state is clear before the call (so the
//   reset the binding makes in exceptions mode changes nothing), GDAL raises no error
//   during it, and the result is NULL or plain ASCII (the binding's decoding of other
//   bytes differs between GDAL releases).
//
// Anything else goes through the binding's function, exactly as a Python caller would.
//
// Measured (callgrind, Python 3.11, GDAL 3.6, 210 drivers): compiled out, the five
// capability lists of a snapshot take 5.96 M instructions instead of 1.85 M, a name
// lookup 534 k instead of 203 k, and `DriveStatistics()` 2.43 M instead of 1.18 M (the
// quick handle recognition rests on what calibration learns here: 2.44 M without it).
// Checked on Python 3.11 (GDAL 3.6) and 3.13 (GDAL 3.10), where type version tags stand
// in for the class-dict versions.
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
  bool binding = false;  ///< `f` is the binding's own function
};

/// Before `handle` is passed to `f`: when `f` is the binding's own, refuses with
/// TypeError a value that would crash it (a `this` chain that does not end, or an object
/// of a made-up type named like SWIG's), as SWIG itself does not check.
void guard(const Function& f, nb::handle handle);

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
/// so a caller that runs any (a lookup through Python, a call of the binding) must
/// `refresh()` it before the next read.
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
  int flag(PyObject* handle, PyObject* key);

  /// Whether the short name of `handle` lower-cases to the ASCII text `lowered`: 1 or 0,
  /// or -1 to go through `function()`.
  int name_matches(PyObject* handle, PyObject* lowered);

  /// Runs the direct read `r` if the reader is live; false when the binding must answer.
  template <typename Read>
  bool read(Read&& r);

 private:
  void refresh();
  void check();

  Fn fn_;
  Function f_;
  bool fresh_ = false;
  bool live_ = false;
  unsigned counter_ = 0;
};

/// Whether `o.__repr__()` would show the driver handle label, answered without calling
/// it: 1 for a genuine driver handle of the binding whose repr provably shows it (a SWIG
/// driver object, or a proxy of the binding's unchanged driver class holding one), -1
/// when only the repr itself can tell. Such a handle is no instance of any other class.
int quick_label(PyObject* o);


}  // namespace kiv::gdal
