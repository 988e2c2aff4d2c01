/*
 * Compares storage formats and column types, with kind or layout checked first and the members of
 * the matching record after it. Type equality visits the left record and fetches the right one as
 * the same record type, so each branch compares like with like. Sequences, nullables and struct
 * fields call the type operator again for their inner types. Helpers handle the parts that may be
 * absent: layouts, box coordinates and shared field lists.
 */
#include "morvenic_core/types/type.hpp"

// Equality of column types and storage formats, by value.
namespace morvenic_core {

namespace {

bool layouts_equal(const storage_format& a, const storage_format& b) noexcept
{
    // Equal positions in the variant mean both sides hold the same alternative, which is why the
    // results for b can be dereferenced below without a test.
    if (a.layout.index() != b.layout.index()) {
        return false;
    }
    if (const auto* ca = std::get_if<chunked_storage>(&a.layout)) {
        const auto& cb = *std::get_if<chunked_storage>(&b.layout);
        return ca->chunk_compression == cb.chunk_compression && ca->sample_compression == cb.sample_compression &&
               ca->is_sequence == cb.is_sequence;
    }
    if (const auto* va = std::get_if<video_storage>(&a.layout)) {
        const auto& vb = *std::get_if<video_storage>(&b.layout);
        return va->compression == vb.compression && va->element_type == vb.element_type;
    }
    // Only the empty layout is left here, and two empty layouts are equal.
    return true;
}

bool coords_equal(const std::optional<bbox_coords>& a, const std::optional<bbox_coords>& b) noexcept
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Both sides are present or both absent here, and two absent values are equal. Coordinates
    // that are present with neither mode nor type set still differ from absent ones.
    return !a.has_value() || (a->mode == b->mode && a->type == b->type);
}

bool fields_equal(const std::shared_ptr<const type_fields>& a, const std::shared_ptr<const type_fields>& b) noexcept
{
    // Copies of a struct type share one field list, so this settles them without walking the
    // fields. It also makes two null pointers equal, so at most one side can be null in the next
    // test.
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr || a->size() != b->size()) {
        return false;
    }
    // Fields are compared position by position, so order counts: {a, b} and {b, a} are different
    // structs even with equal field types.
    for (std::size_t i = 0; i < a->size(); ++i) {
        if ((*a)[i].first != (*b)[i].first || !((*a)[i].second == (*b)[i].second)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool operator==(const storage_format& a, const storage_format& b) noexcept
{
    return layouts_equal(a, b) && a.strategy.count == b.strategy.count && a.strategy.unit == b.strategy.unit;
}

bool operator==(const type& a, const type& b) noexcept
{
    if (a.value_.index() != b.value_.index()) {
        return false;
    }
    // Two types left without a kind have the same index, so they get past the first test. Visiting
    // one would throw, and a throw from this noexcept function would end the program.
    if (a.value_.valueless_by_exception()) {
        return true;
    }
    return std::visit(
        [&b](const auto& ra) -> bool {
            using R = std::decay_t<decltype(ra)>;
            const R& rb = *std::get_if<R>(&b.value_);
            if constexpr (std::is_same_v<R, generic_type>) {
                // The index is optional, so a generic type with no index set differs from one
                // whose index is set to none.
                return ra.element_type == rb.element_type && ra.format == rb.format && ra.index == rb.index;
            } else if constexpr (std::is_same_v<R, text_type>) {
                return ra.chunk_compression == rb.chunk_compression && ra.index == rb.index;
            } else if constexpr (std::is_same_v<R, dict_type>) {
                return ra.index == rb.index;
            } else if constexpr (std::is_same_v<R, embedding_type>) {
                return ra.element_type == rb.element_type && ra.size == rb.size && ra.index == rb.index;
            } else if constexpr (std::is_same_v<R, sequence_type> || std::is_same_v<R, nullable_type>) {
                // Compares the inner types themselves and not the pointers, so two separately
                // built sequences of the same type are equal. Both pointers must be set.
                return *ra.inner == *rb.inner;
            } else if constexpr (std::is_same_v<R, image_type> || std::is_same_v<R, audio_type>) {
                return ra.element_type == rb.element_type && ra.sample_compression == rb.sample_compression;
            } else if constexpr (std::is_same_v<R, bounding_box_type>) {
                return ra.element_type == rb.element_type && coords_equal(ra.coords, rb.coords);
            } else if constexpr (std::is_same_v<R, binary_mask_type> || std::is_same_v<R, segment_mask_type>) {
                return ra.element_type == rb.element_type && ra.sample_compression == rb.sample_compression &&
                       ra.chunk_compression == rb.chunk_compression;
            } else if constexpr (std::is_same_v<R, link_type>) {
                // Links compare by identity of their shared subtype.
                return ra.subtype == rb.subtype;
            } else if constexpr (std::is_same_v<R, polygon_type> || std::is_same_v<R, class_label_type> ||
                                 std::is_same_v<R, mesh_type>) {
                return ra.element_type == rb.element_type;
            } else if constexpr (std::is_same_v<R, point_type>) {
                return true;
            } else if constexpr (std::is_same_v<R, video_type>) {
                return ra.sample_compression == rb.sample_compression;
            } else if constexpr (std::is_same_v<R, medical_type>) {
                return ra.compression == rb.compression && ra.element_type == rb.element_type;
            } else if constexpr (std::is_same_v<R, struct_type>) {
                return fields_equal(ra.fields, rb.fields);
            } else {
                // Stops the build when a record type is added to the variant without a branch of
                // its own, instead of letting it be compared as a serial.
                static_assert(std::is_same_v<R, serial_type>);
                return ra.dtype == rb.dtype;
            }
        },
        a.value_);
}

} // namespace morvenic_core
