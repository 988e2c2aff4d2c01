#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "async/promise.hpp"
#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace nd {
class array_allocator;
}

namespace storage {
class open_file;
class reader;
} // namespace storage

// Reads of stored rows: single rows and runs of rows of datafiles through
// the container's reader cache, with the rows rewritten by updates read
// in their places.
namespace morvenic::impl {

class data_container_base;

// What a stored read needs, shared by its continuations: the container
// (reader cache and conversion context), the storage reader and the type.
struct stored_read_context {
    std::shared_ptr<data_container_base> owner;
    std::shared_ptr<storage::reader> storage_reader;
    morvenic_core::type column_type;
    bool convert_on_read = false;
};

// Row `row` of a datafile: its value (decoded when the column converts on
// read), shape or stored bytes.
async::promise<nd::array> read_datafile_row(const stored_read_context& context, const morvenic_core::datafile& file,
                                            std::uint32_t row, read_kind kind);
// Item `item` of row `row` of a sequence datafile, decoded when the column
// converts on read.
async::promise<nd::array> read_datafile_item(const stored_read_context& context, const morvenic_core::datafile& file,
                                             std::uint32_t row, std::int32_t item);
// Rows [first, end) of a datafile.
async::promise<nd::array> read_datafile_rows(const stored_read_context& context, const morvenic_core::datafile& file,
                                             std::uint32_t first, std::uint32_t end, read_kind kind);

// The copies out of local files' mappings of the range reads made on the
// calling thread while it is open, kept to be made once the state lock is
// let go rather than under it. Such a read hands out a promise that is
// fulfilled only once its copies are made, so nothing can see its memory
// unfilled; a read that is worked on under the lock (rows laid over it)
// copies at once instead (`copies_now`). Lives on the stack of the reading
// thread.
class deferred_copies {
public:
    deferred_copies() noexcept;
    ~deferred_copies();
    deferred_copies(const deferred_copies&) = delete;
    deferred_copies& operator=(const deferred_copies&) = delete;

    // The collector open on the calling thread, if any.
    static deferred_copies* collecting() noexcept;

    struct copy {
        std::shared_ptr<const storage::open_file> file;
        std::uint64_t offset = 0;
        std::uint8_t* destination = nullptr;
        std::uint64_t bytes = 0;
        std::uint64_t file_end = 0;
    };
    // Keeps the copies of one read for `run`; `finish(true)` is called once
    // they are all made, `finish(false)` when they could not be.
    void add(std::vector<copy>&& copies, absl::AnyInvocable<void(bool)> finish);
    // Keeps a read whose work is all done by `run`: `work(true)` makes it
    // and returns false when a file could not be copied out of its mapping
    // (the read then ends cancelled), `work(false)` ends it cancelled.
    void add(absl::AnyInvocable<bool(bool)> work);
    // Keeps bytes [offset, end) of a file to be announced to the kernel,
    // before the copies, as bytes a loop reads next.
    void announce(std::shared_ptr<const storage::open_file> file, std::uint64_t offset, std::uint64_t end);

    // Stops collecting and makes the copies collected, read by read in the
    // order they were asked for; false when a file was found shortened
    // under its mapping (its mapping is then given up, so that a second
    // read through positioned reads reports the short file), and every read
    // from that one on is finished as not copied.
    [[nodiscard]] bool run() noexcept;

private:
    struct read {
        std::vector<copy> copies;
        absl::AnyInvocable<void(bool)> finish;
        absl::AnyInvocable<bool(bool)> work;
    };

    void stop() noexcept;

    deferred_copies* previous_;
    bool open_ = true;
    std::vector<read> reads_;
    struct announcement {
        std::shared_ptr<const storage::open_file> file;
        std::uint64_t offset;
        std::uint64_t end;
    };
    std::vector<announcement> announcements_;
};

// Makes the copies of the reads made while it lives at once, whatever
// collector is open: for reads whose rows are worked on before they are
// handed out.
class copies_now {
public:
    copies_now() noexcept;
    ~copies_now();
    copies_now(const copies_now&) = delete;
    copies_now& operator=(const copies_now&) = delete;

private:
    deferred_copies* suspended_;
};

// Local rows [first, end) of a block (`block_id`) from its datafiles (none
// when `block` is null), one element per row, with the rows that `rewritten`
// holds read from their update datafiles in their places. The block's own
// rows are read as they would be without updates and each update datafile
// once over the rows taken from it; the new values are then laid over the
// rows they replace in one pass (rows of one fixed shape into one buffer).
// Rows no datafile covers (not registered, or stored without samples) read
// as the type's empty value.
async::promise<nd::array> read_block_rows(const stored_read_context& context, const block_datafiles* block,
                                          const rewritten_rows& rewritten, std::uint32_t block_id, std::uint32_t first,
                                          std::uint32_t end, read_kind kind,
                                          const std::shared_ptr<nd::array_allocator>& allocator);

} // namespace morvenic::impl
