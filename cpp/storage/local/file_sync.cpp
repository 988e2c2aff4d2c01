#include "storage/local/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "storage/local/sync_threads.hpp"

namespace storage {

namespace {

// Directory syncs made at once by one flush.
constexpr std::size_t most_parallel_syncs = 16;

// The installed hook, swapped whole: a sync copies the pointer under the
// lock and calls the hook without it.
class hook_slot {
public:
    std::shared_ptr<const file_sync_hook> get() const
    {
        std::lock_guard lock(mutex_);
        return hook_;
    }
    void set(std::shared_ptr<const file_sync_hook> hook)
    {
        std::lock_guard lock(mutex_);
        hook_.swap(hook);
    }

private:
    // Every sync of a commit reads the hook, so a fork may catch another
    // thread holding this lock.
    mutable base::fork_safe_mutex mutex_;
    std::shared_ptr<const file_sync_hook> hook_;
};

// Directories with entries not yet synced, each with the numbers of the
// first and the last of its notes not synced yet. Flushes run one at a
// time, so a flush that finds a directory gone from the set knows that the
// flush which took it has finished its sync; one taken by a sync of it
// alone, beside the flushes, it waits for. A failed sync of a directory
// puts it back, for a later flush to retry, and is kept for the flushes
// that were waiting meanwhile: the notes it covered may be among theirs,
// and those names are not durable, so each such flush fails with it. The
// record of a failure is made before its directory is taken, so that after
// the sync nothing needs memory: a taken directory is never lost.
class noted_directories {
    struct notes {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    using note_map = std::map<std::string, notes>;
    struct failed_sync {
        std::string directory;
        notes covered;
        int error = 0;
        std::uint64_t number = 0;
    };
    // A list, so that a record made ahead joins the others without memory.
    using failure_list = std::list<failed_sync>;
    struct taken_directory {
        note_map::node_type node;
        // Made before the directory was taken, for when its sync fails.
        failure_list record;
    };
    // A directory taken by `sync_now`, beside the flushes: a flush for its
    // notes waits until its sync is done and fails with it. Made, as the
    // failure's record, before the directory is taken.
    struct syncing_now {
        std::string directory;
        notes covered;
        std::uint64_t number = 0;
    };
    using syncing_list = std::list<syncing_now>;
    // What a flush saw as it began: the last note, and the failed syncs
    // already known (those it retries itself when it finds them noted).
    struct flush_start {
        std::uint64_t last_note = 0;
        std::uint64_t failures_seen = 0;
    };

public:
    void note(std::string directory)
    {
        std::lock_guard lock(mutex_);
        const auto number = ++last_note_;
        note_held(std::move(directory), {number, number});
    }
    std::uint64_t last_note()
    {
        std::lock_guard lock(mutex_);
        return last_note_;
    }
    int flush(const std::string& below, const std::string& skipped, std::uint64_t noted_by,
              const std::function<void()>& alongside = {})
    {
        const running_flush running(*this);
        return flush_from(running.start, below, skipped, noted_by, alongside);
    }
    // Syncs `directory` at once, beside any flush, with the notes made in
    // it so far, which go back to the set when the sync fails (for a later
    // flush to retry), and fail the flushes that waited meanwhile.
    int sync_now(const std::string& directory)
    {
        const running_flush running(*this);
        auto record = failure_record(directory);
        syncing_list mark;
        mark.push_back({directory, {}, 0});
        const auto marked = mark.begin();
        note_map::node_type taken;
        {
            std::lock_guard lock(mutex_);
            taken = noted_.extract(directory);
            if (!taken.empty()) {
                marked->covered = taken.mapped();
                marked->number = ++syncs_beside_started_;
                syncs_beside_.splice(syncs_beside_.end(), mark, marked);
            }
        }
        const int error = impl::sync_directory(directory);
        if (!taken.empty()) {
            {
                std::lock_guard lock(mutex_);
                if (error != 0) {
                    record.front().error = error;
                    record_failure_held(std::move(taken), record);
                }
                mark.splice(mark.end(), syncs_beside_, marked);
            }
            sync_beside_done_.notify_all();
        }
        return error;
    }
    std::size_t flushes_running()
    {
        std::lock_guard lock(mutex_);
        return running_.size();
    }
    std::size_t failures_kept()
    {
        std::lock_guard lock(mutex_);
        return failures_.size();
    }

private:
    int flush_from(const flush_start& start, const std::string& below, const std::string& skipped,
                   std::uint64_t noted_by, const std::function<void()>& alongside)
    {
        std::unique_lock flushing(flush_mutex_, std::try_to_lock);
        // The other sync (a created object's bytes, not yet reachable by
        // its name) waits for no flush already running: it starts at once,
        // and this flush then syncs what that one left.
        const bool alongside_first = !flushing.owns_lock() && alongside;
        if (alongside_first) {
            alongside();
        }
        if (!flushing.owns_lock()) {
            flushing.lock();
        }
        static const std::function<void()> nothing;
        const auto& beside = alongside_first ? nothing : alongside;
        std::vector<taken_directory> taken;
        int earlier = 0;
        std::uint64_t syncs_beside_before = 0;
        {
            std::lock_guard lock(mutex_);
            earlier = failure_while_waiting_held(start, below, skipped, noted_by);
            syncs_beside_before = syncs_beside_started_;
            // The map is ordered: the directories below `below` follow it.
            // A directory with a note up to `noted_by` is taken, whatever
            // was noted in it since.
            const auto first = noted_.lower_bound(below);
            const auto wanted = [&](const note_map::value_type& d) {
                return d.first != skipped && d.second.first <= noted_by;
            };
            // The records of their failures first, so that none is lost
            // for want of memory once they are taken.
            for (auto it = first; it != noted_.end() && it->first.starts_with(below); ++it) {
                if (wanted(*it)) {
                    taken.push_back({{}, failure_record(it->first)});
                }
            }
            std::size_t next = 0;
            for (auto it = first; it != noted_.end() && it->first.starts_with(below);) {
                if (!wanted(*it)) {
                    ++it;
                    continue;
                }
                taken[next++].node = noted_.extract(it++);
            }
        }
        // From here until their syncs are recorded, a throw (of the other
        // sync, of the threads' start or a lock) puts the taken directories
        // back, for the next flush to sync.
        renote_on_throw given_back(*this, taken);
        if (taken.empty()) {
            // Every directory an earlier flush took is synced by now (it
            // held the flush lock while it synced): the other sync needs
            // no lock, and other flushes need not wait for it.
            flushing.unlock();
            if (beside) {
                beside();
            }
            const int beside_failure = after_syncs_beside(syncs_beside_before, start, below, skipped, noted_by);
            return earlier != 0 ? earlier : beside_failure;
        }
        sync_all(taken, beside);
        int failure = earlier;
        {
            std::lock_guard lock(mutex_);
            for (auto& t : taken) {
                if (const int error = t.record.front().error; error != 0) {
                    failure = failure != 0 ? failure : error;
                    record_failure_held(std::move(t.node), t.record);
                }
            }
            given_back.dismiss();
        }
        flushing.unlock();
        const int beside_failure = after_syncs_beside(syncs_beside_before, start, below, skipped, noted_by);
        return failure != 0 ? failure : beside_failure;
    }

