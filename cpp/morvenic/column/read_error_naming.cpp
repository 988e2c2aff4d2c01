/*
 * Turns a failed decode of many rows into an error that names one row, by reading the rows again
 * in smaller pieces. Each repeat read becomes a probe that yields its exception as a value, so a
 * batch can be awaited together and then searched in row or list order. A range is narrowed part
 * by part until its rows are read singly, while a list has each position probed at once. Both
 * searches look the column up by id first, and both end in a failed promise even when the repeat
 * reads succeed.
 */
#include "morvenic/column/read_error_naming.hpp"

#include <algorithm>

#include "async/when_all.hpp"
#include "chunk_format/exception.hpp"
#include "codecs/payload/exception.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

namespace {

// Probes per failed range: rows are searched in this many parts, then one by one.
constexpr std::uint64_t search_parts = 64;

// The read's error, or none once it has its value.
async::promise<std::exception_ptr> settled(async::promise<nd::array> read)
{
    auto [handle, settled_read] = async::make_promise_handle<std::exception_ptr>();
    read.then(
        [handle = std::move(handle)](async::result<nd::array>&& r) {
            // Carrying the exception as a value keeps one failed probe from failing the combined
            // wait. A cancelled read holds no exception, so it counts as no error.
            handle.set_value(r.has_exception() ? r.exception() : std::exception_ptr{});
        },
        async::continuation_target::any_thread());
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(settled_read);
}

// The column whose failed read is being named; null when it is gone (a
// dropped column, an expired container), and the read's own error stands.
std::shared_ptr<morvenic::column_view> column_for_naming(data_container_base& owner, std::uint32_t column_id)
{
    try {
        return owner.with_state([&] { return owner.column_by_id_locked(column_id); });
    } catch (...) {
        return nullptr;
    }
}

// The first of `positions` whose row fails to decode when read alone; the
// error then names it. Rows that all read alone give the list's error.
async::promise<nd::array> locate_failed_position(std::shared_ptr<data_container_base> owner, std::uint32_t column_id,
                                                 std::vector<std::int64_t> positions, read_kind kind,
                                                 std::exception_ptr error)
{
    const auto view = column_for_naming(*owner, column_id);
    if (!view) {
        return async::make_error_promise<nd::array>(std::move(error));
    }
    const std::string column = view->name();
    // Sized in full before an address is handed out, so `&rows[i]` stays valid; moving the vector
    // into the callback keeps its buffer.
    std::vector<std::uint64_t> rows(positions.size(), 0);
    std::vector<async::promise<std::exception_ptr>> probes;
    probes.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        try {
            probes.push_back(settled(view->request_position(positions[i], kind, &rows[i])));
        } catch (...) {
            // A request that throws at once still takes its slot, so that `errors[i]` keeps
            // matching `rows[i]`.
            probes.push_back(async::make_fulfilled_promise(std::current_exception()));
        }
    }
    return async::when_all(std::move(probes))
        .then(
            [column, rows = std::move(rows), error](std::vector<std::exception_ptr> errors) {
                for (std::size_t i = 0; i < errors.size(); ++i) {
                    // List order decides which row is named, not the order in which probes finish.
                    if (errors[i] && is_decoding_error(errors[i])) {
                        return async::make_error_promise<nd::array>(naming_row(errors[i], rows[i], column));
                    }
                }
                return async::make_error_promise<nd::array>(error);
            },
            async::continuation_target::any_thread());
}

} // namespace

bool is_decoding_error(const std::exception_ptr& error)
{
    // The type behind an exception_ptr is tested by rethrowing it. A null pointer must not come
    // here, so the searches check each probe's error first.
    try {
        std::rethrow_exception(error);
    } catch (const codecs::exception&) {
        return true;
    } catch (const chunk_format::exception&) {
        return true;
    } catch (const morvenic_core::exception&) {
        return true;
    } catch (const nd::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::exception_ptr naming_row(const std::exception_ptr& error, std::uint64_t row, const std::string& column)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::make_exception_ptr(sample_decode_error(row, column, e.what()));
    } catch (...) {
        // An exception outside std::exception has no text to carry over, so it stays as it is.
        return error;
    }
}

async::promise<nd::array> locate_failed_row(std::shared_ptr<data_container_base> owner, std::uint32_t column_id,
                                            std::uint64_t first, std::uint64_t end, read_kind kind,
                                            std::exception_ptr error)
{
    const auto view = column_for_naming(*owner, column_id);
    if (!view) {
        return async::make_error_promise<nd::array>(std::move(error));
    }
    const std::string column = view->name();
    const std::uint64_t rows = end - first;
    // Rounded up so that at most 64 probes cover the range: 1000 rows give (1000 + 63) / 64 = 16
    // rows a part and 63 probes, the last of 8 rows.
    const std::uint64_t step = rows <= search_parts ? 1 : (rows + search_parts - 1) / search_parts;
    std::vector<async::promise<std::exception_ptr>> probes;
    for (std::uint64_t p = first; p < end; p += step) {
        try {
            const auto row = static_cast<std::int64_t>(p);
            probes.push_back(settled(
                step == 1
                    ? view->request_position(row, kind)
                    : view->request_positions(row, static_cast<std::int64_t>(std::min(end, p + step)), kind, nullptr)));
        } catch (...) {
            probes.push_back(async::make_fulfilled_promise(std::current_exception()));
        }
    }
    return async::when_all(std::move(probes))
        .then(
            [owner, column_id, column, first, end, step, kind,
             error](std::vector<std::exception_ptr> errors) -> async::promise<nd::array> {
                for (std::size_t i = 0; i < errors.size(); ++i) {
                    if (!errors[i] || !is_decoding_error(errors[i])) {
                        continue;
                    }
                    const std::uint64_t p = first + i * step;
                    if (step == 1) {
                        return async::make_error_promise<nd::array>(naming_row(errors[i], p, column));
                    }
                    // With `first` 100 and a step of 16, a failure at index 3 is searched again as
                    // [148, 164). A step above 1 is always smaller than the range, so the
                    // recursion ends.
                    return locate_failed_row(owner, column_id, p, std::min(end, p + step), kind, errors[i]);
                }
                // In a narrowed search `first` and `error` are those of the failed part, so the
                // row named is that part's start.
                return async::make_error_promise<nd::array>(naming_row(error, first, column));
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> naming_listed_rows(async::promise<nd::array> read, std::shared_ptr<data_container_base> owner,
                                             std::uint32_t column_id, std::span<const std::int64_t> positions,
                                             read_kind kind)
{
    // The positions are copied because the search may start after the caller's span is gone.
    return on_decoding_error(std::move(read), [owner = std::move(owner), column_id,
                                               listed = std::vector<std::int64_t>(positions.begin(), positions.end()),
                                               kind](std::exception_ptr error) mutable {
        return locate_failed_position(owner, column_id, std::move(listed), kind, std::move(error));
    });
}

} // namespace morvenic::impl
