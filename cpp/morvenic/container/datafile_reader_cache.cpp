#include "morvenic/container/datafile_reader_cache.hpp"

#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "async/map_failure.hpp"
#include "async/queue.hpp"
#include "async/shared_promise.hpp"
#include "base/trace_context.hpp"
#include "icm/lru_cache.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvenic_core/datafile/datafile_removed.hpp"
#include "storage/dispatch/buffer_reader.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/memory_provider.hpp"

namespace morvenic::impl {

namespace {

using reader_ptr = datafile_reader_cache::reader_ptr;

// The in-memory copy of one segment: the buffer reader over its bytes and
// their count (the buffer reader does not tell it).
struct loaded_segment {
    std::shared_ptr<storage::buffer_reader> reader;
    std::uint64_t bytes = 0;
};

std::int64_t as_cache_size(std::uint64_t bytes) noexcept
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(bytes < largest ? bytes : largest);
}

struct datafile_reader_size_getter {
    std::int64_t operator()(const reader_ptr& reader) const
    {
        return reader ? as_cache_size(reader->memory_estimate()) : 0;
    }
};

// A reader is in use while someone besides the cache holds it, or while it
// loads or serves a read.
struct datafile_reader_usage_checker {
    bool operator()(const reader_ptr& reader) const { return reader.use_count() > 1 || (reader && reader->is_busy()); }
};

struct segment_size_getter {
    std::int64_t operator()(const loaded_segment& segment) const
    {
        return segment.reader ? as_cache_size(segment.bytes) : 0;
    }
};

// Every reader opened over a segment holds its buffer reader, so a segment
// stays while any reader of it exists.
struct segment_usage_checker {
    bool operator()(const loaded_segment& segment) const { return segment.reader.use_count() > 1; }
};

// ":<digits>:<digits>" at the end, the tail of a packed datafile's key.
bool ends_like_packed_key(std::string_view text) noexcept
{
    const auto strip_number = [&text] {
        std::size_t digits = 0;
        while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9') {
            ++digits;
        }
        if (digits == 0 || digits == text.size() || text[text.size() - 1 - digits] != ':') {
            return false;
        }
        text.remove_suffix(digits + 1);
        return true;
    };
    return strip_number() && strip_number();
}

void check_datafile_path(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("A datafile path must not contain a NUL character");
    }
}

datafile_reader_cache::reader_maker factory_reader_maker()
{
    return [](const morvenic_core::datafile_format& format, const morvenic_core::datafile& file,
              std::shared_ptr<storage::reader> reader) {
        return morvenic_core::make_datafile_reader(format, file, std::move(reader));
    };
}

// The producer side of a step's promise. A step dropped without having run
// leaves its promise cancelled rather than pending forever.
template <typename T>
class step_result {
public:
    explicit step_result(async::handle_base<T> handle) : handle_(std::move(handle)) {}
    step_result(step_result&& other) noexcept
        : handle_(std::move(other.handle_))
        , armed_(std::exchange(other.armed_, false))
    {
    }
    step_result& operator=(step_result&&) = delete;
    ~step_result()
    {
        if (armed_) {
            async::impl::cancel_state(*handle_.data(), async::impl::cancel_mode::if_pending);
        }
    }

    [[nodiscard]] bool cancelled() const { return handle_.is_cancelled(); }
    void fulfil(T value)
    {
        armed_ = false;
        handle_.set_value(std::move(value));
    }
    void fail(std::exception_ptr error)
    {
        armed_ = false;
        handle_.set_exception(std::move(error));
    }

private:
    async::handle_base<T> handle_;
    bool armed_ = true;
};

// Runs `work` on the main queue (at once when called there, else queued
// with the urgent priority) under the caller's trace context, and settles
// the returned promise with its result or exception. A step whose promise
// was cancelled before it ran does nothing.
template <typename T, typename F>
async::promise<T> post_step(F work)
{
    auto [producer, consumer] = async::make_promise_handle<T>();
    async::impl::run_or_enqueue(async::current_main_queue(),
                                [result = step_result<T>(std::move(producer)), work = std::move(work),
                                 trace = base::capture_trace_context()]() mutable {
                                    auto scope = base::activate_trace_context(trace);
                                    if (result.cancelled()) {
                                        return;
                                    }
                                    std::optional<T> value;
                                    try {
                                        value.emplace(work());
                                    } catch (...) {
                                        result.fail(std::current_exception());
                                        return;
                                    }
                                    result.fulfil(std::move(*value));
                                });
    return std::move(consumer);
}

} // namespace

