/*
 * Derives the properties of a column type by visiting the record it holds. Plain records answer
 * from their own members, while sequences, nullables and links mostly pass the question on to the
 * type they wrap, so answers are recomputed by recursion on each call. How far a wrapper is looked
 * through differs from method to method: htype sees through all three, is_image only through
 * links, and is_link through sequences and nullables. storage is where compression codes are
 * checked, and it throws on one it does not accept.
 */
#include <memory>

#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"

// The derived views of a column type: element and stored types, storage
// format, compressions, category and the kind predicates.
namespace morvenic_core {

namespace {

// Lists the records whose own `element_type` member is the answer. One that is left out has to get
// a branch in type::element_type, or the static_assert there fails.
template <typename R>
constexpr bool has_element_type_v =
    std::is_same_v<R, generic_type> || std::is_same_v<R, embedding_type> || std::is_same_v<R, image_type> ||
    std::is_same_v<R, bounding_box_type> || std::is_same_v<R, binary_mask_type> ||
    std::is_same_v<R, segment_mask_type> || std::is_same_v<R, polygon_type> || std::is_same_v<R, class_label_type> ||
    std::is_same_v<R, video_type> || std::is_same_v<R, medical_type> || std::is_same_v<R, audio_type> ||
    std::is_same_v<R, mesh_type>;

// The number of dimensions that stands for an unknown number of dimensions.
constexpr std::size_t unknown_rank = 255;

// Adds one dimension for the items of the sequence. Only the number of dimensions survives, not
// the extents: an inner shape of three extents gives a type of four dimensions.
nd::type sequence_element_type(const nd::type& inner)
{
    const icm::shape& s = inner.shape();
    // Unknown has to stay unknown. Without this test 255 would become 256 and pass for a real
    // number of dimensions.
    if (s.is_dynamic() || s.size() == unknown_rank) {
        return nd::type(inner.scalar(), unknown_rank);
    }
    return nd::type(inner.scalar(), s.size() + 1);
}

// The codes allowed for single samples. Null belongs to them, so leaving samples uncompressed is
// accepted.
bool in_sample_set(std::uint8_t code) noexcept
{
    switch (code) {
    case compression::null:
    case compression::png:
    case compression::jpeg:
    case compression::nii:
    case compression::nii_gz:
    case compression::dcm:
    case compression::lz4:
    case compression::wav:
    case compression::mp3:
    case compression::stl:
    case compression::ply:
    case compression::zstd: return true;
    default: return false;
    }
}

// Chunks take only null, lz4 and zstd. All three are also in the sample set, but formats such as
// png or mp3 are refused for a whole chunk.
bool in_chunk_set(std::uint8_t code) noexcept
{
    return code == compression::null || code == compression::lz4 || code == compression::zstd;
}

void check_sample_compression(std::uint8_t code)
{
    if (!in_sample_set(code)) {
        throw unsupported_sample_compression(compression_name(code), "jpg, png or lz4");
    }
}

void check_chunk_compression(std::uint8_t code)
{
    if (!in_chunk_set(code)) {
        throw unsupported_chunk_compression(compression_name(code));
    }
}

// Gives the layout shared by most chunked kinds, with a target of 8000000 bytes and the sequence
// flag off. The codes are not checked here, so callers check those that come from a record first.
storage_format chunked(std::uint8_t chunk_compression, std::uint8_t sample_compression)
{
    return storage_format{chunked_storage{chunk_compression, sample_compression, false},
                          chunk_strategy{8000000, chunk_unit::bytes}};
}

} // namespace

nd::type type::element_type() const
{
    return std::visit(
        [](const auto& r) -> nd::type {
            using R = std::decay_t<decltype(r)>;
            if constexpr (has_element_type_v<R>) {
                return r.element_type;
            } else if constexpr (std::is_same_v<R, text_type>) {
                return nd::type(nd::dtype::str);
            } else if constexpr (std::is_same_v<R, dict_type>) {
                return nd::type(nd::dtype::object);
            } else if constexpr (std::is_same_v<R, point_type>) {
                // The count is passed as a number of dimensions, so a point with `dimensions` 2
                // gives a two-dimensional type, not one dimension of extent 2.
                return nd::type(r.dtype, static_cast<std::size_t>(r.dimensions));
            } else if constexpr (std::is_same_v<R, serial_type>) {
                return nd::type(r.dtype);
            } else if constexpr (std::is_same_v<R, link_type>) {
                // Describes the data behind the link. What the column itself holds for a link is a
                // string, which stored_type reports.
                return r.subtype->element_type();
            } else if constexpr (std::is_same_v<R, nullable_type>) {
                return r.inner->element_type();
            } else if constexpr (std::is_same_v<R, sequence_type>) {
                return sequence_element_type(r.inner->element_type());
            } else {
                static_assert(std::is_same_v<R, struct_type>);
                nd::type_schema fields;
                // A struct without a field list gives a schema with no fields.
                if (r.fields) {
                    for (const auto& [name, field_type] : *r.fields) {
                        fields.add(name, field_type.element_type());
                    }
                }
                return nd::type(nd::make_schema_scalar(std::move(fields)));
            }
        },
        value_);
}

nd::type type::stored_type() const
{
    // Must come before the nullable test. is_link looks through nullables and sequences, so a
    // nullable link is stored as a plain string and not as a struct of "is_null" and "value".
    if (is_link()) {
        return nd::type(nd::dtype::str);
    }
    // The value takes the inner stored type, so a nullable inside a nullable gives a struct within
    // a struct. Only an outer nullable is wrapped: a sequence of nullables falls through to
    // element_type, which drops the null flag.
    if (const auto* n = get_if<nullable_type>()) {
        nd::type_schema fields;
        fields.add("is_null", nd::type(nd::dtype::boolean));
        fields.add("value", n->inner->stored_type());
        return nd::type(nd::make_schema_scalar(std::move(fields)));
    }
    return element_type();
}

icm::shape type::shape() const
{
    // Returned by value, so the result outlives the temporary element type it is taken from.
    return element_type().shape();
}

std::string type::data_type_name() const
{
    // Names only the scalar part; the number of dimensions and the extents do not show.
    return nd::to_string(element_type().scalar());
}

storage_format type::storage() const
{
    return std::visit(
        [](const auto& r) -> storage_format {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, generic_type>) {
                // Returned as stored, without a check of its compression codes.
                return r.format;
            } else if constexpr (std::is_same_v<R, text_type>) {
                // The check comes before the format is built, so an unsupported code throws and no
                // format is returned.
                check_chunk_compression(r.chunk_compression);
                return chunked(r.chunk_compression, compression::null);
            } else if constexpr (std::is_same_v<R, dict_type>) {
                return chunked(compression::lz4, compression::null);
            } else if constexpr (std::is_same_v<R, image_type> || std::is_same_v<R, audio_type>) {
                check_sample_compression(r.sample_compression);
                return chunked(compression::null, r.sample_compression);
            } else if constexpr (std::is_same_v<R, binary_mask_type> || std::is_same_v<R, segment_mask_type>) {
                check_sample_compression(r.sample_compression);
                check_chunk_compression(r.chunk_compression);
                return chunked(r.chunk_compression, r.sample_compression);
            } else if constexpr (std::is_same_v<R, medical_type>) {
                check_sample_compression(r.compression);
                return chunked(compression::null, r.compression);
            } else if constexpr (std::is_same_v<R, mesh_type>) {
                return chunked(compression::null, compression::ply);
            } else if constexpr (std::is_same_v<R, video_type>) {
                // Video has its own layout, which carries the element type along, and puts one row
                // in each chunk instead of filling chunks by size.
                return storage_format{video_storage{r.sample_compression, r.element_type},
                                      chunk_strategy{1, chunk_unit::rows}};
            } else if constexpr (std::is_same_v<R, sequence_type>) {
                const storage_format inner = r.inner->storage();
                // A video layout inside a sequence cannot be chunked: the
                // variant access refuses it.
                const auto& c = std::get<chunked_storage>(inner.layout);
                // Needed although most inner kinds were checked already: a generic inner type
                // hands over its format unchecked.
                check_sample_compression(c.sample_compression);
                check_chunk_compression(c.chunk_compression);
                // Keeps the codes and chunk strategy of the inner type and only turns the sequence
                // flag on. A sequence of text thus still aims at 8000000 bytes per chunk.
                return storage_format{chunked_storage{c.chunk_compression, c.sample_compression, true}, inner.strategy};
            } else {
                // Links and nullables end here too, so the format of the type they wrap is not
                // consulted.
                return default_storage_format();
            }
        },
        value_);
}

