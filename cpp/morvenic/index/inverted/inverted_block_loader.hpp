#pragma once

// The postings an inverted holder has read from its blocks' datafiles, kept
// for the next searches over the same blocks.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvenic/index/index_holder.hpp"
#include "morvenic/index/inverted/bm25_similarity.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "morvenic/index/inverted/posting/text_postings.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// What a posting map of the rows no block covers was built from: the rows at
// positions [first, end) of the container while the larger of its row-id
// stamp and the column's change stamp was `stamp`, tokenized for index kind
// `kind`. Stamps never come back, so a map found under its key is the map of
// the rows as they are.
struct unindexed_rows_key {
    std::uint64_t stamp = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::int32_t kind = 0;

    friend bool operator==(const unindexed_rows_key&, const unindexed_rows_key&) = default;
};
using unindexed_map_ptr = text_postings_ptr;

// Loaded parts (keys and doc ids) and their rank tables keyed by the part
// entry inside its block's payload, and data decoded from a block's other files (term frequencies,
// document lengths) keyed by the file's entry inside the payload. An entry
// keeps that payload alive, so an entry's key can never name a part or a file
// of another block. Entries are dropped once their block is no
// longer applied (`keep_blocks`), and the oldest ones go once the entries'
// stored bytes pass the budget. Besides them, one posting map of the rows no
// block covers, under the same budget. Any thread may call every member: the
// map is reached only under the lock.
class inverted_postings_cache {
public:
    using postings = std::tuple<nd::array, nd::array>;

    explicit inverted_postings_cache(std::uint64_t byte_budget) : byte_budget_(byte_budget) {}

    [[nodiscard]] std::optional<postings> find(const inverted_data_t* part) const;
    // Keeps `loaded` for `part` of the block whose payload is `payload`,
    // counting `bytes` against the budget; a part larger than the whole
    // budget is not kept.
    void store(std::shared_ptr<const void> payload, const inverted_data_t* part, postings loaded, std::uint64_t bytes);
    // What was kept for `file`, or null. The one reader of a file entry
    // decides what its data is, and casts it back.
    [[nodiscard]] std::shared_ptr<const void> find_file(const morvenic_core::datafile* file) const;
    // Keeps `decoded` for `file` of the block whose payload is `payload`, as
    // `store` keeps a part.
    void store_file(std::shared_ptr<const void> payload, const morvenic_core::datafile* file,
                    std::shared_ptr<const void> decoded, std::uint64_t bytes);
    // The rank table kept for `part`, or null.
    [[nodiscard]] std::shared_ptr<const part_ranks> find_ranks(const inverted_data_t* part) const;
    // Keeps `ranks` for `part` of the block whose payload is `payload`, as
    // `store` keeps a part.
    void store_ranks(std::shared_ptr<const void> payload, const inverted_data_t* part,
                     std::shared_ptr<const part_ranks> ranks, std::uint64_t bytes);
    // The posting map kept under `key`, or null.
    [[nodiscard]] unindexed_map_ptr find_unindexed(const unindexed_rows_key& key) const;
    // Keeps `map` under `key` in place of the map kept before, counting
    // `bytes` against the budget; a map larger than the whole budget is not
    // kept (and the one before is dropped).
    void store_unindexed(const unindexed_rows_key& key, unindexed_map_ptr map, std::uint64_t bytes);
    // The values of the rows no block covers that a search read, kept under
    // `key` while their posting map is built in the background, so that the
    // searches meanwhile look their tokens up in them instead of reading the
    // rows again. One set of values at a time, in place of the one before
    // (values already kept under the same key stay);
    // not counted against the budget, as they are held only until that build
    // settles (drop_unindexed_source).
    void keep_unindexed_source(const unindexed_rows_key& key, nd::array values);
    [[nodiscard]] std::optional<nd::array> find_unindexed_source(const unindexed_rows_key& key) const;
    // The values kept under `key` for the one build of their map: given to
    // the first caller only.
    [[nodiscard]] std::optional<nd::array> claim_unindexed_source(const unindexed_rows_key& key);
    // Drops the values kept under `key`, if they are.
    void drop_unindexed_source(const unindexed_rows_key& key);
    // Drops the entries of every payload that is not one of `blocks`'; the
    // posting map of the rows no block covers stays.
    void keep_blocks(const std::vector<indexed_block>& blocks);
    // The same for the payloads `applied`, ascending by address without
    // repeats (applied_payloads). Asked again for the payloads of the last
    // call, with no entry of another payload stored since, it has nothing
    // to drop and walks no entry.
    void keep_payloads(std::vector<const void*> applied);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::uint64_t bytes() const;

private:
    struct entry {
        std::shared_ptr<const void> payload;
        // One of the three keys is set, or none for the posting map of the
        // rows no block covers.
        const inverted_data_t* part = nullptr;
        const morvenic_core::datafile* file = nullptr;
        const inverted_data_t* ranked = nullptr;
        postings loaded;
        std::shared_ptr<const void> decoded;
        std::uint64_t bytes = 0;
        unindexed_rows_key unindexed_key;
        unindexed_map_ptr unindexed;
    };
    using entry_list = std::list<entry>;

