// drive_statistics.cpp: the registry snapshot, lookups, capability lists and HTML table
#include "drive_statistics.hpp"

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
  nb::object drivers = dispatch::attr(self, T._drivers);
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

nb::object data_row(nb::handle self, Py_ssize_t i, const dispatch::Prop* fields,
                    size_t n) {
  nb::object pos = checked(PyLong_FromSsize_t(i));
  nb::object driver = getitem(self, pos);
  nb::list row;
  row.append(pos);
  for (size_t f = 0; f < n; ++f) row.append(dispatch::get(driver, fields[f]));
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
  setattr(self, T._drivers, drivers);
  nb::object count = call(gdal::function(gdal::kGetDriverCount).f);
  Py_ssize_t n = as_index(count);
  nb::object driver_class = services::attr(T.Driver);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object pos = checked(PyLong_FromSsize_t(i));
    drivers.append(make_driver(driver_class, pos));
  }
}

Py_ssize_t statistics_len(nb::handle self) {
  return length(dispatch::attr(self, T._drivers));
}

nb::object statistics_getitem(nb::handle self, nb::handle indices) {
  if (PyLong_Check(indices.ptr()))
    return getitem(dispatch::attr(self, T._drivers), indices);
  nb::object key = to_str(indices);
  nb::object lowered = call_method(key, T.lower);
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
  return drivers_flagged(
      self, key, {dispatch::kCategory, dispatch::kIsRaster, dispatch::kIsVector},
      [&](nb::handle d) { return contains(dispatch::get(d, dispatch::kCategory), word); });
}

nb::object statistics_repr_html(nb::handle self) {
  const dispatch::Prop fields[6] = {dispatch::kName,      dispatch::kCategory,
                                    dispatch::kExtension, dispatch::kCreatable,
                                    dispatch::kUpdatable, dispatch::kVirtualio};
  PyObject* field_names[6] = {T.name,      T.category,  T.extension,
                              T.creatable, T.updatable, T.virtualio};
  const size_t field_count = 6;
  Py_ssize_t ft_count = length(self);
  nb::object max_rows, max_cols;
  unpack2(getattr(services::attr(T.env), T.JupyterShowMaxShape), max_rows, max_cols);
  nb::object get_sel = services::base_attr(T.get_sel);
  nb::object sel_fid_range, unused, l_fields;
  unpack2(call(get_sel, {nb::int_(ft_count), max_rows}), sel_fid_range, unused);
  unpack2(call(get_sel, {nb::int_(field_count), max_cols}), unused, l_fields);
  nb::int_ l_info(1);
  nb::object table = call(getattr(services::attr(T.gdata), T.KIVHTMLTable),
                          {l_fields, l_info, nb::int_(0), nb::handle(Py_False)});
  nb::dict base_infos;
  base_infos[nb::handle(T.Rasters)] = nb::int_(length(getattr(self, T.rasters)));
  base_infos[nb::handle(T.Vectors)] = nb::int_(length(getattr(self, T.vectors)));
  base_infos[nb::handle(T.Total)] = nb::int_(length(self));
  call_method(table, T.set_base_info, {base_infos});

  nb::object first, second, start, stop;
  unpack2(sel_fid_range, first, second);
  unpack2(first, start, stop);
  for (Py_ssize_t i = as_index(start), e = as_index(stop); i < e; ++i) {
    call_method(table, T.add_row, {data_row(self, i, fields, field_count)});
  }
  // The second block is a pair compared by value: (0, 0) and [0, 0] both say that no
  // rows are left out.
  unpack2(second, start, stop);
  nb::int_ zero(0);
  if (!(equals(start, zero) && equals(stop, zero))) {
    // ["..."] * (l_info + l_fields), with the host's own arithmetic and errors: a huge
    // count fails at once instead of overflowing or filling memory cell by cell.
    nb::object width = checked(PyNumber_Add(nb::int_(1).ptr(), l_fields.ptr()));
    nb::object one = checked(PyList_New(1));
    PyList_SET_ITEM(one.ptr(), 0, Py_NewRef(T.ellipsis));
    nb::object dots = checked(PyNumber_Multiply(one.ptr(), width.ptr()));
    call_method(table, T.add_row, {dots});
    for (Py_ssize_t i = as_index(start), e = as_index(stop); i < e; ++i) {
      call_method(table, T.add_row, {data_row(self, i, fields, field_count)});
    }
  }
  nb::list head;
  head.append(nb::handle(T.empty));
  for (PyObject* f : field_names) head.append(nb::handle(f));
  call_method(table, T.add_head, {head});
  return call_method(table, T.to_html);
}

}  // namespace kiv
