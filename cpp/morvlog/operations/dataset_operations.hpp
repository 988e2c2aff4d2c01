#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "icm/index_mapping.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

class set_id_op final : public meta_operation_helper_base<set_id_op, &meta_operation_applier::set_id> {
    MORVENIC_OPERATION_MEMBERS("setId")
    // The bytes of `to_json`'s record, written without its tree: every new
    // dataset's first commit holds one.
    void append_record(std::string& out) const override;
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    std::string id;
};

class set_name_op final : public meta_operation_helper_base<set_name_op, &meta_operation_applier::set_name> {
    MORVENIC_OPERATION_MEMBERS("setName")
    std::string name;
};

class set_description_op final
    : public meta_operation_helper_base<set_description_op, &meta_operation_applier::set_description> {
    MORVENIC_OPERATION_MEMBERS("setDescription")
    std::string description;
};

class set_created_time_op final
    : public meta_operation_helper_base<set_created_time_op, &meta_operation_applier::set_created_time> {
    MORVENIC_OPERATION_MEMBERS("setCreatedTime")
    // The bytes of `to_json`'s record, written without its tree: every new
    // dataset's first commit holds one.
    void append_record(std::string& out) const override;
    // Nanoseconds since the Unix epoch; records hold milliseconds.
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    std::int64_t createdTime = 0;
};

class set_min_reader_op final
    : public meta_operation_helper_base<set_min_reader_op, &meta_operation_applier::set_min_reader> {
    MORVENIC_OPERATION_MEMBERS("setMinReader")
    // The bytes of `to_json`'s record, written without its tree: every new
    // dataset's first commit holds one.
    void append_record(std::string& out) const override;
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    std::uint16_t minReader = 0;
};

class set_min_writer_op final
    : public meta_operation_helper_base<set_min_writer_op, &meta_operation_applier::set_min_writer> {
    MORVENIC_OPERATION_MEMBERS("setMinWriter")
    // The bytes of `to_json`'s record, written without its tree: every new
    // dataset's first commit holds one.
    void append_record(std::string& out) const override;
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    std::uint16_t minWriter = 0;
};

class create_branch_op final
    : public meta_operation_helper_base<create_branch_op, &meta_operation_applier::create_branch> {
    MORVENIC_OPERATION_MEMBERS("createBranch")
    // The bytes of `to_json`'s record, written without its tree: every new
    // dataset's first commit holds one.
    void append_record(std::string& out) const override;
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    std::string id;
    std::string name;
    // Parent branch id and the parent's version where the branch starts.
    std::optional<std::pair<std::string, std::string>> parent;
};

class rename_branch_op final
    : public meta_operation_helper_base<rename_branch_op, &meta_operation_applier::rename_branch> {
    MORVENIC_OPERATION_MEMBERS("renameBranch")
    std::string id;
    std::string name;
};

class delete_branch_op final
    : public meta_operation_helper_base<delete_branch_op, &meta_operation_applier::delete_branch> {
    MORVENIC_OPERATION_MEMBERS("deleteBranch")
    std::string id;
};

// A branch at a version.
struct branch_version {
    std::string branch;
    std::string version;

    friend bool operator==(const branch_version&, const branch_version&) = default;
};

class merge_branch_op final
    : public meta_operation_helper_base<merge_branch_op, &meta_operation_applier::merge_branch> {
    MORVENIC_OPERATION_MEMBERS("mergeBranch")
    branch_version source;
    branch_version destination;
};

// What a tag narrows its version to: nothing, a query text or rows.
using tag_selection = std::variant<std::monostate, std::string, icm::index_mapping_t<std::int64_t>>;

class create_tag_op final : public meta_operation_helper_base<create_tag_op, &meta_operation_applier::create_tag> {
    MORVENIC_OPERATION_MEMBERS("createTag")
    std::string id;
    std::string name;
    std::string branch_id;
    std::string version;
    std::string message;
    tag_selection selection;
    // Kept apart from `selection`: a row selection may keep its query text.
    std::string queryString;
    std::string dialect;
    std::string source;
};

class rename_tag_op final : public meta_operation_helper_base<rename_tag_op, &meta_operation_applier::rename_tag> {
    MORVENIC_OPERATION_MEMBERS("renameTag")
    std::string id;
    std::string name;
};

class delete_tag_op final : public meta_operation_helper_base<delete_tag_op, &meta_operation_applier::delete_tag> {
    MORVENIC_OPERATION_MEMBERS("deleteTag")
    std::string id;
    std::string branch_id;
};

class link_tag_op final : public meta_operation_helper_base<link_tag_op, &meta_operation_applier::link_tag> {
    MORVENIC_OPERATION_MEMBERS("linkTag")
    std::string id;
    std::string name;
    std::string target;
};

using metadata_map = std::map<std::string, nd::array>;

// The older record form of the metadata dictionary, whose values are plain
// JSON values; it comes only from existing commits, and is written back in
// that same plain form so that its reader reads the same values again.
class set_metadata_op final
    : public meta_operation_helper_base<set_metadata_op, &meta_operation_applier::set_metadata> {
    MORVENIC_OPERATION_MEMBERS("setMetadata")
    metadata_map data;
};

class set_metadata_op_v2 final : public meta_operation {
    MORVENIC_OPERATION_MEMBERS("setMetadata2")
    void apply(meta_operation_applier& applier, const morvlog::commit& recorded_in) override;
    [[nodiscard]] std::string_view type_name() const override { return type_name_text; }
    [[nodiscard]] std::unique_ptr<morvlog::operation> clone() const override { return impl::copy_of(*this); }
    metadata_map data;
};

} // namespace morvenic::impl
