/*
 * Answers reads from a single block held in memory, ignoring the requested path. Reads compute
 * their slice or copy on the calling thread, then hand the outcome to a helper that settles the
 * promise from a main-queue task, or on the spot when there is no main queue. Range and size
 * errors travel through the promise, while unsupported operations throw from the call itself.
 * Listings are empty and fulfilled immediately.
 */
#include "storage/dispatch/buffer_reader.hpp"

#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "async/queue.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/impl/chain.hpp"

namespace storage {

namespace {

// Delivers `value` (or `error`) through a task on the main queue.
template <typename T>
async::promise<T> deliver_on_main(std::optional<T> value, std::exception_ptr error = nullptr)
{
    auto [producer, consumer] = async::make_promise_handle<T>();
    // The value must be present whenever the error is null, because it is dereferenced unchecked.
    // The lambda is mutable so that it can move the value out.
    auto deliver = [producer = producer, value = std::move(value), error]() mutable {
        if (error) {
            producer.set_exception(error);
        } else if constexpr (std::is_same_v<T, async::impl::void_value>) {
            producer.set_value(*value);
        } else {
            producer.set_value(std::move(*value));
        }
    };
    // Without a main queue the promise is already settled when it is returned.
    if (auto main = async::current_main_queue()) {
        main.submit(std::move(deliver), async::urgent_priority);
    } else {
        deliver();
    }
    return std::move(consumer);
}

// Separate from the template because a void promise is fulfilled without an argument.
async::promise<void> deliver_void_on_main(std::exception_ptr error)
{
    auto [producer, consumer] = async::make_promise_handle<void>();
    auto deliver = [producer = producer, error] {
        if (error) {
            producer.set_exception(error);
        } else {
            producer.set_value();
        }
    };
    if (auto main = async::current_main_queue()) {
        main.submit(std::move(deliver), async::urgent_priority);
    } else {
        deliver();
    }
    return std::move(consumer);
}

// The bytes [start, effective end) of `buffer`.
base::read_buffer slice_of(const base::read_buffer& buffer, const std::string& name, byte_range range)
{
    const auto size = static_cast<std::int64_t>(buffer.size());
    if (range.first == 0 && range.second == 0) {
        return buffer;
    }
    // With 100 bytes, {10, 50} gives [10, 50), and both {10, 0} and {10, 500} give [10, 100).
    // {100, 0} is a valid empty slice, while {101, 0} and {60, 50} fail with 400.
    const auto end = range.second > 0 && range.second < size ? range.second : size;
    if (range.first < 0 || range.first > end) {
        throw reader_error(name, 400, fmt::format("invalid byte range [{}, {})", range.first, range.second));
    }
    return buffer.subspan(static_cast<std::size_t>(range.first), static_cast<std::size_t>(end));
}

} // namespace

buffer_reader::buffer_reader(std::string name, base::read_buffer buffer)
    : name_(std::move(name))
    , buffer_(std::move(buffer))
{
}

async::promise<std::int64_t> buffer_reader::length(const std::string&)
{
    return deliver_on_main<std::int64_t>(static_cast<std::int64_t>(buffer_.size()));
}

async::promise<meta_list> buffer_reader::list(const std::string&)
{
    return async::make_fulfilled_promise(meta_list{});
}

async::promise<dir_list> buffer_reader::list_dirs(const std::string&)
{
    return async::make_fulfilled_promise(dir_list{});
}

async::promise<std::optional<resource_meta>> buffer_reader::meta(const std::string&)
{
    // T is itself an optional here, so the metadata is wrapped explicitly to become the value
    // inside the helper's own optional. It carries the reader's name, not the path asked for.
    return deliver_on_main<std::optional<resource_meta>>(
        std::optional<resource_meta>(resource_meta{name_, buffer_.size(), {}, {}}));
}

async::promise<base::read_buffer> buffer_reader::get(const std::string&, byte_range range, fetch_options)
{
    try {
        return deliver_on_main<base::read_buffer>(slice_of(buffer_, name_, range));
    } catch (...) {
        // A bad range becomes a failed promise, delivered the same way as a good result.
        return deliver_on_main<base::read_buffer>(std::nullopt, std::current_exception());
    }
}

// The bytes are copied before the call returns; only the completion goes through the main queue. A
// destination larger than the slice keeps its remaining bytes unchanged.
async::promise<void> buffer_reader::download_into(const std::string&, std::span<std::uint8_t> destination,
                                                  byte_range range, fetch_options) const
{
    try {
        const auto slice = slice_of(buffer_, name_, range);
        // Checked before anything is written, so a destination that is too small is left
        // untouched.
        if (slice.size() > destination.size()) {
            throw reader_error(
                name_, 400,
                fmt::format("destination of {} bytes is too small for {} bytes", destination.size(), slice.size()));
        }
        // memcpy must not be given null pointers even for zero bytes, and an empty span may hold
        // one.
        if (!slice.empty()) {
            std::memcpy(destination.data(), slice.data(), slice.size());
        }
        return deliver_void_on_main(nullptr);
    } catch (...) {
        return deliver_void_on_main(std::current_exception());
    }
}

// Builds on get, so the same range rules apply; the etag stays empty because a block in memory has
// none.
async::promise<download_result> buffer_reader::get_with_etag(const std::string& path, byte_range range,
                                                             fetch_options options)
{
    return impl::chain<download_result>(get(path, range, options), [](base::read_buffer bytes) {
        return download_result{std::move(bytes), {}};
    });
}

std::shared_ptr<reader> buffer_reader::subpath(const std::string&)
{
    throw exception("buffer_reader does not support subpaths");
}

// Throws at the call even though it returns a promise, so a handler attached to the promise would
// not see this error.
async::promise<std::string> buffer_reader::sign_url(const std::string&)
{
    throw exception("buffer_reader does not support sign_url");
}

std::shared_ptr<writer> buffer_reader::get_writer()
{
    throw exception("buffer_reader does not support writing");
}

async::promise<void> buffer_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