    // Waits for the syncs of `sync_now` begun before the flush looked at
    // the set (the first `before`) of directories it is for; then the errno
    // of a failure since the flush began that covered its notes, or 0.
    int after_syncs_beside(std::uint64_t before, const flush_start& start, const std::string& below,
                           const std::string& skipped, std::uint64_t noted_by)
    {
        std::unique_lock lock(mutex_);
        sync_beside_done_.wait(lock, [&] {
            return std::none_of(syncs_beside_.begin(), syncs_beside_.end(), [&](const syncing_now& s) {
                return s.number <= before && s.directory.starts_with(below) && s.directory != skipped &&
                       s.covered.first <= std::min(noted_by, start.last_note);
            });
        });
        return failure_while_waiting_held(start, below, skipped, noted_by);
    }

    // Puts the directories a flush took back in the set when it leaves by
    // a throw before their syncs are recorded; needs no memory.
    class renote_on_throw {
    public:
        renote_on_throw(noted_directories& set, std::vector<taken_directory>& taken) : set_(set), taken_(taken) {}
        ~renote_on_throw()
        {
            if (dismissed_) {
                return;
            }
            std::lock_guard lock(set_.mutex_);
            for (auto& t : taken_) {
                if (!t.node.empty()) {
                    set_.renote_held(std::move(t.node));
                }
            }
        }
        renote_on_throw(const renote_on_throw&) = delete;
        renote_on_throw& operator=(const renote_on_throw&) = delete;
        void dismiss() noexcept { dismissed_ = true; }

