#pragma once

#include <memory>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog {

// A freshly written commit file carried through the rest of a commit.
// Releasing it deletes the file only when it is a compacted-range file (kind
// o, p, q, s or t); every other commit file stays. Dropping an armed guard
// releases it in the background.
class commit_file_guard {
public:
    commit_file_guard() = default;
    commit_file_guard(std::shared_ptr<storage::writer> writer, commit_file file);
    commit_file_guard(commit_file_guard&& other) noexcept;
    commit_file_guard& operator=(commit_file_guard&& other) noexcept;
    commit_file_guard(const commit_file_guard&) = delete;
    commit_file_guard& operator=(const commit_file_guard&) = delete;
    ~commit_file_guard();

    // Disarms the guard; `storage::write_exception` "Failed to remove file
    // <path>" when the delete of a range file reports false.
    static async::promise<void> release(commit_file_guard&& guard);

    bool armed() const noexcept { return writer_ != nullptr; }
    const commit_file& file() const noexcept { return file_; }

private:
    std::shared_ptr<storage::writer> writer_;
    commit_file file_;
};

} // namespace morvlog
