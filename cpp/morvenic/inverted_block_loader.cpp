/*
 * Reads the files of inverted index blocks when they are asked for and keeps the results in a
 * cache bounded by bytes. Cache keys are addresses of objects inside a block's payload, so each
 * entry also holds that payload, which keeps the address from being reused while the entry exists.
 * Both loading paths ask the cache first, read on a miss and store what they got. Making a
 * postings loader first drops the entries of blocks that are no longer in the list.
 */
#include "morvenic/inverted_block_loader.hpp"

#include <unordered_map>
#include <utility>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "morvenic/column.hpp"
#include "morvenic/data_container_base.hpp"
#include "morvenic/datafile_reader_cache.hpp"
#include "morvenic/exceptions.hpp"
#include "morvenic/index_holders.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"

namespace morvenic::impl {

namespace {

async::continuation_target on_workers() { return async::targets::on_queue_or_here(async::general_bg_queue()); }

// An empty file reference counts as 0 bytes.
std::uint64_t stored_bytes(const morvenic_core::datafile& file) { return file ? file->bytes : 0; }

} // namespace

// inverted_postings_cache

std::optional<inverted_postings_cache::postings> inverted_postings_cache::find(const inverted_data_t* part) const
{
    std::lock_guard lock(mutex_);
    const auto it = by_part_.find(part);
    if (it == by_part_.end()) {
        return std::nullopt;
    }
    // Copied out under the lock, so the caller's result does not depend on the entry staying in
    // the cache.
    return it->second->loaded;
}

void inverted_postings_cache::store(std::shared_ptr<const void> payload, const inverted_data_t* part,
                                    postings loaded, std::uint64_t bytes)
{
    // Receives the entries that insert pushes out, so they are destroyed here, after insert has
    // released the mutex.
    entry_list dropped;
    insert({std::move(payload), part, nullptr, std::move(loaded), nullptr, bytes}, dropped);
}

std::shared_ptr<const void> inverted_postings_cache::find_file(const morvenic_core::datafile* file) const
{
    std::lock_guard lock(mutex_);
    const auto it = by_file_.find(file);
    return it == by_file_.end() ? nullptr : it->second->decoded;
}

void inverted_postings_cache::store_file(std::shared_ptr<const void> payload, const morvenic_core::datafile* file,
                                         std::shared_ptr<const void> decoded, std::uint64_t bytes)
{
    entry_list dropped;
    // The null part marks this as a file entry; insert and erase_locked choose the map to use by
    // that pointer.
    insert({std::move(payload), nullptr, file, {}, std::move(decoded), bytes}, dropped);
}

// The caller must hold the mutex. The list node is moved to dropped rather than destroyed, so no
// payload is freed under the lock.
void inverted_postings_cache::erase_locked(entry_list::iterator it, entry_list& dropped)
{
    bytes_ -= it->bytes;
    if (it->part != nullptr) {
        by_part_.erase(it->part);
    } else {
        by_file_.erase(it->file);
    }
    dropped.splice(dropped.end(), entries_, it);
}

void inverted_postings_cache::insert(entry kept, entry_list& dropped)
{
    // An item larger than the whole budget is not kept; it could not fit even after evicting
    // everything else.
    if (kept.bytes > byte_budget_) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Two misses on the same key can both load and store it. The earlier entry is removed first,
    // so its bytes are not counted twice and no list entry is left without a map key.
    if (kept.part != nullptr) {
        if (const auto it = by_part_.find(kept.part); it != by_part_.end()) {
            erase_locked(it->second, dropped);
        }
    } else if (const auto it = by_file_.find(kept.file); it != by_file_.end()) {
        erase_locked(it->second, dropped);
    }
    // Evicts in order of insertion, since lookups do not move entries. With a budget of 100,
    // entries of 40 and 50 and a new one of 30, the 40 goes and the total becomes 80.
    while (!entries_.empty() && bytes_ + kept.bytes > byte_budget_) {
        erase_locked(entries_.begin(), dropped);
    }
    bytes_ += kept.bytes;
    entries_.push_back(std::move(kept));
    // The argument has been moved from, so the key is read from the stored node. List iterators
    // stay valid as other entries come and go, which lets the maps hold them.
    const auto at = std::prev(entries_.end());
    if (at->part != nullptr) {
        by_part_[at->part] = at;
    } else {
        by_file_[at->file] = at;
    }
}

void inverted_postings_cache::keep_blocks(const std::vector<indexed_block>& blocks)
{
    std::unordered_map<const void*, bool> applied;
    for (const auto& block : blocks) {
        applied.emplace(block.data.get(), true);
    }
    entry_list dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Taken before the erase: splicing moves the node into dropped, where its successor
            // would no longer be one of entries_.
            const auto next = std::next(it);
            if (!applied.contains(it->payload.get())) {
                erase_locked(it, dropped);
            }
            it = next;
        }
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
    // The cast is unchecked, so the block's data must really be an inverted_hmaps_t. The result
    // shares ownership with the block.
    return std::static_pointer_cast<const inverted_hmaps_t>(block.data);
}