// An empty result means that the kind has no such setting, which differs from a present
// compression::null. It reports members of the record, not the format: a mesh gives no value here
// although storage uses ply, and a generic type gives none whatever its format holds.
std::optional<std::uint8_t> type::sample_compression() const
{
    return std::visit(
        [](const auto& r) -> std::optional<std::uint8_t> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, image_type> || std::is_same_v<R, binary_mask_type> ||
                          std::is_same_v<R, segment_mask_type> || std::is_same_v<R, video_type> ||
                          std::is_same_v<R, audio_type>) {
                return r.sample_compression;
            } else if constexpr (std::is_same_v<R, medical_type>) {
                return r.compression;
            } else if constexpr (std::is_same_v<R, sequence_type> || std::is_same_v<R, nullable_type>) {
                return r.inner->sample_compression();
            } else if constexpr (std::is_same_v<R, link_type>) {
                return r.subtype->sample_compression();
            } else {
                return std::nullopt;
            }
        },
        value_);
}

// Follows the same rule as sample_compression. A dict gives no value, although storage puts lz4 on
// its chunks.
std::optional<std::uint8_t> type::chunk_compression() const
{
    return std::visit(
        [](const auto& r) -> std::optional<std::uint8_t> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, text_type> || std::is_same_v<R, binary_mask_type> ||
                          std::is_same_v<R, segment_mask_type>) {
                return r.chunk_compression;
            } else if constexpr (std::is_same_v<R, sequence_type> || std::is_same_v<R, nullable_type>) {
                return r.inner->chunk_compression();
            } else if constexpr (std::is_same_v<R, link_type>) {
                return r.subtype->chunk_compression();
            } else {
                return std::nullopt;
            }
        },
        value_);
}

