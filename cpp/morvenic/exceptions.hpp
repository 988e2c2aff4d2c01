#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic {

// Root of the errors of datasets and their containers.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// "Invalid value for column '{}'. Reason - '{}'"
class invalid_column_value_exception : public exception {
public:
    invalid_column_value_exception(std::string_view column, std::string_view reason);
};

// "Invalid index creation for column '{}'. Index '{}' cannot be created on type '{}'"
class invalid_index_creation : public exception {
public:
    invalid_index_creation(std::string_view column, std::string_view index_name, std::string_view type_text);
};

// "Index '{}' already exists for column '{}'"
class index_already_exists : public exception {
public:
    index_already_exists(std::string_view index_name, std::string_view column);
};

// "Can not set creds key '{}' to dataset at it already has assigned key another key '{}'"
class creds_key_already_assigned : public exception {
public:
    creds_key_already_assigned(std::string_view new_key, std::string_view held_key);
};

// "Can not set creds key '{}' to dataset '{}' which is not connected to Tallowmere platform"
class invalid_creds_key_assignment : public exception {
public:
    invalid_creds_key_assignment(std::string_view key, std::string_view dataset_url);
};

// "Column '{}' already exists"
class column_already_exists : public exception {
public:
    explicit column_already_exists(std::string_view column);
};

// "Column '{}' is missing the value in append dict and do not have default value specified."
class column_missing_append_value_exception : public exception {
public:
    explicit column_missing_append_value_exception(std::string_view column);
};

// "The columns '{}' and '{}' have different lengths: {} vs {}"
class uneven_columns_exception : public exception {
public:
    uneven_columns_exception(std::string_view first, std::string_view other, std::int64_t first_rows,
                             std::int64_t other_rows);
};

// "The update for column '{}' from {} to {} has a different length: {}"
class uneven_update_exception : public exception {
public:
    uneven_update_exception(std::string_view column, std::int64_t first, std::int64_t last, std::int64_t rows);
};

// "Uniqueness constraint violated for column '{}': duplicate value '{}'"
class uniqueness_violation_exception : public exception {
public:
    uniqueness_violation_exception(std::string_view column, std::string_view value);
};

// "The branch {} does not exist"
class branch_not_found_exception : public exception {
public:
    explicit branch_not_found_exception(std::string_view branch);
};

// "The tag {} does not exist"
class tag_not_found_exception : public exception {
public:
    explicit tag_not_found_exception(std::string_view tag);
};

// "Links to '{}' locations are not followed"
class link_refused_exception : public exception {
public:
    explicit link_refused_exception(std::string_view scheme);
};

// "The chain of links is longer than {} steps"
class link_depth_exceeded_exception : public exception {
public:
    explicit link_depth_exceeded_exception(std::size_t limit);
};

// A write-ahead-log entry whose bytes are malformed; the message names the
// defect (e.g. "WAL entry has bad magic").
class wal_decode_exception : public exception {
public:
    explicit wal_decode_exception(std::string message);
};

// "The branch {} already exists"
class branch_exists_exception : public exception {
public:
    explicit branch_exists_exception(std::string_view branch);
};

// "The tag {} already exists"
class tag_exists_exception : public exception {
public:
    explicit tag_exists_exception(std::string_view tag);
};

// "Cannot rename the main branch"
class cannot_rename_main_branch_exception : public exception {
public:
    cannot_rename_main_branch_exception();
};

// "Cannot delete the main branch"
class cannot_delete_main_branch_exception : public exception {
public:
    cannot_delete_main_branch_exception();
};

// "Attempted to access an unavailable dataset"
class dataset_unavailable_exception : public exception {
public:
    dataset_unavailable_exception();
};

// "Cannot modify dataset in read-only mode"
class read_only_dataset_modification_exception : public exception {
public:
    read_only_dataset_modification_exception();
};

// "Cannot create head-tracking tag {} without a query"
class floating_tag_requires_query_exception : public exception {
public:
    explicit floating_tag_requires_query_exception(std::string_view tag);
};

} // namespace morvenic
