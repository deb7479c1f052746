// host/module.cpp: registers the driver module's functions and classes; logic lives in cpp/
#include "../cpp/doc.hpp"
#include "../cpp/drive_statistics.hpp"
#include "../cpp/driver/driver.hpp"
#include "../cpp/driver/option_list.hpp"
#include "../cpp/raster_driver.hpp"
#include "../cpp/services.hpp"
#include "../cpp/vector_driver.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using nb::handle;

NB_MODULE(driver, m) {
  using namespace kiv;
  m.doc() = doc::module;
  init_texts();
  services::load(m);  // the service names of base, imported once, in order

  m.def("_to_driver_shadow_", &to_driver_shadow, "data"_a.none(), "allow_error"_a.none() = true);
  m.def("read_xml_to_dict", &read_xml_to_dict, "xlm_str"_a.none());

  // `open` gives each call that omits `sibling_files` a list of its own.
  static nb::object no_siblings = nb::steal(PyObject_CallNoArgs(
      reinterpret_cast<PyObject*>(&PyBaseObject_Type)));

  auto driver = nb::class_<Driver>(m, "Driver", doc::driver, nb::dynamic_attr());
  driver
      .def("__init__",
           [](nb::pointer_and_handle<Driver> v, handle name) {
             new (v.p) Driver();
             driver_init(v.h, name);
           },
           "name"_a.none(), doc::driver_init)
      .def("__repr__", &driver_repr)
      .def("__str__", &driver_str)
      .def("_get_metadata_item_", &get_metadata_item, "psz"_a.none())
      .def("_repr_html_", &driver_repr_html)
      .def("_set_creation_options_info_", &set_creation_options_info,
           "raster"_a.none() = nb::none(), doc::set_creation_options_info)
      .def("_set_open_options_info_", &set_open_options_info, "raster"_a.none() = nb::none(),
           doc::set_open_options_info)
      .def("_set_opts_",
           [](handle self, handle opts, nb::kwargs kwargs) { set_opts(self, opts, kwargs); },
           "opts"_a.none(), "kwargs"_a)
      .def_prop_ro("category", &category, doc::category)
      .def_prop_ro("creatable", &creatable, doc::creatable)
      .def_prop_ro("creation_options",
                   [](handle self) { return chosen_options(self, T.creation_options_info); },
                   doc::creation_options)
      .def_prop_ro("creation_options_info",
                   [](handle self) { return creation_options_info(self, Py_None); },
                   doc::creation_options_info)
      .def_prop_ro("extension", &extension, doc::extension)
      .def_prop_ro("extensions", &extensions, doc::extensions)
      .def_prop_ro("is_raster", &is_raster, doc::is_raster)
      .def_prop_ro("is_vector", &is_vector, doc::is_vector)
      .def_prop_ro("long_name", &long_name, doc::long_name)
      .def_prop_ro("name", &driver_name, doc::name)
      .def("open",
           [](handle self, handle in_src, handle sibling_files) {
             return open(self, in_src, sibling_files.is(no_siblings) ? handle() : sibling_files);
           },
           "in_src"_a.none(), nb::arg("sibling_files").none().sig("[]") = no_siblings)
      .def_prop_ro("open_options",
                   [](handle self) { return chosen_options(self, T.open_options_info); },
                   doc::open_options)
      .def_prop_ro("open_options_info",
                   [](handle self) { return open_options_info(self, Py_None); },
                   doc::open_options_info)
      .def("set_creation_options",
           [](handle self, nb::kwargs kwargs) {
             set_options(self, T.creation_options_info, kwargs);
           },
           "kwargs"_a, doc::set_creation_options)
      .def("set_open_options",
           [](handle self, nb::kwargs kwargs) {
             set_options(self, T.open_options_info, kwargs);
           },
           "kwargs"_a)
      .def_prop_ro("updatable", &updatable, doc::updatable)
      .def_prop_ro("virtualio", &virtualio, doc::virtualio);

  nb::class_<RasterDriver, Driver>(m, "RasterDriver", doc::raster_driver)
      .def("__init__",
           [](nb::pointer_and_handle<RasterDriver> v, handle name) {
             new (v.p) RasterDriver();
             raster_driver_init(v.h, name);
           },
           "name"_a.none() = "GTiff", doc::raster_driver_init)
      .def("_create_", &raster_create_handle, "out_dst"_a.none(), "xsize"_a.none(), "ysize"_a.none(), "bands"_a.none(),
           "dtype"_a.none() = "Float32")
      .def_prop_ro("category", [](handle) { return nb::borrow(T.Raster); }, doc::category)
      .def_prop_ro("compress_modes", &compress_modes, doc::compress_modes)
      .def_prop_ro("coordinate_epoch", &coordinate_epoch, doc::coordinate_epoch)
      .def_prop_ro("copyable", &copyable, doc::copyable)
      .def("create", &raster_create, "out_dst"_a.none(), "xsize"_a.none(), "ysize"_a.none(), "bands"_a.none(),
           "dtype"_a.none() = "Float32", doc::raster_create)
      .def_prop_ro("creation_dtypes", &creation_dtypes, doc::creation_dtypes)
      .def_prop_ro("creation_options_info",
                   [](handle self) { return creation_options_info(self, Py_True); },
                   doc::set_creation_options_info)
      .def_prop_ro("open_options_info",
                   [](handle self) { return open_options_info(self, Py_True); },
                   doc::set_open_options_info)
      .def_prop_ro("sub_datasets", &sub_datasets, doc::sub_datasets)
      .def_prop_ro("transformable", &raster_transformable, doc::raster_transformable);

  nb::class_<VectorDriver, Driver>(m, "VectorDriver", doc::vector_driver)
      .def("__init__",
           [](nb::pointer_and_handle<VectorDriver> v, handle name) {
             new (v.p) VectorDriver();
             vector_driver_init(v.h, name);
           },
           "name"_a.none() = "ESRI Shapefile", doc::vector_driver_init)
      .def("_create_", &vector_create_handle, "out_dst"_a.none())
      .def_prop_ro("category", [](handle) { return nb::borrow(T.Vector); }, doc::category)
      .def("create", &vector_create, "out_dst"_a.none(), doc::vector_create)
      .def_prop_ro("creation_ftypes", &creation_ftypes, doc::creation_ftypes)
      .def_prop_ro("creation_options_info",
                   [](handle self) { return creation_options_info(self, Py_False); },
                   doc::set_creation_options_info)
      .def_prop_ro("dimension", &dimension, doc::dimension)
      .def_prop_ro("multi_layers", &multi_layers, doc::multi_layers)
      .def_prop_ro("open_options_info",
                   [](handle self) { return open_options_info(self, Py_False); },
                   doc::set_open_options_info)
      .def_prop_ro("sql_dialects", &sql_dialects, doc::sql_dialects)
      .def_prop_ro("transformable", &vector_transformable, doc::vector_transformable);

  nb::class_<DriveStatistics>(m, "DriveStatistics", doc::drive_statistics,
                              nb::dynamic_attr())
      .def("__init__",
           [](nb::pointer_and_handle<DriveStatistics> v) {
             new (v.p) DriveStatistics();
             statistics_init(v.h);
           })
      .def("__len__", &statistics_len)
      .def("__getitem__", &statistics_getitem, "indices"_a.none())
      .def_prop_ro("creatables", [](handle self) { return drivers_with(self, T.creatable); },
                   doc::creatables)
      .def_prop_ro("rasters", [](handle self) { return drivers_of(self, T.Raster); },
                   doc::rasters)
      .def_prop_ro("updatables", [](handle self) { return drivers_with(self, T.updatable); },
                   doc::updatables)
      .def_prop_ro("vectors", [](handle self) { return drivers_of(self, T.Vector); },
                   doc::vectors)
      .def_prop_ro("virtualios", [](handle self) { return drivers_with(self, T.virtualio); },
                   doc::virtualios)
      .def("_repr_html_", &statistics_repr_html, doc::statistics_repr_html);

  remember_driver_names(m, driver);
  remember_option_list_names(m);
}
