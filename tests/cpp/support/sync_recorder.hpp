#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/local/file_sync.hpp"

namespace test_support {

// Installs a file-sync hook for its lifetime that records every sync of the
// local writers, in order, instead of making it (the test needs the order,
// not the disk). `fail_when` may pick syncs to fail with EIO. `observe`, when
// given, is asked at each sync, and its answer kept with it: syncs made at
// once on several threads are recorded in no fixed order, and what must
// come before a name exists is checked by asking whether it exists.
class sync_recorder {
public:
    struct sync {
        storage::sync_target target;
        std::string path;
        bool observed = false;
    };
    using predicate = std::function<bool(storage::sync_target, const std::string&)>;
    using observer = std::function<bool()>;

    explicit sync_recorder(predicate fail_when = {}, observer observe = {})
        : fail_when_(std::move(fail_when))
        , observe_(std::move(observe))
    {
        storage::set_file_sync_hook([this](storage::sync_target target, const std::string& path, int) {
            const bool observed = observe_ && observe_();
            std::lock_guard lock(mutex_);
            syncs_.push_back({target, path, observed});
            return fail_when_ && fail_when_(target, path) ? EIO : 0;
        });
    }
    sync_recorder(const sync_recorder&) = delete;
    sync_recorder& operator=(const sync_recorder&) = delete;
    ~sync_recorder() { storage::set_file_sync_hook({}); }

    std::vector<sync> syncs() const
    {
        std::lock_guard lock(mutex_);
        return syncs_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        syncs_.clear();
    }

private:
    predicate fail_when_;
    observer observe_;
    mutable std::mutex mutex_;
    std::vector<sync> syncs_;
};

inline bool is_file_sync(const sync_recorder::sync& s)
{
    return s.target == storage::sync_target::file;
}

} // namespace test_support
