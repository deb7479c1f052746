// host/module.cpp: the module's member tables, and their registration (logic in cpp/)
//
// The four classes are plain CPython heap types (instances keep a __dict__ for their
// attributes); each table lists a class's members in the order of its class body, and
// that is the order they are registered in (members.hpp).
#include <iterator>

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

using host::function;
using host::method;
using host::property;

// Adapters from a member's arguments to the core's: each fixes what the member adds.

// `raster` as the option-table methods take it: None, True or False.
enum Raster { kAny, kRaster, kVector };
PyObject* raster_arg(Raster r) {
  return r == kAny ? Py_None : r == kRaster ? Py_True : Py_False;
}

template <OptionKind Kind>
nb::object set_options_info(handle self, handle raster) {
  return options_info(self, raster, Kind);
}
template <dispatch::Method Setter, Raster R>
nb::object options_info_of(handle self) {
  return dispatch::call(self, Setter, {raster_arg(R)});
}
template <dispatch::Prop Info>
nb::object chosen(handle self) {
  return chosen_options(self, Info);
}
template <dispatch::Prop Info>
void choose(handle self, handle kwargs) {
  set_options(self, Info, kwargs);
}
template <InternedText Category>
nb::object category_text(handle) {
  return nb::borrow(interned.*Category);
}
template <dispatch::Prop Flag, InternedText Key>
nb::list drivers_with_flag(handle self) {
  return drivers_with(self, Flag, interned.*Key);
}
template <InternedText Word, InternedText Key>
nb::list drivers_in(handle self) {
  return drivers_of(self, interned.*Word, interned.*Key);
}

using dispatch::kCreationOptionsInfo;
using dispatch::kOpenOptionsInfo;
using dispatch::kSetCreationOptionsInfo;
using dispatch::kSetOpenOptionsInfo;

constexpr std::tuple kFunctions{
    function<&to_driver_shadow>("_to_driver_shadow_", "data, allow_error=True"),
    function<&read_xml_to_dict>("read_xml_to_dict", "xlm_str"),
};

constexpr std::tuple kDriver{
    method<&driver_init>("__init__", "name", doc::driver_init),
    method<&driver_repr>("__repr__"),
    method<&driver_str>("__str__"),
    method<&get_metadata_item>("_get_metadata_item_", "psz"),
    method<&driver_repr_html>("_repr_html_"),
    method<&set_options_info<OptionKind::creation>>(
        "_set_creation_options_info_", "raster=None", doc::set_creation_options_info),
    method<&set_options_info<OptionKind::open>>("_set_open_options_info_", "raster=None",
                                                doc::set_open_options_info),
    method<&set_opts>("_set_opts_", "opts, **kwargs"),
    property<&category>("category", doc::category),
    property<&creatable>("creatable", doc::creatable),
    property<&chosen<kCreationOptionsInfo>>("creation_options", doc::creation_options),
    property<&options_info_of<kSetCreationOptionsInfo, kAny>>("creation_options_info",
                                                              doc::creation_options_info),
    property<&extension>("extension", doc::extension),
    property<&extensions>("extensions", doc::extensions),
    property<&is_raster>("is_raster", doc::is_raster),
    property<&is_vector>("is_vector", doc::is_vector),
    property<&long_name>("long_name", doc::long_name),
    property<&driver_name>("name", doc::name),
    method<&driver_open>("open", "in_src, sibling_files=[]"),
    property<&chosen<kOpenOptionsInfo>>("open_options", doc::open_options),
    property<&options_info_of<kSetOpenOptionsInfo, kAny>>("open_options_info",
                                                          doc::open_options_info),
    method<&choose<kCreationOptionsInfo>>("set_creation_options", "**kwargs",
                                          doc::set_creation_options),
    method<&choose<kOpenOptionsInfo>>("set_open_options", "**kwargs"),
    property<&updatable>("updatable", doc::updatable),
    property<&virtualio>("virtualio", doc::virtualio),
};

constexpr std::tuple kRasterDriver{
    method<&raster_driver_init>("__init__", "name='GTiff'", doc::raster_driver_init),
    method<&raster_create_handle>("_create_",
                                  "out_dst, xsize, ysize, bands, dtype='Float32'"),
    property<&category_text<&InternedTexts::Raster>>("category", doc::category),
    property<&compress_modes>("compress_modes", doc::compress_modes),
    property<&coordinate_epoch>("coordinate_epoch", doc::coordinate_epoch),
    property<&copyable>("copyable", doc::copyable),
    method<&raster_create>("create", "out_dst, xsize, ysize, bands, dtype='Float32'",
                           doc::raster_create),
    property<&creation_dtypes>("creation_dtypes", doc::creation_dtypes),
    property<&options_info_of<kSetCreationOptionsInfo, kRaster>>(
        "creation_options_info", doc::set_creation_options_info),
    property<&options_info_of<kSetOpenOptionsInfo, kRaster>>("open_options_info",
                                                             doc::set_open_options_info),
    property<&sub_datasets>("sub_datasets", doc::sub_datasets),
    property<&raster_transformable>("transformable", doc::raster_transformable),
};

