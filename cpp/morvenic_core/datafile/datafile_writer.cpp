/*
 * Carries rows from encoding to storage: write asks serialize_pieces for the bytes, which by
 * default wraps the result of the subclass's serialize as one piece, then puts them under a new
 * path and joins storage's answer with the writer's header info. At both waits a result that is
 * already there is used at once on the calling thread, and otherwise a continuation on any thread
 * takes over.
 */
#include "morvenic_core/datafile/datafile_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "async/queue.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/chunk_buffers.hpp"
#include "morvenic_core/datafile/datafile_naming.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_core {

namespace impl {

base::read_buffer datafile_bytes(icm::vector<std::uint8_t>&& bytes)
{
    struct owner {
        icm::vector<std::uint8_t> bytes;
        ~owner() { chunk_format::give_back_chunk_buffer(std::move(bytes)); }
    };
    // Made empty and filled in place, so that a single owner ever holds the vector and its
    // destructor gives the memory back once.
    auto held = std::make_shared<owner>();
    held->bytes = std::move(bytes);
    const std::size_t size = held->bytes.size();
    // Read after the vector has reached its final place and before held is moved, because the
    // order in which call arguments are evaluated is unspecified. An empty vector gives a null
    // pointer and size 0.
    const std::uint8_t* at = size == 0 ? nullptr : held->bytes.data();
    return base::read_buffer(at, size, std::move(held));
}

} // namespace impl

datafile_writer::datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix)
    : storage_(std::move(storage))
    , path_prefix_(std::move(path_prefix))
{
}

datafile_writer::~datafile_writer() = default;

bool datafile_writer::encodes_where_asked() const
{
    return place_ == encoding_place::asking_thread && !async::is_main_thread();
}

std::string datafile_writer::new_datafile_path()
{
    // Joined without a separator: the prefix "chunks/" gives "chunks/", two random characters, "/"
    // and 23 more, with no extension.
    return path_prefix_ + random_datafile_name({});
}

async::promise<serialized_pieces> datafile_writer::serialize_pieces(nd::array rows)
{
    auto one_piece = [](serialized_datafile&& serialized) {
        serialized_pieces pieces;
        pieces.pieces.push_back(impl::datafile_bytes(std::move(serialized.first)));
        pieces.info = std::move(serialized.second);
        return pieces;
    };
    auto serialized = serialize(std::move(rows));
    if (serialized.holds_value()) {
        return async::make_fulfilled_promise(one_piece(serialized.get()));
    }
    // one_piece captures nothing, so it may run later without keeping this writer alive; write
    // holds its own reference.
    return std::move(serialized).then(std::move(one_piece), async::continuation_target::any_thread());
}

async::promise<datafile_header> datafile_writer::write(nd::array rows)
{
    std::shared_ptr<datafile_writer> self = shared_from_this();
    auto store = [self](serialized_pieces&& serialized) -> async::promise<datafile_header> {
        nd::header_info info = std::move(serialized.info);
        // When the bytes are ready at once this runs inside write itself. Turning a throw from the
        // path or the put into a failed promise lets the caller meet such errors in one way,
        // whichever thread stores.
        try {
            const std::string path = self->new_datafile_path();
            auto put = self->storage_->put_pieces(path, std::move(serialized.pieces));
            // A store that took the bytes at once has its answer already:
            // the header is made here, without a continuation to wait for it.
            if (put.holds_value()) {
                return async::make_fulfilled_promise(datafile_header{put.get(), std::move(info)});
            }
            // Capturing self keeps the writer and its storage alive until storage answers; mutable
            // lets the callback move info out of its capture.
            return std::move(put).then(
                [self, info = std::move(info)](storage::resource_meta&& meta) mutable {
                    return datafile_header{std::move(meta), std::move(info)};
                },
                async::continuation_target::any_thread());
        } catch (...) {
            return async::make_error_promise<datafile_header>(std::current_exception());
        }
    };
    auto serialized = serialize_pieces(std::move(rows));
    // Small rows are encoded on the asking thread: their bytes go to the
    // store at once.
    if (serialized.holds_value()) {
        return store(serialized.get());
    }
    return std::move(serialized).then(std::move(store), async::continuation_target::any_thread());
}

} // namespace morvenic_core
