#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "icm/schema.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/values/type.hpp"

// The per-kind records of a column type and the storage format of a column.
namespace morvenic_core {

class type;

// A chunk holds at most `count` bytes or `count` rows.
enum class chunk_unit : std::uint8_t { bytes = 0, rows = 1 };

struct chunk_strategy {
    std::int64_t count = 8000000;
    chunk_unit unit = chunk_unit::bytes;
};

struct chunked_storage {
    std::uint8_t chunk_compression = compression::null;
    std::uint8_t sample_compression = compression::null;
    bool is_sequence = false;
};

struct video_storage {
    std::uint8_t compression = compression::null;
    nd::type element_type;
};

// How a column's data is laid out when it is written. The empty layout is
// never produced by a reader or a factory.
struct storage_format {
    std::variant<std::monostate, chunked_storage, video_storage> layout;
    chunk_strategy strategy;
};

// Chunked {null, null, false} with chunks of 8000000 bytes.
storage_format default_storage_format();

bool operator==(const storage_format& a, const storage_format& b) noexcept;

enum class bbox_format : std::uint8_t { ccwh = 0, ltwh = 1, ltrb = 2, unknown = 3 };
enum class bbox_pixel_type : std::uint8_t { pixel = 0, fractional = 1 };

struct bbox_coords {
    std::optional<bbox_format> mode;
    std::optional<bbox_pixel_type> type;
};

struct generic_type {
    nd::type element_type;
    storage_format format;
    std::optional<morvenic_index_type::type> index;
};

struct text_type {
    std::uint8_t chunk_compression = compression::lz4;
    morvenic_index_type::type index = morvenic_index_type::none;
};

struct dict_type {
    morvenic_index_type::type index = morvenic_index_type::none;
};

struct embedding_type {
    // The embedding dtype with the one-dimensional shape [size].
    nd::type element_type;
    // The vector length; 0 when it is not fixed.
    std::uint32_t size = 0;
    morvenic_index_type::type index = morvenic_index_type::none;
};

struct sequence_type {
    std::shared_ptr<const type> inner;
};

struct image_type {
    nd::type element_type;
    std::uint8_t sample_compression = compression::null;
};

struct bounding_box_type {
    nd::type element_type;
    std::optional<bbox_coords> coords;
};

struct binary_mask_type {
    nd::type element_type{nd::dtype::boolean, 3};
    std::uint8_t sample_compression = compression::null;
    std::uint8_t chunk_compression = compression::null;
};

struct segment_mask_type {
    nd::type element_type;
    std::uint8_t sample_compression = compression::null;
    std::uint8_t chunk_compression = compression::null;
};

struct link_type {
    std::shared_ptr<const type> subtype;
};

struct polygon_type {
    nd::type element_type{nd::dtype::float32, 3};
};

struct class_label_type {
    nd::type element_type;
};

struct point_type {
    nd::dtype dtype = nd::dtype::float32;
    std::uint32_t dimensions = 2;
};

struct video_type {
    nd::type element_type{nd::dtype::bytes, 4};
    std::uint8_t sample_compression = compression::mp4;
};

struct medical_type {
    std::uint8_t compression = compression::null;
    nd::type element_type{nd::dtype::uint8, 3};
};

struct audio_type {
    nd::type element_type;
    std::uint8_t sample_compression = compression::null;
};

struct mesh_type {
    nd::type element_type{nd::dtype::object};
};

// Field name to column type, in the order the fields were given.
using type_fields = icm::schema<type>;

struct struct_type {
    std::shared_ptr<const type_fields> fields;
};

struct nullable_type {
    std::shared_ptr<const type> inner;
};

struct serial_type {
    nd::dtype dtype = nd::dtype::int64;
};

} // namespace morvenic_core