    private:
        noted_directories& set_;
        std::vector<taken_directory>& taken_;
        bool dismissed_ = false;
    };

    // A flush from its start to its end, whichever way it ends.
    struct running_flush {
        explicit running_flush(noted_directories& set) : set(set), start(set.begin_flush()) {}
        ~running_flush()
        {
            std::lock_guard lock(set.mutex_);
            set.end_flush_held(start);
        }
        running_flush(const running_flush&) = delete;
        running_flush& operator=(const running_flush&) = delete;
        noted_directories& set;
        const flush_start start;
    };

    flush_start begin_flush()
    {
        std::lock_guard lock(mutex_);
        const flush_start start{last_note_, failures_seen_};
        running_.insert(start.failures_seen);
        return start;
    }

    // Forgets the failed syncs that no flush still running began before.
    void end_flush_held(const flush_start& start)
    {
        // A child forked meanwhile starts without the flushes of its parent.
        if (const auto it = running_.find(start.failures_seen); it != running_.end()) {
            running_.erase(it);
        }
        const auto oldest = running_.empty() ? failures_seen_ : *running_.begin();
        std::erase_if(failures_, [&](const failed_sync& f) { return f.number <= oldest; });
    }

    void note_held(std::string directory, notes added)
    {
        auto [it, fresh] = noted_.try_emplace(std::move(directory), added);
        if (!fresh) {
            it->second.first = std::min(it->second.first, added.first);
            it->second.last = std::max(it->second.last, added.last);
        }
    }

    // Puts a taken directory back after its sync failed, with the notes
    // made of it meanwhile.
    void renote_held(note_map::node_type taken) noexcept
    {
        const auto inserted = noted_.insert(std::move(taken));
        if (!inserted.inserted) {
            auto& now = inserted.position->second;
            now.first = std::min(now.first, inserted.node.mapped().first);
            now.last = std::max(now.last, inserted.node.mapped().last);
        }
    }

    static failure_list failure_record(const std::string& directory)
    {
        failure_list record;
        record.push_back({directory, {}, 0, 0});
        return record;
    }

    // Keeps `record` (its error set) of the failed sync of `taken`, and
    // puts the directory back; needs no memory. The newest failure of a
    // directory replaces its earlier ones: it covered their notes too
    // (they went back to the set with them), unless a sync made them
    // durable since. So a flush hung on a sync keeps one record per
    // directory, however often the others fail.
    void record_failure_held(note_map::node_type taken, failure_list& record) noexcept
    {
        auto& made = record.front();
        made.covered = taken.mapped();
        made.number = ++failures_seen_;
        renote_held(std::move(taken));
        std::erase_if(failures_, [&](const failed_sync& f) { return f.directory == made.directory; });
        failures_.splice(failures_.end(), record);
    }

    // The error of a sync that failed after the flush began and covered a
    // note the flush is for (one made before it began, up to `noted_by`),
    // or 0.
    int failure_while_waiting_held(const flush_start& start, const std::string& below, const std::string& skipped,
                                   std::uint64_t noted_by) const
    {
        for (const auto& f : failures_) {
            if (f.number > start.failures_seen && f.directory.starts_with(below) && f.directory != skipped &&
                f.covered.first <= std::min(noted_by, start.last_note)) {
                return f.error;
            }
        }
        return 0;
    }

private:
    // Syncs every directory, several at once, and runs `alongside` (when
    // given) as one more of them: each sync waits for the disk, and the file
    // system joins syncs made together into one journal write. The errno of
    // each directory goes to its record.
    static void sync_all(std::vector<taken_directory>& directories, const std::function<void()>& alongside)
    {
        const std::size_t items = directories.size() + (alongside ? 1 : 0);
        // `alongside` goes first, to the calling thread, which starts
        // before any helper wakes: a file's sync commits the file system's
        // journal with the directories' entries in it, and their own syncs
        // then find little left to write.
        const std::size_t first_directory = alongside ? 1 : 0;
        std::atomic<std::size_t> next{0};
        // The other sync may throw on whichever thread runs it; the throw
        // reaches the caller once every directory's sync has returned.
        std::exception_ptr alongside_failure;
        const auto work = [&] {
            for (auto i = next.fetch_add(1); i < items; i = next.fetch_add(1)) {
                if (i < first_directory) {
                    try {
                        alongside();
                    } catch (...) {
                        alongside_failure = std::current_exception();
                    }
                } else {
                    auto& d = directories[i - first_directory];
                    d.record.front().error = impl::sync_directory(d.node.key());
                }
            }
        };
        const auto helpers = std::min(items, most_parallel_syncs) - std::min<std::size_t>(items, 1);
        // Without helpers the calling thread syncs what they would have.
        impl::run_on_sync_threads(helpers, work);
        if (alongside_failure) {
            std::rethrow_exception(alongside_failure);
        }
    }

