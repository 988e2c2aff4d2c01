/*
 * Answers the value reads of a grouped reduction from folds computed once per source column, and
 * passes every other question to the general computed column. with_group_folds decides whether an
 * item qualifies and, if so, wraps the general column together with the group column and the fold
 * state shared by its grouping. A value read first asks that state for the folds, then picks the
 * array of its own reduction and cuts out the rows wanted. When the state gives null, or a
 * requested sum does not fit its dtype, the same rows are read from the general column instead.
 */
#include "sqx/flow/group_fold_column.hpp"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/flow/group_fold_state.hpp"

namespace sqx::impl {
namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;
using results_ptr = group_fold_state::results_ptr;

// Rows [start, end) of a one-dimensional fold result, copied so that the
// caller holds a plain contiguous array; the whole result is handed out as
// it is.
nd::array rows_of(const nd::array& all, std::int64_t start, std::int64_t end)
{
    if (start == 0 && end == all.shape()[0]) {
        return all;
    }
    return nd::visit_dtype(all.dtype(), [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        // The visitor is compiled for every dtype, so the test keeps the copy to number types.
        // Minimum, maximum and sum arrays have the source column's dtype, means are doubles and
        // sizes are 64-bit integers.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            const auto values = all.typed_data<T>();
            // Offsets count elements, not bytes: rows [2, 5) copy elements 2, 3 and 4 into an
            // array of shape {3}.
            icm::vector<T> part(values.begin() + start, values.begin() + end);
            return nd::impl::make_vector_array_with_shape(std::move(part), icm::shape{end - start});
        } else {
            // The folds hold numbers only.
            return nd::array();
        }
    });
}

// The value of one group. The row indexes the typed values directly, so callers pass one that is
// already normalized.
nd::array row_of(const nd::array& all, std::int64_t row)
{
    return nd::visit_dtype(all.dtype(), [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            return nd::array(all.typed_data<T>()[static_cast<std::size_t>(row)]);
        } else {
            return nd::array();
        }
    });
}

// Values from the shared folds, everything else from the general column.
class group_fold_column final : public heimdall::column_view {
public:
    // `groups` and `state` must not be null, because value reads dereference them without a check.
    group_fold_column(column_ptr general, std::shared_ptr<heimdall_common::impl::group_column> groups,
                      std::shared_ptr<group_fold_state> state, group_fold fold)
        : general_(std::move(general))
        , groups_(std::move(groups))
        , state_(std::move(state))
        , fold_(fold)
    {
    }

