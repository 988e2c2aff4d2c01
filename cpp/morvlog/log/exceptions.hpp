/*
 * Declares the errors of the commit log under one root, so a handler for the root also catches the
 * specific ones and must come after theirs. Most pair a fixed text with the argument types that
 * fill its placeholders in order.
 */
#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvlog {

// Root of the commit log's errors; also raised directly with fixed texts.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(log_exists_exception, exception, "Dataset already exists at path '{}'", std::string_view);

BASE_EXCEPTION_TEXT(log_notexists_exception, exception, "Dataset does not exist at path '{}'", std::string_view);

BASE_EXCEPTION_TEXT(read_only_exception, exception, "Cannot perform '{}' operation in read-only mode",
                    std::string_view);

BASE_EXCEPTION_TEXT(branch_not_found_exception, exception, "Branch '{}' not found", std::string_view);

BASE_EXCEPTION_TEXT(branch_deleted_exception, exception, "Branch '{}' has been deleted", std::string_view);

BASE_EXCEPTION_TEXT(branch_has_parent_exception, exception, "Branch '{}' has a parent and cannot be swapped",
                    std::string_view);

BASE_EXCEPTION_TEXT(branch_has_children_exception, exception, "Branch '{}' has child branches and cannot be swapped",
                    std::string_view);

// Keeps the branch name and the new id as fields beside the text, so a handler can re-open the
// branch without parsing the message.
class branch_identity_changed_exception : public exception {
public:
    branch_identity_changed_exception(std::string name, std::string new_id);
    // The reference points into the exception object; copy the string to use it after the catch
    // block ends.
    const std::string& branch_name() const noexcept { return name_; }
    const std::string& new_branch_id() const noexcept { return new_branch_id_; }

private:
    std::string name_;
    std::string new_branch_id_;
};

// A claim on a branch id whose commits a rebuild has closed.
BASE_EXCEPTION_TEXT(commits_closed_exception, exception,
                    "Commits to branch id '{}' are closed while the branch is rebuilt", std::string_view);

// The version comes as text, not as a number, and is shown without quotes: "7" gives "The version
// 7 does not exist".
BASE_EXCEPTION_TEXT(version_not_found_exception, exception, "The version {} does not exist", std::string_view);

// With "main" and 250 the text says "on branch 'main' after 250 ms of contention".
BASE_EXCEPTION_TEXT(commit_conflict_exception, exception,
                    "Could not reserve a commit base on branch '{}' after {} ms of contention; retry the transaction",
                    std::string_view, long long);

BASE_EXCEPTION_TEXT(unknown_operation_exception, exception,
                    "Unknown operation '{}'. Most probably the dataset was generated with the newer version of the "
                    "morvenic. Please try to update the morvenic and read again.",
                    std::string_view);

// Translated at the Python boundary; nothing raises it.
BASE_EXCEPTION_CLASS(write_failed_exception, exception);

} // namespace morvlog
