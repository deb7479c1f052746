// doc.hpp: the help texts of the driver module's classes and members
#pragma once

namespace kiv::doc {

// Help texts as compile-time C strings, one per class or member. The multi-line ones start with a
// newline and indent each line by eight spaces, so they read like an indented Python docstring
// with numpy-style sections underlined by dashes.
inline constexpr const char* module =
    "Driver objects over the format drivers registered in GDAL.";

// Help for the base driver class. Its constructor text documents one required parameter, a driver
// name given as a str.
inline constexpr const char* driver = "A kiv Driver object.";
inline constexpr const char* driver_init =
    "\n        Create a Dataset object!\n\n        Parameters\n        ----------\n"
    "        name: str.\n            A driver name.\n\n        ";
inline constexpr const char* set_creation_options_info = "creation options. --> list";
inline constexpr const char* set_open_options_info = "open options. --> list";
// Most member texts end in "--> " followed by the Python type the member returns, such as str,
// bool, list or dict.
inline constexpr const char* category = "Driver category. --> str";
inline constexpr const char* creatable =
    "Whether the target drive supports creation. --> bool";
inline constexpr const char* creation_options = "Creation options. --> dict";
inline constexpr const char* creation_options_info = "Creation options info. --> list";
inline constexpr const char* extension = "Driver extension. --> str";
inline constexpr const char* extensions = "Driver extensions. --> list";
inline constexpr const char* is_raster = "Is a raster driver. --> bool";
inline constexpr const char* is_vector = "Is a vector driver. --> bool";
inline constexpr const char* long_name = "Driver long name. --> str";
inline constexpr const char* name = "Driver name. --> str";
inline constexpr const char* open_options = "Open options. --> dict";
inline constexpr const char* open_options_info = "Open options info. --> list";
// This text, unlike its neighbours, has no "--> type" suffix. It sends the reader to
// creation_options_info instead.
inline constexpr const char* set_creation_options =
    "Set create options! For more, see ~.creation_options_info!";
inline constexpr const char* updatable =
    "Whether the target driver can be modified/updated. --> bool";
inline constexpr const char* virtualio =
    "Whether the raster driver supports virtual dataset. --> bool";

// Texts for the raster driver class and the members it adds.
inline constexpr const char* raster_driver = "Raster driver object.";
// The default driver name appears only as prose in an "**Optional" section. Nothing in this header
// enforces it.
inline constexpr const char* raster_driver_init =
    "\n        Create a raster driver object.\n\n        **Optional\n        ----------\n"
    "        name = str. Default 'GTiff'.\n            A raster driver name.\n        ";
inline constexpr const char* compress_modes =
    "The compression methods supported by the raster driver.--> list";
inline constexpr const char* coordinate_epoch =
    "Whether the raster driver supports georeferencing. --> bool";
inline constexpr const char* copyable =
    "Whether the target drive supports copy. --> bool";
inline constexpr const char* creation_dtypes = "Supported data storage types.--> list";
inline constexpr const char* sub_datasets =
    "Whether the raster driver supports sub dataset. --> bool";
inline constexpr const char* raster_transformable =
    "Whether the raster driver supports transformable. --> bool";
// Adjacent literals are joined by the compiler into one string. It lists four required parameters
// and an optional dtype, and says out_dst may be None for a dataset kept in memory.
inline constexpr const char* raster_create =
    "\n        Create a new Dataset with this driver.\n\n        Parameters\n"
    "        ----------\n        out_dst: str.\n"
    "            Path of the dataset to create. None for memory.\n"
    "        xsize: int.\n            Width of created raster in pixels.\n"
    "        ysize: int.\n            Height of created raster in pixels.\n"
    "        bands: int.\n            Number of bands.\n\n        **Optional\n"
    "        ----------\n"
    "        dtype: int. str or RaterDataType, default = 'Float32'.\n"
    "            Raster data type. Set to `dtypes.RaterDataType` for raster datasets.\n\n"
    "        Returns\n        -------\n        Dataset\n        ";

// Texts for the vector driver class and the members it adds.
inline constexpr const char* vector_driver = "Vector driver object.";
// The last two literals join seven spaces and one space into the eight-space line that closes the
// text, matching the other multi-line texts.
inline constexpr const char* vector_driver_init =
    "\n        Create a vector driver object.\n\n        **Optional\n        ----------\n"
    "        name = str. Default 'ESRI Shapefile'.\n            A vector driver.\n       "
    " ";
inline constexpr const char* creation_ftypes = "Supported field storage types.--> list";
inline constexpr const char* dimension = "Get the dimension vector driver. --> str";
inline constexpr const char* multi_layers =
    "Whether the vector driver supports multi layers. --> bool";
inline constexpr const char* sql_dialects =
    "The vector driver support's sql dialects. --> list";
inline constexpr const char* vector_transformable =
    "Whether the vector driver supports transformable. --> bool";
// Documents only out_dst, not the size, band and dtype parameters of raster_create.
inline constexpr const char* vector_create =
    "\n        Create a new Dataset with this driver.\n\n        Parameters\n"
    "        ----------\n        out_dst: str.\n"
    "            Path of the dataset to create. None for memory.\n\n"
    "        Returns\n        -------\n        Dataset\n        ";

// Texts for the statistics object. Its members each return a list of drivers grouped by one
// capability.
inline constexpr const char* drive_statistics = "Drive statistics object.";
inline constexpr const char* creatables =
    "List of supported drivers that can be created. --> list";
inline constexpr const char* rasters =
    "List of supported drivers that can be raster. --> list";
inline constexpr const char* updatables =
    "List of supported drivers that can be updatables. --> list";
inline constexpr const char* vectors =
    "List of supported drivers that can be vector. --> list";
inline constexpr const char* virtualios =
    "List of supported drivers that can be virtualios. --> list";
// The one text here written for the HTML view in Jupyter notebooks rather than for a class or
// property.
inline constexpr const char* statistics_repr_html = "HTML style for Jupyter NoteBook.";

}  // namespace kiv::doc
