/*
 * Ties a written commit file to the writer that can delete it. A non-null `writer_` is what makes
 * a guard armed, so moving from a guard disarms it. Destruction and move assignment both hand an
 * armed guard to `release`, and detach the promise.
 */
#include "morvlog/commit/commit_guard.hpp"

#include <utility>

#include "storage/dispatch/exceptions.hpp"

namespace morvlog {

commit_file_guard::commit_file_guard(std::shared_ptr<storage::writer> writer, commit_file file)
    : writer_(std::move(writer))
    , file_(std::move(file))
{
}

commit_file_guard::commit_file_guard(commit_file_guard&& other) noexcept
    : writer_(std::move(other.writer_))
    , file_(std::move(other.file_))
{
}

commit_file_guard& commit_file_guard::operator=(commit_file_guard&& other) noexcept
{
    if (this != &other) {
        if (armed()) {
            // The file held so far is released before the members are overwritten, or its path
            // would be lost.
            async::detach(release(std::move(*this)));
        }
        writer_ = std::move(other.writer_);
        file_ = std::move(other.file_);
    }
    return *this;
}

commit_file_guard::~commit_file_guard()
{
    if (armed()) {
        try {
            async::detach(release(std::move(*this)));
        } catch (...) {
            // Nobody learns the outcome of a background release.
        }
    }
}

async::promise<void> commit_file_guard::release(commit_file_guard&& guard)
{
    // Disarming comes first, so that whichever way this returns, the destructor does not release
    // the file again.
    auto writer = std::move(guard.writer_);
    guard.writer_.reset();
    if (!writer) {
        return async::make_fulfilled_void();
    }
    char kind = 0;
    try {
        kind = guard.file_.kind();
    } catch (...) {
        // A path too short to hold a kind fails the promise instead of throwing at the caller.
        return async::make_error_promise<void>(std::current_exception());
    }
    if (compaction_level(kind) < 0) {
        return async::make_fulfilled_void();
    }
    auto path = guard.file_.path;
    return writer->remove(path).then(
        [path](bool removed) {
            if (!removed) {
                throw storage::write_exception("Failed to remove file " + path);
            }
        },
        async::continuation_target::any_thread());
}

} // namespace morvlog