    // Adds `kept` (replacing its key's entry), dropping the oldest entries
    // past the budget into `dropped`, which the caller releases unlocked.
    void insert(entry kept, entry_list& dropped);
    // Moves entry `it` into `dropped`; the caller holds mutex_.
    void erase_locked(entry_list::iterator it, entry_list& dropped);

    std::uint64_t byte_budget_;
    mutable std::mutex mutex_;
    // Oldest first.
    entry_list entries_;
    std::unordered_map<const inverted_data_t*, entry_list::iterator> by_part_;
    std::unordered_map<const morvenic_core::datafile*, entry_list::iterator> by_file_;
    std::unordered_map<const inverted_data_t*, entry_list::iterator> by_ranks_;
    std::optional<entry_list::iterator> unindexed_;
    struct unindexed_source {
        unindexed_rows_key key;
        nd::array values;
        bool claimed = false;
    };
    std::optional<unindexed_source> source_;
    std::uint64_t bytes_ = 0;
    // The payloads of the last keep_payloads, and whether an entry of a
    // payload outside them has been stored since (or none was called yet).
    std::vector<const void*> applied_;
    bool unapplied_since_ = true;
};

// The payloads of `blocks`, ascending by address, without repeats.
[[nodiscard]] std::vector<const void*> applied_payloads(const std::vector<indexed_block>& blocks);

// The payload of an inverted block, or null when it carries none.
[[nodiscard]] std::shared_ptr<const inverted_hmaps_t> inverted_payload(const indexed_block& block);

// The blocks as the posting lookups read them.
[[nodiscard]] indexed_block_list posting_blocks(const std::vector<indexed_block>& blocks);

// The values of an int32 list, whatever its stored layout; a null array
// throws nd::invalid_operation "Null array".
[[nodiscard]] bm25_vector<std::int32_t> stored_int32_values(const nd::array& stored);

// A part's keys, decoded once, in the stored (ascending) order: token i is
// bytes[bounds[i] - bounds[0], bounds[i + 1] - bounds[0]). Tokens that lie
// one after another in the bytes they were read in are viewed there (`held`
// keeps those bytes, and the offsets table of a datafile's body, alive;
// `copied_bounds` holds the bounds a loaded chunk does not store); tokens of
// any other layout are copied into `copied` and `copied_bounds`. Made once
// behind a shared pointer and never moved, so that the views stay valid for
// as long as the object lives.
struct part_tokens {
    nd::array held;
    std::string copied;
    std::vector<std::uint64_t> copied_bounds;
    std::string_view bytes;
    std::span<const std::uint64_t> bounds;

    [[nodiscard]] std::uint64_t size() const noexcept { return bounds.empty() ? 0 : bounds.size() - 1; }
    [[nodiscard]] std::string_view at(std::uint64_t i) const noexcept
    {
        return bytes.substr(bounds[i] - bounds[0], bounds[i + 1] - bounds[i]);
    }
    // The index of `token`, or size() when the part does not hold it.
    [[nodiscard]] std::uint64_t find(std::string_view token) const noexcept
    {
        std::uint64_t low = 0;
        std::uint64_t high = size();
        while (low < high) {
            const std::uint64_t mid = low + (high - low) / 2;
            if (at(mid) < token) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low < size() && at(low) == token ? low : size();
    }
};

// A part's doc-id or term-frequency lists, decoded once: list i is values
// [starts[i], starts[i + 1]). Lists read in place from a datafile's bytes
// are viewed there, at whatever alignment (`held` keeps the bytes alive);
// lists of any other layout are copied into `copied`. Made once behind a
// shared pointer and never moved, as part_tokens.
struct part_lists {
    nd::array held;
    bm25_vector<std::int32_t> copied;
    bm25_stored_int32s values;
    std::vector<std::uint64_t> starts;

    [[nodiscard]] std::uint64_t size() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
    [[nodiscard]] bm25_stored_int32s at(std::uint64_t i) const noexcept
    {
        return values.subrange(starts[i], starts[i + 1] - starts[i]);
    }
};

// A block's document lengths, one int32 per row: `values` views either the
// bytes of the array as read (`held`), when they hold the values one after
// another at whatever alignment, or `copied`. Made once behind a shared
// pointer and never moved, so that the view stays valid for as long as the
// object lives.
struct block_document_lengths {
    nd::array held;
    bm25_vector<std::int32_t> copied;
    bm25_stored_int32s values;
};

// What the BM25 search keeps of a block's files, each decoded once from the
// file's values (as read, or as written by the build) with the bytes it
// takes: a part's tokens (part_tokens), a part's doc-id or term-frequency
// lists (part_lists) and the block's document lengths
// (block_document_lengths, stored flat or as the one row of a list).
using decoded_file = std::pair<std::shared_ptr<const void>, std::uint64_t>;
[[nodiscard]] decoded_file decode_part_tokens_file(nd::array stored);
[[nodiscard]] decoded_file decode_part_lists_file(nd::array stored);
[[nodiscard]] decoded_file decode_document_lengths_file(nd::array stored);

} // namespace morvenic::impl
