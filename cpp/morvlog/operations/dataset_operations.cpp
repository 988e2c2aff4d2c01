/*
 * Turns dataset-level operations, such as naming, version limits, branches, tags and metadata,
 * into JSON records and back, and words a short description of each. A from_json reads the object
 * of fields, and to_json stores the matching object in `out` under the operation's type name. Some
 * operations also have append_record, which writes the record as text without building a tree, and
 * read_back, which copies the operation into the state a reader of that text would reach. Where
 * these exist, a change to a field has to reach all four methods, or the paths stop agreeing.
 */
#include "morvlog/operations/dataset_operations.hpp"

#include <fmt/format.h>

#include "icm/json_wrapper/json_append.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"
#include "morvlog/operations/metadata_values.hpp"

namespace morvenic::impl {

namespace read = field_reading;

namespace {

// Signed 64-bit like createdTime, so the divisions below stay in one type; only the
// multiplications cast to unsigned.
constexpr std::int64_t nanoseconds_per_millisecond = 1000000;

std::string required_string(const icm::const_simd_json& fields, std::string_view key)
{
    return read::string(read::required(fields, key));
}

// A missing key and a stored empty string give the same result, so the operation cannot tell them
// apart afterwards. Fields read this way treat empty as "not given".
std::string optional_string(const icm::const_simd_json& fields, std::string_view key)
{
    const auto member = fields.find(key);
    return member ? read::string(*member) : std::string();
}

icm::json branch_version_json(const branch_version& v)
{
    return icm::json::object({{"branch", icm::json(v.branch)}, {"version", icm::json(v.version)}});
}

// Reads the nested object that branch_version_json writes, for example
// {"branch":"b1","version":"v1"}. Both members are read as required strings, and the braces of the
// return fix the order: branch first, then version.
branch_version read_branch_version(const icm::const_simd_json& fields, std::string_view key)
{
    const auto object = read::required(fields, key);
    return {required_string(object, "branch"), required_string(object, "version")};
}

} // namespace

namespace {

// {"<type>":{"<key>":<value>}}, the value written by `value`.
template <typename F>
void append_one_field_record(std::string& out, std::string_view type, std::string_view key, F&& value)
{
    // The callback has to append exactly one JSON value to the same `out`, since the braces and
    // keys around it are already fixed. With the key "minReader" and a callback that appends 3,
    // the text becomes {"<type>":{"minReader":3}}.
    out += '{';
    icm::append_json_key(out, type);
    out += '{';
    icm::append_json_key(out, key);
    value();
    out += "}}";
}

} // namespace

// setId, setName, setDescription

std::unique_ptr<morvlog::operation> set_id_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_id_op>();
    op->id = required_string(fields, "id");
    return op;
}
void set_id_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"id", icm::json(id)}}));
}
void set_id_op::append_record(std::string& out) const
{
    // The lambda captures by reference, which holds because append_one_field_record calls it
    // before returning and does not keep it.
    append_one_field_record(out, type_name_text, "id", [&] { icm::append_json_string(out, id); });
}
// A text that is not UTF-8 fails the read of the whole record.
std::unique_ptr<morvlog::operation> set_id_op::read_back() const
{
    if (!icm::is_valid_utf8(id)) {
        return nullptr;
    }
    // The id passed the check, so a plain copy equals what parsing the written record would give.
    auto op = std::make_unique<set_id_op>();
    op->id = id;
    return op;
}
std::string set_id_op::describe() const
{
    return "Set dataset ID to '" + id + "'";
}

std::unique_ptr<morvlog::operation> set_name_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_name_op>();
    op->name = required_string(fields, "name");
    return op;
}
void set_name_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"name", icm::json(name)}}));
}
std::string set_name_op::describe() const
{
    return "Set dataset name to '" + name + "'";
}

std::unique_ptr<morvlog::operation> set_description_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_description_op>();
    op->description = required_string(fields, "description");
    return op;
}
void set_description_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"description", icm::json(description)}}));
}
// The text itself is left out of the sentence; it can be read from the description member.
std::string set_description_op::describe() const
{
    return "Set dataset description";
}

// setCreatedTime: nanoseconds in memory, milliseconds in the record.

