#include <fmt/format.h>

#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/array_makers.hpp"
#include "nd/buffer_array.hpp"
#include "nd/dict.hpp"
#include "nd/none_array.hpp"
#include "nd/scalar_array.hpp"
#include "nd/string_array.hpp"

namespace morvenic_core {

namespace {

nd::array null_pair(bool is_null, nd::array value)
{
    nd::dict::byte_ordered_map map;
    map.emplace("is_null", nd::array(is_null));
    map.emplace("value", std::move(value));
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
}

// The pair of a None value: the null value of the inner stored dtype and
// rank. An empty text scalar instead would be a value without contents that
// the datafile encoding cannot write (it is neither a string nor a null).
nd::array none_pair(const type& inner)
{
    const auto stored = inner.stored_type();
    const auto rank = stored.shape().is_dynamic() ? 0 : stored.shape().size();
    return null_pair(true, nd::impl::make_none_array(static_cast<std::uint8_t>(rank), stored.dtype()));
}

// Whether reading the inner type back needs the shape its encoded samples
// carry: lz4 and zstd mask payloads hold no shape of their own.
bool restores_stored_shape(const type& inner)
{
    const auto c = inner.sample_compression().value_or(compression::null);
    return c == compression::lz4 || c == compression::zstd;
}

// An encoded mask sample is a bytes payload that carries the mask's shape,
// which does not describe its bytes. Inside a nullable row it is written as
// a nested array, element by element along that shape, which would lose the
// payload; where the read needs no stored shape (png, which holds its own),
// the payload is kept as the one-dimensional byte string it is.
nd::array stored_inner_value(const type& inner, nd::array converted)
{
    if (converted.dtype() != nd::dtype::bytes || impl::is_none(converted) || !converted.is_contiguous() ||
        restores_stored_shape(inner)) {
        return converted;
    }
    const auto data = converted.data();
    if (converted.ndim() == 1 && static_cast<std::uint64_t>(converted.shape().volume()) == data.size()) {
        return converted;
    }
    auto owner = std::make_shared<const nd::array>(std::move(converted));
    return nd::make_buffer_array(base::read_buffer(data.data(), data.size(), std::move(owner)), nd::dtype::bytes);
}

// A nullable link stores the reference text alone (its stored type is the
// link's text): None is the empty text, which no reference is.
bool stores_text(const nullable_type& t)
{
    return t.inner->is_link();
}

async::promise<nd::array> write_nullable(const nullable_type& t, nd::array value, convert_context* context)
{
    if (stores_text(t)) {
        if (impl::is_none(value)) {
            return impl::ready(nd::make_string_array(std::string()));
        }
        return convert_sample(*t.inner, std::move(value), context);
    }
    if (impl::is_none(value)) {
        return impl::ready(none_pair(*t.inner));
    }
    return convert_sample(*t.inner, std::move(value), context)
        .then([inner = t.inner](
                  nd::array&& converted) { return null_pair(false, stored_inner_value(*inner, std::move(converted))); },
              async::continuation_target::any_thread());
}

bool holds_true(const nd::array& flag)
{
    return !impl::is_none(flag) && flag.dtype() == nd::dtype::boolean && flag.ndim() == 0 && flag.value<bool>(0);
}

async::promise<nd::array> read_nullable(const nullable_type& t, nd::array value, convert_context* context)
{
    if (impl::is_none(value)) {
        return impl::ready(std::move(value));
    }
    if (stores_text(t) && (value.dtype() == nd::dtype::str || value.dtype() == nd::dtype::bytes)) {
        if (impl::bytes_of(value).empty()) {
            const auto element = t.inner->element_type();
            const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
            return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype()));
        }
        return decode_sample(*t.inner, std::move(value), context);
    }
    if (value.dtype() != nd::dtype::object) {
        throw exception(
            fmt::format("Nullable type expects struct (object dtype) but got: {}", nd::dtype_name(value.dtype())));
    }
    const auto pair = nd::element_at(value, 0);
    if (holds_true(pair.at("is_null"))) {
        const auto element = t.inner->element_type();
        const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype()));
    }
    return decode_sample(*t.inner, pair.at("value"), context);
}

} // namespace

async::promise<nd::array> nullable_conversion::convert_sample(const nullable_type& t, nd::array value,
                                                              convert_context* context)
{
    return write_nullable(t, std::move(value), context);
}

async::promise<nd::array> nullable_conversion::convert_batch(const nullable_type& t, nd::array batch,
                                                             convert_context* context)
{
    if (impl::is_none(batch)) {
        return impl::ready(stores_text(t) ? nd::make_string_array(std::string()) : none_pair(*t.inner));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(write_nullable(t, batch[i], context));
    }
    return impl::join_rows(std::move(rows));
}

async::promise<nd::array> nullable_conversion::decode_sample(const nullable_type& t, nd::array value,
                                                             convert_context* context)
{
    return read_nullable(t, std::move(value), context);
}

async::promise<nd::array> nullable_conversion::decode_batch(const nullable_type& t, nd::array batch,
                                                            convert_context* context)
{
    if (impl::is_none(batch)) {
        return impl::ready(std::move(batch));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(read_nullable(t, batch[i], context));
    }
    return impl::join_rows(std::move(rows));
}

} // namespace morvenic_core
