/*
 * Turns column, index, embedding, credentials-key and column-metadata operations into JSON records
 * and back, and words a one-line description of each. A from_json receives the object of fields,
 * while the matching to_json stores such an object in `out` under the operation's type name, so
 * the two must agree on keys and value forms. create_column_op adds two shortcuts: append_record
 * writes the record as text directly, and read_back builds the operation a reader would get from
 * it. A change to that record's fields therefore has to be made in all four methods.
 */
#include "morvlog/operations/column_operations.hpp"

#include <fmt/format.h>

#include "icm/json_wrapper/json_append.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "morvenic_core/types/type_json_text.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"
#include "morvlog/operations/metadata_values.hpp"
#include "nd/files/serialize.hpp"

namespace morvenic::impl {

namespace read = field_reading;

// The category decides first: an embeddings-matrix index gets the fixed name whatever its kind
// holds, and other categories are named by kind. The literal lives as long as the program, so the
// returned view of it does not dangle.
std::string_view index_display_name(const morvenic_core::index_type& index) noexcept
{
    if (index.category == morvenic_core::index_category::embeddings_matrix_index) {
        return "EmbeddingsMatrixIndexType";
    }
    return morvenic_core::morvenic_index_type::to_string(index.kind);
}

// createColumn

std::unique_ptr<morvlog::operation> create_column_op::from_json(const icm::const_simd_json& fields)
{
    auto column_type = morvenic_core::type_from_json(read::pair(fields, "type", "t"));
    const auto id = read::unsigned32(read::pair(fields, "id", "i"));
    auto name = read::string(read::pair(fields, "name", "n"));
    auto op = std::make_unique<create_column_op>(std::move(column_type), id, std::move(name));
    // The default value is optional, so it is read only when one of its two key spellings is
    // present. Otherwise the member stays nullopt and to_json leaves out "v", which keeps absence
    // intact over a round trip.
    if (fields.contains("default_value") || fields.contains("v")) {
        op->default_value = nd::from_base64(read::pair(fields, "default_value", "v"));
    }
    return op;
}

void create_column_op::to_json(icm::json& out) const
{
    // The type's tree moves into its place instead of being copied.
    auto object = icm::json::object();
    // Written under the short keys, which from_json looks up beside the long ones. The order i, n,
    // t is the one append_record repeats by hand, so changing it here alone would make the two
    // outputs differ.
    object.set("i", icm::json(id));
    object.set("n", icm::json(name));
    object.set("t", morvenic_core::type_to_json(type));
    if (default_value) {
        object.set("v", icm::json(boost::json::value(nd::to_base64(*default_value))));
    }
    out.set(type_name_text, std::move(object));
}

void create_column_op::append_record(std::string& out) const
{
    // Tested before anything is appended, so the base class starts the record from its first byte.
    // The qualified name calls the base version directly; an unqualified call would dispatch back
    // to this method and recurse without end.
    if (default_value) {
        // Rare enough to take the tree.
        morvlog::operation::append_record(out);
        return;
    }
    // Two objects are opened, the outer for the type name and the inner for the fields, and the
    // final "}}" closes both. For id 3 and name "x" the text is
    // {"createColumn":{"i":3,"n":"x","t":...}}, with the type's JSON as the last value.
    out += '{';
    icm::append_json_key(out, type_name_text);
    out += '{';
    icm::append_json_key(out, "i");
    icm::append_json_number(out, id);
    out += ',';
    icm::append_json_key(out, "n");
    icm::append_json_string(out, name);
    out += ',';
    icm::append_json_key(out, "t");
    morvenic_core::append_type_json(out, type);
    out += "}}";
}

// Gives the operation that from_json would make of this record without going through its text. A
// null result means that this shortcut does not apply, so a caller has to test for it.
std::unique_ptr<morvlog::operation> create_column_op::read_back() const
{
    // A name that is not UTF-8 fails the read of the whole record.
    if (default_value || !icm::is_valid_utf8(name)) {
        return nullptr;
    }
    // The type goes through type_read_back instead of being copied as it stands, while the id and
    // the name are carried over unchanged.
    return std::make_unique<create_column_op>(morvenic_core::type_read_back(type), id, name);
}

std::string create_column_op::describe() const
{
    return "Created column '" + name + "' (" + type.to_string() + ")";
}

// renameColumn, dropColumn

std::unique_ptr<morvlog::operation> rename_column_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<rename_column_op>();
    op->id = read::unsigned32(read::pair(fields, "id", "i"));
    op->name = read::string(read::pair(fields, "name", "n"));
    return op;
}

void rename_column_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"i", icm::json(id)}, {"n", icm::json(name)}}));
}

// The operation holds the new name but not the old one, so the column can only be identified by
// its id, as in "Renamed column 4 to 'x'".
std::string rename_column_op::describe() const
{
    return fmt::format("Renamed column {} to '{}'", id, name);
}

std::unique_ptr<morvlog::operation> drop_column_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<drop_column_op>();
    op->id = read::unsigned32(read::pair(fields, "id", "i"));
    return op;
}

void drop_column_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"i", icm::json(id)}}));
}

std::string drop_column_op::describe() const
{
    return fmt::format("Dropped column {}", id);
}

// createIndex, dropIndex

