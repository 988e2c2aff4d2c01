#include "morvenic_core/conversion/value_conversion.hpp"

#include <type_traits>
#include <variant>

#include "morvenic_core/conversion/impl/kind_converters.hpp"
#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/media/media_conversion.hpp"

namespace morvenic_core {

namespace {

template <typename R>
inline constexpr bool is_media_record =
    std::is_same_v<R, image_type> || std::is_same_v<R, binary_mask_type> || std::is_same_v<R, segment_mask_type> ||
    std::is_same_v<R, video_type> || std::is_same_v<R, medical_type> || std::is_same_v<R, audio_type> ||
    std::is_same_v<R, mesh_type>;

template <typename R>
inline constexpr bool is_nested_record = std::is_same_v<R, nullable_type> || std::is_same_v<R, link_type>;

template <typename R>
using nested_converter = std::conditional_t<std::is_same_v<R, nullable_type>, nullable_conversion, link_conversion>;

} // namespace

async::promise<nd::array> convert_sample(const type& t, nd::array value, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_convert_sample(std::move(value), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::convert_sample(record, std::move(value), context);
            } else {
                return impl::kind_convert_sample(record, std::move(value), context);
            }
        },
        t.value());
}

async::promise<nd::array> convert_batch(const type& t, nd::array batch, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_convert_batch(std::move(batch), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::convert_batch(record, std::move(batch), context);
            } else {
                return impl::kind_convert_batch(record, std::move(batch), context);
            }
        },
        t.value());
}

async::promise<nd::array> decode_sample(const type& t, nd::array value, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_decode_sample(std::move(value), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::decode_sample(record, std::move(value), context);
            } else {
                return impl::kind_decode_sample(record, std::move(value), context);
            }
        },
        t.value());
}

async::promise<nd::array> decode_batch(const type& t, nd::array batch, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_decode_batch(std::move(batch), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::decode_batch(record, std::move(batch), context);
            } else {
                return impl::kind_decode_batch(record, std::move(batch), context);
            }
        },
        t.value());
}

nd::array rewrite_batch(const type& t, nd::array batch)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, dict_type>) {
                return impl::dict_rows_to_text(batch);
            } else {
                return std::move(batch);
            }
        },
        t.value());
}

convert_context::~convert_context() = default;

} // namespace morvenic_core
