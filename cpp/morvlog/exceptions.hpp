#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvlog {

// Root of the commit log's errors; also raised directly with fixed texts.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

// "Dataset already exists at path '{}'".
class log_exists_exception : public exception {
public:
    explicit log_exists_exception(std::string_view location);
};

// "Dataset does not exist at path '{}'".
class log_notexists_exception : public exception {
public:
    explicit log_notexists_exception(std::string_view location);
};

// "Cannot perform '{}' operation in read-only mode".
class read_only_exception : public exception {
public:
    explicit read_only_exception(std::string_view operation);
};

class branch_not_found_exception : public exception {
public:
    explicit branch_not_found_exception(std::string_view name);
};

class branch_deleted_exception : public exception {
public:
    explicit branch_deleted_exception(std::string_view name);
};

class branch_has_parent_exception : public exception {
public:
    explicit branch_has_parent_exception(std::string_view name);
};

class branch_has_children_exception : public exception {
public:
    explicit branch_has_children_exception(std::string_view name);
};

class branch_identity_changed_exception : public exception {
public:
    branch_identity_changed_exception(std::string name, std::string current_id);
    const std::string& branch_name() const noexcept { return name_; }
    const std::string& current_id() const noexcept { return current_id_; }

private:
    std::string name_;
    std::string current_id_;
};

// "The version {} does not exist".
class version_not_found_exception : public exception {
public:
    explicit version_not_found_exception(std::string_view version);
};

class commit_conflict_exception : public exception {
public:
    commit_conflict_exception(std::string_view branch_id, long long limit_ms);
};

class unknown_operation_exception : public exception {
public:
    explicit unknown_operation_exception(std::string_view type_name);
};

// Translated at the Python boundary; nothing raises it.
class write_failed_exception : public exception {
public:
    using exception::exception;
};

} // namespace morvlog
