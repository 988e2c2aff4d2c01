#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/datafile_header.hpp"
#include "nd/files/header_info.hpp"
#include "nd/values/array.hpp"

namespace storage {
class writer;
} // namespace storage

namespace morvenic_core {

// The complete bytes of one new datafile with what its writer reports
// about them.
using serialized_datafile = std::pair<icm::vector<std::uint8_t>, nd::header_info>;

// The bytes of one new datafile as pieces stored one after another, each
// with its owner, and what its writer reports about them.
struct serialized_pieces {
    std::vector<base::read_buffer> pieces;
    nd::header_info info;
};

// Where a writer encodes rows that are more than a few fixed-size numbers
// (a few are encoded where they are asked for, whatever this says).
enum class encoding_place {
    // On the general background queue, so that no asking thread (the main
    // queue, a shared worker) is held by a long encoding.
    pool,
    // On the asking thread, unless that is the main queue's: for a dataset
    // that only the thread filling it reaches, whose filler waits for the
    // bytes anyway. Handed to the pool, a query's large result was copied
    // into memory that pool thread had not touched yet, and the page faults
    // took longer than the encoding.
    asking_thread,
};

// Turns the rows of one new datafile into bytes and stores them under a
// fresh name. Writers keep no state between calls: one writer may serve
// any number of concurrent calls. Always owned by a shared pointer.
class datafile_writer : public std::enable_shared_from_this<datafile_writer> {
public:
    // New datafiles are named `path_prefix` followed by a random name; any
    // separator belongs to the prefix.
    datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix);
    datafile_writer(const datafile_writer&) = delete;
    datafile_writer& operator=(const datafile_writer&) = delete;
    virtual ~datafile_writer();

    // A fresh random storage path for the next datafile.
    virtual std::string new_datafile_path();
    // Encodes the rows (first dimension); stores nothing. On the general
    // background queue, or, for `encoding_place::asking_thread`, on the
    // calling thread unless that is the main queue's; a kind may keep to the
    // queue whatever the place, and may encode a few fixed-size numbers on
    // the calling thread whatever the place.
    virtual async::promise<serialized_datafile> serialize(nd::array rows) = 0;
    // The same bytes in pieces, of which a kind may leave some where they
    // lie in the rows' own buffers instead of copying them; here the
    // serialised bytes as one piece.
    virtual async::promise<serialized_pieces> serialize_pieces(nd::array rows);

    // Serialises the rows in pieces, stores them in one put under
    // new_datafile_path() and yields what storage and the writer reported.
    // Holds the writer until the header is built; throws std::bad_weak_ptr
    // for a writer not owned by a shared pointer. Cancelled before the bytes
    // arrive, it stores nothing.
    async::promise<datafile_header> write(nd::array rows);

    [[nodiscard]] const std::shared_ptr<storage::writer>& storage_writer() const noexcept { return storage_; }
    [[nodiscard]] const std::string& path_prefix() const noexcept { return path_prefix_; }
    // Set as the writer is made, before any call and before another thread
    // holds it: the place is read by every call without a lock.
    void set_encoding_place(encoding_place place) noexcept { place_ = place; }
    [[nodiscard]] encoding_place place() const noexcept { return place_; }

protected:
    // Whether this call's rows are encoded on the calling thread for the
    // writer's place (see `encoding_place`).
    [[nodiscard]] bool encodes_where_asked() const;

private:
    std::shared_ptr<storage::writer> storage_;
    std::string path_prefix_;
    encoding_place place_ = encoding_place::pool;
};

namespace impl {

// A datafile's bytes as a buffer that hands its memory back for a later
// chunk once the store and every reader have let it go.
base::read_buffer datafile_bytes(icm::vector<std::uint8_t>&& bytes);

} // namespace impl

} // namespace morvenic_core