constexpr std::tuple kVectorDriver{
    method<&vector_driver_init>("__init__", "name='ESRI Shapefile'",
                                doc::vector_driver_init),
    method<&vector_create_handle>("_create_", "out_dst"),
    property<&category_text<&InternedTexts::Vector>>("category", doc::category),
    method<&vector_create>("create", "out_dst", doc::vector_create),
    property<&creation_ftypes>("creation_ftypes", doc::creation_ftypes),
    property<&options_info_of<kSetCreationOptionsInfo, kVector>>(
        "creation_options_info", doc::set_creation_options_info),
    property<&dimension>("dimension", doc::dimension),
    property<&multi_layers>("multi_layers", doc::multi_layers),
    property<&options_info_of<kSetOpenOptionsInfo, kVector>>("open_options_info",
                                                             doc::set_open_options_info),
    property<&sql_dialects>("sql_dialects", doc::sql_dialects),
    property<&vector_transformable>("transformable", doc::vector_transformable),
};

constexpr std::tuple kDriveStatistics{
    method<&statistics_init>("__init__"),
    method<&statistics_len>("__len__"),
    method<&statistics_getitem>("__getitem__", "indices"),
    property<&drivers_with_flag<dispatch::kCreatable, &InternedTexts::DCAP_CREATE>>(
        "creatables", doc::creatables),
    property<&drivers_in<&InternedTexts::Raster, &InternedTexts::DCAP_RASTER>>(
        "rasters", doc::rasters),
    property<&drivers_with_flag<dispatch::kUpdatable, &InternedTexts::DCAP_UPDATE>>(
        "updatables", doc::updatables),
    property<&drivers_in<&InternedTexts::Vector, &InternedTexts::DCAP_VECTOR>>(
        "vectors", doc::vectors),
    property<&drivers_with_flag<dispatch::kVirtualio, &InternedTexts::DCAP_VIRTUALIO>>(
        "virtualios", doc::virtualios),
    method<&statistics_repr_html>("_repr_html_", "", doc::statistics_repr_html),
};

}  // namespace
}  // namespace kiv

#ifndef KIV_MODULE_NAME
#define KIV_MODULE_NAME driver
#endif
#define KIV_CONCAT2(a, b) a##b
#define KIV_CONCAT(a, b) KIV_CONCAT2(a, b)

namespace kiv {
namespace {

// Whether the module was made once already in this process.
bool loaded = false;

// The module's state lives in this shared object, once per process: the interned texts,
// the records of its classes, what it learnt of GDAL's binding. It therefore serves one
// module object in the main interpreter. A subinterpreter is refused before nanobind
// sets anything up for it (Python 3.12 and later also see the module declared as not
// supporting several interpreters, but legacy subinterpreters load it regardless), and
// a second module object in the main interpreter (after its entry was removed from
// sys.modules) is refused too.
bool may_load() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(
        PyExc_ImportError,
        "kiv._algos.geo.driver cannot be loaded in a subinterpreter: it keeps "
        "its state once per process, for the main interpreter");
    return false;
  }
  if (loaded) {
    // Python 3.13 runs the first load in a subinterpreter in the main interpreter,
    // so this is also what a subinterpreter meets there.
    PyErr_SetString(PyExc_ImportError,
                    "kiv._algos.geo.driver is loaded already and cannot be made a second "
                    "time: it keeps its state once per process and serves the module "
                    "loaded first, in the main interpreter (not a subinterpreter, nor a "
                    "new import after its entry was removed from sys.modules)");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace kiv

// Python finds `PyInit_<name>`, called at each import: it checks the interpreter and
// that no module was made yet, then hands over to nanobind's.
extern "C" PyObject* PyInit_kiv_driver_module(void);
extern "C" NB_EXPORT PyObject* KIV_CONCAT(PyInit_, KIV_MODULE_NAME)(void) {
  if (!kiv::may_load()) return nullptr;
  return PyInit_kiv_driver_module();
}

NB_MODULE(kiv_driver_module, m) {
  using namespace kiv;
  using host::add_members;
  if (loaded) throw std::runtime_error("the driver module is made once per process");
  m.doc() = doc::module;
  init_texts();
  services::load(m);  // the service names of base, imported once, in order

  add_members<kFunctions>(m);

  nb::object driver = host::new_class(m, "Driver", doc::driver, handle());
  add_members<kDriver>(driver);
  nb::object raster = host::new_class(m, "RasterDriver", doc::raster_driver, driver);
  add_members<kRasterDriver>(raster);
  nb::object vector = host::new_class(m, "VectorDriver", doc::vector_driver, driver);
  add_members<kVectorDriver>(vector);
  nb::object stats =
      host::new_class(m, "DriveStatistics", doc::drive_statistics, handle());
  add_members<kDriveStatistics>(stats);

  loaded = true;
  const handle classes[] = {driver, raster, vector, stats};  // `Driver` first
  static_assert(std::size(classes) == dispatch::kClassCount);
  for (handle cls : classes) dispatch::seal(cls);

  remember_driver_names(m, driver);
  remember_option_list_names(m);
}