indexed_block_list posting_blocks(const std::vector<indexed_block>& blocks)
{
    indexed_block_list out;
    out.reserve(blocks.size());
    for (const auto& block : blocks) {
        out.push_back({block.rows, inverted_payload(block)});
    }
    return out;
}

// inverted_index_holder: block file access

nd::dtype inverted_index_holder::column_dtype() const
{
    const auto held = column();
    // Falls back to object when the column is already gone.
    return held ? held->type().element_type().dtype() : nd::dtype::object;
}

async::promise<std::shared_ptr<morvenic_core::datafile_reader>>
inverted_index_holder::open_block_file(const morvenic_core::datafile& file)
{
    if (!file) {
        return async::make_error_promise<std::shared_ptr<morvenic_core::datafile_reader>>(
            std::make_exception_ptr(morvenic::exception("An inverted index block names no datafile")));
    }
    return readers_->get_reader(file, owner_state()->dataset_reader());
}

async::promise<nd::array> inverted_index_holder::read_block_file(const morvenic_core::datafile& file)
{
    return open_block_file(file).then(
        [](std::shared_ptr<morvenic_core::datafile_reader> reader) { return reader->all_values(); }, on_workers());
}

async::promise<std::tuple<nd::array, nd::array>> inverted_index_holder::load_postings(const inverted_data_t& part)
{
    // Both reads are started before either is waited for.
    auto keys = read_block_file(part.invertedTokenFile);
    auto doc_ids = read_block_file(part.invertedDocidsFile);
    return async::combine(std::move(keys), std::move(doc_ids));
}

async::promise<std::shared_ptr<const void>> inverted_index_holder::decoded_block_file(
    std::shared_ptr<const void> payload, const morvenic_core::datafile& file, file_decoder decode)
{
    // The key is the address of the file reference, so it must lie inside the payload passed along
    // with it.
    if (auto held = postings_->find_file(&file)) {
        return async::make_fulfilled_promise(std::move(held));
    }
    return read_block_file(file).then(
        [holder = self(), payload = std::move(payload), at = &file, decode = std::move(decode)](nd::array values) {
            auto [decoded, bytes] = decode(std::move(values));
            // The decoded value is returned even when the cache declines it for its size.
            holder->postings_->store_file(std::move(payload), at, decoded, bytes);
            return decoded;
        },
        on_workers());
}

part_loader inverted_index_holder::postings_loader(const std::vector<indexed_block>& blocks)
{
    postings_->keep_blocks(blocks);
    // Each part entry to the payload holding it, so that a kept entry can
    // keep its payload alive.
    auto owners = std::make_shared<std::unordered_map<const inverted_data_t*, std::shared_ptr<const void>>>();
    for (const auto& block : blocks) {
        if (const auto payload = inverted_payload(block)) {
            for (const auto& part : payload->invertedIndexData) {
                // The loader shares ownership of these payloads, so the part addresses used as
                // keys stay valid for as long as the loader exists.
                owners->emplace(&part, block.data);
            }
        }
    }
    return [holder = self(), owners](const inverted_data_t& part) {
        if (auto held = holder->postings_->find(&part)) {
            return async::make_fulfilled_promise(std::move(*held));
        }
        const auto owner = owners->find(&part);
        auto loaded = holder->load_postings(part);
        // A part from outside the given blocks is still loaded but not cached, because there is no
        // payload to keep its address valid.
        if (owner == owners->end()) {
            return loaded;
        }
        // The entry is charged by the sizes recorded for its two files, not by measuring the
        // loaded arrays: files of 300 and 100 bytes cost 400.
        const std::uint64_t bytes = stored_bytes(part.invertedTokenFile) + stored_bytes(part.invertedDocidsFile);
        return std::move(loaded).then(
            [holder, payload = owner->second, at = &part, bytes](std::tuple<nd::array, nd::array> postings) {
                holder->postings_->store(payload, at, postings, bytes);
                return postings;
            },
            async::continuation_target::any_thread());
    };
}

} // namespace morvenic::impl
