#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "storage/dispatch/provider_base.hpp"
#include "storage/dispatch/records.hpp"

namespace storage {

class reader;

// Writes the objects below one root. The conditional writes
// (`write_exclusive`, `write_if_match`, `remove_if_match`) check and change
// as one step with respect to every other writer of the same storage.
class writer : public virtual provider_base {
public:
    ~writer() override;

    virtual std::shared_ptr<reader> get_reader() = 0;
    // Creates or replaces the object.
    virtual async::promise<resource_meta> put(const std::string& path, base::read_buffer data) = 0;
    // Creates or replaces the object with the bytes of `pieces` one after
    // another, as `put` of them joined would. This class joins them and puts
    // the copy; a storage that can write the pieces where they lie does so.
    virtual async::promise<resource_meta> put_pieces(const std::string& path, std::vector<base::read_buffer> pieces);
    virtual std::shared_ptr<writer> subpath(const std::string& path) = 0;
    // True when an object was deleted.
    virtual async::promise<bool> remove(const std::string& path) = 0;
    // Deletes the whole subtree.
    virtual async::promise<bool> remove_prefix(const std::string& path) = 0;
    // Fails with `storage_key_already_exists` when an object exists.
    virtual async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) = 0;
    // Fails with `storage_precondition_failed` unless the current ETag equals
    // `etag`.
    virtual async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                         const std::string& etag) = 0;
    // Deletes only when the current ETag equals `etag`; true when the
    // condition held or no object exists. The base class ignores the ETag.
    virtual async::promise<bool> remove_if_match(const std::string& path, const std::string& etag);
    // One flag per path, in input order; at most 32 removals in flight.
    virtual async::promise<icm::vector<bool>> remove_batch(std::vector<std::string> paths);
    // Makes the names of the objects written before the call durable where
    // the storage keeps names apart from bytes (a local file system's
    // directories), so that a later `write_exclusive` need not wait for
    // them; done at once where names are durable with their objects. A
    // failure leaves those names to the next `write_exclusive`, which syncs
    // them again before it writes.
    virtual async::promise<void> sync_written_names();
};

} // namespace storage