// The shared state of the handles. The three structures are worked on the
// main queue; the mutex keeps them sound where a process has no main queue
// and steps run on the calling threads. It is held for lookups, changes and
// the start of a segment's read only: never while a reader is opened or
// across a wait.
class datafile_reader_cache::impl : public std::enable_shared_from_this<impl> {
public:
    impl(std::uint64_t byte_budget, reader_maker maker)
        : budget_(byte_budget)
        , maker_(std::move(maker))
        , readers_(as_cache_size(byte_budget))
        , segments_(as_cache_size(byte_budget))
    {
    }

    [[nodiscard]] std::uint64_t budget() const noexcept { return budget_; }

    // A plain datafile's reader, opened over the request's storage reader.
    // The cached reader of a datafile, or null.
    reader_ptr cached_reader(const morvenic_core::datafile& file)
    {
        const auto key = datafile_reader_key(file);
        std::lock_guard lock(mutex_);
        auto* hit = readers_.find_reweighed(key);
        return hit != nullptr ? *hit : nullptr;
    }

    // The cached reader of `file`, else for a packed datafile a reader
    // opened over its cached segment; null when either needs a step.
    reader_ptr find_reader(const morvenic_core::datafile& file)
    {
        const auto key = datafile_reader_key(file);
        loaded_segment segment;
        {
            std::lock_guard lock(mutex_);
            if (auto* hit = readers_.find_reweighed(key)) {
                return *hit;
            }
            if (!is_packed_datafile(file)) {
                return nullptr;
            }
            auto* cached = segments_.find(file->path);
            if (cached == nullptr || !cached->reader) {
                return nullptr;
            }
            // Held here, the segment cannot be evicted before its reader
            // exists.
            segment = *cached;
        }
        return open_and_insert(key, file, segment.reader);
    }

    reader_ptr get_or_create_reader(const morvenic_core::datafile& file, const std::shared_ptr<storage::reader>& reader)
    {
        const auto key = datafile_reader_key(file);
        {
            std::lock_guard lock(mutex_);
            if (auto* hit = readers_.find_reweighed(key)) {
                return *hit;
            }
        }
        return open_and_insert(key, file, reader);
    }

    // A packed datafile's reader, opened over its segment's cached buffer
    // reader, else over the one the request obtained.
    reader_ptr get_or_create_packed_reader(const morvenic_core::datafile& file, const loaded_segment& segment)
    {
        const auto key = datafile_reader_key(file);
        std::shared_ptr<storage::reader> source = segment.reader;
        {
            std::lock_guard lock(mutex_);
            if (auto* hit = readers_.find_reweighed(key)) {
                return *hit;
            }
            if (auto* cached = segments_.find(file->path)) {
                source = cached->reader;
            }
        }
        return open_and_insert(key, file, std::move(source));
    }

    // The segment's buffer reader: cached, the outcome of the load in
    // flight, or of a load started here.
    async::promise<loaded_segment> request_segment(const std::string& path,
                                                   const std::shared_ptr<storage::reader>& reader)
    {
        std::optional<async::shared_promise<loaded_segment>> load;
        std::optional<std::uint64_t> started;
        {
            std::lock_guard lock(mutex_);
            if (auto* hit = segments_.find(path)) {
                return async::make_fulfilled_promise(*hit);
            }
            if (auto it = segment_loads_.find(path); it != segment_loads_.end()) {
                load = it->second.load;
            } else {
                load.emplace(read_segment(path, reader));
                started = ++last_load_id_;
                segment_loads_.emplace(path, segment_load{*started, *load});
            }
        }
        if (started) {
            watch_load(path, *started, *load);
        }
        return waiter_of(*load);
    }

    // Records the end of load `load_id` of `path`: the entry leaves the loads
    // whatever the outcome, and a loaded segment enters the cache.
    void finish_segment_load(const std::string& path, std::uint64_t load_id, const loaded_segment* segment)
    {
        std::optional<segment_load> finished;
        std::lock_guard lock(mutex_);
        if (auto it = segment_loads_.find(path); it != segment_loads_.end() && it->second.id == load_id) {
            finished.emplace(std::move(it->second));
            segment_loads_.erase(it);
        }
        if (segment != nullptr && segment->reader) {
            segments_.insert(path, *segment);
        }
    }

