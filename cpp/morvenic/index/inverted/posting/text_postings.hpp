#pragma once

// The posting lists of a column's texts kept in memory for lookups by key
// only (no key order): the rows no index block covers yet, indexed at query
// time. The keys' bytes sit in one buffer, found through an open-addressing
// table, and every key's postings lie in one array, key after key.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

class text_postings {
public:
    // One key: its bytes in its share's `keys`, its postings in its
    // share's `postings`.
    struct key_entry {
        std::uint64_t hash = 0;
        std::uint64_t key_offset = 0;
        std::uint32_t key_length = 0;
        std::uint64_t first_posting = 0;
        std::uint64_t posting_count = 0;
    };

    // The postings of `key`, rows strictly ascending; empty when no row
    // holds it.
    [[nodiscard]] std::span<const posting> find(std::string_view key) const noexcept;
    // The number of distinct keys.
    [[nodiscard]] std::size_t key_count() const noexcept;
    // About the bytes the postings take in memory.
    [[nodiscard]] std::uint64_t bytes() const noexcept;

    // One entry per row: the number of keys the row contributed, repeats
    // included; 0 for a null row.
    icm::vector<std::int32_t> document_lengths;
    // total / rows in single precision, widened; NaN for no rows.
    double average_document_length = 0.0;
    // Summed in 64 bits.
    std::int64_t total_document_length = 0;

private:
    friend struct text_postings_builder;

    // The keys whose hashes share their top bits, so that each share is
    // gathered from the ranges on a worker of its own.
    struct key_share {
        icm::vector<char> keys;
        std::vector<key_entry> entries;
        // Indexes into entries plus one; 0 is an empty slot. A power of two.
        icm::vector<std::uint32_t> slots;
        // Every key's postings, key after key.
        icm::vector<posting> postings;
    };

    // None for no rows; otherwise one per value of the hashes' top bits.
    std::vector<key_share> shares_;
};

using text_postings_ptr = std::shared_ptr<const text_postings>;

// Indexes `values` (a one-dimensional text array) as a block build would:
// the same tokens and term counts (word tokens, or the whole text when
// `whole_value` is set or `index_kind` is exact-text), each row's document
// length and their average. The rows are cut into a few ranges per worker
// of the general background pool, each range tokenized as a task
// there without a string per token; the ranges' keys are then gathered in
// row order by their hashes' top bits, each share of them with its own
// postings as a task, and each range's postings are written to their places
// as a task.
//
// More than 2147483647 rows throw morvenic::exception at once; a pool
// without workers fails the promise with morvenic::exception; a failing
// range fails it with its error.
//
// How the build uses the pool: a build a query waits for (urgent) takes
// every worker, ahead of the pool's other work; one nobody waits for
// (background) half of them, behind the pool's other work, so that what
// its caller does next is not held up by it.
enum class build_pace { urgent, background };
async::promise<text_postings_ptr> build_text_postings(const nd::array& values, std::int32_t index_kind,
                                                      bool whole_value, build_pace pace = build_pace::urgent);

// As build_text_postings, keeping the postings of `keys` alone: every row's
// document length still counts all of its keys, and find() of any other key
// is empty. A query that wants a few keys of rows not indexed yet tokenizes
// them without adding each token to a table: with up to 64 distinct keys a
// row of ASCII whose words the word breaker would part around every byte
// but letters and digits is split into its tokens sixteen bytes at a time
// in place, and only the tokens that begin as a key
// does are compared with it; one task per worker claims chunks of the rows
// in turn, and each chunk's postings go straight to the result.
async::promise<text_postings_ptr> build_text_postings_of(const nd::array& values, std::int32_t index_kind,
                                                         bool whole_value, const std::vector<std::string>& keys);

} // namespace morvenic::impl
