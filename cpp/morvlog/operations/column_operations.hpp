#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// What every column and schema class shares: no data files, a schema
// operation, copied member by member.
template <typename Derived, auto Entry>
class column_operation_base : public container_operation_base<Derived, Entry> {
public:
    [[nodiscard]] bool is_schema_op() const final { return true; }
};

class create_column_op final : public column_operation_base<create_column_op, &operation_applier::create_column> {
    MORVENIC_OPERATION_MEMBERS("createColumn")
    // The bytes of `to_json`'s record, written without its tree.
    void append_record(std::string& out) const override;
    // Null for a column with a default value, whose value the record's text
    // gives in the reader's form.
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    create_column_op(morvenic_core::type column_type, std::uint32_t column_id, std::string column_name,
                     std::optional<nd::array> default_value_ = std::nullopt)
        : type(std::move(column_type))
        , id(column_id)
        , name(std::move(column_name))
        , default_value(std::move(default_value_))
    {
    }

    morvenic_core::type type;
    std::uint32_t id = 0;
    std::string name;
    std::optional<nd::array> default_value;
};

class rename_column_op final : public column_operation_base<rename_column_op, &operation_applier::rename_column> {
    MORVENIC_OPERATION_MEMBERS("renameColumn")
    std::uint32_t id = 0;
    std::string name;
};

class drop_column_op final : public column_operation_base<drop_column_op, &operation_applier::drop_column> {
    MORVENIC_OPERATION_MEMBERS("dropColumn")
    std::uint32_t id = 0;
};

class create_index_op final : public column_operation_base<create_index_op, &operation_applier::create_index> {
    MORVENIC_OPERATION_MEMBERS("createIndex")
    std::uint32_t columnId = 0;
    morvenic_core::index_type indexType;
};

class drop_index_op final : public column_operation_base<drop_index_op, &operation_applier::drop_index> {
    MORVENIC_OPERATION_MEMBERS("dropIndex")
    std::uint32_t columnId = 0;
    morvenic_core::index_type indexType;
};

class resize_embedding_op final
    : public column_operation_base<resize_embedding_op, &operation_applier::resize_embedding> {
    MORVENIC_OPERATION_MEMBERS("resizeEmbedding")
    std::int32_t size = 0;
    std::uint32_t columnId = 0;
};

class convert_to_embedding_op final
    : public column_operation_base<convert_to_embedding_op, &operation_applier::convert_to_embedding> {
    MORVENIC_OPERATION_MEMBERS("convertToEmbedding")
    std::int32_t size = 0;
    // A morvenic_index_type::type value; clustered when none is given.
    std::int32_t indexType = morvenic_core::morvenic_index_type::clustered;
    std::uint32_t columnId = 0;
};

// The key is never shown in descriptions.
class set_creds_key_op final : public column_operation_base<set_creds_key_op, &operation_applier::set_creds_key> {
    MORVENIC_OPERATION_MEMBERS("addCredsKey")
    std::string creds_key;
};

// The older record form: read from existing commits, written back as plain
// JSON values under its own name.
class set_column_metadata_op final
    : public column_operation_base<set_column_metadata_op, &operation_applier::set_column_metadata> {
    MORVENIC_OPERATION_MEMBERS("setColumnMetadata")
    std::uint32_t id = 0;
    std::map<std::string, nd::array> data;
};

class set_column_metadata_op_v2 final
    : public column_operation_base<set_column_metadata_op_v2, &operation_applier::set_column_metadata_v2> {
    MORVENIC_OPERATION_MEMBERS("setColumnMetadata2")
    std::uint32_t id = 0;
    std::map<std::string, nd::array> data;
};

// "EmbeddingsMatrixIndexType" for embeddings-matrix indexes, else the kind's
// name.
std::string_view index_display_name(const morvenic_core::index_type& index) noexcept;

} // namespace morvenic::impl
