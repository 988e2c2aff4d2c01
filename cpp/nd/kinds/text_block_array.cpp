/*
 * Packs a column of texts into one byte string with row offsets, so that rows need no allocation
 * of their own. The builder appends rows and finish moves its buffers into a const shared holder,
 * which text_block_array reads. There is always one more offset than rows, starting with 0: each
 * row ends where the next begins. Missing rows take up no bytes and are told apart from empty
 * texts by flags alone.
 */
#include "nd/kinds/text_block_array.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/holder_of.hpp"

namespace nd {

void text_block_builder::reserve(std::size_t rows, std::size_t bytes)
{
    // Growing geometrically: an exact reserve per call would copy every
    // earlier row again each time.
    if (offsets_.size() + rows > offsets_.capacity()) {
        offsets_.reserve(std::max(offsets_.size() + rows, 2 * offsets_.capacity()));
    }
    if (bytes_.size() + bytes > bytes_.capacity()) {
        bytes_.reserve(std::max(bytes_.size() + bytes, 2 * bytes_.capacity()));
    }
}

void text_block_builder::push(std::string_view text)
{
    bytes_.append(text);
    // Recorded after the append, as it is the row's end: pushing "ab", "" and "c" gives offsets 0,
    // 2, 2, 3.
    offsets_.push_back(bytes_.size());
}

void text_block_builder::push_missing()
{
    // size() is the new row's index only until its offset is pushed. The repeated offset then
    // gives the row an empty range and keeps later rows aligned.
    missing_rows_.push_back(size());
    offsets_.push_back(bytes_.size());
}

array text_block_builder::finish(nd::dtype missing_dtype)
{
    auto state = std::make_shared<impl::text_block_array::holder_t>();
    state->missing_dtype = missing_dtype;
    if (!missing_rows_.empty()) {
        // size() counts offsets_, so the flags must be laid out before that vector is moved away.
        state->missing.assign(size(), 0);
        for (const auto row : missing_rows_) {
            state->missing[row] = 1;
        }
    }
    state->bytes = std::move(bytes_);
    state->offsets = std::move(offsets_);
    bytes_.clear();
    // Restores the leading 0 that size() and the first row's start depend on; with no offsets at
    // all, size() would wrap around.
    offsets_.assign(1, 0);
    missing_rows_.clear();
    return array::make_holder<impl::text_block_array>(
        1, dtype::str, array::flag_dynamic_shape,
        std::shared_ptr<const impl::text_block_array::holder_t>(std::move(state)));
}

std::optional<array> join_text_blocks(std::span<const array> pieces)
{
    std::vector<const impl::text_block_array*> blocks;
    blocks.reserve(pieces.size());
    std::size_t rows = 0;
    std::size_t bytes = 0;
    for (const auto& piece : pieces) {
        const auto* block = holder_of<impl::text_block_array>(piece);
        if (block == nullptr) {
            return std::nullopt;
        }
        // A block stores a single missing dtype, so pieces that differ cannot share one. The dtype
        // is compared even when neither piece has a missing row.
        if (!blocks.empty() && block->missing_dtype() != blocks.front()->missing_dtype()) {
            return std::nullopt;
        }
        blocks.push_back(block);
        rows += block->rows();
        // Adds up the text sizes first, so that one reserve covers the whole join.
        for (std::uint64_t i = 0; i < block->rows(); ++i) {
            bytes += block->text(i).size();
        }
    }
    if (blocks.empty()) {
        return std::nullopt;
    }
    text_block_builder joined;
    joined.reserve(rows, bytes);
    for (const auto* block : blocks) {
        for (std::uint64_t i = 0; i < block->rows(); ++i) {
            if (block->is_missing(i)) {
                joined.push_missing();
            } else {
                joined.push(block->text(i));
            }
        }
    }
    return joined.finish(blocks.front()->missing_dtype());
}

namespace impl {

template <typename U>
U text_block_array::raw(std::uint64_t i) const
{
    return subscript(i).value<U>(0);
}
ND_RAW_READS(text_block_array);

array text_block_array::subscript(std::uint64_t i) const
{
    if (i >= rows()) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(rows()));
    }
    // Tested before the text is read, because a missing row's text is empty and would otherwise
    // look like an empty string.
    if (is_missing(i)) {
        return make_none_array(0, state_->missing_dtype);
    }
    const std::string_view t = text(i);
    if (t.size() <= array::max_inline_bytes) {
        return array::inline_value(dtype::str, t);
    }
    return make_shared_string_array(std::string(t));
}

bool text_block_array::text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) const
{
    const std::uint64_t n = rows();
    // Comparing with n - first avoids the overflow that first + count could cause. With 5 rows,
    // first = 3 and count = 3 fail, as 3 > 2. Nothing has been written to the outputs at that
    // point.
    if (first > n || count > n - first) {
        return false;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t i = first + k;
        missing[k] = is_missing(i);
        // The views point into the block's bytes, so they must not outlive its shared state.
        texts[k] = missing[k] ? std::string_view() : text(i);
    }
    return true;
}

namespace {

const text_rows_registration<text_block_array> block_texts;

} // namespace

} // namespace impl
} // namespace nd
