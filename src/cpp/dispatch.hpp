// dispatch.hpp: members read through the object, directly for our own classes
//
// Members are read through the object (`self.category`, `self._get_metadata_item_(k)`) so
// that subclasses and replaced class attributes take effect. For an instance of one of
// the module's own classes whose members are still the ones the module installed, the
// lookup would find our own descriptor, so the C function behind it is called directly.
// "Still installed" is the class's version tag, which the interpreter renews whenever an
// attribute of the class or of a base changes; a renewed tag makes the members be
// compared with the installed descriptors again. (What this saves: README, Performance.)
#pragma once

#include "capi.hpp"

namespace kiv::dispatch {

/// Properties read internally through the object.
enum Prop : int {
  kCategory,
  kIsRaster,
  kIsVector,
  kCreatable,
  kUpdatable,
  kVirtualio,
  kName,
  kExtension,
  kExtensions,
  kCopyable,
  kCreationOptionsInfo,
  kOpenOptionsInfo,
  kCreationOptions,
  kOpenOptions,
  kPropCount
};

/// Methods called internally through the object.
enum Method : int {
  kGetMetadataItem,
  kStr,
  kSetCreationOptionsInfo,
  kSetOpenOptionsInfo,
  kSetOpts,
  kCreate,
  kMethodCount
};

/// The number of classes the module makes, each recorded by `seal`.
inline constexpr int kClassCount = 4;

/// Records `cls` as one of the module's own classes, once all its members are installed;
/// `Driver` first. More than `kClassCount` fail the module's load.
void seal(nb::handle cls);

/// Whether calling the class `cls` runs the module's own `__new__` and `__init__`.
bool own_class(nb::handle cls);

/// Whether `self`, of one of the module's classes, has no attribute yet.
bool fresh(nb::handle self);

/// `self.<prop>`.
nb::object get(nb::handle self, Prop prop);

/// Whether `self.<prop>` would run `Driver`'s own getter.
bool own_prop(nb::handle self, Prop prop);

/// Whether `self.<method>(...)` would run `Driver`'s own method.
bool own_method(nb::handle self, Method method);

/// `self.<prop>`, tested for truth.
bool flag(nb::handle self, Prop prop);

/// `self.<method>(*args)` over the `n` arguments `args`.
nb::object call_n(nb::handle self, Method method, PyObject* const* args, size_t n);

/// `self.<method>(*args)`.
template <size_t N>
nb::object call(nb::handle self, Method method, Args<N> args) {
  PyObject* stack[N];
  for (size_t i = 0; i < N; ++i) stack[i] = args[i].ptr();
  return call_n(self, method, stack, N);
}

/// `self.<method>()`.
inline nb::object call(nb::handle self, Method method) {
  return call_n(self, method, nullptr, 0);
}

/// The handle in `self._driver`, read from the instance dict, when `self` is of one of
/// the module's classes whose members `props` (and, with `metadata`, the method
/// `_get_metadata_item_`) are `Driver`'s own and reading them runs no Python code;
/// otherwise invalid. A strong reference: reading the handle may run the garbage
/// collector, and a finalizer may replace `self._driver`.
nb::object own_handle(nb::handle self, std::initializer_list<Prop> props, bool metadata);

/// `self.<name>` for a plain instance attribute (`_driver`, the option tables, ...).
nb::object attr(nb::handle self, PyObject* name);

/// `module.<name>`, read from the module's dict when that is what lookup would find.
nb::object module_attr(nb::handle module, PyObject* name);

}  // namespace kiv::dispatch