// Wrappers have no category of their own: a sequence of nullable images reports image. Callers
// that must tell a sequence from its items need to look at the kind instead.
morvenic_core::htype type::htype() const
{
    using h = morvenic_core::htype;
    return std::visit(
        [](const auto& r) -> h {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, generic_type>) {
                return h::generic;
            } else if constexpr (std::is_same_v<R, text_type>) {
                return h::text;
            } else if constexpr (std::is_same_v<R, dict_type>) {
                return h::json;
            } else if constexpr (std::is_same_v<R, embedding_type>) {
                return h::embedding;
            } else if constexpr (std::is_same_v<R, image_type>) {
                return h::image;
            } else if constexpr (std::is_same_v<R, bounding_box_type>) {
                return h::bbox;
            } else if constexpr (std::is_same_v<R, binary_mask_type>) {
                return h::binary_mask;
            } else if constexpr (std::is_same_v<R, segment_mask_type>) {
                return h::segment_mask;
            } else if constexpr (std::is_same_v<R, polygon_type>) {
                return h::polygon;
            } else if constexpr (std::is_same_v<R, class_label_type>) {
                return h::class_label;
            } else if constexpr (std::is_same_v<R, point_type>) {
                return h::point;
            } else if constexpr (std::is_same_v<R, video_type>) {
                return h::video;
            } else if constexpr (std::is_same_v<R, medical_type>) {
                return h::medical;
            } else if constexpr (std::is_same_v<R, audio_type>) {
                return h::audio;
            } else if constexpr (std::is_same_v<R, mesh_type>) {
                return h::mesh;
            } else if constexpr (std::is_same_v<R, struct_type>) {
                return h::struct_;
            } else if constexpr (std::is_same_v<R, serial_type>) {
                return h::serial;
            } else if constexpr (std::is_same_v<R, link_type>) {
                return r.subtype->htype();
            } else {
                static_assert(std::is_same_v<R, sequence_type> || std::is_same_v<R, nullable_type>);
                return r.inner->htype();
            }
        },
        value_);
}

namespace {

// The type reached by following link subtypes.
const type& through_links(const type& t) noexcept
{
    // A pointer is used because it has to move from link to link. The result refers into `t`, so
    // it is valid only as long as `t` and its subtypes are.
    const type* current = &t;
    while (const auto* l = current->get_if<link_type>()) {
        current = l->subtype.get();
    }
    return *current;
}

} // namespace

// Looks through links only. A link to an image counts, but a sequence of images does not, even
// though htype reports image for it.
bool type::is_image() const noexcept
{
    return through_links(*this).kind() == type_kind::image;
}

bool type::is_segment_mask() const noexcept
{
    return through_links(*this).kind() == type_kind::smask;
}

bool type::is_video() const noexcept
{
    return through_links(*this).kind() == type_kind::video;
}

// True when a link is reached through any mix of sequences and nullables, as in a sequence of
// nullable links. Other kinds end the walk with false, so a struct with a link field is not a
// link.
bool type::is_link() const noexcept
{
    const type* current = this;
    for (;;) {
        switch (current->kind()) {
        case type_kind::link: return true;
        // The kind was just matched, so get_if finds the record. Each step goes one level deeper,
        // which ends the loop at the first type that is not a wrapper.
        case type_kind::sequence: current = current->get_if<sequence_type>()->inner.get(); break;
        case type_kind::nullable: current = current->get_if<nullable_type>()->inner.get(); break;
        default: return false;
        }
    }
}

} // namespace morvenic_core
