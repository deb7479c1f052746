// host/members.hpp: member tables, and the CPython-native members they register
//
// Each class (and the module) declares its members once, in a table: a row gives the
// Python name, the kind (property, method, module function), the C++ function, the
// parameters after `self` as Python writes them, and the help text. Registration, the
// argument binder's signature, the arity check and `__text_signature__` all follow from
// the row:
//
//   constexpr std::tuple kDriver{
//       method<&driver_open>("open", "in_src, sibling_files=[]"),
//       property<&category>("category", doc::category),
//   };
//   add_members<kDriver>(cls);
//
// The members are plain CPython descriptors. A getset descriptor or a METH_FASTCALL
// method descriptor is the cheapest call the interpreter knows (no overload dispatch, no
// bound method object for `obj.method(...)`), and it keeps the host's rules: a Python
// subclass or a replaced class attribute still takes precedence, and `__doc__` is exactly
// the help text, with the call signature kept apart in `__text_signature__`. The direct
// member calls (dispatch.cpp) recognise these descriptors.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../cpp/internals.hpp"

namespace kiv::host {
namespace nb = nanobind;

// --- rows ----------------------------------------------------------------------------

enum class Kind { property, method, function };

/// One row of a member table; the C++ function is `Fn`.
///
/// `Fn` takes `self` (except a module function), then one `nb::handle` per parameter,
/// the `**kwargs` dict included; it returns an object, a bool, a Py_ssize_t or nothing
/// (None).
template <auto Fn, Kind K>
struct Member {
  static constexpr auto fn = Fn;
  static constexpr Kind kind = K;
  const char* name;    ///< Python name
  const char* params;  ///< parameters after self, as Python writes them ("" for none)
  const char* doc;     ///< help text, or null
};

/// A read-only property computed by `Fn(self)`.
template <auto Fn>
constexpr Member<Fn, Kind::property> property(const char* name, const char* doc) {
  return {name, "", doc};
}

/// A method `Fn(self, p1, ..., pN)`.
///
/// `params` is the parameter list after `self`: names, defaults after `=` (None, True,
/// False or a quoted text) and a last `**name`. A default written `[]` is a new empty
/// list at each call, not a shared one: `Fn` receives an empty handle and makes the list.
template <auto Fn>
constexpr Member<Fn, Kind::method> method(const char* name, const char* params = "",
                                          const char* doc = nullptr) {
  return {name, params, doc};
}

/// A module function `Fn(p1, ..., pN)`; `params` as for `method`.
template <auto Fn>
constexpr Member<Fn, Kind::function> function(const char* name, const char* params,
                                              const char* doc = nullptr) {
  return {name, params, doc};
}

// --- parameter lists, read at compile time -------------------------------------------

/// One parameter of a row.
struct Param {
  std::string_view name;   ///< without the `**` of the keywords parameter
  std::string_view shown;  ///< default as written after `=`; empty when there is none
  bool keywords = false;   ///< `**name`: takes the keywords no other parameter takes
};

namespace detail {

// A malformed list throws during constant evaluation, which fails the build at the row.
constexpr void require(bool ok, const char* why) {
  if (!ok) throw why;
}

constexpr bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_'))
      return false;
  return true;
}

// The defaults `default_value` can make.
constexpr bool is_default(std::string_view s) {
  if (s == "None" || s == "True" || s == "False" || s == "[]") return true;
  return s.size() >= 2 && s.front() == '\'' && s.back() == '\'' &&
         s.substr(1, s.size() - 2).find_first_of("'\\") == std::string_view::npos;
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace detail

/// The number of parameters in `list` (commas inside quoted defaults do not count).
constexpr std::size_t param_count(std::string_view list) {
  if (detail::trim(list).empty()) return 0;
  std::size_t n = 1;
  bool quoted = false;
  for (char c : list) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) ++n;
  }
  return n;
}

