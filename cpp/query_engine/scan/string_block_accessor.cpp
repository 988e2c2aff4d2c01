#include "query_engine/scan/string_block_accessor.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "chunk_format/header.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/exceptions.hpp"

namespace query_engine {

namespace {

template <typename Impl>
const Impl* held_as(const nd::array& a)
{
    const auto* held = dynamic_cast<const nd::array::concrete_holder_<Impl>*>(a.holder());
    return held == nullptr ? nullptr : &held->impl();
}

using range = nd::impl::range_array<nd::array>;

// Whether sample i of the chunk reads as the null value: a sample without
// bytes whose shape has no dimensions or only zero extents (the sample maker's
// rule). A sample with bytes always has a non-zero extent, so its shape is
// only looked up when it has none.
bool stored_as_null(const chunk_format::decoded_chunk& chunk, std::uint64_t i, bool empty)
{
    if (!empty) {
        return false;
    }
    const auto shape = chunk_format::impl::shape_of_sample(chunk.header.shapes, i);
    return std::all_of(shape.begin(), shape.end(), [](auto extent) { return extent == 0; });
}

// data() gives an inline value's characters after its length byte, or the
// holder's bytes. A null element, and an element holding the null value
// (which would read as no bytes), refuse with "Null array": a null row stays
// NULL, never ''.
std::span<const std::uint8_t> bytes_of(const nd::array& element)
{
    if (element.is_null() || element.is_null_value()) {
        throw nd::invalid_operation("Null array");
    }
    return element.data();
}

} // namespace

string_block_accessor::string_block_accessor(const nd::array& block) : source_block_(block)
{
    if (block.is_null()) {
        fast_path_ = false;
        return;
    }
    if (held_as<range>(block) != nullptr) {
        if (!take_range(block)) {
            materialize();
        }
        return;
    }
    if (block.dtype() == nd::dtype::str || block.dtype() == nd::dtype::bytes) {
        if (take_stacked_parts(block)) {
            if (part_starts_.empty()) {
                materialize();
            }
            return;
        }
    }
    if (const auto* list = held_as<nd::impl::dynamic_array>(block)) {
        const auto& arrays = list->arrays();
        elements_ = arrays.data();
        element_count_ = arrays.size();
        return;
    }
    fast_path_ = false;
}

bool string_block_accessor::take_range(const nd::array& block)
{
    const auto* rows = held_as<range>(block);
    const auto* chunk = held_as<chunk_array>(rows->inner());
    if (chunk == nullptr) {
        return false;
    }
    part_starts_.push_back(0);
    part_offsets_.push_back(rows->start());
    part_chunks_.push_back(chunk);
    return true;
}

// True when the block is a stack of parts of its dtype; the parts are kept
// only when every one is a row range over a chunk.
bool string_block_accessor::take_stacked_parts(const nd::array& block)
{
    const auto collect = [this](const auto& stack) {
        const auto& pieces = stack.pieces();
        const auto& offsets = stack.offsets();
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const auto* rows = held_as<range>(pieces[p]);
            const auto* chunk = rows == nullptr ? nullptr : held_as<chunk_array>(rows->inner());
            if (chunk == nullptr) {
                part_starts_.clear();
                part_offsets_.clear();
                part_chunks_.clear();
                return;
            }
            part_starts_.push_back(offsets[p]);
            part_offsets_.push_back(rows->start());
            part_chunks_.push_back(chunk);
        }
    };
    using nd::impl::dynamic_vstacked_list_array;
    using nd::impl::piece_list;
    if (const auto* text = held_as<dynamic_vstacked_list_array<std::string_view, piece_list>>(block)) {
        collect(*text);
        return true;
    }
    if (const auto* bytes = held_as<dynamic_vstacked_list_array<std::span<const std::uint8_t>, piece_list>>(block)) {
        collect(*bytes);
        return true;
    }
    return false;
}

void string_block_accessor::materialize()
{
    try {
        const std::uint64_t count = source_block_.size();
        materialized_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            nd::array element;
            try {
                element = source_block_[i];
            } catch (const nd::invalid_operation&) {
                // Left null: string_at refuses it as the row's null.
            }
            materialized_.push_back(std::move(element));
        }
    } catch (const std::exception&) {
        // The scan reads this block through the generic interface, which
        // reports the failure itself.
        materialized_.clear();
        fast_path_ = false;
    }
}

std::span<const std::uint8_t> string_block_accessor::string_at(std::uint64_t i) const
{
    if (elements_ != nullptr) {
        if (i >= element_count_) {
            throw nd::invalid_operation("String array index is out of range.");
        }
        return bytes_of(elements_[i]);
    }
    if (i >= materialized_.size()) {
        throw nd::invalid_operation("String array index is out of range.");
    }
    return bytes_of(materialized_[i]);
}

std::optional<std::span<const std::uint8_t>> string_block_accessor::chunk_string_at(std::uint64_t i) const
{
    const auto at = static_cast<std::int64_t>(i);
    const auto part = static_cast<std::size_t>(std::upper_bound(part_starts_.begin(), part_starts_.end(), at) -
                                               part_starts_.begin() - 1);
    const auto& chunk = part_chunks_[part]->chunk();
    const auto sample = static_cast<std::uint64_t>(at - part_starts_[part] + part_offsets_[part]);
    const auto bytes = chunk.sample(sample);
    if (stored_as_null(chunk, sample, bytes.empty())) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace query_engine
