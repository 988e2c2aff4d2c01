/*
 * Holds the default behaviour of operations and the registry that turns records back into
 * operations. Both ways of getting a record's text go through append_record, and decoding looks
 * the type name up in a table of decoders. The process-wide registry is one shared pointer, read
 * and replaced under a mutex.
 */
#include "morvlog/log/operation.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvlog {

namespace {

// Every commit encodes its operations through the registry, so a fork may
// catch another thread holding this lock.
base::fork_safe_mutex registry_mutex;
std::shared_ptr<const operation_registry> registry_holder;

} // namespace

operation::~operation() = default;

void operation::append_record(std::string& out) const
{
    auto record = icm::json::object();
    to_json(record);
    out += record.dump();
}

std::unique_ptr<operation> operation::read_back() const
{
    return nullptr;
}

// Going through append_record means a class that writes its own text there gets the same text
// here.
std::string operation::to_json() const
{
    std::string out;
    append_record(out);
    return out;
}

bool is_small_transaction(std::span<const operation_ptr> operations)
{
    std::uint64_t largest = 0;
    for (const auto& op : operations) {
        if (op->is_maintenance()) {
            return false;
        }
        // The largest size counts, not the sum: two operations of 32767 bytes each are still
        // small, one of 32768 is not.
        largest = std::max(largest, op->size_in_bytes());
    }
    return largest <= small_operation_limit;
}

void operation_registry::add(std::string type_name, decoder decode)
{
    // Adding a name again replaces its decoder.
    decoders_.insert_or_assign(std::move(type_name), std::move(decode));
}

bool operation_registry::contains(std::string_view type_name) const
{
    return decoders_.find(type_name) != decoders_.end();
}

operation_ptr operation_registry::decode(std::string_view type_name, const icm::const_simd_json& value) const
{
    const auto it = decoders_.find(type_name);
    if (it == decoders_.end()) {
        throw unknown_operation_exception(type_name);
    }
    return it->second(value);
}

std::shared_ptr<const operation_registry> current_operation_registry()
{
    std::lock_guard lock(registry_mutex);
    // The caller gets its own reference, so a registry replaced meanwhile stays alive while it
    // decodes.
    return registry_holder;
}

void set_operation_registry(std::shared_ptr<const operation_registry> registry)
{
    std::lock_guard lock(registry_mutex);
    // The replaced registry goes with `registry`, after the lock.
    registry_holder.swap(registry);
}

} // namespace morvlog
