/*
 * Both entry points ask holds_json about the column type first, so other columns cost no parsing,
 * then hand single values to check_text, which parses the text only to see whether that throws and
 * drops the result.
 */
#include "morvenic_core/conversion/json_text_check.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/exceptions.hpp"

namespace morvenic_core {

namespace {

constexpr std::size_t shown_bytes = 100;

// The type whose values are JSON text: a dict column, possibly nullable.
bool holds_json(const type& t)
{
    if (t.get_if<dict_type>() != nullptr) {
        return true;
    }
    // Nullables are unwrapped by recursion, so a dict under two of them is still found; an unset
    // inner type counts as not JSON.
    const auto* nullable = t.get_if<nullable_type>();
    return nullable != nullptr && nullable->inner && holds_json(*nullable->inner);
}

void check_text(const nd::array& value)
{
    if (impl::is_none(value) || value.dtype() != nd::dtype::str) {
        return;
    }
    // `text` is only a view, so `bytes` must stay alive until the message is built.
    const auto bytes = impl::bytes_of(value);
    const std::string_view text = bytes.as_string_view();
    try {
        static_cast<void>(icm::parse_json(text));
    } catch (const icm::exception&) {
        // A text of 100 bytes is shown whole; one of 101 becomes its first 100 plus "...".
        const std::string shown =
            text.size() > shown_bytes ? std::string(text.substr(0, shown_bytes)) + "..." : std::string(text);
        throw exception(fmt::format("Text is not valid JSON: {}", shown));
    }
}

} // namespace

void check_json_text_sample(const type& t, const nd::array& value)
{
    if (holds_json(t)) {
        check_text(value);
    }
}

void check_json_text_batch(const type& t, const nd::array& batch)
{
    if (!holds_json(t) || batch.is_null()) {
        return;
    }
    if (batch.ndim() == 0) {
        check_text(batch);
        return;
    }
    const std::uint64_t rows = batch.size();
    // The dtype is tested per row, and the first invalid row throws, leaving later ones unchecked.
    for (std::uint64_t i = 0; i < rows; ++i) {
        check_text(batch[i]);
    }
}

} // namespace morvenic_core