std::unique_ptr<morvlog::operation> set_created_time_op::from_json(const icm::const_simd_json& fields)
{
    // The record's milliseconds are scaled up, so 1500 becomes 1500000000 nanoseconds. The product
    // is formed in unsigned arithmetic, which is defined modulo 2^64, whereas a signed overflow
    // would be undefined behaviour.
    auto op = std::make_unique<set_created_time_op>();
    // Wraps like the other narrowing reads instead of overflowing.
    op->createdTime = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(read::signed_integer(read::required(fields, "createdTime"))) *
        static_cast<std::uint64_t>(nanoseconds_per_millisecond));
    return op;
}
void set_created_time_op::to_json(icm::json& out) const
{
    // Integer division drops the part below a millisecond and rounds toward zero: 1500999999
    // nanoseconds is stored as 1500, and -1 as 0.
    out.set(type_name_text, icm::json::object({{"createdTime", icm::json(createdTime / nanoseconds_per_millisecond)}}));
}
void set_created_time_op::append_record(std::string& out) const
{
    // Uses the same division as to_json, so both ways of writing yield the same number.
    append_one_field_record(out, type_name_text, "createdTime",
                            [&] { icm::append_json_number(out, createdTime / nanoseconds_per_millisecond); });
}
// Whole milliseconds, as the record holds them.
std::unique_ptr<morvlog::operation> set_created_time_op::read_back() const
{
    auto op = std::make_unique<set_created_time_op>();
    // Dividing and then multiplying reproduces the loss of a write followed by a read: 1500999999
    // becomes 1500 and then 1500000000, the value from_json would give. Copying createdTime
    // unchanged would leave an operation in memory that differs from its own record.
    op->createdTime = static_cast<std::int64_t>(static_cast<std::uint64_t>(createdTime / nanoseconds_per_millisecond) *
                                                static_cast<std::uint64_t>(nanoseconds_per_millisecond));
    return op;
}
std::string set_created_time_op::describe() const
{
    return "Set created time";
}

// setMinReader, setMinWriter

std::unique_ptr<morvlog::operation> set_min_reader_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_min_reader_op>();
    op->minReader = read::unsigned16(read::required(fields, "minReader"));
    return op;
}
void set_min_reader_op::to_json(icm::json& out) const
{
    // Widened from the member's 16-bit value to 64 bits before it is wrapped; append_record
    // applies the same cast.
    out.set(type_name_text, icm::json::object({{"minReader", icm::json(static_cast<std::uint64_t>(minReader))}}));
}
void set_min_reader_op::append_record(std::string& out) const
{
    append_one_field_record(out, type_name_text, "minReader",
                            [&] { icm::append_json_number(out, static_cast<std::uint64_t>(minReader)); });
}
// Never null, unlike the operations that hold text: a number has no encoding to check and loses
// nothing in the record.
std::unique_ptr<morvlog::operation> set_min_reader_op::read_back() const
{
    auto op = std::make_unique<set_min_reader_op>();
    op->minReader = minReader;
    return op;
}
std::string set_min_reader_op::describe() const
{
    return fmt::format("Set minimum reader version to {}", minReader);
}

std::unique_ptr<morvlog::operation> set_min_writer_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_min_writer_op>();
    op->minWriter = read::unsigned16(read::required(fields, "minWriter"));
    return op;
}
void set_min_writer_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"minWriter", icm::json(static_cast<std::uint64_t>(minWriter))}}));
}
void set_min_writer_op::append_record(std::string& out) const
{
    // Must stay in step with to_json above it in both key and cast, since the two describe the
    // same record.
    append_one_field_record(out, type_name_text, "minWriter",
                            [&] { icm::append_json_number(out, static_cast<std::uint64_t>(minWriter)); });
}
std::unique_ptr<morvlog::operation> set_min_writer_op::read_back() const
{
    auto op = std::make_unique<set_min_writer_op>();
    op->minWriter = minWriter;
    return op;
}
std::string set_min_writer_op::describe() const
{
    return fmt::format("Set minimum writer version to {}", minWriter);
}

// Branches

