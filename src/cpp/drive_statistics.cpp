// drive_statistics.cpp: the registry snapshot, lookups, capability lists and HTML table
#include "drive_statistics.hpp"

#include <iterator>

#include "dispatch.hpp"
#include "driver/driver.hpp"
#include "gdal/gdal_api.hpp"
#include "services.hpp"

namespace kiv {
namespace {

// Calls `fn(driver)` for each held driver, in registry order, until it answers false,
// with `reader` ready for a direct read at each call (stale after anything that may
// have run Python code).
template <typename F>
void for_each_driver(nb::handle self, gdal::Reader& reader, F&& fn) {
  nb::object drivers = dispatch::attr(self, interned._drivers);
  // A list is walked in C; any other iterable may run Python code at each step.
  bool plain = PyList_CheckExact(drivers.ptr());
  nb::object it = checked(PyObject_GetIter(drivers.ptr()));
  while (PyObject* d = PyIter_Next(it.ptr())) {
    nb::object driver = nb::steal(d);
    if (!plain) reader.stale();
    reader.ensure();
    if (!fn(driver)) return;
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

// The columns of the HTML table: each driver's property, under its Python name.
struct Column {
  dispatch::Prop prop;
  InternedText title;
};
constexpr Column kColumns[] = {
    {dispatch::kName, &InternedTexts::name},
    {dispatch::kCategory, &InternedTexts::category},
    {dispatch::kExtension, &InternedTexts::extension},
    {dispatch::kCreatable, &InternedTexts::creatable},
    {dispatch::kUpdatable, &InternedTexts::updatable},
    {dispatch::kVirtualio, &InternedTexts::virtualio},
};

// The table row of the driver at position `i`: the position, then each column.
nb::object data_row(nb::handle self, Py_ssize_t i) {
  nb::object pos = checked(PyLong_FromSsize_t(i));
  nb::object driver = getitem(self, pos);
  nb::list row;
  row.append(pos);
  for (const Column& column : kColumns) row.append(dispatch::get(driver, column.prop));
  return row;
}

Py_ssize_t as_index(nb::handle o) {
  nb::object i = checked(PyNumber_Index(o.ptr()));
  Py_ssize_t v = PyLong_AsSsize_t(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

}  // namespace

void statistics_init(nb::handle self) {
  nb::list drivers;
  setattr(self, interned._drivers, drivers);
  nb::object count = call(gdal::function(gdal::kGetDriverCount).f);
  Py_ssize_t n = as_index(count);
  nb::object driver_class = services::attr(interned.Driver);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object pos = checked(PyLong_FromSsize_t(i));
    drivers.append(make_driver(driver_class, pos));
  }
}

Py_ssize_t statistics_len(nb::handle self) {
  return length(dispatch::attr(self, interned._drivers));
}

nb::object statistics_getitem(nb::handle self, nb::handle indices) {
  if (PyLong_Check(indices.ptr()))
    return getitem(dispatch::attr(self, interned._drivers), indices);
  nb::object key = to_str(indices);
  nb::object lowered = call_method(key, interned.lower);
  gdal::Reader reader(gdal::kShortName);
  bool found = false;
  nb::object match;
  for_each_driver(self, reader, [&](nb::handle d) {
    int r = -1;
    if (nb::object h = dispatch::own_handle(d, {dispatch::kName}, false); h.is_valid())
      r = reader.name_matches(h, lowered.ptr());
    if (r < 0) {
      reader.stale();
      r = name_matches(d, lowered);
    }
    if (r == 1) {
      found = true;
      match = nb::borrow(d);
    }
    return !found;
  });
  if (found) return match;
  services::raise_format_error(
      concat({nb::str("\""), key, nb::str("\" is not a driver!")}));
}

namespace {

// The drivers for which `test(d)` holds. While `Driver`'s own members `props` and
// `_get_metadata_item_` are the ones read, the test is GDAL's flag `key`, read directly.
template <typename Test>
nb::list drivers_flagged(nb::handle self, PyObject* key,
                         std::initializer_list<dispatch::Prop> props, Test&& test) {
  nb::list out;
  gdal::Reader reader(gdal::kMetadataItem);
  for_each_driver(self, reader, [&](nb::handle d) {
    int r = -1;
    if (nb::object h = dispatch::own_handle(d, props, true); h.is_valid())
      r = reader.flag(h, key);
    if (r < 0) {
      reader.stale();
      r = test(d);
    }
    if (r) out.append(d);
    return true;
  });
  return out;
}

}  // namespace

nb::list drivers_with(nb::handle self, dispatch::Prop prop, PyObject* key) {
  return drivers_flagged(self, key, {prop},
                         [&](nb::handle d) { return dispatch::flag(d, prop); });
}

nb::list drivers_of(nb::handle self, PyObject* word, PyObject* key) {
  // `Driver.category` holds "Raster" exactly when DCAP_RASTER is set, and "Vector" when
  // DCAP_VECTOR is, so one item answers; GDAL's reads of driver metadata have no effect
  // to leave out.
  return drivers_flagged(self, key,
                         {dispatch::kCategory, dispatch::kIsRaster, dispatch::kIsVector},
                         [&](nb::handle d) {
                           return contains(dispatch::get(d, dispatch::kCategory), word);
                         });
}

nb::object statistics_repr_html(nb::handle self) {
  Py_ssize_t driver_count = length(self);
  nb::object max_rows, max_cols;
  unpack2(getattr(services::attr(interned.env), interned.JupyterShowMaxShape), max_rows,
          max_cols);
  nb::object get_sel = services::imported(services::kGetSel);
  nb::object row_ranges, unused, shown_columns;
  unpack2(call(get_sel, {nb::int_(driver_count), max_rows}), row_ranges, unused);
  unpack2(call(get_sel, {nb::int_(std::size(kColumns)), max_cols}), unused,
          shown_columns);
  nb::int_ info_columns(1);
  nb::object table =
      call(getattr(services::attr(interned.gdata), interned.KIVHTMLTable),
           {shown_columns, info_columns, nb::int_(0), nb::handle(Py_False)});
  nb::dict totals;
  totals[nb::handle(interned.Rasters)] =
      nb::int_(length(getattr(self, interned.rasters)));
  totals[nb::handle(interned.Vectors)] =
      nb::int_(length(getattr(self, interned.vectors)));
  totals[nb::handle(interned.Total)] = nb::int_(length(self));
  call_method(table, interned.set_base_info, {totals});

  nb::object first, second, start, stop;
  unpack2(row_ranges, first, second);
  unpack2(first, start, stop);
  for (Py_ssize_t i = as_index(start), e = as_index(stop); i < e; ++i) {
    call_method(table, interned.add_row, {data_row(self, i)});
  }
  // The second block is a pair compared by value: (0, 0) and [0, 0] both say that no
  // rows are left out.
  unpack2(second, start, stop);
  nb::int_ zero(0);
  if (!(equals(start, zero) && equals(stop, zero))) {
    // ["..."] * (info_columns + shown_columns), with the host's own arithmetic and
    // errors: a huge count fails at once instead of overflowing or filling memory cell by
    // cell.
    nb::object width = checked(PyNumber_Add(info_columns.ptr(), shown_columns.ptr()));
    nb::object one = checked(PyList_New(1));
    PyList_SET_ITEM(one.ptr(), 0, Py_NewRef(interned.ellipsis));
    nb::object dots = checked(PyNumber_Multiply(one.ptr(), width.ptr()));
    call_method(table, interned.add_row, {dots});
    for (Py_ssize_t i = as_index(start), e = as_index(stop); i < e; ++i) {
      call_method(table, interned.add_row, {data_row(self, i)});
    }
  }
  nb::list head;
  head.append(nb::handle(interned.empty));
  for (const Column& column : kColumns) head.append(nb::handle(interned.*column.title));
  call_method(table, interned.add_head, {head});
  return call_method(table, interned.to_html);
}

}  // namespace kiv
