/*
 * Gives a test its own in-memory storage location, reads stored commits back as JSON lines, and
 * builds commit operations by hand. The two halves are independent: the location and read helpers
 * go through the storage layer, while the meta_ops builders only allocate objects. A builder fills
 * in one operation and returns it through the common operation pointer, and list gathers such
 * pointers into the vector that a commit holds. Fields a builder does not set keep the defaults of
 * the operation type.
 */
#pragma once

// Locations and stored-file reads shared by the dataset tests.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"

namespace morvenic_test {

// A "mem://" location of its own, reachable by URL.
inline std::string fresh_memory_location(const std::string& label)
{
    // The random part keeps tests that use the same label from sharing stored files.
    return "mem://" + label + "-" + base::random_string(12, "0123456789abcdef") + "/";
}

inline std::shared_ptr<storage::writer> writer_at(const std::string& location)
{
    return storage::create_writer(location, {});
}

// The JSON lines of a stored commit file, decompressed when it is.
inline std::vector<icm::const_simd_json> stored_commit_lines(storage::reader& reader, const std::string& path)
{
    // Waits until the whole object has been read.
    const auto bytes = test_support::await(reader.get(path, storage::whole_object, {}));
    // Decoding has to come first, since compressed bytes cannot be split into lines. Both steps
    // also take the path, so it must be the one the file is stored under.
    return morvlog::split_commit_lines(path, morvlog::decode_stored_commit(path, bytes));
}

// The length check rejects the empty string, which would pass the character search. Upper-case
// digits fail, and so does a UUID with hyphens, which has 36 characters.
inline bool is_lower_hex_id(const std::string& s)
{
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Dataset-level operations with their fields, for hand-made histories.
namespace meta_ops {

using ops = std::vector<morvlog::operation_ptr>;

// Arguments are forwarded and appended from left to right. A pointer to a concrete operation
// converts on the way in, but a named one has to be passed with std::move. With no arguments the
// result is an empty vector.
template <typename... Op>
inline ops list(Op&&... op)
{
    ops out;
    (out.push_back(std::forward<Op>(op)), ...);
    return out;
}

inline morvlog::operation_ptr set_id(std::string v)
{
    auto op = std::make_unique<morvenic::impl::set_id_op>();
    op->id = std::move(v);
    return op;
}
inline morvlog::operation_ptr set_name(std::string v)
{
    auto op = std::make_unique<morvenic::impl::set_name_op>();
    op->name = std::move(v);
    return op;
}
inline morvlog::operation_ptr set_description(std::string v)
{
    auto op = std::make_unique<morvenic::impl::set_description_op>();
    op->description = std::move(v);
    return op;
}
// The number is stored as given, with no unit conversion.
inline morvlog::operation_ptr created_at(std::int64_t ns)
{
    auto op = std::make_unique<morvenic::impl::set_created_time_op>();
    op->createdTime = ns;
    return op;
}
inline morvlog::operation_ptr min_reader(std::uint16_t v)
{
    auto op = std::make_unique<morvenic::impl::set_min_reader_op>();
    op->minReader = v;
    return op;
}
inline morvlog::operation_ptr min_writer(std::uint16_t v)
{
    auto op = std::make_unique<morvenic::impl::set_min_writer_op>();
    op->minWriter = v;
    return op;
}
// Without a parent the branch is created with none; a given parent is a pair such as {"m", "v1"},
// branch first and version second.
inline morvlog::operation_ptr create_branch(std::string id, std::string name,
                                            std::optional<std::pair<std::string, std::string>> parent = std::nullopt)
{
    auto op = std::make_unique<morvenic::impl::create_branch_op>();
    op->id = std::move(id);
    op->name = std::move(name);
    op->parent = std::move(parent);
    return op;
}
inline morvlog::operation_ptr rename_branch(std::string id, std::string name)
{
    auto op = std::make_unique<morvenic::impl::rename_branch_op>();
    op->id = std::move(id);
    op->name = std::move(name);
    return op;
}
inline morvlog::operation_ptr delete_branch(std::string id)
{
    auto op = std::make_unique<morvenic::impl::delete_branch_op>();
    op->id = std::move(id);
    return op;
}
// All four parameters are strings, so swapped arguments still compile: the source and its version
// come first, then the destination and its version.
inline morvlog::operation_ptr merge(std::string source, std::string source_version, std::string destination,
                                    std::string destination_version)
{
    auto op = std::make_unique<morvenic::impl::merge_branch_op>();
    op->source = {std::move(source), std::move(source_version)};
    op->destination = {std::move(destination), std::move(destination_version)};
    return op;
}
// The defaults let a test leave out version and message, as in create_tag("t", "tag", "m"); a
// message can be given only together with a version.
inline morvlog::operation_ptr create_tag(std::string id, std::string name, std::string branch_id,
                                         std::string version = "", std::string message = "")
{
    auto op = std::make_unique<morvenic::impl::create_tag_op>();
    op->id = std::move(id);
    op->name = std::move(name);
    op->branch_id = std::move(branch_id);
    op->version = std::move(version);
    op->message = std::move(message);
    return op;
}
inline morvlog::operation_ptr rename_tag(std::string id, std::string name)
{
    auto op = std::make_unique<morvenic::impl::rename_tag_op>();
    op->id = std::move(id);
    op->name = std::move(name);
    return op;
}
// Unlike create_tag, the branch id has no default here, so each caller has to state it.
inline morvlog::operation_ptr delete_tag(std::string id, std::string branch_id)
{
    auto op = std::make_unique<morvenic::impl::delete_tag_op>();
    op->id = std::move(id);
    op->branch_id = std::move(branch_id);
    return op;
}
inline morvlog::operation_ptr link_tag(std::string id, std::string name, std::string target)
{
    auto op = std::make_unique<morvenic::impl::link_tag_op>();
    op->id = std::move(id);
    op->name = std::move(name);
    op->target = std::move(target);
    return op;
}
// Op cannot be deduced and is named by the caller, which lets one builder serve both metadata
// forms. It needs a data member that takes this map; an empty map gives an operation without
// entries.
template <typename Op>
inline morvlog::operation_ptr metadata(std::map<std::string, nd::array> data)
{
    auto op = std::make_unique<Op>();
    op->data = std::move(data);
    return op;
}

} // namespace meta_ops

} // namespace morvenic_test