    // Goes on from a packed datafile's segment to its reader.
    async::promise<reader_ptr> open_reader_on_segment(morvenic_core::datafile file, loaded_segment segment)
    {
        return post_step<reader_ptr>([self = shared_from_this(), file = std::move(file), segment = std::move(segment)] {
            return self->get_or_create_packed_reader(file, segment);
        });
    }

    [[nodiscard]] occupancy current_occupancy() const
    {
        std::lock_guard lock(mutex_);
        occupancy result;
        result.readers = readers_.size();
        result.segments = segments_.size();
        result.segment_loads = segment_loads_.size();
        result.reader_bytes = readers_.total();
        result.segment_bytes = segments_.total();
        return result;
    }

private:
    struct segment_load {
        std::uint64_t id = 0;
        async::shared_promise<loaded_segment> load;
    };

    // The continuation that ends one load. Dropped uncalled (the load was
    // cancelled or abandoned), it still clears the load's entry.
    class load_watcher {
    public:
        load_watcher(std::weak_ptr<impl> owner, std::string path, std::uint64_t load_id)
            : owner_(std::move(owner))
            , path_(std::move(path))
            , load_id_(load_id)
        {
        }
        load_watcher(load_watcher&& other) noexcept
            : owner_(std::move(other.owner_))
            , path_(std::move(other.path_))
            , load_id_(other.load_id_)
            , armed_(std::exchange(other.armed_, false))
        {
        }
        load_watcher& operator=(load_watcher&&) = delete;
        ~load_watcher()
        {
            if (armed_) {
                finish(nullptr);
            }
        }

        void operator()(async::result<loaded_segment>&& outcome)
        {
            armed_ = false;
            finish(outcome.has_value() ? &outcome.value() : nullptr);
        }

    private:
        void finish(const loaded_segment* segment) noexcept
        {
            if (auto owner = owner_.lock()) {
                try {
                    owner->finish_segment_load(path_, load_id_, segment);
                } catch (...) {
                    // Only an insertion that failed to allocate: the segment
                    // is simply not cached.
                }
            }
        }

        std::weak_ptr<impl> owner_;
        std::string path_;
        std::uint64_t load_id_ = 0;
        bool armed_ = true;
    };

    // One storage read of the whole segment, then its buffer reader.
    static async::shared_promise<loaded_segment> read_segment(const std::string& path,
                                                              const std::shared_ptr<storage::reader>& reader)
    {
        auto bytes = reader->get(path, storage::whole_object, storage::fetch_options{async::urgent_priority});
        if (bytes.empty()) {
            throw async::operation_cancelled();
        }
        auto built = std::move(bytes).then(
            [path](base::read_buffer&& buffer) {
                loaded_segment segment;
                segment.bytes = buffer.size();
                segment.reader = std::make_shared<storage::buffer_reader>(path, std::move(buffer));
                return segment;
            },
            async::continuation_target::main());
        return async::shared_promise<loaded_segment>(std::move(built));
    }

    // Ends the load on its own waiter, whichever requests stay attached.
    void watch_load(const std::string& path, std::uint64_t load_id, const async::shared_promise<loaded_segment>& load)
    {
        async::promise<loaded_segment> watcher;
        try {
            watcher = load.get_promise();
        } catch (const async::shared_promise_cancelled&) {
            finish_segment_load(path, load_id, nullptr);
            return;
        }
        watcher.then(load_watcher(weak_from_this(), path, load_id), async::continuation_target::main());
    }

    static async::promise<loaded_segment> waiter_of(const async::shared_promise<loaded_segment>& load)
    {
        try {
            return load.get_promise();
        } catch (const async::shared_promise_cancelled&) {
            return async::make_error_promise<loaded_segment>(std::current_exception());
        }
    }

    // Opens the reader outside the lock, then caches it unless another step
    // cached one under the key meanwhile (that one is kept and returned).
    reader_ptr open_and_insert(const std::string& key, const morvenic_core::datafile& file,
                               std::shared_ptr<storage::reader> source)
    {
        reader_ptr opened = maker_(file->format, file, std::move(source));
        if (!opened) {
            throw exception("No reader could be opened for the datafile '" + file->path + "'");
        }
        std::lock_guard lock(mutex_);
        return readers_.insert(key, std::move(opened));
    }

