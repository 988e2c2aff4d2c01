/*
 * Reads the stored files of inverted index blocks, decodes them into forms a search can scan, and
 * keeps the results within byte budgets. The decoders at the top view the stored bytes in place
 * where the layout allows and copy otherwise. A lookup goes first to inverted_postings_cache,
 * keyed by the address of a part or file inside a block's payload, then to what the block build
 * kept under the stored file's name, and last to a read. Because addresses are the keys, cached
 * entries and loads under way hold the payload that contains them. files_mutex_ guards the
 * holder's kept files, reads, warm-up loads and noted failures, while the cache has its own mutex;
 * reads are started, and most released objects destroyed, outside these locks. Searches pass their
 * current blocks in, which drops entries of blocks no longer applied.
 */
#include "morvenic/index/inverted/inverted_block_loader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/result.hpp"
#include "async/shared_promise.hpp"
#include "async/timer_manager.hpp"
#include "chunk_format/chunk_arrays.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

namespace {

async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// A missing file counts as 0 bytes, so sizes can be summed without a check first.
std::uint64_t stored_bytes(const morvenic_core::datafile& file)
{
    return file ? file->bytes : 0;
}

// The int32 list a block's document lengths are stored as: the values
// themselves, or the one row of a list of them.
std::optional<nd::array> document_length_list(const nd::array& stored)
{
    if (stored.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    // Lengths stored as a plain row are the answer themselves. The block build writes them as one
    // row of a dynamic array instead, so [[5, 2, 9]] goes on to the last line and gives [5, 2, 9].
    if (stored.ndim() == 1 && !stored.is_dynamic()) {
        return stored;
    }
    // No row to take the lengths from: the caller then answers with an empty set of lengths.
    if (stored.ndim() == 0 || stored.size() == 0) {
        return std::nullopt;
    }
    return stored[0];
}

// A block's document lengths, viewed in the bytes they were read in when
// those hold them as int32 values one after another (at any alignment: a
// datafile's values start after a header of any length), copied otherwise.
std::shared_ptr<const block_document_lengths> document_lengths_of(const nd::array& stored)
{
    auto out = std::make_shared<block_document_lengths>();
    const auto list = document_length_list(stored);
    if (!list) {
        return out;
    }
    if (list->is_null()) {
        throw nd::invalid_operation("Null array");
    }
    // Evaluated into the result itself, so that the view made below points into bytes the result
    // owns for as long as it lives.
    out->held = nd::eval(*list);
    const nd::array& a = out->held;
    const auto bytes = a.ndim() == 1 ? a.data() : std::span<const std::uint8_t>();
    // The byte count must match exactly, 12 bytes for 3 lengths. Otherwise the values cannot be
    // read as int32 one after another and are copied one way or another below.
    if (a.dtype() == nd::dtype::int32 && a.is_contiguous() && bytes.size() == a.size() * sizeof(std::int32_t)) {
        out->values = bm25_stored_int32s::of_bytes(bytes);
        return out;
    }
    out->held = nd::array();
    out->copied = stored_int32_values(*list);
    // The view is taken after the vector is complete, and both live in the same shared object.
    out->values = out->copied;
    return out;
}

} // namespace

// The values of an int32 list, whatever its stored layout.
bm25_vector<std::int32_t> stored_int32_values(const nd::array& stored)
{
    if (stored.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    const nd::array a = nd::eval(stored);
    // A lone value has no dimension to iterate and is read as a list of one.
    if (a.ndim() == 0) {
        return {a.value<std::int32_t>(0)};
    }
    const std::uint64_t n = a.size();
    bm25_vector<std::int32_t> out;
    out.reserve(n);
    // The bulk path for plain int32 bytes. `copy` is scratch space for aligned_elements and has to
    // live until `values` has been inserted.
    if (a.dtype() == nd::dtype::int32 && a.is_contiguous() && a.data().size() == n * sizeof(std::int32_t)) {
        icm::vector<std::int32_t> copy;
        const auto values = nd::aligned_elements(a, copy);
        out.insert(out.end(), values.begin(), values.end());
        return out;
    }
    // Other dtypes and layouts are read one element at a time, each fetched as int32.
    for (std::uint64_t i = 0; i < n; ++i) {
        out.push_back(a.value<std::int32_t>(i));
    }
    return out;
}

namespace {

// Borrows the array's bytes: the view is good only while the array that owns them is.
std::string_view bytes_of(const nd::array& a)
{
    const auto d = a.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The volume of a flat element's shape, or nothing when it overflows.
std::optional<std::uint64_t> volume_of(const icm::shape& s)
{
    // Starts at 1, so an empty shape, a scalar, has volume 1. The test divides before multiplying,
    // which detects the overflow without causing it; a dimension of 0 skips the division and makes
    // the volume 0.
    std::uint64_t v = 1;
    for (const auto d : s) {
        if (d < 0 || (d != 0 && v > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(d))) {
            return std::nullopt;
        }
        v *= static_cast<std::uint64_t>(d);
    }
    return v;
}

// The bytes of a flat body's elements, which lie one after another in its
// data area: element i is [offsets[i], offsets[i + 1]) of it, and the
// header's check of the tables keeps the offsets ascending and inside it.
std::span<const std::uint8_t> flat_elements_bytes(const nd::impl::flat_body_elements& flat)
{
    // `offsets` must not be empty. Both callers make sure of it by first requiring one offset more
    // than there are shapes.
    const nd::array_header& header = *flat.header;
    const auto& offsets = header.offsets;
    // The offsets count from the header's cursor and need not start at 0. With a cursor of 16 and
    // offsets 4, 9, 12, the elements are the 8 bytes from position 20 of the body.
    return flat.body.subspan(static_cast<std::size_t>(header.cursor) + offsets.front(),
                             offsets.back() - offsets.front());
}

// Tokens stored as a body of flat texts, viewed in place: the texts' bytes
// and the offsets table of the stored array; false (and nothing taken) for
// any other layout, which the element reads below handle and check.
bool flat_part_tokens(const nd::array& stored, part_tokens& out)
{
    const auto flat = nd::impl::flat_body_of(stored);
    if (!flat || (stored.dtype() != nd::dtype::str && stored.dtype() != nd::dtype::bytes)) {
        return false;
    }
    const nd::array_header& header = *flat->header;
    // Each token needs a start and an end, hence n + 1 offsets for n shapes.
    if (header.offsets.size() != header.shapes.size() + 1) {
        return false;
    }
    for (const auto& shape : header.shapes) {
        // A token must be a scalar text. One element with dimensions sends the whole array to the
        // other readers.
        if (!shape.empty()) {
            return false;
        }
    }
    const auto bytes = flat_elements_bytes(*flat);
    out.held = stored;
    out.bytes = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // These are the stored offsets, not rebased, while `bytes` starts at the first of them. With
    // offsets 4, 9, 12, token 1 is [9 - 4, 12 - 4) = [5, 8) of `bytes`. They belong to the header,
    // which `held` keeps.
    out.bounds = std::span<const std::uint64_t>(header.offsets.data(), header.offsets.size());
    return true;
}

// Tokens of a loaded chunk, each its own bytes one after another in the
// chunk's payload: viewed there, with the chunk's offsets as bounds, in one
// pass over them; false (and nothing taken) for any other array or layout.
bool chunk_part_tokens(const nd::array& stored, part_tokens& out)
{
    std::string_view bytes;
    if (!chunk_format::impl::chunk_text_bounds(stored, bytes, out.copied_bounds)) {
        return false;
    }
    out.held = stored;
    out.bytes = bytes;
    // Views a vector inside `out` itself, so `out` has to stay where it was allocated; the
    // decoders create it in a shared object and fill it in place.
    out.bounds = out.copied_bounds;
    return true;
}

// The copied tokens' views.
void view_copied_tokens(part_tokens& out)
{
    // Call this only after the last append: a vector or string that grows afterwards may move and
    // leave these views dangling.
    out.bytes = out.copied;
    out.bounds = out.copied_bounds;
}

// Tokens of any other layout whose kind reads its texts in place (a loaded
// chunk, for one), viewed there when they lie one after another and copied
// in one pass otherwise; false (and nothing taken) when the array cannot
// answer so or holds a missing token, which the element reads below handle
// and check.
bool viewed_part_tokens(const nd::array& stored, part_tokens& out)
{
    if ((stored.dtype() != nd::dtype::str && stored.dtype() != nd::dtype::bytes) || stored.ndim() == 0) {
        return false;
    }
    const std::uint64_t n = stored.size();
    std::vector<std::string_view> texts(n);
    // A plain bool array, because std::vector<bool> has no bool pointer to hand to text_rows.
    const auto missing = std::make_unique<bool[]>(n);
    if (!nd::text_rows(stored, 0, n, texts.data(), missing.get())) {
        return false;
    }
    std::uint64_t total = 0;
    // Whether the texts lie one after another in the array's bytes (an empty
    // text may be viewed anywhere): they are then viewed there.
    const char* begin = nullptr;
    const char* end = nullptr;
    bool adjacent = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Leaves before `out` is touched, so the element reads start from a result without any of
        // these tokens in it.
        if (missing[i]) {
            return false;
        }
        const auto text = texts[i];
        total += text.size();
        // An empty text cannot break adjacency and must not set `begin`. Once adjacency is lost,
        // the loop goes on only for the total size and the check for missing tokens.
        if (text.empty() || !adjacent) {
            continue;
        }
        if (begin == nullptr) {
            // Each non-empty text must begin where the previous one ended. For "ab" at 100, an
            // empty text anywhere and "cde" at 102, `end` is 102 when "cde" is reached, so they
            // count as adjacent.
            begin = text.data();
        } else if (text.data() != end) {
            adjacent = false;
            continue;
        }
        end = text.data() + text.size();
    }
    out.copied_bounds.reserve(n + 1);
    out.copied_bounds.push_back(0);
    // The bounds follow from the sizes alone: "ab", "" and "cde" give 0, 2, 2, 5.
    if (adjacent) {
        for (const auto text : texts) {
            out.copied_bounds.push_back(out.copied_bounds.back() + text.size());
        }
        out.held = stored;
        // `begin` is still null when there are no tokens or only empty ones; the view is then
        // empty and the bounds are zeros.
        out.bytes = begin == nullptr ? std::string_view() : std::string_view(begin, total);
        out.bounds = out.copied_bounds;
        return true;
    }
    // The total is known from the first pass, so the appends below need a single allocation.
    out.copied.reserve(total);
    for (const auto text : texts) {
        out.copied.append(text);
        out.copied_bounds.push_back(out.copied.size());
    }
    view_copied_tokens(out);
    return true;
}

// Lists stored as a body of flat int32 elements, viewed in place; false
// (and nothing taken) for any other layout.
bool flat_part_lists(const nd::array& stored, part_lists& out)
{
    const auto flat = nd::impl::flat_body_of(stored);
    if (!flat || stored.dtype() != nd::dtype::int32) {
        return false;
    }
    const nd::array_header& header = *flat->header;
    const std::size_t n = header.shapes.size();
    if (header.offsets.size() != n + 1) {
        return false;
    }
    // Each element must have at most one dimension and occupy exactly four bytes per value. The
    // volume is checked against a quarter of the 64-bit range first, so that the multiplication by
    // 4 cannot wrap.
    for (std::size_t i = 0; i < n; ++i) {
        const auto volume = volume_of(header.shapes[i]);
        if (!volume || header.shapes[i].size() > 1 || *volume > std::numeric_limits<std::uint64_t>::max() / 4 ||
            header.offsets[i + 1] - header.offsets[i] != *volume * sizeof(std::int32_t)) {
            return false;
        }
    }
    out.held = stored;
    out.values = bm25_stored_int32s::of_bytes(flat_elements_bytes(*flat));
    out.starts.reserve(n + 1);
    const std::uint64_t first = header.offsets.front();
    // Byte offsets become value positions relative to the first one: 8, 20, 24 give 0, 3, 4, so
    // list 0 is values [0, 3). The division is exact because the loop above accepted only whole
    // int32 values.
    for (const std::uint64_t offset : header.offsets) {
        out.starts.push_back((offset - first) / sizeof(std::int32_t));
    }
    return true;
}

// Tries the layouts that can be viewed first, then falls back to reading element by element. A
// null array or a null token throws; a missing token is not turned into an empty one.
std::shared_ptr<const part_tokens> decode_part_tokens(const nd::array& stored)
{
    if (stored.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    auto out = std::make_shared<part_tokens>();
    if (flat_part_tokens(stored, *out) || chunk_part_tokens(stored, *out) || viewed_part_tokens(stored, *out)) {
        return out;
    }
    // An array without dimensions yields no tokens and the single bound 0.
    const std::uint64_t n = stored.ndim() == 0 ? 0 : stored.size();
    out->copied_bounds.reserve(n + 1);
    out->copied_bounds.push_back(0);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Kept in a variable so that the bytes viewed by bytes_of live until they have been
        // appended.
        const nd::array element = stored[i];
        if (element.is_null()) {
            throw nd::invalid_operation("Null array");
        }
        out->copied.append(bytes_of(element));
        out->copied_bounds.push_back(out->copied.size());
    }
    view_copied_tokens(*out);
    return out;
}

// The same scheme for int32 lists: a view when the body is flat, otherwise one copy of all lists
// with their start positions. The lists [7, 8], [] and [9] give values 7, 8, 9 and starts 0, 2, 2,
// 3.
std::shared_ptr<const part_lists> decode_part_lists(const nd::array& stored)
{
    if (stored.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    auto out = std::make_shared<part_lists>();
    if (flat_part_lists(stored, *out)) {
        return out;
    }
    const std::uint64_t n = stored.ndim() == 0 ? 0 : stored.size();
    out->starts.reserve(n + 1);
    out->starts.push_back(0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto list = stored_int32_values(stored[i]);
        out->copied.insert(out->copied.end(), list.begin(), list.end());
        out->starts.push_back(out->copied.size());
    }
    // Set after the last insert, since an insert may move the vector's values.
    out->values = out->copied;
    return out;
}

} // namespace

decoded_file decode_part_tokens_file(nd::array stored)
{
    // The byte count has to be taken before the pointer is moved into the result.
    auto tokens = decode_part_tokens(stored);
    // Counted as the tokens' bytes and one offset each, however they are held.
    const std::uint64_t bytes = tokens->bytes.size() + tokens->size() * sizeof(std::uint64_t);
    return {std::move(tokens), bytes};
}

// The count covers the values and the start table: three lists with 10 values in total come to 10
// * 4 + 4 * 8 = 72 bytes.
decoded_file decode_part_lists_file(nd::array stored)
{
    auto lists = decode_part_lists(stored);
    const std::uint64_t bytes =
        lists->values.size() * sizeof(std::int32_t) + lists->starts.size() * sizeof(std::uint64_t);
    return {std::move(lists), bytes};
}

// Counts four bytes per length even when the lengths are only viewed inside a larger stored array.
decoded_file decode_document_lengths_file(nd::array stored)
{
    auto lengths = document_lengths_of(stored);
    const std::uint64_t bytes = lengths->values.size() * sizeof(std::int32_t);
    return {std::move(lengths), bytes};
}

// inverted_postings_cache

std::optional<inverted_postings_cache::postings> inverted_postings_cache::find(const inverted_data_t* part) const
{
    // A hit does not move the entry, so eviction in insert() follows the order of storing and not
    // the order of use.
    std::lock_guard lock(mutex_);
    const auto it = by_part_.find(part);
    if (it == by_part_.end()) {
        return std::nullopt;
    }
    return it->second->loaded;
}

void inverted_postings_cache::store(std::shared_ptr<const void> payload, const inverted_data_t* part, postings loaded,
                                    std::uint64_t bytes)
{
    // Declared here so that replaced and evicted entries are destroyed when this function ends,
    // after insert() has released the mutex. Freeing large arrays or a whole payload would
    // otherwise hold up other searches.
    entry_list dropped;
    // Of `part`, `file` and `ranked`, in that order after the payload, a kept entry sets one at
    // most. The one that is set selects the index the entry is found by; with none set, it is the
    // map of unindexed rows.
    insert({std::move(payload), part, nullptr, nullptr, std::move(loaded), nullptr, bytes, {}, nullptr}, dropped);
}

std::shared_ptr<const void> inverted_postings_cache::find_file(const morvenic_core::datafile* file) const
{
    std::lock_guard lock(mutex_);
    // Looks up the address of the datafile handle, not the file it names. The payload held by the
    // entry keeps that address from being reused.
    const auto it = by_file_.find(file);
    return it == by_file_.end() ? nullptr : it->second->decoded;
}

void inverted_postings_cache::store_file(std::shared_ptr<const void> payload, const morvenic_core::datafile* file,
                                         std::shared_ptr<const void> decoded, std::uint64_t bytes)
{
    entry_list dropped;
    insert({std::move(payload), nullptr, file, nullptr, {}, std::move(decoded), bytes, {}, nullptr}, dropped);
}

std::shared_ptr<const part_ranks> inverted_postings_cache::find_ranks(const inverted_data_t* part) const
{
    std::lock_guard lock(mutex_);
    const auto it = by_ranks_.find(part);
    // The cast holds because by_ranks_ refers only to entries made by store_ranks, whose decoded
    // value is a part_ranks.
    return it == by_ranks_.end() ? nullptr : std::static_pointer_cast<const part_ranks>(it->second->decoded);
}

void inverted_postings_cache::store_ranks(std::shared_ptr<const void> payload, const inverted_data_t* part,
                                          std::shared_ptr<const part_ranks> ranks, std::uint64_t bytes)
{
    entry_list dropped;
    insert({std::move(payload), nullptr, nullptr, part, {}, std::move(ranks), bytes, {}, nullptr}, dropped);
}

unindexed_map_ptr inverted_postings_cache::find_unindexed(const unindexed_rows_key& key) const
{
    std::lock_guard lock(mutex_);
    // At most one map of unindexed rows is held. A different key is a miss but leaves the map
    // where it is, until a store replaces it.
    if (!unindexed_ || (*unindexed_)->unindexed_key != key) {
        return nullptr;
    }
    return (*unindexed_)->unindexed;
}

void inverted_postings_cache::store_unindexed(const unindexed_rows_key& key, unindexed_map_ptr map, std::uint64_t bytes)
{
    entry_list dropped;
    entry kept;
    kept.bytes = bytes;
    kept.unindexed_key = key;
    kept.unindexed = std::move(map);
    // insert() would return early here and leave the previous map in place. This branch removes
    // that map too, although the new one is too large to keep.
    if (bytes > byte_budget_) {
        std::lock_guard lock(mutex_);
        if (unindexed_) {
            erase_locked(*unindexed_, dropped);
        }
        return;
    }
    insert(std::move(kept), dropped);
}

void inverted_postings_cache::keep_unindexed_source(const unindexed_rows_key& key, nd::array values)
{
    // Declared before the lock, so the replaced values are freed after the mutex is released.
    std::optional<unindexed_source> released;
    std::lock_guard lock(mutex_);
    // Searches that read the same rows side by side keep the first's
    // values, which one build serves.
    if (source_ && source_->key == key) {
        return;
    }
    released.swap(source_);
    source_ = unindexed_source{key, std::move(values), false};
}

std::optional<nd::array> inverted_postings_cache::find_unindexed_source(const unindexed_rows_key& key) const
{
    std::lock_guard lock(mutex_);
    if (!source_ || source_->key != key) {
        return std::nullopt;
    }
    // Hands out the values without claiming them: a reader here does not stop a later claim.
    return source_->values;
}

// Gives the values to one caller per noted source: the first claim for a key succeeds, and further
// ones get nothing until the source has been dropped or replaced and noted afresh.
std::optional<nd::array> inverted_postings_cache::claim_unindexed_source(const unindexed_rows_key& key)
{
    std::lock_guard lock(mutex_);
    if (!source_ || source_->key != key || source_->claimed) {
        return std::nullopt;
    }
    source_->claimed = true;
    return source_->values;
}

void inverted_postings_cache::drop_unindexed_source(const unindexed_rows_key& key)
{
    std::optional<unindexed_source> released;
    std::lock_guard lock(mutex_);
    if (source_ && source_->key == key) {
        // Only the source of this key goes. If another search has noted newer rows meanwhile,
        // theirs stay.
        released.swap(source_);
    }
}

// The caller holds mutex_. Takes the entry out of the byte count and its index, then moves its
// list node to `dropped`, so that nothing is destroyed under the lock.
void inverted_postings_cache::erase_locked(entry_list::iterator it, entry_list& dropped)
{
    bytes_ -= it->bytes;
    if (it->part != nullptr) {
        by_part_.erase(it->part);
    } else if (it->ranked != nullptr) {
        by_ranks_.erase(it->ranked);
    } else if (it->file != nullptr) {
        by_file_.erase(it->file);
    } else {
        unindexed_.reset();
    }
    dropped.splice(dropped.end(), entries_, it);
}

void inverted_postings_cache::insert(entry kept, entry_list& dropped)
{
    // An entry larger than the whole budget is not kept, and nothing else is evicted in a vain
    // attempt to fit it.
    if (kept.bytes > byte_budget_) {
        return;
    }
    std::lock_guard lock(mutex_);
    // An entry with the same key goes first, so its bytes are not counted against its replacement
    // and its index slot is free.
    if (kept.part != nullptr) {
        if (const auto it = by_part_.find(kept.part); it != by_part_.end()) {
            erase_locked(it->second, dropped);
        }
    } else if (kept.ranked != nullptr) {
        if (const auto it = by_ranks_.find(kept.ranked); it != by_ranks_.end()) {
            erase_locked(it->second, dropped);
        }
    } else if (kept.file != nullptr) {
        if (const auto it = by_file_.find(kept.file); it != by_file_.end()) {
            erase_locked(it->second, dropped);
        }
    } else if (unindexed_) {
        erase_locked(*unindexed_, dropped);
    }
    // Evicts the longest-stored entries until the new one fits. With a budget of 100, entries of
    // 40 and 50 and a new one of 30, dropping the 40 is enough: 50 + 30 = 80.
    while (!entries_.empty() && bytes_ + kept.bytes > byte_budget_) {
        erase_locked(entries_.begin(), dropped);
    }
    // Notes that an entry came in for a payload outside the last applied list, for example from a
    // load that ended after its block was replaced. The next keep_payloads then sweeps even if its
    // list is unchanged. The map of unindexed rows belongs to no payload and is exempt.
    if (kept.unindexed == nullptr && !unapplied_since_ &&
        !std::binary_search(applied_.begin(), applied_.end(), kept.payload.get(), std::less<>())) {
        unapplied_since_ = true;
    }
    bytes_ += kept.bytes;
    entries_.push_back(std::move(kept));
    // A list iterator stays valid while other entries come and go, which is what lets the indexes
    // store it.
    const auto at = std::prev(entries_.end());
    if (at->part != nullptr) {
        by_part_[at->part] = at;
    } else if (at->ranked != nullptr) {
        by_ranks_[at->ranked] = at;
    } else if (at->file != nullptr) {
        by_file_[at->file] = at;
    } else {
        unindexed_ = at;
    }
}

void inverted_postings_cache::keep_blocks(const std::vector<indexed_block>& blocks)
{
    keep_payloads(applied_payloads(blocks));
}

// `applied` must be sorted by std::less, as applied_payloads returns it, since it is searched by
// bisection here and later in insert().
void inverted_postings_cache::keep_payloads(std::vector<const void*> applied)
{
    const auto is_applied = [&](const void* payload) {
        return std::binary_search(applied.begin(), applied.end(), payload, std::less<>());
    };
    entry_list dropped;
    {
        std::lock_guard lock(mutex_);
        // The usual case of a search over unchanged blocks: the same list, and nothing stored for
        // another payload since, so no entry can be stale.
        if (!unapplied_since_ && applied == applied_) {
            return;
        }
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Taken first, because erase_locked moves the node into `dropped` and its successor
            // would then be looked for in the wrong list.
            const auto next = std::next(it);
            if (it->unindexed == nullptr && !is_applied(it->payload.get())) {
                erase_locked(it, dropped);
            }
            it = next;
        }
        // Moved only after the sweep, since is_applied reads this vector by reference.
        applied_ = std::move(applied);
        unapplied_since_ = false;
    }
}

std::size_t inverted_postings_cache::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t inverted_postings_cache::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::shared_ptr<const inverted_hmaps_t> inverted_payload(const indexed_block& block)
{
    return block.shared_payload<inverted_hmaps_t>();
}

// Keeps the order of the blocks, so entry i describes block i. Each entry shares ownership of its
// payload.
indexed_block_list posting_blocks(const std::vector<indexed_block>& blocks)
{
    indexed_block_list out;
    out.reserve(blocks.size());
    for (const auto& block : blocks) {
        out.push_back({block.rows, inverted_payload(block)});
    }
    return out;
}

std::vector<const void*> applied_payloads(const std::vector<indexed_block>& blocks)
{
    std::vector<const void*> out;
    out.reserve(blocks.size());
    for (const auto& block : blocks) {
        out.push_back(block.data.get());
    }
    // Sorted for the binary searches and stripped of duplicates, so that two lists of the same
    // payloads compare equal whatever the order of their blocks. std::less gives a total order
    // even for unrelated pointers.
    std::sort(out.begin(), out.end(), std::less<>());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// inverted_index_holder: block file access

nd::dtype inverted_index_holder::column_dtype() const
{
    const auto held = column();
    // Without a column the dtype is object, for which build_block has nothing to build.
    return held ? held->type().element_type().dtype() : nd::dtype::object;
}

async::promise<std::shared_ptr<morvenic_core::datafile_reader>>
inverted_index_holder::open_block_file(const morvenic_core::datafile& file)
{
    if (!file) {
        // Reported through the promise, so callers have one path for failures instead of a throw
        // as well.
        return async::make_error_promise<std::shared_ptr<morvenic_core::datafile_reader>>(
            std::make_exception_ptr(morvenic::exception("An inverted index block names no datafile")));
    }
    return readers_.load()->get_reader(file, owner_state()->dataset_reader());
}

// Opens the file's reader, runs `read` on it and passes the outcome on. If that ends without a
// value, the holder's reader cache is first replaced by an empty one, so that a later read opens
// its files afresh.
async::promise<nd::array> inverted_index_holder::read_with_block_reader(const morvenic_core::datafile& file,
                                                                        block_read read, bool read_starts_only)
{
    // Kept for the whole read: the failure path must compare against the cache this read used, not
    // the one current by then.
    auto readers = readers_.load();
    if (!file) {
        return async::make_error_promise<nd::array>(
            std::make_exception_ptr(morvenic::exception("An inverted index block names no datafile")));
    }
    auto [handle, result] = async::make_promise_handle<nd::array>();
    readers->get_reader(file, owner_state()->dataset_reader())
        .then(std::move(read), read_starts_only ? async::targets::here() : on_workers())
        .then(
            [holder = self(), readers, handle = handle](async::result<nd::array>&& done) {
                if (done.has_value()) {
                    handle.set_value(std::move(done.value()));
                    return;
                }
                // Unless another failed read has replaced it already.
                auto expected = readers;
                auto fresh = std::make_shared<datafile_reader_cache>(readers->byte_budget());
                // Swaps only if the holder still uses the cache this read started with. If two
                // reads on the same cache fail, the first swap wins and the second leaves the
                // fresh cache alone.
                holder->readers_.compare_exchange_strong(expected, std::move(fresh));
                if (done.has_exception()) {
                    handle.set_exception(done.exception());
                } else {
                    // Neither a value nor an exception means the read was cancelled, and that is
                    // passed on as a cancellation. The result settles after the swap, so a retry
                    // in response to it sees the new cache.
                    handle.cancel();
                }
            },
            async::continuation_target::any_thread());
    return std::move(result);
}

async::promise<nd::array> inverted_index_holder::read_block_file(const morvenic_core::datafile& file, bool where_opened)
{
    return read_with_block_reader(
        file, [](std::shared_ptr<morvenic_core::datafile_reader> reader) { return reader->all_values(); },
        where_opened);
}

async::promise<nd::array> inverted_index_holder::read_block_value(const morvenic_core::datafile& file, std::int32_t row)
{
    return read_with_block_reader(
        file, [row](std::shared_ptr<morvenic_core::datafile_reader> reader) { return reader->lone_value(row); }, true);
}

async::promise<std::tuple<nd::array, nd::array>> inverted_index_holder::load_postings(const inverted_data_t& part)
{
    // Both reads are started before either is waited for, so keys and doc ids load side by side.
    auto keys = read_block_file(part.invertedTokenFile);
    auto doc_ids = read_block_file(part.invertedDocidsFile);
    return async::combine(std::move(keys), std::move(doc_ids));
}

// Returns the decoded file from the cache, from what the build kept, or by reading it. `file` must
// lie inside `payload`, since its address becomes the key. With `where_read` the decoding runs
// where the read ends and concurrent searches share one read; without it, the decoding goes to the
// workers and nothing is shared.
async::promise<std::shared_ptr<const void>>
inverted_index_holder::decoded_block_file(std::shared_ptr<const void> payload, const morvenic_core::datafile& file,
                                          file_decoder decode, bool where_read)
{
    if (auto held = postings_->find_file(&file)) {
        return async::make_fulfilled_promise(std::move(held));
    }
    if (auto kept = take_kept_file(payload, file)) {
        return async::make_fulfilled_promise(std::move(kept));
    }
    if (!where_read) {
        return read_block_file(file).then(
            [holder = self(), payload = std::move(payload), at = &file, decode = std::move(decode)](nd::array values) {
                auto [decoded, bytes] = decode(std::move(values));
                holder->postings_->store_file(std::move(payload), at, decoded, bytes);
                return decoded;
            },
            on_workers());
    }
    // A search's read of the file under way: this search waits for it.
    std::optional<async::shared_promise<std::shared_ptr<const void>>> under_way;
    {
        std::lock_guard lock(files_mutex_);
        if (const auto it = search_reads_.find(&file);
            it != search_reads_.end() && !it->second.decoded.ended_without_value()) {
            // Copied under the lock and waited for outside it, because the entry may be erased as
            // soon as the lock is released.
            under_way = it->second.decoded;
        }
    }
    if (under_way) {
        try {
            return under_way->get_promise();
        } catch (const async::shared_promise_cancelled&) {
            // Cancelled meanwhile: read as without it.
        }
    }
    // Two searches that both find none read the file each, as without the
    // entry: the read is started outside the lock, since its steps may run
    // at once on this thread.
    async::shared_promise<std::shared_ptr<const void>> decoded(
        read_block_file(file, true)
            .then(
                [holder = self(), payload, at = &file, decode = std::move(decode)](nd::array values) {
                    auto [decoded, bytes] = decode(std::move(values));
                    holder->postings_->store_file(payload, at, decoded, bytes);
                    return decoded;
                },
                async::targets::here()));
    std::uint64_t number = 0;
    {
        // Holds a payload displaced from the entry until the lock below is gone; it is declared
        // first and so destroyed last.
        std::shared_ptr<const void> released;
        std::lock_guard lock(files_mutex_);
        // Tells reads of the same file apart. If reads 7 and 8 overlap, the entry ends up with 8,
        // and the end of read 7 must not remove it.
        number = ++search_read_count_;
        auto& entry = search_reads_[&file];
        released = std::exchange(entry.payload, std::move(payload));
        entry.decoded = decoded;
        entry.number = number;
    }
    // The entry goes once the read settles, whichever way, unless a later
    // read of the file has taken its place.
    decoded.get_promise().then(
        [holder = self(), at = &file, number](async::result<std::shared_ptr<const void>>&&) {
            search_read gone;
            std::lock_guard lock(holder->files_mutex_);
            if (const auto it = holder->search_reads_.find(at);
                it != holder->search_reads_.end() && it->second.number == number) {
                gone = std::move(it->second);
                holder->search_reads_.erase(it);
            }
        },
        async::continuation_target::any_thread());
    return decoded.get_promise();
}

namespace {

// One stored file, whichever descriptor names it.
std::string stored_file_key(const morvenic_core::datafile& file)
{
    return fmt::format("{}@{}+{}", file->path, file->file_offset, file->file_length);
}

} // namespace

void inverted_index_holder::keep_decoded(std::string key, std::shared_ptr<const void> decoded, std::uint64_t bytes)
{
    // Kept files get half of the cache budget for themselves, counted apart from the entries of
    // the postings cache.
    const std::uint64_t budget = cache_budget() / 2;
    if (bytes > budget) {
        return;
    }
    std::list<kept_file> dropped;
    std::lock_guard lock(files_mutex_);
    // Makes room by giving up the files kept longest. The test above ensures that the new one fits
    // once the list is empty.
    while (!kept_files_.empty() && kept_bytes_ + bytes > budget) {
        kept_bytes_ -= kept_files_.front().bytes;
        dropped.splice(dropped.end(), kept_files_, kept_files_.begin());
    }
    kept_files_.push_back({std::move(key), std::move(decoded), bytes});
    kept_bytes_ += bytes;
}

// Removes what it returns: the caller moves it into the postings cache, so it is not counted in
// both places.
std::optional<inverted_index_holder::kept_file> inverted_index_holder::take_kept(const std::string& key)
{
    std::list<kept_file> taken;
    {
        std::lock_guard lock(files_mutex_);
        const auto it = std::find_if(kept_files_.begin(), kept_files_.end(),
                                     [&](const kept_file& kept) { return kept.key == key; });
        if (it == kept_files_.end()) {
            return std::nullopt;
        }
        kept_bytes_ -= it->bytes;
        // The list node itself is moved out, so the lock covers no copying and no freeing.
        taken.splice(taken.end(), kept_files_, it);
    }
    return std::move(taken.front());
}

void inverted_index_holder::keep_block_file(const morvenic_core::datafile& file, nd::array values,
                                            const file_decoder& decode)
{
    if (!file) {
        return;
    }
    // The decoding, the expensive part, runs before keep_decoded takes the lock.
    auto [decoded, bytes] = decode(std::move(values));
    keep_decoded(stored_file_key(file), std::move(decoded), bytes);
}

// Moves a file the build kept into the postings cache, now under its address and tied to
// `payload`. The decoded value is returned even if the cache finds it too large to hold.
std::shared_ptr<const void> inverted_index_holder::take_kept_file(std::shared_ptr<const void> payload,
                                                                  const morvenic_core::datafile& file)
{
    if (!file) {
        return nullptr;
    }
    {
        std::lock_guard lock(files_mutex_);
        // Spares the formatting of a key when nothing is kept. The lock is not held until the
        // take, so another search may get there first; take_kept then finds nothing and this
        // returns null.
        if (kept_files_.empty()) {
            return nullptr;
        }
    }
    auto kept = take_kept(stored_file_key(file));
    if (!kept) {
        return nullptr;
    }
    postings_->store_file(std::move(payload), &file, kept->decoded, kept->bytes);
    return kept->decoded;
}

namespace {

// What keep_block_postings holds for one part.
struct kept_postings {
    nd::array keys;
    nd::array doc_ids;
    // The stored sizes of the two files, the same measure the postings loader uses for arrays it
    // has read.
    std::uint64_t postings_bytes = 0;
    std::shared_ptr<const part_ranks> ranks;
    std::uint64_t rank_bytes = 0;
};

std::uint64_t rank_table_bytes(const part_ranks& ranks)
{
    // One byte per element of `ranks` and eight per key start.
    return ranks.ranks.size() + ranks.key_starts.size() * sizeof(std::uint64_t);
}

// The kept postings of a part, by both of its stored files.
std::string kept_postings_key(const inverted_data_t& part)
{
    // Names both files, since the pair is of use only if both match. The prefix sets these entries
    // apart from single decoded files in the same list, which are of another type.
    return fmt::format("postings {} {}", stored_file_key(part.invertedTokenFile),
                       stored_file_key(part.invertedDocidsFile));
}

} // namespace

void inverted_index_holder::keep_block_postings(const inverted_data_t& part, nd::array keys, nd::array doc_ids,
                                                std::uint64_t block_rows)
{
    if (!part.invertedTokenFile || !part.invertedDocidsFile) {
        return;
    }
    const std::uint64_t postings_bytes = stored_bytes(part.invertedTokenFile) + stored_bytes(part.invertedDocidsFile);
    // No table is made for what could not be kept: a table takes about a
    // byte per row.
    if (postings_bytes + block_rows > cache_budget() / 2) {
        return;
    }
    // Made from the doc ids before they are moved into the record below.
    auto ranks = std::make_shared<const part_ranks>(make_part_ranks(doc_ids, block_rows));
    auto kept = std::make_shared<kept_postings>();
    kept->postings_bytes = postings_bytes;
    kept->rank_bytes = rank_table_bytes(*ranks);
    kept->keys = std::move(keys);
    kept->doc_ids = std::move(doc_ids);
    kept->ranks = std::move(ranks);
    const std::uint64_t bytes = kept->postings_bytes + kept->rank_bytes;
    // keep_decoded checks the size again, now with the table's real bytes instead of the estimate
    // above.
    keep_decoded(kept_postings_key(part), std::move(kept), bytes);
}

// The counterpart of keep_block_postings: takes the kept record out and files it in the postings
// cache under the part's address.
std::optional<std::tuple<nd::array, nd::array>>
inverted_index_holder::take_kept_postings(const std::shared_ptr<const void>& payload, const inverted_data_t& part)
{
    if (!part.invertedTokenFile || !part.invertedDocidsFile) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(files_mutex_);
        if (kept_files_.empty()) {
            return std::nullopt;
        }
    }
    auto taken = take_kept(kept_postings_key(part));
    if (!taken) {
        return std::nullopt;
    }
    // The key decides the type: only keep_block_postings stores under a key made by
    // kept_postings_key.
    const auto kept = std::static_pointer_cast<const kept_postings>(taken->decoded);
    std::tuple<nd::array, nd::array> loaded{kept->keys, kept->doc_ids};
    // Stored as two entries with their own sizes, so that postings and ranks can be evicted
    // independently of each other.
    postings_->store(payload, &part, loaded, kept->postings_bytes);
    postings_->store_ranks(payload, &part, kept->ranks, kept->rank_bytes);
    return loaded;
}

// Answers from memory only. Null means that the file would have to be read, and no read is
// started.
std::shared_ptr<const void> inverted_index_holder::cached_block_file(std::shared_ptr<const void> payload,
                                                                     const morvenic_core::datafile& file)
{
    if (auto held = postings_->find_file(&file)) {
        return held;
    }
    return take_kept_file(std::move(payload), file);
}

// Starts loading a file in the background unless it is already in memory or being loaded. Nothing
// is returned; a search learns the state through the cache, loading_block_file and
// take_failed_load.
void inverted_index_holder::warm_block_file(std::shared_ptr<const void> payload, const morvenic_core::datafile& file,
                                            file_decoder decode)
{
    if (postings_->find_file(&file) || take_kept_file(payload, file)) {
        return;
    }
    {
        std::lock_guard lock(files_mutex_);
        // Entering the file claims the load: of two callers at once, only one inserts and goes on.
        // The entry's copy of the payload also keeps the file's address valid as a key.
        if (!warming_.try_emplace(&file, payload).second) {
            return;
        }
    }
    start_block_file_load(std::move(payload), file, std::move(decode));
}

// The file must already be entered in warming_, which both callers see to; the end of the load
// takes it out again.
void inverted_index_holder::start_block_file_load(std::shared_ptr<const void> payload,
                                                  const morvenic_core::datafile& file, file_decoder decode)
{
    // Detached, the load's failure is logged as well as noted.
    auto [handle, settled] = async::make_promise_handle<void>();
    decoded_block_file(std::move(payload), file, std::move(decode))
        .then(
            [holder = self(), at = &file, handle = handle](async::result<std::shared_ptr<const void>>&& done) {
                {
                    std::shared_ptr<const void> released;
                    std::lock_guard lock(holder->files_mutex_);
                    if (const auto loading = holder->warming_.find(at); loading != holder->warming_.end()) {
                        // A load that succeeded needs no further note, as the value was handed to
                        // the cache. One that failed or was cancelled moves to failed_loads_,
                        // where take_failed_load reports it once.
                        if (done.has_value()) {
                            released = std::move(loading->second);
                        } else {
                            holder->failed_loads_.insert_or_assign(at, std::move(loading->second));
                        }
                        holder->warming_.erase(loading);
                    }
                }
                // Settled after the maps are updated, so anything that follows sees the load as
                // finished.
                async::settle_as_done(handle, done);
            },
            async::continuation_target::any_thread());
    async::detach(std::move(settled));
}

namespace {

// Loads noted this long past their start are started by the next noting:
// their timer is gone (a forked child has none of its parent's timers).
// Far above any lateness of a timer on a busy machine.
constexpr auto deferred_load_overdue = std::chrono::seconds(1);

} // namespace

// Notes the files for a delayed start instead of loading them at once, so that the search at hand
// does not compete with its own warm-up.
void inverted_index_holder::warm_block_files_later(std::vector<block_file> files, const file_decoder& decode)
{
    std::vector<deferred_load> noted;
    noted.reserve(files.size());
    for (auto& [payload, file] : files) {
        // Done before files_mutex_ is locked, because take_kept_file locks it too. Files found in
        // either place need no load.
        if (postings_->find_file(file) == nullptr && take_kept_file(payload, *file) == nullptr) {
            noted.push_back({std::move(payload), file, decode});
        }
    }
    std::unique_lock lock(files_mutex_);
    for (auto& load : noted) {
        // A file already loading or noted is skipped. The others count as loading from now on,
        // although their read has not begun.
        if (warming_.try_emplace(load.file, load.payload).second) {
            deferred_loads_.push_back(std::move(load));
        }
    }
    // Tests all noted loads, not just those of this call, so a call that adds nothing can still
    // set off a batch that is overdue.
    if (deferred_loads_.empty()) {
        return;
    }
    schedule_deferred(lock);
}

// Queues a callback to run with the deferred loads. It is called with the holder, after the loads
// noted with it have been started.
void inverted_index_holder::start_with_noted_loads(deferred_start start)
{
    std::unique_lock lock(files_mutex_);
    deferred_starts_.push_back(std::move(start));
    schedule_deferred(lock);
}

// Decides when the noted work starts. It is entered with files_mutex_ held and gives it up before
// starting anything, since start_deferred_loads locks it again.
void inverted_index_holder::schedule_deferred(std::unique_lock<std::mutex>& lock)
{
    const auto now = std::chrono::steady_clock::now();
    bool schedule = false;
    bool start_now = false;
    std::uint64_t batch = 0;
    // A batch is already waiting for its timer, and what was just noted joins it. Only when the
    // due time lies more than the overdue limit back is the timer taken for lost and the batch
    // started here.
    if (deferred_due_) {
        start_now = now > *deferred_due_ + deferred_load_overdue;
    } else if (deferred_batch_ > 0) {
        // The first loads have started: these start at once.
        start_now = true;
    } else {
        deferred_due_ = now + std::chrono::milliseconds(deferred_load_delay_ms);
        // The count leaves 0 here, so once this batch has been taken, later notings go through the
        // branch above and are not delayed.
        batch = ++deferred_batch_;
        schedule = true;
    }
    lock.unlock();
    if (start_now) {
        start_deferred_loads();
        return;
    }
    if (!schedule) {
        return;
    }
    // A holder gone by the time it runs starts nothing; its destructor
    // cancels the timer.
    const std::weak_ptr<inverted_index_holder> weak = self();
    const auto timer = async::timer_manager::schedule(deferred_load_delay_ms, [weak] {
        if (const auto holder = weak.lock()) {
            holder->start_noted_loads();
        }
    });
    lock.lock();
    // Unless the timer has run already: the loads it started are not
    // noted any more.
    if (deferred_due_ && deferred_batch_ == batch) {
        deferred_timer_ = timer;
    }
}

inverted_index_holder::~inverted_index_holder()
{
    if (deferred_timer_) {
        async::timer_manager::cancel(*deferred_timer_);
    }
}

// What the timer runs. It finds nothing to do if an overdue batch was already started by a later
// noting.
void inverted_index_holder::start_noted_loads()
{
    {
        std::lock_guard lock(files_mutex_);
        if (deferred_loads_.empty() && deferred_starts_.empty()) {
            return;
        }
    }
    // Starting a load opens its file's reader: work for a worker, not for
    // the search or the timer's thread.
    const auto workers = async::general_bg_queue();
    if (!workers) {
        start_deferred_loads();
        return;
    }
    // The task owns the holder, which therefore cannot go away between the submission and the
    // start.
    workers.submit([holder = self()] { holder->start_deferred_loads(); });
}

void inverted_index_holder::start_deferred_loads()
{
    std::vector<deferred_load> taken;
    std::vector<deferred_start> starts;
    {
        std::lock_guard lock(files_mutex_);
        // The lists are emptied under the lock and worked through outside it: a load may finish at
        // once on this thread, and its end takes the same lock. A second caller finds them empty.
        taken.swap(deferred_loads_);
        starts.swap(deferred_starts_);
        // Clearing the due time marks the batch as started, so further notings start immediately.
        deferred_due_.reset();
        deferred_timer_.reset();
    }
    for (auto& load : taken) {
        start_block_file_load(std::move(load.payload), *load.file, std::move(load.decode));
    }
    const auto holder = self();
    for (auto& start : starts) {
        start(holder);
    }
}

// Reports a failure once: the note is removed, and a later call answers false unless another load
// of the file has failed since.
bool inverted_index_holder::take_failed_load(const morvenic_core::datafile& file)
{
    std::shared_ptr<const void> payload;
    std::lock_guard lock(files_mutex_);
    const auto failed = failed_loads_.find(&file);
    if (failed == failed_loads_.end()) {
        return false;
    }
    // The payload is released after the lock.
    payload = std::move(failed->second);
    failed_loads_.erase(failed);
    return true;
}

bool inverted_index_holder::loading_block_file(const morvenic_core::datafile& file)
{
    std::lock_guard lock(files_mutex_);
    // Also true for a load that is only noted and still waits for the timer.
    return warming_.contains(&file);
}

namespace {

// Each block's part entries (the address range of its payload's part list)
// with the payload holding them, so that a kept entry can keep its payload
// alive. Ordered by address: finding a part's owner is a binary search, and
// building it is one allocation, not one per part.
class part_owners {
public:
    explicit part_owners(const std::vector<indexed_block>& blocks)
    {
        ranges_.reserve(blocks.size());
        for (const auto& block : blocks) {
            // Blocks without a payload or without parts get no range, as there is no address in
            // them to look for.
            if (const auto payload = inverted_payload(block)) {
                const auto& parts = payload->invertedIndexData;
                if (!parts.empty()) {
                    // A half-open range: the end is the address just past the last part and
                    // belongs to no part of this list.
                    ranges_.push_back({address(parts.data()), address(parts.data() + parts.size()), block.data});
                }
            }
        }
        std::sort(ranges_.begin(), ranges_.end(), [](const range& a, const range& b) { return a.begin < b.begin; });
    }

    // The payload holding `part`, or null when no block's list holds it.
    [[nodiscard]] const std::shared_ptr<const void>* find(const inverted_data_t* part) const
    {
        const std::uintptr_t at = address(part);
        // Finds the first range that begins after the address and steps back one. With [100, 200)
        // and [300, 400), 150 steps back to the first and lies inside it, while 250 steps back to
        // the same range but is past its end.
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                   [](std::uintptr_t a, const range& r) { return a < r.begin; });
        if (it == ranges_.begin()) {
            return nullptr;
        }
        --it;
        // Points into ranges_, so the result may be used only as long as this object lives.
        return at < it->end ? &it->payload : nullptr;
    }

private:
    struct range {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        std::shared_ptr<const void> payload;
    };

    // Compared as integers, since the parts belong to separate allocations.
    static std::uintptr_t address(const inverted_data_t* p) { return reinterpret_cast<std::uintptr_t>(p); }

    std::vector<range> ranges_;
};

// Makes the function that a lookup calls for a part's keys and doc ids. It tries the cache, then
// what the build kept, then the files, and stores what it has read for the next search.
part_loader make_postings_loader(std::shared_ptr<inverted_index_holder> holder,
                                 std::shared_ptr<const part_owners> owners)
{
    return [holder = std::move(holder), owners = std::move(owners)](const inverted_data_t& part) {
        auto& cache = holder->postings_cache();
        if (auto held = cache.find(&part)) {
            return async::make_fulfilled_promise(std::move(*held));
        }
        const auto* owner = owners->find(&part);
        if (owner != nullptr) {
            if (auto kept = holder->take_kept_postings(*owner, part)) {
                return async::make_fulfilled_promise(std::move(*kept));
            }
        }
        auto loaded = holder->load_postings(part);
        // A part outside the given blocks is read but not cached: without an owner, nothing would
        // keep its address valid as a key.
        if (owner == nullptr) {
            return loaded;
        }
        const std::uint64_t bytes = stored_bytes(part.invertedTokenFile) + stored_bytes(part.invertedDocidsFile);
        return std::move(loaded).then(
            [holder, payload = *owner, at = &part, bytes](std::tuple<nd::array, nd::array> postings) {
                holder->postings_cache().store(payload, at, postings, bytes);
                return postings;
            },
            async::continuation_target::any_thread());
    };
}

// Makes the function that supplies a part's rank table. With `make` false it only looks in the
// cache, so a caller can use a table that exists without paying for a new one.
part_rank_source make_rank_source(std::shared_ptr<inverted_index_holder> holder,
                                  std::shared_ptr<const part_owners> owners)
{
    return [holder = std::move(holder), owners = std::move(owners)](const inverted_data_t& part,
                                                                    const nd::array& doc_ids, std::uint64_t block_rows,
                                                                    bool make) -> std::shared_ptr<const part_ranks> {
        auto& cache = holder->postings_cache();
        if (auto held = cache.find_ranks(&part)) {
            return held;
        }
        const auto* owner = owners->find(&part);
        if (!make || owner == nullptr) {
            return nullptr;
        }
        // Two searches may make the same table at once; either one kept
        // is the same table. A part that cannot have one is kept empty, so
        // that it is not tried again.
        auto made = std::make_shared<const part_ranks>(make_part_ranks(doc_ids, block_rows));
        cache.store_ranks(*owner, &part, made, rank_table_bytes(*made));
        return made;
    };
}

} // namespace

void inverted_index_holder::drop_unapplied(const std::vector<indexed_block>& blocks)
{
    auto applied = applied_payloads(blocks);
    // Passes a copy, because the list is needed again below for the failure notes.
    postings_->keep_payloads(applied);
    // Failures noted for blocks no longer applied concern no search.
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(files_mutex_);
    std::erase_if(failed_loads_, [&](auto& failed) {
        if (std::binary_search(applied.begin(), applied.end(), failed.second.get(), std::less<>())) {
            return false;
        }
        released.push_back(std::move(failed.second));
        return true;
    });
}

// The loader for one set of blocks. Entries of other blocks are dropped first, so each search also
// tidies the cache.
part_loader inverted_index_holder::postings_loader(const std::vector<indexed_block>& blocks)
{
    drop_unapplied(blocks);
    return make_postings_loader(self(), std::make_shared<const part_owners>(blocks));
}

inverted_index_holder::part_sources inverted_index_holder::search_sources(const std::vector<indexed_block>& blocks)
{
    drop_unapplied(blocks);
    // Both functions share one owner table, which is built once per search and lives as long as
    // either of them.
    auto owners = std::make_shared<const part_owners>(blocks);
    return {make_postings_loader(self(), owners), make_rank_source(self(), owners)};
}

} // namespace morvenic::impl
