// host/module.cpp: registers the module's functions and classes (logic in cpp/)
//
// nanobind creates the module and the four classes (instances keep a __dict__ for their
// attributes); the members are CPython-native descriptors (members.hpp), in the order of
// each class body.
#include "../cpp/doc.hpp"
#include "../cpp/drive_statistics.hpp"
#include "../cpp/driver/driver.hpp"
#include "../cpp/driver/option_list.hpp"
#include "../cpp/raster_driver.hpp"
#include "../cpp/services.hpp"
#include "../cpp/vector_driver.hpp"
#include "members.hpp"

namespace nb = nanobind;
using nb::handle;

namespace kiv {
namespace {

using host::Signature;

// Defaults are filled in when the module loads; the arrays live as long as the process.
PyObject* true_default[1];
PyObject* none_default[1];
PyObject* gtiff_default[1];
PyObject* shapefile_default[1];
PyObject* float32_default[1];
PyObject* no_siblings_default[1];

constexpr const char* kData[] = {"data", "allow_error"};
constexpr const char* kXml[] = {"xlm_str"};
constexpr const char* kName[] = {"name"};
constexpr const char* kPsz[] = {"psz"};
constexpr const char* kRaster[] = {"raster"};
constexpr const char* kOpts[] = {"opts"};
constexpr const char* kOpen[] = {"in_src", "sibling_files"};
constexpr const char* kRasterCreate[] = {"out_dst", "xsize", "ysize", "bands", "dtype"};
constexpr const char* kVectorCreate[] = {"out_dst"};
constexpr const char* kIndices[] = {"indices"};

constexpr Signature to_driver_shadow_sig{"_to_driver_shadow_", kData, 2, 1,
                                         true_default,         false};
constexpr Signature read_xml_sig{"read_xml_to_dict", kXml, 1, 1, nullptr, false};
constexpr Signature driver_init_sig{"Driver.__init__", kName, 1, 1, nullptr, false};
constexpr Signature repr_sig{"Driver.__repr__", nullptr, 0, 0, nullptr, false};
constexpr Signature str_sig{"Driver.__str__", nullptr, 0, 0, nullptr, false};
constexpr Signature html_sig{"Driver._repr_html_", nullptr, 0, 0, nullptr, false};
constexpr Signature stats_init_sig{"DriveStatistics.__init__", nullptr, 0, 0, nullptr, false};
constexpr Signature len_sig{"DriveStatistics.__len__", nullptr, 0, 0, nullptr, false};
constexpr Signature stats_html_sig{"DriveStatistics._repr_html_", nullptr, 0, 0, nullptr,
                                   false};
constexpr Signature psz_sig{"Driver._get_metadata_item_", kPsz, 1, 1, nullptr, false};
constexpr Signature creation_info_sig{
    "Driver._set_creation_options_info_", kRaster, 1, 0, none_default, false};
constexpr Signature open_info_sig{
    "Driver._set_open_options_info_", kRaster, 1, 0, none_default, false};
constexpr Signature set_opts_sig{"Driver._set_opts_", kOpts, 1, 1, nullptr, true};
constexpr Signature open_sig{"Driver.open", kOpen, 2, 1, no_siblings_default, false};
constexpr Signature set_creation_sig{
    "Driver.set_creation_options", nullptr, 0, 0, nullptr, true};
constexpr Signature set_open_sig{"Driver.set_open_options", nullptr, 0, 0, nullptr, true};
constexpr Signature raster_init_sig{"RasterDriver.__init__", kName, 1, 0,
                                    gtiff_default,           false};
constexpr Signature raster_create_sig{"RasterDriver.create", kRasterCreate, 5, 4,
                                      float32_default,       false};
constexpr Signature raster_create_h_sig{"RasterDriver._create_", kRasterCreate, 5, 4,
                                        float32_default,         false};
constexpr Signature vector_init_sig{"VectorDriver.__init__", kName, 1, 0,
                                    shapefile_default,       false};
constexpr Signature vector_create_sig{
    "VectorDriver.create", kVectorCreate, 1, 1, nullptr, false};
constexpr Signature vector_create_h_sig{
    "VectorDriver._create_", kVectorCreate, 1, 1, nullptr, false};
constexpr Signature getitem_sig{
    "DriveStatistics.__getitem__", kIndices, 1, 1, nullptr, false};

// Constructors run the C++ initialisation on the instance nanobind allocated.
template <typename T, void (*Init)(handle, handle)>
void construct(handle self, handle name) {
  new (nb::inst_ptr<T>(self)) T();
  Init(self, name);
  nb::inst_mark_ready(self);
}

void construct_statistics(handle self) {
  new (nb::inst_ptr<DriveStatistics>(self)) DriveStatistics();
  statistics_init(self);
  nb::inst_mark_ready(self);
}

nb::object open_member(handle self, handle in_src, handle sibling_files) {
  // A call without `sibling_files` gets a new empty list of its own.
  return open(self, in_src,
              sibling_files.ptr() == no_siblings_default[0] ? handle() : sibling_files);
}

nb::object creation_options_info_any(handle self) {
  return creation_options_info(self, Py_None);
}
nb::object creation_options_info_raster(handle self) {
  return creation_options_info(self, Py_True);
}
nb::object creation_options_info_vector(handle self) {
  return creation_options_info(self, Py_False);
}
nb::object open_options_info_any(handle self) { return open_options_info(self, Py_None); }
nb::object open_options_info_raster(handle self) {
  return open_options_info(self, Py_True);
}
nb::object open_options_info_vector(handle self) {
  return open_options_info(self, Py_False);
}
nb::object creation_options(handle self) {
  return chosen_options(self, dispatch::kCreationOptionsInfo);
}
nb::object open_options(handle self) {
  return chosen_options(self, dispatch::kOpenOptionsInfo);
}
void set_creation_options(handle self, handle kwargs) {
  set_options(self, dispatch::kCreationOptionsInfo, kwargs);
}
void set_open_options(handle self, handle kwargs) {
  set_options(self, dispatch::kOpenOptionsInfo, kwargs);
}
void set_opts_member(handle self, handle opts, handle kwargs) {
  set_opts(self, opts, kwargs);
}
nb::object raster_category(handle) { return nb::borrow(T.Raster); }
nb::object vector_category(handle) { return nb::borrow(T.Vector); }
nb::list creatables(handle self) { return drivers_with(self, dispatch::kCreatable); }
nb::list rasters(handle self) { return drivers_of(self, T.Raster); }
nb::list updatables(handle self) { return drivers_with(self, dispatch::kUpdatable); }
nb::list vectors(handle self) { return drivers_of(self, T.Vector); }
nb::list virtualios(handle self) { return drivers_with(self, dispatch::kVirtualio); }

using host::add_method;
using host::add_property;
using host::method;
using host::property;
using host::with_signature;

void init_defaults() {
  true_default[0] = Py_True;
  none_default[0] = Py_None;
  gtiff_default[0] = PyUnicode_InternFromString("GTiff");
  shapefile_default[0] = PyUnicode_InternFromString("ESRI Shapefile");
  float32_default[0] = PyUnicode_InternFromString("Float32");
  // A private marker: no caller can pass it, so it tells "omitted" from any list or None.
  no_siblings_default[0] =
      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace
}  // namespace kiv

#ifndef KIV_MODULE_NAME
#define KIV_MODULE_NAME driver
#endif

NB_MODULE(KIV_MODULE_NAME, m) {
  using namespace kiv;
  m.doc() = doc::module;
  init_texts();
  init_defaults();
  services::load(m);  // the service names of base, imported once, in order

  host::add_function(
      m, "_to_driver_shadow_", host::function<&to_driver_shadow, to_driver_shadow_sig, 2>,
      with_signature("_to_driver_shadow_(data, allow_error=True)", nullptr));
  host::add_function(m, "read_xml_to_dict",
                     host::function<&read_xml_to_dict, read_xml_sig, 1>,
                     with_signature("read_xml_to_dict(xlm_str)", nullptr));

  auto driver = nb::class_<Driver>(m, "Driver", doc::driver, nb::dynamic_attr());
  add_method(driver, "__init__",
             method<&construct<Driver, driver_init>, driver_init_sig, 1>,
             with_signature("__init__($self, /, name)", doc::driver_init));
  add_method(driver, "__repr__", method<&driver_repr, repr_sig, 0>,
             with_signature("__repr__($self, /)", nullptr));
  add_method(driver, "__str__", method<&driver_str, str_sig, 0>,
             with_signature("__str__($self, /)", nullptr));
  add_method(driver, "_get_metadata_item_", method<&get_metadata_item, psz_sig, 1>,
             with_signature("_get_metadata_item_($self, /, psz)", nullptr));
  add_method(driver, "_repr_html_", method<&driver_repr_html, html_sig, 0>,
             with_signature("_repr_html_($self, /)", nullptr));
  add_method(driver, "_set_creation_options_info_",
             method<&set_creation_options_info, creation_info_sig, 1>,
             with_signature("_set_creation_options_info_($self, /, raster=None)",
                            doc::set_creation_options_info));
  add_method(driver, "_set_open_options_info_",
             method<&set_open_options_info, open_info_sig, 1>,
             with_signature("_set_open_options_info_($self, /, raster=None)",
                            doc::set_open_options_info));
  add_method(driver, "_set_opts_", method<&set_opts_member, set_opts_sig, 1>,
             with_signature("_set_opts_($self, /, opts, **kwargs)", nullptr));
  add_property(driver, "category", property<&category>, doc::category);
  add_property(driver, "creatable", property<&creatable>, doc::creatable);
  add_property(driver, "creation_options", property<&creation_options>,
               doc::creation_options);
  add_property(driver, "creation_options_info", property<&creation_options_info_any>,
               doc::creation_options_info);
  add_property(driver, "extension", property<&extension>, doc::extension);
  add_property(driver, "extensions", property<&extensions>, doc::extensions);
  add_property(driver, "is_raster", property<&is_raster>, doc::is_raster);
  add_property(driver, "is_vector", property<&is_vector>, doc::is_vector);
  add_property(driver, "long_name", property<&long_name>, doc::long_name);
  add_property(driver, "name", property<&driver_name>, doc::name);
  add_method(driver, "open", method<&open_member, open_sig, 2>,
             with_signature("open($self, /, in_src, sibling_files=[])", nullptr));
  add_property(driver, "open_options", property<&open_options>, doc::open_options);
  add_property(driver, "open_options_info", property<&open_options_info_any>,
               doc::open_options_info);
  add_method(driver, "set_creation_options",
             method<&set_creation_options, set_creation_sig, 0>,
             with_signature("set_creation_options($self, /, **kwargs)",
                            doc::set_creation_options));
  add_method(driver, "set_open_options", method<&set_open_options, set_open_sig, 0>,
             with_signature("set_open_options($self, /, **kwargs)", nullptr));
  add_property(driver, "updatable", property<&updatable>, doc::updatable);
  add_property(driver, "virtualio", property<&virtualio>, doc::virtualio);

  auto raster = nb::class_<RasterDriver, Driver>(m, "RasterDriver", doc::raster_driver);
  add_method(raster, "__init__",
             method<&construct<RasterDriver, raster_driver_init>, raster_init_sig, 1>,
             with_signature("__init__($self, /, name='GTiff')", doc::raster_driver_init));
  add_method(raster, "_create_", method<&raster_create_handle, raster_create_h_sig, 5>,
             with_signature("_create_($self, /, out_dst, xsize, ysize, bands, "
                            "dtype='Float32')",
                            nullptr));
  add_property(raster, "category", property<&raster_category>, doc::category);
  add_property(raster, "compress_modes", property<&compress_modes>, doc::compress_modes);
  add_property(raster, "coordinate_epoch", property<&coordinate_epoch>,
               doc::coordinate_epoch);
  add_property(raster, "copyable", property<&copyable>, doc::copyable);
  add_method(raster, "create", method<&raster_create, raster_create_sig, 5>,
             with_signature("create($self, /, out_dst, xsize, ysize, bands, "
                            "dtype='Float32')",
                            doc::raster_create));
  add_property(raster, "creation_dtypes", property<&creation_dtypes>,
               doc::creation_dtypes);
  add_property(raster, "creation_options_info", property<&creation_options_info_raster>,
               doc::set_creation_options_info);
  add_property(raster, "open_options_info", property<&open_options_info_raster>,
               doc::set_open_options_info);
  add_property(raster, "sub_datasets", property<&sub_datasets>, doc::sub_datasets);
  add_property(raster, "transformable", property<&raster_transformable>,
               doc::raster_transformable);

  auto vector = nb::class_<VectorDriver, Driver>(m, "VectorDriver", doc::vector_driver);
  add_method(vector, "__init__",
             method<&construct<VectorDriver, vector_driver_init>, vector_init_sig, 1>,
             with_signature("__init__($self, /, name='ESRI Shapefile')",
                            doc::vector_driver_init));
  add_method(vector, "_create_", method<&vector_create_handle, vector_create_h_sig, 1>,
             with_signature("_create_($self, /, out_dst)", nullptr));
  add_property(vector, "category", property<&vector_category>, doc::category);
  add_method(vector, "create", method<&vector_create, vector_create_sig, 1>,
             with_signature("create($self, /, out_dst)", doc::vector_create));
  add_property(vector, "creation_ftypes", property<&creation_ftypes>,
               doc::creation_ftypes);
  add_property(vector, "creation_options_info", property<&creation_options_info_vector>,
               doc::set_creation_options_info);
  add_property(vector, "dimension", property<&dimension>, doc::dimension);
  add_property(vector, "multi_layers", property<&multi_layers>, doc::multi_layers);
  add_property(vector, "open_options_info", property<&open_options_info_vector>,
               doc::set_open_options_info);
  add_property(vector, "sql_dialects", property<&sql_dialects>, doc::sql_dialects);
  add_property(vector, "transformable", property<&vector_transformable>,
               doc::vector_transformable);

  auto stats = nb::class_<DriveStatistics>(m, "DriveStatistics", doc::drive_statistics,
                                           nb::dynamic_attr());
  add_method(stats, "__init__", method<&construct_statistics, stats_init_sig, 0>,
             with_signature("__init__($self, /)", nullptr));
  add_method(stats, "__len__", method<&statistics_len, len_sig, 0>,
             with_signature("__len__($self, /)", nullptr));
  add_method(stats, "__getitem__", method<&statistics_getitem, getitem_sig, 1>,
             with_signature("__getitem__($self, /, indices)", nullptr));
  add_property(stats, "creatables", property<&creatables>, doc::creatables);
  add_property(stats, "rasters", property<&rasters>, doc::rasters);
  add_property(stats, "updatables", property<&updatables>, doc::updatables);
  add_property(stats, "vectors", property<&vectors>, doc::vectors);
  add_property(stats, "virtualios", property<&virtualios>, doc::virtualios);
  add_method(stats, "_repr_html_", method<&statistics_repr_html, stats_html_sig, 0>,
             with_signature("_repr_html_($self, /)", doc::statistics_repr_html));

  for (handle cls : {handle(driver), handle(raster), handle(vector), handle(stats)}) {
    host::construct_through_init(cls);
    dispatch::seal(cls);
  }

  remember_driver_names(m, driver);
  remember_option_list_names(m);
}