std::unique_ptr<morvlog::operation> create_branch_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<create_branch_op>();
    op->id = required_string(fields, "id");
    op->name = required_string(fields, "name");
    // The parent's id and version form one optional pair, and "parent" alone decides whether it
    // exists. A "version" without a "parent" is ignored, while a "parent" makes "version" a
    // required field.
    if (fields.contains("parent")) {
        // Read in a statement of its own so that the parent comes before the version. C++ does not
        // fix the order in which two arguments of one call are evaluated.
        auto parent_id = required_string(fields, "parent");
        op->parent.emplace(std::move(parent_id), required_string(fields, "version"));
    }
    return op;
}
void create_branch_op::to_json(icm::json& out) const
{
    auto fields = icm::json::object({{"id", icm::json(id)}, {"name", icm::json(name)}});
    // Both keys are written or neither is, which is the shape from_json expects.
    if (parent) {
        fields.set("parent", icm::json(parent->first));
        fields.set("version", icm::json(parent->second));
    }
    out.set(type_name_text, std::move(fields));
}
// Writes the keys in the order to_json sets them: id, name, then parent and version if there is a
// parent. The comma before "parent" belongs inside the condition, or a branch without one would
// end in a stray comma.
void create_branch_op::append_record(std::string& out) const
{
    out += '{';
    icm::append_json_key(out, type_name_text);
    out += '{';
    icm::append_json_key(out, "id");
    icm::append_json_string(out, id);
    out += ',';
    icm::append_json_key(out, "name");
    icm::append_json_string(out, name);
    if (parent) {
        out += ',';
        icm::append_json_key(out, "parent");
        icm::append_json_string(out, parent->first);
        out += ',';
        icm::append_json_key(out, "version");
        icm::append_json_string(out, parent->second);
    }
    out += "}}";
}
std::unique_ptr<morvlog::operation> create_branch_op::read_back() const
{
    // Each string that goes into the record is checked, the parent's two only when there is a
    // parent, because dereferencing an empty optional is undefined. One bad string is enough to
    // give null.
    if (!icm::is_valid_utf8(id) || !icm::is_valid_utf8(name) ||
        (parent && (!icm::is_valid_utf8(parent->first) || !icm::is_valid_utf8(parent->second)))) {
        return nullptr;
    }
    auto op = std::make_unique<create_branch_op>();
    op->id = id;
    op->name = name;
    op->parent = parent;
    return op;
}
std::string create_branch_op::describe() const
{
    return "Created branch '" + name + "'";
}

std::unique_ptr<morvlog::operation> rename_branch_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<rename_branch_op>();
    op->name = required_string(fields, "name");
    op->id = required_string(fields, "id");
    return op;
}
void rename_branch_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"id", icm::json(id)}, {"name", icm::json(name)}}));
}
std::string rename_branch_op::describe() const
{
    // The operation carries the branch's id and its new name, so the old name cannot be shown.
    return "Renamed branch to '" + name + "'";
}

std::unique_ptr<morvlog::operation> delete_branch_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<delete_branch_op>();
    op->id = required_string(fields, "id");
    return op;
}
void delete_branch_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"id", icm::json(id)}}));
}
std::string delete_branch_op::describe() const
{
    return "Deleted branch";
}

std::unique_ptr<morvlog::operation> merge_branch_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<merge_branch_op>();
    // Source and destination have the same nested shape, and their keys are all that tells the two
    // sides apart.
    op->source = read_branch_version(fields, "source");
    op->destination = read_branch_version(fields, "destination");
    return op;
}
void merge_branch_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"source", branch_version_json(source)},
                                               {"destination", branch_version_json(destination)}}));
}
std::string merge_branch_op::describe() const
{
    return "Merged branches";
}

// Tags

