/*
 * Registers the functions that Python code calls to describe columns, from `Struct` and
 * `Embedding` to the numeric types. Arguments arrive as variants or optionals, are turned into
 * core values by the readers of the type arguments, and end in a core factory or record. Functions
 * with longer bodies are named helpers; short ones are lambdas beside their defaults. What a dtype
 * name may be depends on the function: most read it strictly, while `Embedding` and `Serial` read
 * it leniently and so accept object too.
 */
#include "morvenic_api_py/types/type_functions.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api_py/types/embedding_type.hpp"
#include "morvenic_api_py/types/type_arguments.hpp"
#include "morvenic_core/types/bbox_names.hpp"

namespace py = pybind11;

namespace morvenic_api_py::types {

namespace {

using morvenic_core::type;
using morvenic_core::type_kind;
using quantization = morvenic_core::embedding_index_type::quantization_type;

using text_index_argument = std::variant<std::string, index_kind, morvenic_core::text_index_type>;
using json_index_argument = std::variant<std::string, index_kind, morvenic_core::json_index_type>;
using numeric_index_argument = std::variant<std::string, index_kind, morvenic_core::numeric_index_type>;
using embedding_index_argument = std::variant<morvenic_core::embedding_index_type, quantization>;
using link_argument = std::variant<nd::type, type>;

// Fields sorted by name (byte order), whatever the order of the dict.
type make_struct(const std::map<std::string, type_argument>& fields)
{
    auto schema = std::make_shared<morvenic_core::type_fields>();
    for (const auto& [name, description] : fields) {
        // Fields may themselves be full column types: a Type is kept, a DataType is wrapped as
        // generic, and a string is read strictly as a dtype name. One bad name throws and no
        // struct is made.
        schema->add(name, column_type_of(description));
    }
    return morvenic_core::struct_type{std::move(schema)};
}

type make_embedding(std::optional<std::int32_t> size, const dtype_argument& dtype,
                    const std::optional<embedding_index_argument>& index)
{
    // Stays empty when no index is given, which leaves the choice of the default kind to
    // `make_embedding_type`.
    std::optional<index_kind> kind;
    if (index) {
        if (const auto* described = std::get_if<morvenic_core::embedding_index_type>(&*index)) {
            kind = described->kind;
        } else {
            // A quantization member is first expanded into a full index description, so that the
            // core alone decides which kind it stands for.
            kind = morvenic_core::embedding_index_type::from_quantization(std::get<quantization>(*index)).kind;
        }
    }
    return make_embedding_type(size, dtype, kind);
}

type make_bounding_box(const dtype_argument& dtype, const std::optional<std::string>& format,
                       const std::optional<std::string>& bbox_type)
{
    // Starts from the default coordinates and overwrites only the parts that were named, so
    // `format` and `bbox_type` can be given independently.
    morvenic_core::bbox_coords coords;
    if (format) {
        coords.mode = morvenic_core::bbox_coordinate_format_from_name(*format);
    }
    if (bbox_type) {
        coords.type = morvenic_core::bbox_pixel_format_from_name(*bbox_type);
    }
    return type::make_bounding_box(strict_element_type(dtype), coords);
}

// Point and array types keep their number of dimensions in one byte of the
// shape; a count outside 0..255 cannot describe a sample.
type make_point(std::int32_t dimensions)
{
    // Checked while still signed, since the cast to an unsigned type would turn -1 into
    // 4294967295. Zero is accepted.
    if (dimensions < 0 || dimensions > 255) {
        throw std::invalid_argument(fmt::format("Point dimensions must be between 0 and 255, got {}", dimensions));
    }
    return morvenic_core::point_type{nd::dtype::float32, static_cast<std::uint32_t>(dimensions)};
}

// The kinds of column that a link may stand for. `make_link` refuses every other kind, video and
// text included, so a new linkable kind has to be added here.
bool linkable_kind(type_kind kind) noexcept
{
    return kind == type_kind::image || kind == type_kind::smask || kind == type_kind::medical ||
           kind == type_kind::audio || kind == type_kind::mesh;
}

type make_link(const link_argument& target)
{
    if (const auto* data_type = std::get_if<nd::type>(&target)) {
        // A plain DataType can be linked only when its dtype is bytes. Structs are ruled out
        // first, and the error carries the text form of the refused type.
        if (data_type->is_struct() || data_type->dtype() != nd::dtype::bytes) {
            throw morvenic_api::invalid_link_type(nd::to_string(*data_type));
        }
        return type::make_link(type::make_generic(*data_type));
    }
    const auto& linked = std::get<type>(target);
    // This branch looks at the kind alone. A generic Type is therefore refused even when it holds
    // bytes, while the same bytes passed as a DataType are accepted above.
    if (!linkable_kind(linked.kind())) {
        throw morvenic_api::invalid_link_type(linked.to_string());
    }
    return type::make_link(linked);
}

type make_nullable(const type_argument& description)
{
    // A string is handled before `column_type_of`, which would read it as a dtype name only; here
    // it goes to the reader of type names instead.
    if (const auto* name = std::get_if<std::string>(&description)) {
        return type::make_nullable(morvenic_core::type_from_name(*name));
    }
    return type::make_nullable(column_type_of(description));
}

// Registers two overloads under one name, with different results: `Int32()` gives a DataType,
// while `Int32(IndexType.Inverted)` gives a Type carrying that index. The lambdas capture `dtype`
// by value because they live on in the module after this call returns.
void define_numeric_function(py::module_& types_module, const char* name, nd::dtype dtype)
{
    types_module.def(name, [dtype] { return nd::type(dtype); });
    types_module.def(
        name,
        [dtype](const numeric_index_argument& index_type) {
            auto generic = morvenic_core::type::make_generic(nd::type(dtype));
            // The generic type was built one line above, so `get_if` finds its record. The record
            // is copied out, given the index, and wrapped in a new Type.
            auto record = *generic.get_if<morvenic_core::generic_type>();
            record.index = index_kind_of(index_type);
            return type(std::move(record));
        },
        py::arg("index_type"));
}

} // namespace

void define_type_functions(py::module_& types_module)
{
    types_module.def("Struct", &make_struct, py::arg("fields"));
    types_module.def(
        "Dict",
        [](const std::optional<json_index_argument>& index_type) {
            // None is turned into kind none by the optional form of `index_kind_of`, so a column
            // without an index needs no separate branch.
            return type(morvenic_core::dict_type{index_kind_of(index_type)});
        },
        py::arg("index_type") = py::none());
    // The default dtype is a Python string and is read at each call like a name given by the user.
    types_module.def("Embedding", &make_embedding, py::arg("size") = py::none(), py::arg("dtype") = "float32",
                     py::arg("index_type") = py::none());
    types_module.def(
        "Sequence", [](const type_argument& nested_type) { return type::make_sequence(column_type_of(nested_type)); },
        py::arg("nested_type"));
    types_module.def(
        "Text",
        [](const std::optional<text_index_argument>& index_type, const std::optional<std::string>& chunk_compression) {
            const index_kind kind = index_kind_of(index_type);
            // Leaving `chunk_compression` out gives "lz4", whereas passing None explicitly gives
            // the null code, meaning no compression name was chosen.
            return type::make_text(optional_compression_code(chunk_compression), kind);
        },
        py::arg("index_type") = py::none(), py::arg("chunk_compression") = "lz4");
    types_module.def(
        "Image",
        [](const dtype_argument& dtype, const std::string& sample_compression) {
            // The compression is read before the dtype, so when both names are bad the warning
            // about the compression is logged before the dtype throws. `sample_compression` is a
            // plain string here, so None is refused with a TypeError.
            const std::uint8_t code = compression_code(sample_compression);
            return type::make_image(strict_element_type(dtype), code);
        },
        py::arg("dtype") = "uint8", py::arg("sample_compression") = "png");
    types_module.def(
        "Audio",
        [](const dtype_argument& dtype, const std::string& sample_compression) {
            // Same order as in `Image`: compression first, then the dtype that may throw.
            const std::uint8_t code = compression_code(sample_compression);
            return type::make_audio(strict_element_type(dtype), code);
        },
        py::arg("dtype") = "uint8", py::arg("sample_compression") = "mp3");
    types_module.def("BoundingBox", &make_bounding_box, py::arg("dtype") = "float32", py::arg("format") = py::none(),
                     py::arg("bbox_type") = py::none());
    types_module.def(
        "BinaryMask",
        [](const std::optional<std::string>& sample_compression, const std::optional<std::string>& chunk_compression) {
            // Sample and chunk compression are read independently, and either may be None. Both
            // are read into locals because the order of evaluating call arguments is not fixed,
            // which would leave the order of their warnings open.
            const std::uint8_t sample = optional_compression_code(sample_compression);
            const std::uint8_t chunk = optional_compression_code(chunk_compression);
            return type::make_binary_mask(sample, chunk);
        },
        py::arg("sample_compression") = py::none(), py::arg("chunk_compression") = py::none());
    types_module.def(
        "SegmentMask",
        [](const dtype_argument& dtype, const std::optional<std::string>& sample_compression,
           const std::optional<std::string>& chunk_compression) {
            const std::uint8_t sample = optional_compression_code(sample_compression);
            const std::uint8_t chunk = optional_compression_code(chunk_compression);
            return type::make_segment_mask(strict_element_type(dtype), sample, chunk);
        },
        py::arg("dtype") = "uint8", py::arg("sample_compression") = py::none(),
        py::arg("chunk_compression") = py::none());
    types_module.def("Polygon", [] { return type::make_polygon(); });
    types_module.def("Point", &make_point, py::arg("dimensions") = 2);
    types_module.def(
        "ClassLabel",
        [](const dtype_argument& dtype) {
            // A DataType is stored whole, shape included; passing it through `strict_element_type`
            // would cut it down to its scalar. Only a name takes the strict route.
            if (const auto* data_type = std::get_if<nd::type>(&dtype)) {
                return type(morvenic_core::class_label_type{*data_type});
            }
            return type(morvenic_core::class_label_type{strict_element_type(dtype)});
        },
        py::arg("dtype"));
    // The compression has no default here, unlike in `Video`, so a caller must name one.
    types_module.def(
        "Medical", [](const std::string& compression) { return type::make_medical(compression_code(compression)); },
        py::arg("compression"));
    types_module.def("Mesh", [] { return type(morvenic_core::mesh_type{}); });
    types_module.def("Link", &make_link, py::arg("type"));
    types_module.def(
        "Video", [](const std::string& compression) { return type::make_video(compression_code(compression)); },
        py::arg("compression") = "mp4");
    types_module.def("Nullable", &make_nullable, py::arg("type"));
    // The lenient reader hands over any dtype it knows, object included; no check is made here
    // that the dtype is an integer.
    types_module.def(
        "Serial", [](const dtype_argument& dtype) { return type::make_serial(lenient_dtype(dtype)); },
        py::arg("dtype") = "int64");

    // Each call adds both overloads for one dtype, so a new numeric type needs just one more line
    // here.
    define_numeric_function(types_module, "Int8", nd::dtype::int8);
    define_numeric_function(types_module, "Int16", nd::dtype::int16);
    define_numeric_function(types_module, "Int32", nd::dtype::int32);
    define_numeric_function(types_module, "Int64", nd::dtype::int64);
    define_numeric_function(types_module, "Int128", nd::dtype::int128);
    define_numeric_function(types_module, "UInt8", nd::dtype::uint8);
    define_numeric_function(types_module, "UInt16", nd::dtype::uint16);
    define_numeric_function(types_module, "UInt32", nd::dtype::uint32);
    define_numeric_function(types_module, "UInt64", nd::dtype::uint64);
    define_numeric_function(types_module, "Float16", nd::dtype::float16);
    define_numeric_function(types_module, "Float32", nd::dtype::float32);
    define_numeric_function(types_module, "Float64", nd::dtype::float64);
}

} // namespace morvenic_api_py::types