/// The `N` parameters of `list`, checked as Python checks a `def`.
template <std::size_t N>
constexpr std::array<Param, N> parse_params(std::string_view list) {
  std::array<Param, N> out{};
  std::size_t n = 0;
  bool optional = false;
  while (n < N) {
    std::size_t end = 0;
    for (bool quoted = false; end < list.size() && (quoted || list[end] != ','); ++end)
      if (list[end] == '\'') quoted = !quoted;
    std::string_view entry = detail::trim(list.substr(0, end));
    list.remove_prefix(end < list.size() ? end + 1 : end);
    Param& p = out[n++];
    if (entry.starts_with("**")) {
      p.keywords = true;
      entry.remove_prefix(2);
      detail::require(n == N, "**kwargs must be the last parameter");
    }
    std::size_t eq = entry.find('=');
    p.name = detail::trim(entry.substr(0, eq));
    detail::require(detail::is_identifier(p.name), "a parameter name is no identifier");
    if (eq != std::string_view::npos) {
      p.shown = detail::trim(entry.substr(eq + 1));
      detail::require(!p.keywords, "**kwargs takes no default");
      detail::require(detail::is_default(p.shown), "unsupported default");
      optional = true;
    } else if (!p.keywords) {
      detail::require(!optional, "a parameter without default follows one with");
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
      detail::require(out[i].name != p.name, "a parameter name is repeated");
  }
  return out;
}

/// The number of parameters a C++ function takes.
template <typename R, typename... A>
constexpr std::size_t arity(R (*)(A...)) {
  return sizeof...(A);
}

// --- calls ---------------------------------------------------------------------------

/// Members nested in one another on this thread, counted against the host's recursion
/// limit. Python 3.12 and later count C calls against a far larger limit of their own,
/// deeper than the C stack can hold frames like these (a sanitizer build showed it), so
/// members keep a count of their own as well.
inline thread_local int member_depth = 0;

/// Enters one member level: false, with RecursionError set, past the host's limit.
inline bool enter_member() {
  if (member_depth >= Py_GetRecursionLimit()) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a driver member");
    return false;
  }
  if (Py_EnterRecursiveCall(" while calling a driver member")) return false;
  ++member_depth;
  return true;
}

inline void leave_member() {
  --member_depth;
  Py_LeaveRecursiveCall();
}

/// Runs `f`, turning a C++ exception into a pending Python error and a null result.
///
/// Members can reach one another without passing through Python code (a property
/// replaced by another member's descriptor, say), so each entry counts as one level of
/// the host's recursion limit: a cycle ends in RecursionError, not a stack overflow.
template <typename F>
PyObject* guarded(F&& f) noexcept {
  if (!enter_member()) return nullptr;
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
  leave_member();
  return result;
}

inline PyObject* to_python(nb::object o) { return o.release().ptr(); }
inline PyObject* to_python(bool b) { return PyBool_FromLong(b); }
inline PyObject* to_python(Py_ssize_t n) { return PyLong_FromSsize_t(n); }

/// `Fn(args...)` as a new reference: None for a function that returns nothing.
template <auto Fn, typename... A>
PyObject* invoke(A... args) {
  if constexpr (std::is_void_v<decltype(Fn(args...))>) {
    Fn(args...);
    Py_RETURN_NONE;
  } else {
    return to_python(Fn(args...));
  }
}

/// The parameters of a member as the argument binder reads them.
struct Signature {
  std::string qualname;       ///< "Driver.open", used in argument errors
  PyObject* const* names;     ///< parameter names (interned), positional-or-keyword
  std::size_t count;          ///< number of names
  std::size_t required;       ///< how many leading names have no default
  PyObject* const* defaults;  ///< defaults of the others; null leaves the handle empty
  bool var_keywords;          ///< ends with **kwargs
  bool has_self;              ///< a method: argument counts in errors include self
};

/// The binder's signature of member `name` of `scope` (a class, or the module).
Signature make_signature(nb::handle scope, const char* name, const Param* params,
                         std::size_t count);

