/*
 * Keeps a queue of rows as segments, where a segment is either a slice of one batch or a list of
 * single rows. Lookups and range reads find their first segment by binary search over the running
 * ends, and ranges then walk forward one segment at a time. Reads that join rows prefer views of
 * whole batches and fall back to a list of separate rows. Replacing or removing a row first breaks
 * its batch into single rows, while dropping rows from the front only moves the start of a slice.
 * The segment and end lists change together, entry for entry, and no segment is left without rows.
 */
#include "morvenic/column/pending_rows.hpp"

#include <algorithm>
#include <iterator>
#include <typeinfo>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/holder_of.hpp"

namespace morvenic::impl {

namespace {

// A batch whose runs of rows are views of its own bytes and stack into one
// array of fixed shape: contiguous numeric elements, no dynamic shape, no
// null value, at least one dimension. Its bytes must not lie inside the
// array value itself (a holder kept in place), which moves with the segment.
bool stackable(const nd::array& batch) noexcept
{
    // Null and in-place arrays are turned away before the data pointer is taken below, and the
    // dimension test lets later code skip the first extent without checking for one.
    if (batch.mode() == nd::array::storage_mode::null || batch.mode() == nd::array::storage_mode::inline_value ||
        !batch.is_contiguous() || batch.is_dynamic() || batch.is_null_value() || batch.ndim() < 1 ||
        !nd::is_numeric(batch.dtype())) {
        return false;
    }
    const auto* bytes = batch.data().data();
    const auto* self = reinterpret_cast<const std::uint8_t*>(&batch);
    return bytes < self || bytes >= self + sizeof(nd::array);
}

// The first extent is the row count and is left out: shapes [5, 3] and [2, 3] match, [5, 3] and
// [5, 4] do not. Both shapes need at least one dimension, which holds because callers compare only
// batches that passed stackable.
bool same_row_shape(const icm::shape& a, const icm::shape& b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

nd::array rows_of(const nd::array& batch, std::uint64_t first, std::uint64_t end)
{
    if (first == 0 && end == batch.size()) {
        return batch;
    }
    return batch.holder()->range(first, end);
}

} // namespace

// k counts from the start of the segment, so a batch row is offset by first, which grows as rows
// are dropped from the front. Single rows need no offset because dropped ones are really erased
// from the list.
nd::array pending_rows::segment::row(std::uint64_t k) const
{
    return split() ? rows[k] : batch[first + k];
}

// Finds the first segment whose end is greater than the row's absolute position. With base_ 10 and
// ends_ {13, 17}, i = 3 is position 13, which gives segment 1, place 0; a search that accepted an
// equal end would land one past segment 0. i must be below size(), or the index returned has no
// segment.
std::pair<std::size_t, std::uint64_t> pending_rows::locate(std::size_t i) const
{
    const std::uint64_t at = base_ + i;
    const auto found = std::upper_bound(ends_.begin(), ends_.end(), at);
    const auto j = static_cast<std::size_t>(std::distance(ends_.begin(), found));
    const std::uint64_t start = j == 0 ? base_ : ends_[j - 1];
    return {j, at - start};
}

nd::array pending_rows::operator[](std::size_t i) const
{
    const auto [j, k] = locate(i);
    return segments_[j].row(k);
}

std::optional<std::uint64_t> pending_rows::text_bytes(std::size_t i) const
{
    const auto [j, k] = locate(i);
    const auto& s = segments_[j];
    if (s.split()) {
        return std::nullopt;
    }
    const auto* texts = nd::holder_of<nd::impl::text_block_array>(s.batch);
    // The text block numbers its rows over the whole batch, so the slice's start is added back.
    const auto row = s.first + k;
    if (texts == nullptr || texts->is_missing(row)) {
        return std::nullopt;
    }
    return texts->text(row).size();
}

// Walks the segments once and gives up at the first single row, other kind of batch or missing
// text, so partial sums are never returned. The range must end at or before size(), since the walk
// does not check for running out of segments.
std::optional<pending_rows::text_sizes> pending_rows::text_bytes(std::size_t first, std::size_t end) const
{
    if (first >= end) {
        return std::nullopt;
    }
    text_sizes sizes;
    auto [j, k] = locate(first);
    for (std::size_t left = end - first; left > 0; ++j, k = 0) {
        const auto& s = segments_[j];
        // What is left of this segment or of the range, whichever is smaller: from place 2 of a
        // 5-row segment with 7 rows wanted, 3 are taken here and 4 from the next one, which starts
        // at place 0.
        const auto take = std::min<std::uint64_t>(s.size() - k, left);
        const auto* texts = s.split() ? nullptr : nd::holder_of<nd::impl::text_block_array>(s.batch);
        if (texts == nullptr) {
            return std::nullopt;
        }
        for (auto row = s.first + k; row < s.first + k + take; ++row) {
            if (texts->is_missing(row)) {
                return std::nullopt;
            }
            const auto length = texts->text(row).size();
            sizes.bytes += length;
            sizes.nonempty += length != 0 ? 1 : 0;
        }
        left -= take;
    }
    return sizes;
}

std::vector<nd::array> pending_rows::copy_rows(std::size_t first, std::size_t end) const
{
    std::vector<nd::array> out;
    // Returns before the lookup, because an empty range may start at size(), where no segment
    // exists.
    if (first >= end) {
        return out;
    }
    out.reserve(end - first);
    auto [j, k] = locate(first);
    for (std::size_t left = end - first; left > 0; ++j, k = 0) {
        const auto& s = segments_[j];
        const auto take = std::min<std::uint64_t>(s.size() - k, left);
        for (std::uint64_t r = 0; r < take; ++r) {
            out.push_back(s.row(k + r));
        }
        left -= take;
    }
    return out;
}

// Each segment is checked just before its run is handed over, so when this returns false the
// callback may already have seen earlier runs. Callers must discard what they gathered in that
// case.
template <typename Each>
bool pending_rows::for_each_stacked_run(std::size_t first, std::size_t end, Each&& each) const
{
    if (first >= end) {
        return false;
    }
    const nd::array* model = nullptr;
    auto [j, k] = locate(first);
    for (std::size_t left = end - first; left > 0; ++j, k = 0) {
        const auto& s = segments_[j];
        const auto take = std::min<std::uint64_t>(s.size() - k, left);
        if (s.split() || !stackable(s.batch) ||
            (model != nullptr &&
             (s.batch.dtype() != model->dtype() || !same_row_shape(s.batch.shape(), model->shape())))) {
            return false;
        }
        model = &s.batch;
        each(s.batch, s.first + k, s.first + k + take);
        left -= take;
    }
    return true;
}

// The size comes from the last batch visited, which stands for all of them since their dtypes and
// row shapes matched. A batch of shape [10, 2, 3] with 4-byte elements gives 2 * 3 * 4 = 24; a
// one-dimensional batch has one element per row.
std::optional<std::uint64_t> pending_rows::uniform_row_bytes(std::size_t first, std::size_t end) const
{
    const nd::array* model = nullptr;
    if (!for_each_stacked_run(first, end,
                              [&](const nd::array& batch, std::uint64_t, std::uint64_t) { model = &batch; })) {
        return std::nullopt;
    }
    const auto& shape = model->shape();
    std::uint64_t elements = 1;
    for (auto extent = shape.begin() + 1; extent != shape.end(); ++extent) {
        elements *= static_cast<std::uint64_t>(*extent);
    }
    if (elements == 0) {
        return std::nullopt;
    }
    return elements * nd::dtype_size(model->dtype());
}

std::optional<nd::array> pending_rows::stacked_texts(std::size_t first, std::size_t end) const
{
    if (first >= end) {
        return std::nullopt;
    }
    // A block of texts has no range of its own: a part of one is a range
    // view over it, which reads its texts in place.
    const auto part = [](const segment& s, std::uint64_t from, std::uint64_t take) {
        return from == 0 && take == s.batch.size() ? s.batch : nd::range(s.batch, from, from + take);
    };
    const auto texts = [](const segment& s) {
        return !s.split() && s.batch.is_dynamic() && s.batch.dtype() == nd::dtype::str;
    };
    auto [j, k] = locate(first);
    // Rows of one batch, as a result's are, need no list of pieces.
    if (const auto& s = segments_[j]; s.size() - k >= end - first) {
        return texts(s) ? std::optional<nd::array>(part(s, s.first + k, end - first)) : std::nullopt;
    }
    icm::vector<nd::array> pieces;
    for (std::size_t left = end - first; left > 0; ++j, k = 0) {
        const auto& s = segments_[j];
        const auto take = std::min<std::uint64_t>(s.size() - k, left);
        if (!texts(s)) {
            return std::nullopt;
        }
        pieces.push_back(part(s, s.first + k, take));
        left -= take;
    }
    return pieces.size() == 1 ? std::move(pieces.front()) : nd::stack(std::move(pieces));
}

// Answers only when a single segment holds the whole range. The holder's type is compared exactly,
// so a derived holder would not match, and the null test must come first because typeid of a
// dereferenced null pointer throws.
std::optional<nd::array> pending_rows::rows_of_one_columnar_batch(std::size_t first, std::size_t end) const
{
    if (first >= end) {
        return std::nullopt;
    }
    const auto [j, k] = locate(first);
    const auto& s = segments_[j];
    if (s.split() || s.size() - k < end - first || s.batch.holder() == nullptr ||
        typeid(*s.batch.holder()) != typeid(nd::array::concrete_holder_<nd::impl::object_buffer_array>)) {
        return std::nullopt;
    }
    const auto from = s.first + k;
    const auto to = from + (end - first);
    return from == 0 && to == s.batch.size() ? s.batch : nd::range(s.batch, from, to);
}

nd::array pending_rows::gather(std::size_t first, std::size_t end) const
{
    // Texts come first because their batches are dynamic, which stackable refuses; without this
    // step they would be taken apart row by row at the end.
    if (auto texts = stacked_texts(first, end)) {
        return *std::move(texts);
    }
    if (auto rows = rows_of_one_columnar_batch(first, end)) {
        return *std::move(rows);
    }
    // Rows of one batch, as a result's are, need no list of pieces.
    if (first < end) {
        const auto [j, k] = locate(first);
        const auto& s = segments_[j];
        if (s.size() - k >= end - first && !s.split() && stackable(s.batch)) {
            return rows_of(s.batch, s.first + k, s.first + k + (end - first));
        }
    }
    icm::vector<nd::array> pieces;
    if (for_each_stacked_run(first, end, [&](const nd::array& batch, std::uint64_t from, std::uint64_t to) {
            pieces.push_back(rows_of(batch, from, to));
        })) {
        return pieces.size() == 1 ? std::move(pieces.front()) : nd::stack(std::move(pieces));
    }
    // Reached by mixed ranges and by an empty one, which gives a dynamic array of no rows. Pieces
    // collected by a walk that failed part way are simply dropped.
    auto rows = copy_rows(first, end);
    icm::vector<nd::array> list;
    list.reserve(rows.size());
    for (auto& row : rows) {
        list.push_back(std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

// Single rows gather in the last segment while it is split, including one split by set or erase.
// Otherwise a new segment starts with its end equal to the previous one, and the increment below
// counts the row: ends_ {5} becomes {5, 5}, then {5, 6}.
void pending_rows::push_back(nd::array value)
{
    if (segments_.empty() || !segments_.back().split()) {
        segments_.emplace_back();
        ends_.push_back(ends_.empty() ? base_ : ends_.back());
    }
    segments_.back().rows.push_back(std::move(value));
    ++ends_.back();
    ++size_;
}

void pending_rows::append_batch(nd::array batch)
{
    // The pieces of a stack are batches of their own, each keeping the
    // stack (and whatever it keeps alive) with it: a run of whole pieces
    // then reaches the writer as views of them, as separate appends would.
    if (const auto stacked = nd::impl::pieces_of_stack(batch)) {
        for (const auto& piece : stacked->pieces) {
            append_segment(piece, batch);
        }
        return;
    }
    append_segment(std::move(batch), nd::array());
}

void pending_rows::append_segment(nd::array batch, nd::array kept)
{
    const std::uint64_t n = batch.size();
    // An empty batch adds no segment, which keeps every segment at one row or more.
    if (n == 0) {
        return;
    }
    segment s;
    s.batch = std::move(batch);
    s.count = n;
    s.kept = std::move(kept);
    segments_.push_back(std::move(s));
    ends_.push_back((ends_.empty() ? base_ : ends_.back()) + n);
    size_ += n;
}

// All rows are taken out before the batch is cleared, since clearing it is what makes the segment
// count as split. The size then comes from the list, which has as many rows as the slice had, so
// ends_ stays right.
void pending_rows::split(segment& s)
{
    if (s.split()) {
        return;
    }
    for (std::uint64_t k = 0; k < s.count; ++k) {
        s.rows.push_back(s.batch[s.first + k]);
    }
    s.batch = nd::array();
    s.first = 0;
    s.count = 0;
    s.kept = nd::array();
}

void pending_rows::set(std::size_t i, nd::array value)
{
    const auto [j, k] = locate(i);
    auto& s = segments_[j];
    split(s);
    s.rows[k] = std::move(value);
}

void pending_rows::remove_segment(std::size_t j)
{
    segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(j));
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(j));
}

void pending_rows::erase(std::size_t i)
{
    const auto [j, k] = locate(i);
    auto& s = segments_[j];
    split(s);
    s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(k));
    // This segment and all later ones end one row earlier, while base_ stays: with base_ 0 and
    // ends_ {3, 5}, removing row 1 leaves {2, 4}.
    for (auto e = ends_.begin() + static_cast<std::ptrdiff_t>(j); e != ends_.end(); ++e) {
        --*e;
    }
    --size_;
    if (s.rows.empty()) {
        remove_segment(j);
    }
}

void pending_rows::erase_front(std::size_t n)
{
    n = std::min(n, size_);
    size_ -= n;
    base_ += n;
    // A segment ending exactly at base_ has no rows left and goes too. When all go, base_ is where
    // the next append starts counting.
    while (!segments_.empty() && ends_.front() <= base_) {
        segments_.pop_front();
        ends_.pop_front();
    }
    if (segments_.empty()) {
        return;
    }
    // The first segment loses the rows before base_.
    auto& s = segments_.front();
    // The segment still reports its old size here, so the difference is what to drop. With base_
    // 0, ends_ {3, 8} and n = 5, base_ becomes 5, the first segment goes, and the second keeps 3
    // of its 5 rows and drops 2.
    const std::uint64_t kept = ends_.front() - base_;
    const std::uint64_t dropped = s.size() - kept;
    if (s.split()) {
        s.rows.erase(s.rows.begin(), s.rows.begin() + static_cast<std::ptrdiff_t>(dropped));
    } else {
        // Only the slice moves; the batch itself stays whole in memory until its last row is
        // dropped or it is split.
        s.first += dropped;
        s.count -= dropped;
    }
}

} // namespace morvenic::impl