    const std::string& name() const override { return general_->name(); }
    morvenic_core::type type() const override { return general_->type(); }
    std::uint8_t sample_compression() const override { return general_->sample_compression(); }
    icm::shape min_shape() const override { return general_->min_shape(); }
    icm::shape max_shape() const override { return general_->max_shape(); }
    // Row r of this column is group r of the folds, so this size is also the bound that value
    // reads normalize against.
    std::int64_t size() const override { return general_->size(); }
    nd::dict metadata() const override { return general_->metadata(); }
    bool is_sequence() const override { return general_->is_sequence(); }
    std::int64_t sequence_length(std::int64_t row) const override { return general_->sequence_length(row); }
    std::uint8_t htype() const override { return general_->htype(); }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return general_->links_info(); }
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override { return general_->sample_info(); }
    std::shared_ptr<query_core::index_holder> index_holder() override { return general_->index_holder(); }
    bool is_chunked() const override { return general_->is_chunked(); }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override
    {
        return general_->request_all_bytes(options);
    }
    bool has_chunk_sizes() const override { return general_->has_chunk_sizes(); }
    std::int64_t max_chunk_size() const override { return general_->max_chunk_size(); }
    std::vector<std::int64_t> chunk_boundaries() const override { return general_->chunk_boundaries(); }
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override
    {
        return general_->request_bytes(row, options);
    }
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override
    {
        return general_->request_range_bytes(start, end, options);
    }

    // The value reads, and the shape reads that computed columns answer with
    // their values, as the general column answers them.
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override
    {
        // Normalized before the folds are consulted, so the fold lookup and the fallback read
        // address the same group.
        const std::int64_t r = heimdall_common::normalize_row(row, size());
        return state_->results(*groups_, options)
            .then(
                [general = general_, fold = fold_, r, options](results_ptr folds) -> async::promise<nd::array> {
                    // Only a sum can be refused for its dtype. Two int32 values of 2000000000
                    // total 4000000000, above 2147483647, so that group's row goes to the general
                    // column while other groups still answer from the folds.
                    if (!folds || (fold == group_fold::sum && !folds->sums_fit(r, r + 1))) {
                        return general->request_sample(r, options);
                    }
                    return heimdall_common::fulfilled(row_of(folds->of(fold), r));
                },
                async::targets::here());
    }
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t>,
                                             storage::fetch_options options) override
    {
        return request_sample(row, options);
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool, storage::fetch_options options) override
    {
        return request_sample(row, options);
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                       storage::fetch_options options) override
    {
        return request_sample(row, options);
    }
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        const auto rows = heimdall_common::normalize_interval(start, end, size());
        // An empty interval returns here, before the state is asked, so it never starts a read of
        // the source column.
        if (rows.start == rows.end) {
            return general_->request_range(rows.start, rows.end, options, std::move(allocator));
        }
        return state_->results(*groups_, options)
            .then(
                [general = general_, fold = fold_, rows, options](results_ptr folds) -> async::promise<nd::array> {
                    // One group whose sum does not fit sends the whole interval to the general
                    // column: with group 2 marked, rows [0, 4) fall back but rows [3, 6) do not.
                    if (!folds || (fold == group_fold::sum && !folds->sums_fit(rows.start, rows.end))) {
                        return general->request_range(rows.start, rows.end, options, nullptr);
                    }
                    return heimdall_common::fulfilled(rows_of(folds->of(fold), rows.start, rows.end));
                },
                async::targets::here());
    }
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override
    {
        return request_sample(row, options);
    }
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override
    {
        return request_range(start, end, options, nullptr);
    }
    async::promise<nd::array> request_shapes(storage::fetch_options options) override
    {
        // When the folds apply, the full interval takes the path in rows_of that returns the
        // stored array without a copy.
        return request_range_shape(0, size(), options);
    }

private:
    const column_ptr general_;
    const std::shared_ptr<heimdall_common::impl::group_column> groups_;
    // The registry behind fold_state_of holds states weakly, so this reference keeps a state made
    // for an unrecorded grouping alive between reads.
    const std::shared_ptr<group_fold_state> state_;
    const group_fold fold_;
};

} // namespace

column_ptr with_group_folds(column_ptr general, const query_core::expr& item, const column_ptr& source)
{
    const auto fold = group_fold_of(item);
    // SHAPE(c)[0] reads the shapes of c's group column.
    const auto* shapes = dynamic_cast<const shape_tensor*>(source.get());
    // Must come before the cast below, which dereferences `shapes` for a length fold.
    if (fold == group_fold::length && shapes == nullptr) {
        return general;
    }
    auto groups = std::dynamic_pointer_cast<heimdall_common::impl::group_column>(
        fold == group_fold::length ? shapes->source() : source);
    // The other reductions need the group column itself, not its shapes. An empty `fold` also
    // compares unequal to length, so it may leave here or at the next test.
    if (fold != group_fold::length && shapes != nullptr) {
        return general;
    }
    if (!fold || !groups) {
        return general;
    }
    // Looked up while `groups` is still owned here, since the next line moves it. SUM(c) and
    // AVG(c) over one group column receive the same state, so the folds settled for one serve the
    // other.
    auto state = fold_state_of(groups);
    return std::make_shared<group_fold_column>(std::move(general), std::move(groups), std::move(state), *fold);
}

} // namespace sqx::impl
