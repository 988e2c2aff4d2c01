#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "async/result.hpp"
#include "morvenic/column/column_values.hpp"
#include "nd/values/array.hpp"

// Reads whose stored values fail to decode fail with an error that names
// the column and the row (`morvenic::sample_decode_error`). Errors of
// reading, as opposed to decoding, pass unchanged. Finding the row of a
// read of many rows reads them again in parts; this costs only on failure.
namespace morvenic::impl {

class data_container_base;

// Errors of the codecs, the chunk decoders and the type layer's decoding.
bool is_decoding_error(const std::exception_ptr& error);

// The error naming `row` of `column`, with the decoder's text.
std::exception_ptr naming_row(const std::exception_ptr& error, std::uint64_t row, const std::string& column);

// The read as it is, except that a decoding error is replaced by what
// `named(error)` (a promise of nd::array) settles with.
template <typename F>
async::promise<nd::array> on_decoding_error(async::promise<nd::array> read, F named)
{
    if (read.is_ready() && !read.has_exception()) {
        return read;
    }
    auto [handle, out] = async::make_promise_handle<nd::array>();
    read.then(
        [handle = std::move(handle), named = std::move(named)](async::result<nd::array>&& r) mutable {
            if (r.has_value()) {
                handle.set_value(std::move(r.value()));
            } else if (r.has_exception()) {
                if (!is_decoding_error(r.exception())) {
                    handle.set_exception(r.exception());
                    return;
                }
                named(r.exception())
                    .then([handle](async::result<nd::array>&& n) { async::forward_to(handle, std::move(n)); },
                          async::continuation_target::any_thread());
            } else {
                handle.cancel();
            }
        },
        async::continuation_target::any_thread());
    return std::move(out);
}

// A failed promise whose error names the first row of positions [first,
// end) of the column that fails to decode, found by reading the range again
// in up to 64 parts, then its rows one by one. Rows that all read again give
// `error` naming `first`.
async::promise<nd::array> locate_failed_row(std::shared_ptr<data_container_base> owner, std::uint32_t column_id,
                                            std::uint64_t first, std::uint64_t end, read_kind kind,
                                            std::exception_ptr error);

// A read of the listed rows whose decoding error names the first listed row
// that fails when read alone.
async::promise<nd::array> naming_listed_rows(async::promise<nd::array> read, std::shared_ptr<data_container_base> owner,
                                             std::uint32_t column_id, std::span<const std::int64_t> positions,
                                             read_kind kind);

} // namespace morvenic::impl