namespace {

// Creating and dropping an index store the same two fields, so one reader serves both. Op needs a
// default constructor and members named columnId and indexType.
template <typename Op>
std::unique_ptr<morvlog::operation> read_index_op(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<Op>();
    op->columnId = read::unsigned32(read::pair(fields, "columnId", "c"));
    op->indexType = morvenic_core::index_type_from_json(read::pair(fields, "indexType", "i"));
    return op;
}

// The writing side of read_index_op, shared in the same way. In these records "i" is the index
// type and "c" the column id, whereas in the column records "i" is the column's id.
icm::json index_op_fields(std::uint32_t column_id, const morvenic_core::index_type& index)
{
    return icm::json::object({{"c", icm::json(column_id)}, {"i", morvenic_core::index_type_to_json(index)}});
}

} // namespace

std::unique_ptr<morvlog::operation> create_index_op::from_json(const icm::const_simd_json& fields)
{
    return read_index_op<create_index_op>(fields);
}

void create_index_op::to_json(icm::json& out) const
{
    out.set(type_name_text, index_op_fields(columnId, indexType));
}

std::string create_index_op::describe() const
{
    return fmt::format("Created {} index on column {}", index_display_name(indexType), columnId);
}

std::unique_ptr<morvlog::operation> drop_index_op::from_json(const icm::const_simd_json& fields)
{
    return read_index_op<drop_index_op>(fields);
}

void drop_index_op::to_json(icm::json& out) const
{
    out.set(type_name_text, index_op_fields(columnId, indexType));
}

std::string drop_index_op::describe() const
{
    return fmt::format("Dropped {} index on column {}", index_display_name(indexType), columnId);
}

// resizeEmbedding, convertToEmbedding: long keys only.

std::unique_ptr<morvlog::operation> resize_embedding_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<resize_embedding_op>();
    op->size = read::signed32(read::required(fields, "size"));
    op->columnId = read::unsigned32(read::required(fields, "columnId"));
    return op;
}

void resize_embedding_op::to_json(icm::json& out) const
{
    // The size is widened from 32 to 64 bits before it is wrapped, which keeps its value, negative
    // ones included.
    out.set(type_name_text, icm::json::object({{"columnId", icm::json(columnId)},
                                               {"size", icm::json(static_cast<std::int64_t>(size))}}));
}

std::string resize_embedding_op::describe() const
{
    return fmt::format("Resized embedding to {} in column {}", size, columnId);
}

std::unique_ptr<morvlog::operation> convert_to_embedding_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<convert_to_embedding_op>();
    op->size = read::signed32(read::required(fields, "size"));
    op->columnId = read::unsigned32(read::required(fields, "columnId"));
    op->indexType = read::signed32(read::required(fields, "indexType"));
    // A stored index type of none is replaced by clustered, the value the member also starts with.
    // Such a record is therefore written back by to_json with clustered in its place.
    if (op->indexType == morvenic_core::morvenic_index_type::none) {
        op->indexType = morvenic_core::morvenic_index_type::clustered;
    }
    return op;
}

void convert_to_embedding_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"columnId", icm::json(columnId)},
                                               {"size", icm::json(static_cast<std::int64_t>(size))},
                                               {"indexType", icm::json(static_cast<std::int64_t>(indexType))}}));
}

std::string convert_to_embedding_op::describe() const
{
    return fmt::format("Converted column {} to embedding({})", columnId, size);
}

// addCredsKey

std::unique_ptr<morvlog::operation> set_creds_key_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_creds_key_op>();
    op->creds_key = read::string(read::pair(fields, "creds_key", "c"));
    return op;
}

void set_creds_key_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"c", icm::json(creds_key)}}));
}

std::string set_creds_key_op::describe() const
{
    return "Set credentials key";
}

// setColumnMetadata, setColumnMetadata2

std::unique_ptr<morvlog::operation> set_column_metadata_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_column_metadata_op>();
    op->id = read::unsigned32(read::pair(fields, "id", "i"));
    // The plain-object reader here pairs with to_plain_object in to_json; swapping only one of
    // them for its base64 counterpart would break the round trip.
    op->data = metadata_values::from_plain_object(read::pair(fields, "data", "d"));
    return op;
}

void set_column_metadata_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"i", icm::json(id)}, {"d", metadata_values::to_plain_object(data)}}));
}

std::string set_column_metadata_op::describe() const
{
    return fmt::format("Set metadata on column {}", id);
}

// Same fields and keys as the older form, but the values go through the base64 helpers in both
// directions. Being a separate class with its own type name is what lets each form be written back
// as it was read.
std::unique_ptr<morvlog::operation> set_column_metadata_op_v2::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_column_metadata_op_v2>();
    op->id = read::unsigned32(read::pair(fields, "id", "i"));
    op->data = metadata_values::from_base64_object(read::pair(fields, "data", "d"));
    return op;
}

void set_column_metadata_op_v2::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"i", icm::json(id)}, {"d", metadata_values::to_base64_object(data)}}));
}

// The wording matches the older form's, so a description does not tell which of the two records it
// came from.
std::string set_column_metadata_op_v2::describe() const
{
    return fmt::format("Set metadata on column {}", id);
}

} // namespace morvenic::impl
