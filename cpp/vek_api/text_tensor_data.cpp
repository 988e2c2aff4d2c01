/*
 * Delivers a text column as one array, either read straight from the column or, when a cache
 * location is set, mapped from a data file. A request that finds no file joins the running stream
 * or starts one. start_stream writes the header, stream_next appends one batch and calls itself
 * again, and finish_stream completes or discards the file and answers the waiters. The mutex
 * guards the waiter list and the current stream, while the rest of the job belongs to the step
 * that is running.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "async/continuation_target.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "vek_api/exception.hpp"
#include "vek_api/index_cache_files.hpp"
#include "vek_api/stream_waiters.hpp"
#include "vek_api/text_index_state.hpp"

namespace vek_api::impl {

namespace {

using async::targets::here;

constexpr std::int32_t highest_priority = 2147483647;
// Rows per batch: the memory a stream uses does not grow with the column.
constexpr std::int64_t stream_batch_rows = 1'000'000;
// The string section's byte length follows the 23-byte header of a
// one-dimensional string array file.
constexpr off_t section_length_offset = 23;

// Appends the value's eight bytes in the machine's own order, without swapping; the header and the
// rows' length prefixes both go through here.
void put_u64(std::string& out, std::uint64_t value)
{
    out.append(reinterpret_cast<const char*>(&value), 8);
}

// A write may take fewer bytes than offered, so the loop advances by what was taken until nothing
// is left. On false, part of the data may already be in the file.
bool write_all(int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        const auto wrote = ::write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// The header of a one-dimensional string array file of `rows` rows, its
// section length 0 until the end.
std::string header_of(std::uint64_t rows)
{
    // The fields take 4 + 1 + 1 + 8 + 8 + 1 = 23 bytes before the section length, which is what
    // section_length_offset stands for; a field added or resized here has to move that constant
    // too.
    std::string out;
    const std::uint32_t version = 2;
    out.append(reinterpret_cast<const char*>(&version), 4);
    out += static_cast<char>(1);
    out += static_cast<char>(8);
    put_u64(out, 1);
    put_u64(out, rows);
    out += static_cast<char>(11);
    put_u64(out, 0);
    return out;
}

nd::array map_data_file(const std::filesystem::path& path)
{
    return nd::load_array(path.string(), true, true);
}

} // namespace

// One stream of the column into the data file, shared by every caller that
// arrives while it runs. It writes a temporary sibling and renames it over
// the data file only when every batch is in, so a failed stream never leaves
// a file that a later call would take for the column.
struct text_index_state::stream_job {
    std::filesystem::path target;
    std::filesystem::path temporary;
    int fd = -1;
    std::int64_t length = 0;
    std::int64_t next = 0;
    // Bytes written after the header, counting the rows' length prefixes as well as their text.
    std::uint64_t section_length = 0;
    // Touched by one step at a time: each batch's step starts the next.
    std::vector<async::handle_base<nd::array>> waiters;
};

async::promise<nd::array> text_index_state::request_tensor_data()
{
    if (cache_.empty()) {
        const std::int64_t rows = column_.length();
        auto read = column_.read_range(0, rows);
        read.set_priority(highest_priority);
        return read;
    }
    // This is thrown directly to the caller, unlike a failure to map the file below, which arrives
    // through the promise.
    if (column_.min_shape != column_.max_shape) {
        throw vek_api::exception("Can't cache tensor with dynamic shapes.");
    }
    const auto data = cache_.data();
    base::log_debug(base::logger_names::index, "vdb text tensor cache - {}", data.string());
    try {
        if (path_exists(data)) {
            return async::make_fulfilled_promise(map_data_file(data));
        }
    } catch (...) {
        return async::make_error_promise<nd::array>(std::current_exception());
    }
    // The second value is set only for the call that has to run the stream; a call that joined a
    // running one just waits. Starting comes after join_stream has returned, as finish_stream
    // locks the same mutex and may run inside start_stream.
    auto [result, started] = join_stream(mutex_, stream_, data);
    if (started) {
        start_stream(started);
    }
    return std::move(result);
}

void text_index_state::start_stream(const std::shared_ptr<stream_job>& job)
{
    // The waiters are registered by now, so errors from here on go to them through finish_stream
    // rather than to the caller.
    try {
        if (column_.dtype != nd::dtype::str) {
            throw nd::invalid_operation("array_dynamic_stream_writer only supports dtype::string.");
        }
        job->length = column_.length();
        if (!cache_.prepare(job->target)) {
            throw vek_api::exception("Can't open specified file for writing.");
        }
        job->temporary = temporary_sibling(job->target);
        // O_EXCL makes the open fail if the name already exists, so two writers can't share a
        // temporary file; 0600 limits access to its owner.
        job->fd = ::open(job->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (job->fd < 0) {
            throw vek_api::exception("Can't open specified file for writing.");
        }
        const auto header = header_of(static_cast<std::uint64_t>(job->length));
        if (!write_all(job->fd, header.data(), header.size())) {
            throw vek_api::exception("Can't write " + job->temporary.string());
        }
    } catch (...) {
        finish_stream(job, std::current_exception());
        return;
    }
    stream_next(job);
}

void text_index_state::stream_next(const std::shared_ptr<stream_job>& job)
{
    // A column of no rows comes here at once and yields a file that is only a header with section
    // length 0.
    if (job->next >= job->length) {
        finish_stream(job, nullptr);
        return;
    }
    // With 2,500,000 rows the batches are [0, 1,000,000), [1,000,000, 2,000,000) and [2,000,000,
    // 2,500,000).
    const auto end = std::min(job->next + stream_batch_rows, job->length);
    async::promise<nd::array> batch;
    try {
        batch = column_.read_range(job->next, end);
        batch.set_priority(highest_priority);
    } catch (...) {
        finish_stream(job, std::current_exception());
        return;
    }
    // The continuation holds the state and the job, so both last until the batch arrives even if
    // the caller lets go.
    auto self = shared_from_this();
    batch.then(
        [self, job, end](async::result<nd::array>&& r) {
            try {
                // A failed batch fails the stream: the column is not complete.
                if (!r.has_value()) {
                    std::move(r).get();
                }
                const nd::array& rows = r.value();
                if (rows.shape().empty()) {
                    throw nd::invalid_operation("Empty shape not supported for string dtype.");
                }
                std::string out;
                const auto count = rows.size();
                // Each row becomes its byte length in eight bytes followed by its text: a row of
                // three bytes takes 11, an empty one 8.
                for (std::uint64_t i = 0; i < count; ++i) {
                    const nd::array row = rows[i];
                    if (row.is_null()) {
                        throw nd::invalid_operation("Null array");
                    }
                    const nd::array text = nd::eval(row);
                    const auto bytes = text.data();
                    put_u64(out, bytes.size());
                    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                }
                if (!write_all(job->fd, out.data(), out.size())) {
                    throw vek_api::exception("Can't write " + job->temporary.string());
                }
                job->section_length += out.size();
            } catch (...) {
                self->finish_stream(job, std::current_exception());
                return;
            }
            // The next batch is requested only after this one is written, which keeps the rows in
            // order and a single batch in memory.
            job->next = end;
            self->stream_next(job);
        },
        here());
}

void text_index_state::finish_stream(const std::shared_ptr<stream_job>& job, std::exception_ptr error)
{
    nd::array mapped;
    if (!error) {
        base::log_debug(base::logger_names::root, "finished tensor streaming.");
        try {
            const auto length = job->section_length;
            // The length is known only now; pwrite puts it into the header without moving the file
            // position.
            if (::pwrite(job->fd, &length, 8, section_length_offset) != 8) {
                throw vek_api::exception("Can't write " + job->temporary.string());
            }
            // The descriptor is given up before the result of close is checked, so a failing close
            // is not followed by a second one below.
            const int fd = std::exchange(job->fd, -1);
            if (::close(fd) != 0) {
                throw vek_api::exception("Can't write " + job->temporary.string());
            }
            std::error_code ec;
            std::filesystem::rename(job->temporary, job->target, ec);
            if (ec) {
                throw vek_api::exception("Can't rename " + job->temporary.string() + ": " + ec.message());
            }
            // The temporary name no longer exists here, so if mapping fails the unlink below finds
            // nothing and the finished file stays for the next request.
            mapped = map_data_file(job->target);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (job->fd >= 0) {
        ::close(std::exchange(job->fd, -1));
    }
    // The name is empty when the job failed before choosing one, and then there is nothing to
    // delete.
    if (error && !job->temporary.empty()) {
        ::unlink(job->temporary.c_str());
    }
    std::vector<async::handle_base<nd::array>> waiters;
    {
        // Waiters are taken under the lock and answered outside it, because a continuation may run
        // at once and request the data again. Clearing stream_ in the same step means a later call
        // does not join a job that has already answered.
        std::lock_guard lock(mutex_);
        waiters = std::move(job->waiters);
        if (stream_ == job) {
            stream_.reset();
        }
    }
    for (auto& waiter : waiters) {
        if (error) {
            waiter.set_exception(error);
        } else {
            waiter.set_value(mapped);
        }
    }
}

async::promise<text_index_updates> text_index_state::refuse_maintenance()
{
    {
        // The loaded indexes are dropped first, so they are gone even when the call ends in an
        // exception.
        std::lock_guard lock(mutex_);
        loaded_indexes_.clear();
    }
    base::log_debug(base::logger_names::root, "text tensor cache can't be obtained. Fallback to full request.");
    if (!column_.vdb_indexes.empty()) {
        (void)existing_index_cache_directory();
        throw vek_api::exception("Not yet implemented. Will be used in Incremental Index Maintenance.");
    }
    return async::make_fulfilled_promise(std::make_shared<text_index_updates::element_type>());
}

async::promise<text_index_updates> text_index_state::add_vectors(const std::vector<std::int64_t>&)
{
    return refuse_maintenance();
}

async::promise<text_index_updates> text_index_state::update_vectors(const std::vector<std::int64_t>&)
{
    return refuse_maintenance();
}

async::promise<text_index_updates> text_index_state::remove_vectors(const std::vector<std::int64_t>&)
{
    return refuse_maintenance();
}

void text_index_state::unload_caches()
{
    if (cache_.empty()) {
        return;
    }
    const auto data = cache_.data();
    if (path_exists(data)) {
        base::log_debug(base::logger_names::index, "unloading vdb tensor cache - {}", data.string());
        std::error_code ec;
        std::filesystem::remove(data, ec);
        if (ec) {
            throw vek_api::exception("Can't remove " + data.string() + ": " + ec.message());
        }
    } else {
        base::log_debug(base::logger_names::index, "no vdb cache to unload - {}", data.string());
    }
    const auto directory = index_cache_directory();
    for (std::size_t i = 0; i < column_.vdb_indexes.size(); ++i) {
        if (path_exists(directory)) {
            base::log_debug(base::logger_names::index, "unloading vdb index cache - {}", directory.string());
            std::error_code ec;
            std::filesystem::remove_all(directory, ec);
            if (ec) {
                throw vek_api::exception("Can't remove " + directory.string() + ": " + ec.message());
            }
        } else {
            base::log_debug(base::logger_names::index, "no vdb index cache to unload - {}", directory.string());
        }
    }
}

} // namespace vek_api::impl
