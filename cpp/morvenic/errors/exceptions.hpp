#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic {

// Root of the errors of datasets and their containers.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(invalid_column_value_exception, exception, "Invalid value for column '{}'. Reason - '{}'",
                    std::string_view, std::string_view);

// A stored value that cannot be decoded when read: the row, the column and
// the decoder's error.
BASE_EXCEPTION_TEXT(sample_decode_error, exception, "Cannot decode row {} of column '{}': {}", std::uint64_t,
                    std::string_view, std::string_view);

BASE_EXCEPTION_TEXT(invalid_index_creation, exception,
                    "Invalid index creation for column '{}'. Index '{}' cannot be created on type '{}'",
                    std::string_view, std::string_view, std::string_view);

// A search of an embedding-matrix index with a query of another dimension.
BASE_EXCEPTION_TEXT(dimensions_missmatch, exception,
                    "dimensions of input for embedding matrix search should be {}, provided {}", std::int64_t,
                    std::int64_t);

BASE_EXCEPTION_TEXT(index_already_exists, exception, "Index '{}' already exists for column '{}'", std::string_view,
                    std::string_view);

BASE_EXCEPTION_TEXT(creds_key_already_assigned, exception,
                    "Can not set creds key '{}' to dataset at it already has assigned key another key '{}'",
                    std::string_view, std::string_view);

BASE_EXCEPTION_TEXT(invalid_creds_key_assignment, exception,
                    "Can not set creds key '{}' to dataset '{}' which is not connected to Tallowmere platform",
                    std::string_view, std::string_view);

BASE_EXCEPTION_TEXT(column_already_exists, exception, "Column '{}' already exists", std::string_view);

BASE_EXCEPTION_TEXT(column_missing_append_value_exception, exception,
                    "Column '{}' is missing the value in append dict and do not have default value specified.",
                    std::string_view);

// "The columns '{}' and '{}' have different lengths: {} vs {}"
BASE_EXCEPTION_TEXT(uneven_columns_exception, exception, "The columns '{}' and '{}' have different lengths: {} vs {}",
                    std::string_view, std::string_view, std::int64_t, std::int64_t);

BASE_EXCEPTION_TEXT(uneven_update_exception, exception,
                    "The update for column '{}' from {} to {} has a different length: {}", std::string_view,
                    std::int64_t, std::int64_t, std::int64_t);

BASE_EXCEPTION_TEXT(uniqueness_violation_exception, exception,
                    "Uniqueness constraint violated for column '{}': duplicate value '{}'", std::string_view,
                    std::string_view);

BASE_EXCEPTION_TEXT(branch_not_found_exception, exception, "The branch {} does not exist", std::string_view);

BASE_EXCEPTION_TEXT(tag_not_found_exception, exception, "The tag {} does not exist", std::string_view);

BASE_EXCEPTION_TEXT(link_refused_exception, exception, "Links to '{}' locations are not followed", std::string_view);

BASE_EXCEPTION_TEXT(link_depth_exceeded_exception, exception, "The chain of links is longer than {} steps",
                    std::size_t);

// A write-ahead-log entry whose bytes are malformed; the message names the
// defect (e.g. "WAL entry has bad magic").
BASE_EXCEPTION_CLASS(wal_decode_exception, exception);

BASE_EXCEPTION_TEXT(branch_exists_exception, exception, "The branch {} already exists", std::string_view);

BASE_EXCEPTION_TEXT(tag_exists_exception, exception, "The tag {} already exists", std::string_view);

BASE_EXCEPTION_TEXT(cannot_rename_main_branch_exception, exception, "Cannot rename the main branch");

BASE_EXCEPTION_TEXT(cannot_delete_main_branch_exception, exception, "Cannot delete the main branch");

BASE_EXCEPTION_TEXT(dataset_unavailable_exception, exception, "Attempted to access an unavailable dataset");

BASE_EXCEPTION_TEXT(read_only_dataset_modification_exception, exception, "Cannot modify dataset in read-only mode");

BASE_EXCEPTION_TEXT(floating_tag_requires_query_exception, exception,
                    "Cannot create head-tracking tag {} without a query", std::string_view);

// A commit stored in the log that the handle could not take in after its
// refresh failed; the next refresh reads it.
BASE_EXCEPTION_TEXT(commit_not_taken_in_exception, exception,
                    "The commit {} is stored, but the dataset could not take it in ({}); refresh to read it",
                    std::string_view, std::string_view);

// A refused push or pull; the message says why (uncommitted changes, an
// incompatible or missing target).
BASE_EXCEPTION_CLASS(push_exception, exception);

// A stored or requested format that the dataset layer cannot handle; the
// message names it.
BASE_EXCEPTION_CLASS(format_not_supported_exception, exception);

} // namespace morvenic