/// Binds fastcall arguments to `sig` like a Python function call: fills `out` (borrowed
/// references, `sig.count` of them) and, for `**kwargs`, returns a new dict of the
/// remaining keywords.
nb::object bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out);

/// The default written `shown` in a parameter list (see `method`); null for `[]`.
PyObject* default_value(std::string_view shown);

/// `doc` with the call signature `name(...)` in front, in the form CPython keeps apart as
/// `__text_signature__`; `doc` may be null for a member without help text.
const char* with_signature(const char* name, const Param* params, std::size_t count,
                           bool has_self, const char* doc);

/// A new class `name` in module `m`, derived from `base` (or from `object`): a plain
/// CPython heap type whose instances keep their attributes in a `__dict__` and may be
/// referred to weakly, collected by the cycle collector, and constructed by the host's
/// own protocol (`__new__`, then the class's `__init__` as found on it).
nb::object new_class(nb::handle m, const char* name, const char* doc, nb::handle base);

/// Adds a getset descriptor `name` to `cls`, computed by `get`.
void add_property(nb::handle cls, const char* name, getter get, const char* doc);

/// Adds `fn` as `name` to `scope`: a fastcall method descriptor on a class, a fastcall
/// function on the module.
void add_fastcall(nb::handle scope, const char* name, internals::FastCallWithKeywords fn,
                  const char* doc);

// --- one row, registered -------------------------------------------------------------

/// Row `I` of `Table` and what follows from it: its parameters, the binder's signature
/// and the entry points CPython calls.
template <const auto& Table, std::size_t I>
struct Entry {
  static constexpr const auto& row = std::get<I>(Table);
  using Row = std::remove_cvref_t<decltype(row)>;

  static constexpr bool has_self = Row::kind != Kind::function;
  static constexpr std::size_t count = param_count(row.params);
  static constexpr std::array<Param, count> params = parse_params<count>(row.params);
  static constexpr bool keywords = count > 0 && params[count - 1].keywords;

  static_assert(Row::kind != Kind::property || count == 0,
                "a property takes no parameter");
  static_assert(arity(Row::fn) == has_self + count,
                "the C++ function must take self (unless a module function) and one "
                "handle per parameter of its row");

  /// The C++ function over the arguments bound in `slots`, `count` of them.
  static PyObject* call_with(PyObject* self, PyObject* const* slots) {
    return [&]<std::size_t... J>(std::index_sequence<J...>) {
      if constexpr (has_self) {
        return invoke<Row::fn>(nb::handle(self), nb::handle(slots[J])...);
      } else {
        (void)self;
        return invoke<Row::fn>(nb::handle(slots[J])...);
      }
    }
    (std::make_index_sequence<count>{});
  }

  static inline Signature signature{};  // set when registered

  static PyObject* get(PyObject* self, void*) {
    return guarded([&] { return invoke<Row::fn>(nb::handle(self)); });
  }

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      PyObject* slots[count + 1] = {};  // one per parameter, **kwargs included
      nb::object rest = bind_arguments(signature, args, nargs, kwnames, slots);
      if constexpr (keywords) slots[count - 1] = rest.ptr();
      return call_with(self, slots);
    });
  }

  static void add(nb::handle scope) {
    if constexpr (Row::kind == Kind::property) {
      add_property(scope, row.name, &get, row.doc);
    } else {
      signature = make_signature(scope, row.name, params.data(), count);
      const char* doc = with_signature(row.name, params.data(), count, has_self, row.doc);
      add_fastcall(scope, row.name, &call, doc);
    }
  }
};

/// Registers every row of `Table` on `scope` (a class, or the module for functions), in
/// the order of the table.
template <const auto& Table>
void add_members(nb::handle scope) {
  constexpr std::size_t rows = std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (Entry<Table, I>::add(scope), ...); }
  (std::make_index_sequence<rows>{});
}

}  // namespace kiv::host
