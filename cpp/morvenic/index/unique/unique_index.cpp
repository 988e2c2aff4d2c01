// The block build of the unique index holder; its checks at commit are in
// unique_index_checks.cpp.
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "morvenic/column/column.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvenic/index/inverted/posting_segment_files.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "morvlog/operations/index_block_operations.hpp"

namespace morvenic::impl {

namespace {

using block_op_ptr = std::unique_ptr<add_indexed_block_op>;

// Target number of values in one index block, and also the row count used when no average of
// values per row is available.
constexpr double values_per_block = 2000000.0;

// Gives the holder's column in its writable form, which writing posting segments requires; a
// column of any other kind raises an exception before any work is started.
std::shared_ptr<morvenic::column> writable_column(const index_holder& holder)
{
    auto column = std::dynamic_pointer_cast<morvenic::column>(holder.locked_column());
    if (!column) {
        throw morvenic::exception("Index blocks are built only for columns of a writable dataset");
    }
    return column;
}

} // namespace

// Divides the target by the average stored in the first applied block only; later blocks do not
// alter the size. An average of 4 values per row gives 2000000 / 4 = 500000 rows, and 0.5 gives
// 4000000.
std::uint64_t unique_index_holder::rows_per_block() const
{
    const auto applied = blocks();
    if (applied.empty()) {
        return static_cast<std::uint64_t>(values_per_block);
    }
    const auto* first = applied.front().payload<inverted_hmaps_t>();
    const double average = first == nullptr ? 0.0 : first->avgDocLength;
    // A first block of rows without values stores an average of 0 (or NaN):
    // the quotient would be no count at all.
    if (!(average > 0.0) || !std::isfinite(average)) {
        return static_cast<std::uint64_t>(values_per_block);
    }
    const double rows = values_per_block / average;
    // A tiny average, such as 1e-14, gives a quotient of 2e20, beyond 64 bits. Converting it would
    // be undefined behaviour, so it is capped first.
    if (rows >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rows);
}

// Builds a hash map from key to row positions, cuts it into posting segments, writes them and
// wraps the result in an operation for the block's row range. Dtypes without an index key leave
// before the writable column is asked for, so they yield no operation instead of an exception.
async::promise<block_op_ptr> unique_index_holder::build_block(const block_range& range, nd::array values)
{
    const auto dtype = value_dtype();
    if (dtype == nd::dtype::object || dtype == nd::dtype::bytes || dtype == nd::dtype::unknown) {
        return no_indexed_block_op();
    }
    const auto column = writable_column(*this);
    // A text value is one whole key, never split into words.
    const bool text = dtype == nd::dtype::str;
    const auto rule = static_cast<std::int32_t>(text ? morvenic_core::morvenic_index_type::exact_text
                                                     : morvenic_core::morvenic_index_type::inverted_index);
    // Taken now because the later step receives only the built map, and the cut needs the row
    // count of the whole block.
    const std::uint64_t rows = values.size();
    // Owning pointer for the last continuation, which reads the column id after this call has
    // returned.
    auto holder = std::static_pointer_cast<unique_index_holder>(shared_from_this());
    // Turns the runtime dtype into the key type T; the argument's value is unused, only its type
    // matters.
    return visit_key_type(dtype, [&]<typename T>(T) {
        return build_hashmap<T>(values, rule, text)
            .then(
                [column, dtype, rows](block_result_ptr<T> built) {
                    return write_posting_segments(*column, cut_block_postings<T>(*built, rows), dtype, true);
                },
                async::continuation_target::any_thread())
            .then(
                [holder, range](inverted_hmaps_t data) -> block_op_ptr {
                    // Without segments or a length file there is nothing to search, so the promise
                    // yields a null operation, which callers must expect.
                    if (data.invertedIndexData.empty() || !data.documentLengthFile) {
                        return nullptr;
                    }
                    auto op = std::make_unique<add_inverted_block_op>();
                    op->columnId = holder->locked_column()->id();
                    op->range = index_row_range{range.first_row_id, range.rows};
                    // The segment data becomes shared and constant from here on.
                    op->data = std::make_shared<const inverted_hmaps_t>(std::move(data));
                    return op;
                },
                async::continuation_target::any_thread());
    });
}

} // namespace morvenic::impl
