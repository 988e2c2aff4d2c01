#include <fcntl.h>
#include <unistd.h>

#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "vek/errors.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/index_cache_files.hpp"
#include "vek_api/stream_waiters.hpp"

namespace vek_api::impl {

namespace {

// Rows per batch: the memory a stream uses does not grow with the column.
constexpr std::int64_t stream_batch_rows = 1'000'000;

} // namespace

bool embedding_index_state::fits_column(const nd::array& vectors) const
{
    // A cached file is not trusted unchecked: one of another dtype or row
    // shape (left by another version of the tensor) is not the column.
    if (vectors.is_null() || vectors.dtype() != column_.dtype) {
        return false;
    }
    const auto shape = vectors.shape();
    if (shape.size() != column_.max_shape.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < column_.max_shape.size(); ++i) {
        if (static_cast<std::uint64_t>(shape[i + 1]) != column_.max_shape[i]) {
            return false;
        }
    }
    return true;
}

// One stream of the column into the data file, shared by every caller that
// asks while it runs. The rows go to a temporary file that is renamed over
// the data file only once every row is written, so a failed or unfinished
// stream never leaves a file that a later call would take for the column.
struct embedding_index_state::stream_job {
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::int64_t length = 0;
    // Touched by one step at a time: each batch's step starts the next.
    std::int64_t next = 0;
    std::unique_ptr<nd::array_file_writer> writer;
    // Under the state's lock.
    std::vector<async::handle_base<nd::array>> waiters;
};

std::optional<std::filesystem::path> embedding_index_state::existing_data_cache() const
{
    if (column_.min_shape != column_.max_shape) {
        throw vek::exception("Can't cache tensor with dynamic shapes.");
    }
    const auto data = cache_.data();
    if (data.empty()) {
        base::log_debug(base::logger_names::index, "vdb tensor cache can't be obtained. Fallback to full request.");
        return std::nullopt;
    }
    base::log_debug(base::logger_names::index, "vdb tensor cache - {}", data.string());
    if (!path_exists(data)) {
        return std::nullopt;
    }
    return data;
}

namespace {

// The mapped data file, or null when it does not open as an array file: a
// damaged cache file is made again rather than trusted.
nd::array try_map(const std::filesystem::path& path)
{
    try {
        return nd::load_array(path.string(), true);
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::index, "vdb tensor cache unreadable - {}: {}", path.string(), e.what());
        return {};
    }
}

} // namespace

std::optional<nd::array> embedding_index_state::cached_row(std::int64_t row)
{
    const auto data = cache_.data();
    if (data.empty()) {
        return std::nullopt;
    }
    nd::array vectors;
    {
        const std::lock_guard lock(mutex_);
        vectors = cached_vectors_;
    }
    if (vectors.is_null()) {
        // Only a file in the private cache directory is taken.
        if (column_.min_shape != column_.max_shape || !cache_.prepare(data)) {
            return std::nullopt;
        }
        {
            const std::lock_guard lock(files_mutex_);
            if (!path_exists(data)) {
                return std::nullopt;
            }
            vectors = try_map(data);
        }
        // Rows are served from the file only when it holds exactly the
        // column's rows: one cut short or left longer by another version of
        // the tensor would give other rows' values.
        const auto rows = column_.length();
        if (!fits_column(vectors) || rows < 0 || vectors.size() != static_cast<std::uint64_t>(rows)) {
            return std::nullopt;
        }
        const std::lock_guard lock(mutex_);
        if (cached_vectors_.is_null()) {
            cached_vectors_ = vectors;
        } else {
            vectors = cached_vectors_;
        }
    }
    if (row < 0 || static_cast<std::uint64_t>(row) >= vectors.size()) {
        throw vek::exception("Row " + std::to_string(row) + " is outside the " + std::to_string(vectors.size()) +
                             " cached rows.");
    }
    // The row is copied out of the mapping and handed out only once the
    // file is known unchanged: a cache file cut under the mapping reads as
    // zeros. Such a file is dropped and the row read from the column.
    const nd::array mapped_row = vectors[static_cast<std::uint64_t>(row)];
    auto copied =
        nd::adapt_buffer(base::read_buffer::copy_of(mapped_row.data()), mapped_row.shape(), mapped_row.dtype());
    try {
        nd::require_file_unchanged(vectors);
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::index, "vdb tensor cache changed - {}: {}", data.string(), e.what());
        const std::lock_guard lock(mutex_);
        if (!cached_vectors_.is_null() && cached_vectors_.data().data() == vectors.data().data()) {
            cached_vectors_ = nd::array();
        }
        return std::nullopt;
    }
    return copied;
}

