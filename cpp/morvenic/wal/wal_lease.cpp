/*
 * Keeps two small text files in a container's WAL directory: a lease that claims folding until a
 * given time, and a marker that tells when it was last written. Both use the same
 * "id:milliseconds" body, built by fold_lease_body and read back by wal_marker_timestamp, but the
 * lease stores its expiry while the marker stores its time of writing. Storage calls go through
 * after_settled, so that a failed call becomes an ordinary answer and not a failed promise.
 */
#include "morvenic/wal/wal_lease.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "async/timer_manager.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/wal/wal_async.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic::impl {

namespace {

std::string lease_path(data_container_base& container)
{
    return fmt::format("{}/{}", wal_path(container).directory, fold_lease_name);
}

base::read_buffer body_buffer(std::uint32_t writer_id, std::int64_t milliseconds)
{
    return base::read_buffer::adopt(fold_lease_body(writer_id, milliseconds));
}

// The timestamp of the whole file at `path`; none when the read fails or the
// content has none.
async::promise<std::optional<std::int64_t>> read_timestamp(const std::shared_ptr<data_container_base>& container,
                                                           const std::string& path)
{
    // A failed read is the usual case when no lease or marker was written, so it must end as an
    // empty optional here; with a plain then() the error would reach the callers.
    return after_settled(container->dataset_reader()->get(path, storage::whole_object, storage::fetch_options{}),
                         [](async::result<base::read_buffer>&& read) {
                             std::optional<std::int64_t> stamp;
                             if (read.has_value()) {
                                 const auto& bytes = read.value();
                                 // The view borrows the bytes held by `read`, so the number has to
                                 // be parsed before this callback returns. The result is a plain
                                 // integer and keeps no tie to the buffer.
                                 stamp = wal_marker_timestamp(
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                             }
                             return async::make_fulfilled_promise(stamp);
                         });
}

// Resolves once `p` settled, whichever way.
template <typename T>
async::promise<void> ignoring_outcome(async::promise<T>&& p)
{
    return after_settled(std::move(p), [](async::result<T>&&) { return async::make_fulfilled_void(); });
}

} // namespace

nd::byte_vector fold_lease_body(std::uint32_t writer_id, std::int64_t milliseconds)
{
    // Writer 7 with 1700000030000 gives "7:1700000030000". The id is decimal here, while entry
    // file names carry it in hexadecimal; nothing in this code reads it back.
    const auto text = fmt::format("{}:{}", writer_id, milliseconds);
    return nd::byte_vector(text.begin(), text.end());
}

std::optional<std::int64_t> wal_marker_timestamp(std::string_view content)
{
    // The first colon counts: "7:12:5" gives 12.
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = content.substr(colon + 1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // std::from_chars takes a minus sign but neither a plus sign nor leading spaces: "7:-5" gives
    // -5, "7:1500abc" gives 1500, and "7: 1500" gives none.
    if (error != std::errc() || end == number.data()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t unix_ms_now()
{
    // The number is written to storage and compared by other processes, so it must come from the
    // wall clock; a steady clock has no epoch they would share. A difference between two machines'
    // clocks shifts the expiry by as much.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

async::promise<bool> fold_lease_held(const std::shared_ptr<data_container_base>& container)
{
    // Taken before the read starts, so a lease that runs out during the read still counts as held.
    const auto now = unix_ms_now();
    return read_timestamp(container, lease_path(*container))
        .then([now](std::optional<std::int64_t> expiry) { return expiry.has_value() && now < *expiry; },
              async::continuation_target::any_thread());
}

async::promise<void> wait_for_fold_lease(const std::shared_ptr<data_container_base>& container, std::int32_t attempts)
{
    return fold_lease_held(container).then(
        [container, attempts](bool held) -> async::promise<void> {
            // With attempts = 2 the lease is checked, then checked again after each of two pauses.
            // With zero or a negative number it is checked once and the promise resolves at once.
            if (!held || attempts <= 0) {
                return async::make_fulfilled_void();
            }
            // A timer rather than a sleeping worker: nothing is blocked while
            // the holder finishes.
            auto [handle, slept] = async::make_promise_handle<void>();
            async::timer_manager::schedule(1000, [handle = handle]() { handle.set_value(); });
            // The next round starts from the timer's continuation, so the recursion does not
            // deepen the call stack however many attempts are asked for.
            return std::move(slept).then([container, attempts] { return wait_for_fold_lease(container, attempts - 1); },
                                         async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
}

async::promise<bool> acquire_fold_lease(const std::shared_ptr<data_container_base>& container, bool force)
{
    // One reading of the clock serves both the expiry written below and the test of a lease found
    // in the way.
    const auto now = unix_ms_now();
    const auto path = lease_path(*container);
    auto body = body_buffer(wal_path(*container).writer_id, now + fold_lease_duration_ms);
    auto writer = container->dataset_writer();
    if (force) {
        return after_settled(writer->put(path, std::move(body)), [](async::result<storage::resource_meta>&&) {
            return async::make_fulfilled_promise(true);
        });
    }
    // The storage decides between concurrent callers: the create-only write succeeds for the one
    // that makes the file, and the others land in the branches below.
    return after_settled(
        writer->write_exclusive(path, std::move(body)),
        [container, writer, path, now](async::result<storage::resource_meta>&& written) -> async::promise<bool> {
            if (written.has_value()) {
                return async::make_fulfilled_promise(true);
            }
            // Neither a value nor an exception, as after a cancelled write: there is nothing to
            // rethrow, so this must be answered before std::rethrow_exception.
            if (!written.has_exception()) {
                return async::make_fulfilled_promise(false);
            }
            // Rethrown to sort the error by its type. The empty handler for an existing key falls
            // through to the read of the lease that is in the way.
            try {
                std::rethrow_exception(written.exception());
            } catch (const storage::storage_key_already_exists&) {
            } catch (...) {
                // The storage cannot say whether someone else holds the
                // lease; folding on is the documented answer.
                return async::make_fulfilled_promise(true);
            }
            return after_settled(
                container->dataset_reader()->get(path, storage::whole_object, storage::fetch_options{}),
                [writer, path, now](async::result<base::read_buffer>&& read) -> async::promise<bool> {
                    // The lease may have been released between the failed write and this read. The
                    // answer is false and nothing is removed.
                    if (!read.has_value()) {
                        return async::make_fulfilled_promise(false);
                    }
                    const auto& bytes = read.value();
                    const auto expiry = wal_marker_timestamp(
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                    // A lease without a readable number is treated as an expired one and falls
                    // through to the removal.
                    if (expiry && now < *expiry) {
                        return async::make_fulfilled_promise(false);
                    }
                    // Several callers can find the same expired file, so removing it grants
                    // nothing; whoever wants the lease has to go through write_exclusive again.
                    return after_settled(writer->remove(path),
                                         [](async::result<bool>&&) { return async::make_fulfilled_promise(false); });
                });
        });
}

async::promise<void> release_fold_lease(const std::shared_ptr<data_container_base>& container)
{
    // Removes by path without reading the file, so call it only after acquire_fold_lease answered
    // true.
    return ignoring_outcome(container->dataset_writer()->remove(lease_path(*container)));
}

std::string rebuild_marker_path(data_container_base& container)
{
    return fmt::format("{}/{}", wal_path(container).directory, rebuild_marker_name);
}

async::promise<bool> rebuild_marker_fresh(const std::shared_ptr<data_container_base>& container)
{
    const auto now = unix_ms_now();
    return read_timestamp(container, rebuild_marker_path(*container))
        .then(
            [now](std::optional<std::int64_t> written) {
                // With now = 100000 and a window of 30000, a marker written at 70001 is fresh and
                // one written at 70000 is not.
                return written.has_value() && *written > now - rebuild_marker_freshness_ms;
            },
            async::continuation_target::any_thread());
}

async::promise<void> write_rebuild_marker(const std::shared_ptr<data_container_base>& container)
{
    // The stamp is the time of writing, not an expiry: rebuild_marker_fresh applies the window.
    // Writing the marker again therefore starts the window anew.
    auto body = body_buffer(wal_path(*container).writer_id, unix_ms_now());
    return ignoring_outcome(container->dataset_writer()->put(rebuild_marker_path(*container), std::move(body)));
}

async::promise<void> remove_rebuild_marker(const std::shared_ptr<data_container_base>& container)
{
    return ignoring_outcome(container->dataset_writer()->remove(rebuild_marker_path(*container)));
}

} // namespace morvenic::impl
