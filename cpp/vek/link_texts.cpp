/*
 * Reads the link texts of a range of rows and hands them over in one callback. Unusable requests
 * are answered at once; otherwise each row gets its own stored read, and all of them share one
 * gathered_texts, kept alive by the read callbacks. Whichever row ends last delivers either all
 * texts in row order or the first error.
 */
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vek/errors.hpp"
#include "vek/tensor_reader.hpp"

namespace vek {

namespace {

// The texts of one request, filled by the row reads as they end (on the
// threads that end them); the last read to end delivers.
struct gathered_texts {
    std::mutex mutex;
    std::vector<std::string> texts;
    // Rows still to end; each row must be counted down exactly once, failed or not.
    std::size_t left = 0;
    std::exception_ptr error;
    tensor_reader::texts_callback done;

    void row_ended(std::size_t at, std::string text, std::exception_ptr e)
    {
        std::unique_lock lock(mutex);
        if (e) {
            // Later errors are dropped, but their rows still count, so delivery waits for every
            // read.
            if (!error) {
                error = std::move(e);
            }
        } else {
            texts[at] = std::move(text);
        }
        if (--left != 0) {
            return;
        }
        auto delivered = error ? std::vector<std::string>() : std::move(texts);
        const auto failed = error;
        // Unlocked first, so that the caller's callback never runs under the mutex.
        lock.unlock();
        done(std::move(delivered), failed);
    }
};

} // namespace

void tensor_reader::request_link_texts(std::int64_t begin, std::int64_t end, std::int32_t priority,
                                       texts_callback done) const
{
    if (!meta_.is_link) {
        done({}, std::make_exception_ptr(invalid_operation("Tensor '" + key_ + "' stores no links.")));
        return;
    }
    if (begin < 0 || end < begin || end > meta_.length) {
        done({}, std::make_exception_ptr(invalid_operation("Rows " + std::to_string(begin) + " to " +
                                                           std::to_string(end) + " are outside the tensor.")));
        return;
    }
    // With no rows nothing would count down to zero, and done would never be called.
    if (begin == end) {
        done({}, nullptr);
        return;
    }
    if (auto damaged = unindexed(begin, end)) {
        done({}, damaged);
        return;
    }
    const auto owner = owner_.lock();
    if (!owner) {
        done({}, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return;
    }
    auto gathered = std::make_shared<gathered_texts>();
    const auto rows = static_cast<std::size_t>(end - begin);
    gathered->texts.resize(rows);
    // Set in full before the first request, since a read may end while the loop still runs. Rows 5
    // to 8 give 3, and row 7 fills texts[2].
    gathered->left = rows;
    gathered->done = std::move(done);
    for (std::size_t at = 0; at < rows; ++at) {
        const auto row = begin + static_cast<std::int64_t>(at);
        // Rows of one chunk share its read: the cache serves every row after
        // the first from the chunk it holds or is reading.
        const auto location = chunk_id_encoder_lookup(chunk_index_, row, 0);
        std::string path;
        try {
            path = chunk_file(location.chunk_name);
        } catch (...) {
            // A row without a usable path ends here with its error, so the count still reaches
            // zero.
            gathered->row_ended(at, {}, std::current_exception());
            continue;
        }
        request_stored(owner, path, location, priority,
                       [gathered, at](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr error) {
                           gathered->row_ended(at, error ? std::string() : std::string(bytes.as_string_view()), error);
                       });
    }
}

} // namespace vek