std::unique_ptr<morvlog::operation> create_tag_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<create_tag_op>();
    // Only the id and the name are required. The other text fields fall back to an empty string
    // when their key is absent.
    op->id = required_string(fields, "id");
    op->name = required_string(fields, "name");
    op->branch_id = optional_string(fields, "branch_id");
    op->message = optional_string(fields, "message");
    op->version = optional_string(fields, "version");
    const auto rows = fields.find("rows");
    // Decides what the tag selects. With a query and rows, the rows become the selection and the
    // text is kept in queryString; with a query alone, the text serves as both; with rows alone,
    // queryString stays empty. With neither key, the selection keeps its default.
    if (const auto query = fields.find("queryString")) {
        op->queryString = read::string(*query);
        if (rows) {
            op->selection = icm::index_mapping_t<std::int64_t>::from_json(*rows);
        } else {
            op->selection = op->queryString;
        }
    } else if (rows) {
        op->selection = icm::index_mapping_t<std::int64_t>::from_json(*rows);
    }
    op->dialect = optional_string(fields, "dialect");
    op->source = optional_string(fields, "source");
    return op;
}
void create_tag_op::to_json(icm::json& out) const
{
    // These five keys are written even when their strings are empty, unlike dialect and source
    // further down, which are left out when empty.
    auto fields = icm::json::object({{"id", icm::json(id)},
                                     {"name", icm::json(name)},
                                     {"branch_id", icm::json(branch_id)},
                                     {"message", icm::json(message)},
                                     {"version", icm::json(version)}});
    // Null when the selection holds something other than an index mapping, so the tests below also
    // tell the alternatives apart.
    const auto* rows = std::get_if<icm::index_mapping_t<std::int64_t>>(&selection);
    // A non-empty queryString takes precedence over a text held in the selection. Rows are added
    // beside it only if the selection is a mapping, which restores the query-with-rows case of
    // from_json.
    if (!queryString.empty()) {
        fields.set("queryString", icm::json(queryString));
        if (rows != nullptr) {
            fields.set("rows", rows->to_json());
        }
    } else if (const auto* query = std::get_if<std::string>(&selection)) {
        // Reached when queryString is empty but the selection itself is a text, for instance when
        // only the selection was set. Reading the record back then fills both members with that
        // text. An empty text is written too, so the key stays present.
        fields.set("queryString", icm::json(*query));
    } else if (rows != nullptr) {
        // Rows without a query. If the selection is neither a text nor a mapping, no branch
        // applies and neither key is written.
        fields.set("rows", rows->to_json());
    }
    if (!dialect.empty()) {
        fields.set("dialect", icm::json(dialect));
    }
    if (!source.empty()) {
        fields.set("source", icm::json(source));
    }
    out.set(type_name_text, std::move(fields));
}
std::string create_tag_op::describe() const
{
    return "Created tag '" + name + "'";
}

std::unique_ptr<morvlog::operation> rename_tag_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<rename_tag_op>();
    op->name = required_string(fields, "name");
    op->id = required_string(fields, "id");
    return op;
}
void rename_tag_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"id", icm::json(id)}, {"name", icm::json(name)}}));
}
std::string rename_tag_op::describe() const
{
    return "Renamed tag to '" + name + "'";
}

std::unique_ptr<morvlog::operation> delete_tag_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<delete_tag_op>();
    op->id = required_string(fields, "id");
    // Optional on reading but written each time by to_json, so a record that lacked the key comes
    // back out with an empty "branch_id".
    op->branch_id = optional_string(fields, "branch_id");
    return op;
}
void delete_tag_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"id", icm::json(id)}, {"branch_id", icm::json(branch_id)}}));
}
std::string delete_tag_op::describe() const
{
    return "Deleted tag";
}

std::unique_ptr<morvlog::operation> link_tag_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<link_tag_op>();
    op->id = required_string(fields, "id");
    op->name = required_string(fields, "name");
    op->target = required_string(fields, "target");
    return op;
}
void link_tag_op::to_json(icm::json& out) const
{
    out.set(type_name_text,
            icm::json::object({{"id", icm::json(id)}, {"name", icm::json(name)}, {"target", icm::json(target)}}));
}
std::string link_tag_op::describe() const
{
    // Names the tag and its target as stored; the id does not appear.
    return "Linked tag '" + name + "' to '" + target + "'";
}

// Metadata

std::unique_ptr<morvlog::operation> set_metadata_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_metadata_op>();
    // The whole object of fields is the metadata, with no "data" key around it as in the column
    // form. Any extra key placed beside the entries would be handed to the reader as metadata too.
    op->data = metadata_values::from_plain_object(fields);
    return op;
}
void set_metadata_op::to_json(icm::json& out) const
{
    out.set(type_name_text, metadata_values::to_plain_object(data));
}
std::string set_metadata_op::describe() const
{
    return "Set dataset metadata";
}

// Has the same layout as the older form, with the entries directly under the type name, but the
// values pass through the base64 helpers. Reader and writer have to be changed together.
std::unique_ptr<morvlog::operation> set_metadata_op_v2::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<set_metadata_op_v2>();
    op->data = metadata_values::from_base64_object(fields);
    return op;
}
void set_metadata_op_v2::to_json(icm::json& out) const
{
    out.set(type_name_text, metadata_values::to_base64_object(data));
}
std::string set_metadata_op_v2::describe() const
{
    return "Set dataset metadata";
}
// The second half of the visitor's double dispatch: the virtual call has already found this class,
// and here it selects the entry that takes this class. The commit is passed on untouched, and any
// effect is up to the applier.
void set_metadata_op_v2::apply(meta_operation_applier& applier, const morvlog::commit& c)
{
    applier.set_metadata_v2(*this, c);
}

} // namespace morvenic::impl
