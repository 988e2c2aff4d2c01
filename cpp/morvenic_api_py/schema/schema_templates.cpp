/*
 * Builds ready-made column sets, keyed by column name, for text embeddings and for annotated
 * images. Small helpers each fix the settings of one kind of column, and the two public functions
 * put them together. The caller's arguments affect only the embedding column and, for images,
 * which optional groups are added. Nothing is shared between calls: each returns a fresh template
 * that the caller may change.
 */
#include "morvenic_api_py/schema/schema_templates.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include "morvenic_api_py/types/embedding_type.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic_api_py {

namespace {

using morvenic_core::type;

nd::type plain(nd::dtype d)
{
    return nd::type(nd::scalar_type(d));
}

nd::type array_of(const char* dtype_name, std::size_t dimensions)
{
    return nd::type(nd::scalar_type(nd::dtype_from_name(dtype_name)), dimensions);
}

std::uint8_t compression_named(const char* name)
{
    return morvenic_core::compression_from_name(name);
}

// Without a compression name the chunks get the null compression, and in either case the column
// has no index: `text("lz4")` compresses its chunks, `text(std::nullopt)` does not.
type text(std::optional<const char*> chunk_compression)
{
    return type::make_text(chunk_compression ? compression_named(*chunk_compression) : morvenic_core::compression::null,
                           morvenic_core::morvenic_index_type::none);
}

type bounding_box()
{
    return type::make_bounding_box(array_of("float32", 0), std::nullopt);
}

// The two compressions are separate settings: lz4 is given for the first, and the second is
// explicitly null.
type segment_mask()
{
    return type::make_segment_mask(array_of("uint8", 0), compression_named("lz4"), morvenic_core::compression::null);
}

// `quantize` switches only the index kind; the elements are float32 either way. `size` is handed
// on without a check here.
type embedding(std::int32_t size, bool quantize)
{
    const auto index = quantize ? morvenic_core::morvenic_index_type::clustered_quantized
                                : morvenic_core::morvenic_index_type::clustered;
    return make_embedding_type(size, types::dtype_argument(plain(nd::dtype::float32)), index);
}

schema_template make_template(std::initializer_list<std::pair<const std::string, column_spec>> columns)
{
    return schema_template(columns);
}

} // namespace

namespace schemas {

// The set of seven columns is fixed, and `text_chunk` is the only one given a compression.
schema_template text_embeddings(std::int32_t embedding_size, bool quantize)
{
    return make_template({
        {"id", plain(nd::dtype::uint64)},
        {"document_id", plain(nd::dtype::uint64)},
        {"document_url", text(std::nullopt)},
        {"date_created", plain(nd::dtype::uint64)},
        {"text_chunk", text("lz4")},
        {"embedding", embedding(embedding_size, quantize)},
        {"license", text(std::nullopt)},
    });
}

// Twelve columns are always present and the three flags act independently: `objects` adds two,
// `keypoints` four and `stuffs` two. All three together give 20 columns, `objects` with `stuffs`
// gives 16.
schema_template coco_images(std::int32_t embedding_size, bool quantize, bool objects, bool keypoints, bool stuffs)
{
    auto columns = make_template({
        {"id", plain(nd::dtype::uint64)},
        {"image", type::make_image(array_of("uint8", 0), compression_named("jpg"))},
        {"url", text(std::nullopt)},
        {"year", plain(nd::dtype::uint8)},
        {"version", text(std::nullopt)},
        {"description", text(std::nullopt)},
        {"contributor", text(std::nullopt)},
        {"date_created", plain(nd::dtype::uint64)},
        {"date_captured", plain(nd::dtype::uint64)},
        {"embedding", embedding(embedding_size, quantize)},
        {"license", text(std::nullopt)},
        {"is_crowd", plain(nd::dtype::boolean)},
    });
    // Each group prefixes its column names, so the box and mask columns of several groups stand
    // side by side; `insert_or_assign` would replace an entry if two names were equal.
    if (objects) {
        columns.insert_or_assign("objects_bbox", bounding_box());
        columns.insert_or_assign("objects_classes", segment_mask());
    }
    if (keypoints) {
        columns.insert_or_assign("keypoints_bbox", bounding_box());
        columns.insert_or_assign("keypoints_classes", segment_mask());
        columns.insert_or_assign("keypoints", array_of("uint32", 2));
        columns.insert_or_assign("keypoints_skeleton", array_of("uint16", 2));
    }
    if (stuffs) {
        columns.insert_or_assign("stuffs_bbox", bounding_box());
        columns.insert_or_assign("stuffs_classes", segment_mask());
    }
    return columns;
}

} // namespace schemas

} // namespace morvenic_api_py