    const std::uint64_t budget_;
    const reader_maker maker_;
    mutable std::mutex mutex_;
    std::uint64_t last_load_id_ = 0;
    // Destroyed in reverse: the loads, then the segments, then the readers.
    icm::lru_cache<std::string, reader_ptr, datafile_reader_size_getter, datafile_reader_usage_checker> readers_;
    icm::lru_cache<std::string, loaded_segment, segment_size_getter, segment_usage_checker> segments_;
    std::map<std::string, segment_load> segment_loads_;
};

datafile_reader_cache::datafile_reader_cache(std::uint64_t byte_budget)
    : datafile_reader_cache(byte_budget, factory_reader_maker())
{
}

datafile_reader_cache::datafile_reader_cache(std::uint64_t byte_budget, reader_maker maker)
    : impl_(std::make_shared<impl>(byte_budget, maker ? std::move(maker) : factory_reader_maker()))
{
}

async::promise<reader_ptr> datafile_reader_cache::get_reader(const morvenic_core::datafile& file,
                                                             const std::shared_ptr<storage::reader>& reader)
{
    try {
        if (!file) {
            throw std::invalid_argument("The datafile reader cache was asked for the reader of no datafile");
        }
        if (!reader) {
            throw std::invalid_argument("The datafile reader cache was given no storage reader for '" + file->path +
                                        "'");
        }
        check_datafile_path(file->path);
    } catch (...) {
        return async::make_error_promise<reader_ptr>(std::current_exception());
    }

    auto self = impl_;
    // A reader already held answers at once, from any thread: the steps on
    // the main queue are for the changes of the caches.
    if (auto cached = self->cached_reader(file)) {
        return async::make_fulfilled_promise(std::move(cached));
    }
    if (!is_packed_datafile(file)) {
        if (const auto* memory = dynamic_cast<const storage::memory_reader*>(reader.get());
            memory != nullptr && memory->reads_at_once()) {
            // Over a store that answers every read where it is asked, the
            // reader is opened here: opening one reads nothing, and the trip
            // to the main queue and back would be most of a small read's
            // time. The cache's lock keeps its state sound from any thread.
            try {
                return async::make_fulfilled_promise(self->get_or_create_reader(file, reader));
            } catch (...) {
                return async::make_error_promise<reader_ptr>(std::current_exception());
            }
        }
        return post_step<reader_ptr>([self, file, reader] { return self->get_or_create_reader(file, reader); });
    }
    auto segment = post_step<async::promise<loaded_segment>>(
        [self, path = file->path, reader] { return self->request_segment(path, reader); });
    // A segment gone from storage is the datafile gone.
    return async::map_failure(
        std::move(segment)
            .then([](async::promise<loaded_segment>&& load) { return std::move(load); })
            .then([self, file](loaded_segment&& loaded) {
                return self->open_reader_on_segment(file, std::move(loaded));
            }),
        [path = file->path](std::exception_ptr error) { return morvenic_core::name_removed_datafile(error, path); });
}

datafile_reader_cache::reader_ptr datafile_reader_cache::find_reader(const morvenic_core::datafile& file)
{
    if (!file || file->path.find('\0') != std::string::npos) {
        return nullptr;
    }
    return impl_->find_reader(file);
}

datafile_reader_cache::reader_ptr datafile_reader_cache::held_reader(const morvenic_core::datafile& file)
{
    if (!file || file->path.find('\0') != std::string::npos) {
        return nullptr;
    }
    return impl_->cached_reader(file);
}

std::uint64_t datafile_reader_cache::byte_budget() const noexcept
{
    return impl_->budget();
}

datafile_reader_cache::occupancy datafile_reader_cache::current_occupancy() const
{
    return impl_->current_occupancy();
}

bool is_packed_datafile(const morvenic_core::datafile& file) noexcept
{
    return file && (file->file_offset != 0 || file->file_length != 0);
}

std::string datafile_reader_key(const morvenic_core::datafile& file)
{
    const auto& path = file->path;
    check_datafile_path(path);
    if (is_packed_datafile(file)) {
        return path + ":" + std::to_string(file->file_offset) + ":" + std::to_string(file->file_length);
    }
    if (ends_like_packed_key(path)) {
        return std::string(1, '\0') + path;
    }
    return path;
}

} // namespace morvenic::impl