    // Commits note and take directories under it, so a fork may catch
    // another thread holding it.
    base::fork_safe_mutex mutex_;
    note_map noted_;
    std::uint64_t last_note_ = 0;
    failure_list failures_;
    std::uint64_t failures_seen_ = 0;
    syncing_list syncs_beside_;
    std::uint64_t syncs_beside_started_ = 0;
    std::condition_variable_any sync_beside_done_;
    // The failed syncs seen by each flush running, as it began.
    std::multiset<std::uint64_t> running_;
    // Held for a whole flush, never while waiting for anything but the syncs.
    // Being held across those waits, it is not taken for a fork; a child,
    // where no flush of the parent goes on, makes it afresh instead
    // (`forget_flushes_in_child`).
    std::mutex flush_mutex_;

public:
    void forget_flushes_in_child() noexcept
    {
        new (&flush_mutex_) std::mutex;
        new (&sync_beside_done_) std::condition_variable_any;
        syncs_beside_.clear();
        running_.clear();
        failures_.clear();
    }
};

hook_slot& installed_hook()
{
    static auto* const slot = new hook_slot; // writer threads may outlive exit handlers
    return *slot;
}

noted_directories& noted()
{
    static auto* const set = new noted_directories;
    return *set;
}

class flushes_in_child final : public base::atfork_handler {
public:
    void child(std::any) override { noted().forget_flushes_in_child(); }
};

std::shared_ptr<flushes_in_child> register_flushes_in_child()
{
    auto handler = std::make_shared<flushes_in_child>();
    base::register_atfork_handler(handler);
    return handler;
}

// Made while the library loads, so that their locks are older than every
// fork handler made later and are taken after theirs before a fork.
[[maybe_unused]] auto* const hook_made_at_load = &installed_hook();
[[maybe_unused]] auto* const noted_made_at_load = &noted();
[[maybe_unused]] const auto flushes_forgotten_in_child = register_flushes_in_child();

int plain_sync(int fd) noexcept
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int run_hook(sync_target target, const std::string& path, int fd) noexcept
{
    try {
        if (const auto hook = installed_hook().get(); hook && *hook) {
            return (*hook)(target, path, fd);
        }
    } catch (...) {
        return EIO;
    }
    return plain_sync(fd);
}

} // namespace

void set_file_sync_hook(file_sync_hook hook)
{
    installed_hook().set(hook ? std::make_shared<const file_sync_hook>(std::move(hook)) : nullptr);
}

namespace impl {

int sync_file(int fd, const std::string& path) noexcept
{
    return run_hook(sync_target::file, path, fd);
}

int sync_directory(const std::string& directory) noexcept
{
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A directory removed since has no names left to keep.
        return errno == ENOENT ? 0 : errno;
    }
    int error = run_hook(sync_target::directory, directory, fd);
    ::close(fd);
    return error == EINVAL ? 0 : error;
}

std::string directory_of(const std::string& full_path)
{
    const auto slash = full_path.rfind('/');
    return slash == std::string::npos ? std::string() : full_path.substr(0, slash + 1);
}

void note_unsynced_directory(const std::string& full_path)
{
    noted().note(directory_of(full_path));
}

int sync_noted_directories(const std::string& below, const std::string& skipped, std::uint64_t noted_by)
{
    return noted().flush(below, skipped, noted_by);
}

int sync_noted_directories_alongside(const std::string& below, const std::string& skipped,
                                     const std::function<void()>& alongside)
{
    return noted().flush(below, skipped, std::numeric_limits<std::uint64_t>::max(), alongside);
}

std::uint64_t last_directory_note()
{
    return noted().last_note();
}

std::size_t directory_flushes_running()
{
    return noted().flushes_running();
}

std::size_t directory_failures_kept()
{
    return noted().failures_kept();
}

int sync_noted_directory(const std::string& directory) noexcept
{
    try {
        return noted().sync_now(directory);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

} // namespace impl

} // namespace storage