async::promise<nd::array> embedding_index_state::request_tensor_data()
{
    const auto data = cache_.data();
    if (data.empty()) {
        return column_.read_range(0, column_.length());
    }
    if (column_.min_shape != column_.max_shape) {
        throw vek::exception("Can't cache tensor with dynamic shapes.");
    }
    base::log_debug(base::logger_names::index, "vdb tensor cache - ");
    if (!cache_.prepare(data)) {
        // A cache directory that is not private to this user is not used.
        base::log_warning(base::logger_names::index, "vdb tensor cache refused, reading the column - {}",
                          data.string());
        return column_.read_range(0, column_.length());
    }
    {
        const std::lock_guard lock(files_mutex_);
        if (path_exists(data)) {
            auto mapped = try_map(data);
            if (fits_column(mapped)) {
                return async::make_fulfilled_promise(std::move(mapped));
            }
            base::log_warning(base::logger_names::index, "vdb tensor cache does not fit the column - {}",
                              data.string());
        }
    }
    auto [result, started] = join_stream(mutex_, stream_, data);
    if (started) {
        start_stream(started);
    }
    return std::move(result);
}

void embedding_index_state::start_stream(const std::shared_ptr<stream_job>& job)
{
    auto self = shared_from_this();
    background_target().dispatch([self, job]() {
        try {
            job->length = self->column_.length();
            if (!self->cache_.prepare(job->target)) {
                throw vek::exception("Can't open specified file for writing.");
            }
            job->temporary = temporary_sibling(job->target);
            // Created private before the writer opens (and truncates) it.
            const int fd = ::open(job->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                throw vek::exception("Can't open specified file for writing.");
            }
            ::close(fd);
            job->writer = std::make_unique<nd::array_file_writer>(job->temporary.string());
            std::vector<std::int64_t> extents{job->length};
            for (const auto extent : self->column_.max_shape) {
                extents.push_back(extent);
            }
            job->writer->write_header(icm::shape(std::span<const std::int64_t>(extents)), self->column_.dtype, 0);
        } catch (...) {
            self->finish_stream(job, std::current_exception());
            return;
        }
        self->stream_next(job);
    });
}

void embedding_index_state::stream_next(const std::shared_ptr<stream_job>& job)
{
    if (job->next >= job->length) {
        finish_stream(job, nullptr);
        return;
    }
    const auto end = std::min(job->next + stream_batch_rows, job->length);
    auto self = shared_from_this();
    async::promise<nd::array> batch;
    try {
        batch = column_.read_range(job->next, end);
    } catch (...) {
        finish_stream(job, std::current_exception());
        return;
    }
    batch.then(
        [self, job, end](async::result<nd::array>&& read) {
            try {
                // A failed batch fails the stream: the column is not complete.
                job->writer->append(std::move(read).get());
                job->next = end;
            } catch (...) {
                self->finish_stream(job, std::current_exception());
                return;
            }
            self->stream_next(job);
        },
        background_target());
}

void embedding_index_state::finish_stream(const std::shared_ptr<stream_job>& job, std::exception_ptr error)
{
    nd::array mapped;
    if (!error) {
        try {
            job->writer->finish();
            job->writer->close();
            const std::lock_guard lock(files_mutex_);
            std::filesystem::rename(job->temporary, job->target);
            mapped = nd::load_array(job->target.string(), true);
            base::log_debug(base::logger_names::root, "finished tensor streaming.");
        } catch (...) {
            error = std::current_exception();
        }
    }
    job->writer.reset();
    if (error && !job->temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove(job->temporary, ignored);
    }
    std::vector<async::handle_base<nd::array>> waiters;
    {
        const std::lock_guard lock(mutex_);
        waiters.swap(job->waiters);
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

} // namespace vek_api::impl
