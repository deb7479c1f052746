// driver/option_xml.cpp: option-list XML parsed natively into option tables
//
// The table comes straight from expat's callbacks, without a tree. To read every accepted
// document exactly as the package's parser does, expat is set up the way ElementTree
// sets it up for a str: namespace separator '}', UTF-8 forced whatever the declaration
// says, one non-final chunk then an empty final one. Whatever that parser would refuse
// or render in its own way (DOCTYPE, entities, {uri}local names, too deep or too long
// input, malformed XML) stops the parse and is left to the caller, which then goes
// through the package's parser for its exact result or error. (What this saves: README,
// Performance.)
#include "option_xml.hpp"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiv {
namespace {

struct FreeParser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, FreeParser>;

nb::object decode(const char* s, size_t n) {
  return checked(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict"));
}

// The walk over the tree, as events: depth 1 is the root, 2 an option, 3 a value.
struct ListWalk {
  ListWalk(XML_Parser p, long long max) : parser(p), max_depth(max) {}

  XML_Parser parser;
  long long max_depth;
  long long depth = 0;
  bool refused = false;  // the caller must use the package's parser
  bool failed = false;   // a Python error is pending
  nb::dict table;
  nb::object info, name, values;  // the option being read
  nb::object nameless;            // the first option without a name
  bool in_text = false;           // a value's text is being read
  bool has_text = false;          // ... and some character data came
  std::string text;

  bool stopped() const { return refused || failed; }

  // expat may still report an event or two after a stop: every callback checks first.
  void refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }

  // Exceptions must not cross expat's C frames: they stop the parse, left pending.
  template <typename F>
  void guard(F&& fn) {
    try {
      fn();
    } catch (nb::python_error& e) {
      e.restore();
      failed = true;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      failed = true;
    }
    if (failed) XML_StopParser(parser, XML_FALSE);
  }

  void start_option(const XML_Char** atts) {
    nb::dict d;
    name = nb::object();
    // Leaving "name" out keeps the others in the order `attrib.pop("name")` leaves.
    for (; *atts; atts += 2) {
      nb::object value = decode(atts[1], std::strlen(atts[1]));
      if (std::strcmp(atts[0], "name") == 0)
        name = value;
      else
        setitem(d, decode(atts[0], std::strlen(atts[0])), value);
    }
    info = d;
    values = nb::object();
  }

  void end_option() {
    // The walk stops at the first nameless option, but only once the whole document
    // parsed: its KeyError is raised after the parse.
    if (!name.is_valid()) {
      if (!nameless.is_valid()) nameless = info;
      return;
    }
    if (values.is_valid()) setitem(info, interned.value, values);
    setitem(table, name, info);
  }

  void start_value() {
    in_text = true;
    has_text = false;
    text.clear();
  }

  void end_text() {
    in_text = false;
    nb::object t = has_text ? decode(text.data(), text.size()) : nb::none();
    if (!values.is_valid()) values = nb::list();
    if (PyList_Append(values.ptr(), t.ptr()) != 0) throw nb::python_error();
  }
};

ListWalk& walk(void* data) { return *static_cast<ListWalk*>(data); }

void XMLCALL on_start(void* data, const XML_Char* tag, const XML_Char** atts) {
  ListWalk& r = walk(data);
  if (r.stopped()) return;
  // '}' is no name character: it only appears where expat expanded a namespace.
  bool ns = std::strchr(tag, '}') != nullptr;
  for (const XML_Char** a = atts; *a && !ns; a += 2) ns = std::strchr(*a, '}') != nullptr;
  if (ns || ++r.depth > r.max_depth) return r.refuse();
  r.guard([&] {
    if (r.depth == 2)
      r.start_option(atts);
    else if (r.depth == 3)
      r.start_value();
    else if (r.depth == 4 && r.in_text)
      r.end_text();
  });
}

void XMLCALL on_end(void* data, const XML_Char*) {
  ListWalk& r = walk(data);
  if (r.stopped()) return;
  r.guard([&] {
    if (r.depth == 3 && r.in_text)
      r.end_text();
    else if (r.depth == 2)
      r.end_option();
  });
  --r.depth;
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  ListWalk& r = walk(data);
  if (r.stopped() || !r.in_text) return;
  r.has_text = true;
  r.guard([&] { r.text.append(s, static_cast<size_t>(len)); });
}

// Namespace declarations, DOCTYPE, entity declarations and skipped entities.
template <typename... Args>
void XMLCALL on_refused(void* data, Args...) {
  ListWalk& r = walk(data);
  if (!r.stopped()) r.refuse();
}

}  // namespace

nb::object parse_option_list(nb::handle text, XmlLimits limits) {
  PyObject* s = text.ptr();
  if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) > limits.max_length) return {};
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (!utf8) {
    // A lone surrogate: the package's parser fails on it with this same error.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return {};
  }
  std::string_view doc(utf8, static_cast<size_t>(size));
  if (size > INT_MAX || doc.find("<!DOCTYPE") != doc.npos) return {};

  Parser parser(XML_ParserCreateNS(nullptr, '}'));
  if (!parser) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
  XML_Parser p = parser.get();
  XML_SetEncoding(p, "utf-8");
  ListWalk r(p, limits.max_depth);
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetStartNamespaceDeclHandler(p, on_refused);
  XML_SetStartDoctypeDeclHandler(p, on_refused);
  XML_SetEntityDeclHandler(p, on_refused);
  XML_SetSkippedEntityHandler(p, on_refused);

  bool parsed = XML_Parse(p, utf8, static_cast<int>(size), XML_FALSE) == XML_STATUS_OK &&
                XML_Parse(p, "", 0, XML_TRUE) == XML_STATUS_OK;
  if (r.failed) throw nb::python_error();
  if (!parsed || r.refused) return {};
  if (r.nameless.is_valid())
    call_method(r.nameless, interned.pop, {interned.name});  // KeyError
  return std::move(r.table);
}

}  // namespace kiv
