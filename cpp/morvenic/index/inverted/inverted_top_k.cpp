#include "morvenic/index/inverted/inverted_top_k.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "async/result.hpp"
#include "async/shared_promise.hpp"
#include "async/task.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/container/row_position_finder.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/bm25_similarity.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic/index/inverted/posting/text_postings.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/expr.hpp"
#include "query_core/order_similarity.hpp"
#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::morvenic_index_type;
using owner_ptr = std::shared_ptr<data_container_base>;
using holder_ptr = std::shared_ptr<inverted_index_holder>;
using block_rows_t = icm::index_mapping_t<std::uint64_t>;

async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

[[noreturn]] void corrupt(const std::string& what)
{
    throw morvenic::exception(fmt::format("Index data is corrupt: {}", what));
}

const inverted_hmaps_t& inverted_data_of(const indexed_block& block)
{
    const auto* data = block.payload<inverted_hmaps_t>();
    if (data == nullptr) {
        corrupt("an inverted block without data");
    }
    return *data;
}

std::string_view bytes_of(const nd::array& a)
{
    const auto d = a.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The text of a stored bound: the scalar itself or element 0.
std::string text_bound(const nd::array& bound)
{
    if (bound.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    if (bound.ndim() == 0) {
        return std::string(bytes_of(bound));
    }
    const nd::array element = bound[0];
    return std::string(bytes_of(element));
}

std::int32_t saturated_int32(std::uint64_t n) noexcept
{
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// The current position of the block's row `local` when that row is still in
// the container and the filter lets it through; a row outside the block
// means the postings are corrupt. The container's state lock is held.
std::optional<std::uint64_t> live_position(const block_rows_t& rows, std::int32_t local, const row_id_index& ids,
                                           const top_k_filter& filter)
{
    if (local < 0 || static_cast<std::uint64_t>(local) >= rows.size()) {
        corrupt(fmt::format("row {} outside a block of {} rows", local, rows.size()));
    }
    const auto id = rows[static_cast<std::size_t>(local)];
    if (!ids.contains(id)) {
        return std::nullopt;
    }
    const auto row = ids.position_of(id);
    if (filter && !filter->contains(row)) {
        return std::nullopt;
    }
    return row;
}

using lengths_ptr = std::shared_ptr<const block_document_lengths>;
using tokens_ptr = std::shared_ptr<const part_tokens>;
// A block's document lengths, decoded once while the block stays applied.
async::promise<lengths_ptr> block_lengths_of(const holder_ptr& holder, const indexed_block& block)
{
    return holder
        ->decoded_block_file(block.data, inverted_data_of(block).documentLengthFile, decode_document_lengths_file, true)
        .then(
            [](std::shared_ptr<const void> held) {
                return std::static_pointer_cast<const block_document_lengths>(held);
            },
            async::targets::here());
}

// The column's rows [first, end) as stored values.
async::promise<nd::array> read_rows(const holder_ptr& holder, std::uint64_t first, std::uint64_t end)
{
    return holder->locked_column()->request_range(static_cast<std::int64_t>(first), static_cast<std::int64_t>(end), {},
                                                  nullptr);
}

// The rows no block covers yet: positions [first, end) of the container,
// while the rows and the column's values carried `stamp`.
struct uncovered_rows {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t stamp = 0;
};

// Changes whenever the container's rows or the column's values change.
// The caller holds the container's state lock.
std::uint64_t data_stamp_locked(const data_container_base& owner, const morvenic::column_view& column)
{
    return std::max(owner.row_ids().change_stamp(), column.change_stamp());
}

// Against the search's own copy of the blocks: a block applied since the
// copy was taken is not searched, so its rows are read from the column.
uncovered_rows uncovered_rows_of(const std::vector<indexed_block>& blocks, const owner_ptr& owner,
                                 const morvenic::column_view& column)
{
    return owner->with_state([&] {
        const auto& ids = owner->row_ids();
        return uncovered_rows{covered_rows(blocks, ids), ids.size(), data_stamp_locked(*owner, column)};
    });
}

// A part's tokens, decoded once while its block stays applied.
async::promise<tokens_ptr> part_tokens_of(const holder_ptr& holder, const indexed_block& block,
                                          const inverted_data_t& part)
{
    return holder->decoded_block_file(block.data, part.invertedTokenFile, decode_part_tokens_file, true)
        .then([](std::shared_ptr<const void> held) { return std::static_pointer_cast<const part_tokens>(held); },
              async::targets::here());
}

using lists_ptr = std::shared_ptr<const part_lists>;
// A part's doc-id or term-frequency lists, decoded once while its block
// stays applied.
async::promise<lists_ptr> part_lists_of(const holder_ptr& holder, const std::shared_ptr<const void>& payload,
                                        const morvenic_core::datafile& file)
{
    return holder->decoded_block_file(payload, file, decode_part_lists_file)
        .then([](std::shared_ptr<const void> held) { return std::static_pointer_cast<const part_lists>(held); },
              async::targets::here());
}

// List `at` of one of a part's list files, read alone from storage.
async::promise<bm25_vector<std::int32_t>> read_list(const holder_ptr& holder, const morvenic_core::datafile& file,
                                                    std::uint64_t at)
{
    if (at > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        corrupt(fmt::format("token {} past the rows a datafile can hold", at));
    }
    return holder->read_block_value(file, static_cast<std::int32_t>(at))
        .then([](nd::array list) { return stored_int32_values(list); }, async::targets::here());
}

// ---- BM25 ----

// One token's kept postings in one block; `block` is the block's place
// among the blocks whose lengths the query reads.
struct chunk_postings {
    std::size_t block = 0;
    bm25_vector<std::int32_t> row_positions;
    bm25_vector<std::int32_t> term_frequencies;
    bm25_vector<std::int32_t> local_rows;
    // The length of each posting's row, in posting order, when the block's
    // lengths were read for these rows alone (mapped_lengths); empty and
    // false when the query takes them from the block's whole lengths.
    bm25_vector<std::int32_t> document_lengths;
    bool lengths_gathered = false;
};

// A block's document lengths in a local datafile of int32 rows stored one
// after another after its header (a static datafile, as the build writes
// them), copied out of the file's mapping for the rows a query's postings
// hold instead of read whole: the first search after open then waits for
// no read of the block's largest file, only for a few of its pages.
struct mapped_lengths {
    std::shared_ptr<const storage::open_file> file;
    // Where row 0's value starts in the file, the rows, and the end of the
    // datafile's bytes in it.
    std::uint64_t first_value = 0;
    std::uint64_t rows = 0;
    std::uint64_t file_end = 0;
};
using mapped_lengths_ptr = std::shared_ptr<const mapped_lengths>;

bool stores_int32(const morvenic_core::datafile& file)
{
    return std::visit(
        [](const auto& format) {
            if constexpr (std::is_same_v<std::decay_t<decltype(format)>, std::monostate>) {
                return false;
            } else {
                return !format.type.is_struct() && format.type.dtype() == nd::dtype::int32;
            }
        },
        file->format);
}

// Where a block's lengths would be mapped from: the local file and the
// place of its values, made from the block's record alone (no system call);
// none when they are to be read whole: the store is not a local folder or
// the file is laid out otherwise.
struct lengths_mapping_plan {
    std::string path;
    std::uint64_t first_value = 0;
    std::uint64_t rows = 0;
    std::uint64_t file_end = 0;
};

std::optional<lengths_mapping_plan> lengths_mapping_of(const holder_ptr& holder, const indexed_block& block)
{
    const auto& file = inverted_data_of(block).documentLengthFile;
    if (!file || file->path.empty() || !file->is_static || file->size < 0 || file->header_size < 0 ||
        !stores_int32(file)) {
        return std::nullopt;
    }
    // The values as rows of their own, or as the one row of a list (as the
    // build writes them).
    std::uint64_t rows = 0;
    if (file->shape.size() == 1) {
        rows = static_cast<std::uint64_t>(file->size);
    } else if (file->shape.size() == 2 && file->size == 1 && file->shape[1] >= 0) {
        rows = static_cast<std::uint64_t>(file->shape[1]);
    } else {
        return std::nullopt;
    }
    const auto reader = holder->owner_state()->dataset_reader();
    const auto root = reader ? storage::local_root_of(*reader) : std::string();
    if (root.empty()) {
        return std::nullopt;
    }
    lengths_mapping_plan out;
    out.rows = rows;
    out.first_value = file->file_offset + static_cast<std::uint64_t>(file->header_size);
    // A stored descriptor whose sizes pass the address space is read whole,
    // which reports it.
    if (out.first_value < file->file_offset ||
        rows > (std::numeric_limits<std::uint64_t>::max() - out.first_value) / sizeof(std::int32_t)) {
        return std::nullopt;
    }
    const auto values_end = out.first_value + out.rows * sizeof(std::int32_t);
    out.file_end = file->file_length != 0 ? file->file_offset + file->file_length : values_end;
    if (values_end > out.file_end) {
        return std::nullopt;
    }
    out.path = root + file->path;
    return out;
}

// The lengths of `plan` as mapped_lengths, or null when they are to be read
// whole: the file cannot be opened or mapped.
mapped_lengths_ptr map_lengths(const lengths_mapping_plan& plan)
{
    auto opened = storage::shared_open_files().open(plan.path);
    if (!opened || !opened->mapping(plan.file_end)) {
        return nullptr;
    }
    auto out = std::make_shared<mapped_lengths>();
    out->file = std::move(opened);
    out->first_value = plan.first_value;
    out->rows = plan.rows;
    out->file_end = plan.file_end;
    return out;
}

// Whether a block's lengths are mapped, for every part of the query that
// needs them: known from the start, or found on a worker (`pending`).
struct mapped_source {
    mapped_lengths_ptr known;
    std::optional<async::shared_promise<mapped_lengths_ptr>> pending;

    // Calls `then` with the mapped lengths (or null): here when they are
    // known, else where they are found.
    template <typename F>
    auto with(F then) const -> std::invoke_result_t<F&, mapped_lengths_ptr>
    {
        if (!pending) {
            return then(known);
        }
        return pending->get_promise().then(std::move(then), async::targets::here());
    }
};

// The lengths of the postings' rows out of `lengths`, either a block's whole
// lengths or, when null, those copied out of `mapped`; false when the copy
// found the file shortened or unmappable, which the whole read then reports.
bool gather_lengths(chunk_postings& chunk, const block_document_lengths* lengths, const mapped_lengths& mapped)
{
    const auto rows = lengths != nullptr ? lengths->values.size() : mapped.rows;
    for (const auto local : chunk.local_rows) {
        if (local < 0 || static_cast<std::uint64_t>(local) >= rows) {
            corrupt(fmt::format("row {} outside a block of {} rows", local, rows));
        }
    }
    chunk.document_lengths.resize(chunk.local_rows.size());
    if (lengths != nullptr) {
        for (std::size_t i = 0; i < chunk.local_rows.size(); ++i) {
            chunk.document_lengths[i] = lengths->values[static_cast<std::size_t>(chunk.local_rows[i])];
        }
    } else {
        std::vector<storage::guarded_copy_item> items;
        items.reserve(chunk.local_rows.size());
        for (std::size_t i = 0; i < chunk.local_rows.size(); ++i) {
            items.push_back(
                {mapped.first_value + static_cast<std::uint64_t>(chunk.local_rows[i]) * sizeof(std::int32_t),
                 reinterpret_cast<std::uint8_t*>(&chunk.document_lengths[i]), sizeof(std::int32_t)});
        }
        if (!items.empty() &&
            mapped.file->copy_mapped(items, mapped.file_end) != storage::open_file::copy_outcome::copied) {
            chunk.document_lengths.clear();
            return false;
        }
    }
    chunk.lengths_gathered = true;
    return true;
}

// The chunk with the lengths of its postings' rows when its block's lengths
// are mapped; as it is otherwise. A copy that fails reads the block's
// lengths whole, which fails the search with the storage's error when the
// file is still short.
async::promise<chunk_postings> with_mapped_lengths(const holder_ptr& holder, const std::shared_ptr<const void>& payload,
                                                   const mapped_lengths_ptr& mapped, chunk_postings chunk)
{
    if (!mapped || gather_lengths(chunk, nullptr, *mapped)) {
        return async::make_fulfilled_promise(std::move(chunk));
    }
    return block_lengths_of(holder, indexed_block{{}, payload})
        .then(
            [chunk = std::move(chunk), mapped](lengths_ptr lengths) mutable {
                gather_lengths(chunk, lengths.get(), *mapped);
                return std::move(chunk);
            },
            async::targets::here());
}

// The same once it is known whether the block's lengths are mapped: at once
// when it is, else where that is found.
async::promise<chunk_postings> with_mapped_lengths(const holder_ptr& holder, const std::shared_ptr<const void>& payload,
                                                   const mapped_source& mapped, chunk_postings chunk)
{
    return mapped.with([holder, payload, chunk = std::move(chunk)](mapped_lengths_ptr lengths) mutable {
        return with_mapped_lengths(holder, payload, lengths, std::move(chunk));
    });
}

// The rows the blocks cover whose values an update replaced; null when
// there are none.
using replaced_ptr = std::shared_ptr<const replaced_rows>;

// The postings of one token in one block (its block-local rows and term
// frequencies): the rows still present, allowed by the filter and not
// replaced by an update, as positions.
chunk_postings extract_postings(bm25_stored_int32s locals, bm25_stored_int32s frequencies, const block_rows_t& rows,
                                const owner_ptr& owner, const top_k_filter& filter, const replaced_ptr& replaced)
{
    if (locals.size() != frequencies.size()) {
        corrupt("posting lists of different lengths");
    }
    chunk_postings out;
    out.row_positions.reserve(locals.size());
    out.term_frequencies.reserve(locals.size());
    out.local_rows.reserve(locals.size());
    owner->with_state([&] {
        row_position_finder finder(owner->row_ids());
        for (std::size_t i = 0; i < locals.size(); ++i) {
            const auto local = locals[i];
            if (local < 0 || static_cast<std::uint64_t>(local) >= rows.size()) {
                corrupt(fmt::format("row {} outside a block of {} rows", local, rows.size()));
            }
            const auto id = rows[static_cast<std::size_t>(local)];
            std::uint64_t row = 0;
            if (!finder.find(id, row) || (filter && !filter->contains(row)) || (replaced && replaced->holds(id))) {
                continue;
            }
            out.row_positions.push_back(saturated_int32(row));
            out.term_frequencies.push_back(frequencies[i]);
            out.local_rows.push_back(local);
        }
    });
    return out;
}

// Whether the container's rows and the column's values still carry the
// stamp `key` was taken under.
bool still_current(const holder_ptr& holder, const owner_ptr& owner, const unindexed_rows_key& key)
{
    const auto column = holder->column();
    return column != nullptr && owner->with_state([&] { return data_stamp_locked(*owner, *column); }) == key.stamp;
}

// Builds the whole posting map of the rows no block covers from the values
// a search kept under `key`, behind the pool's other work, and keeps it for
// the searches after it; the kept values go once the build settles. Nobody
// waits for it: a failed build is logged and leaves no map, so the next
// search reads the rows again. Started once per kept values.
void build_unindexed_map(const holder_ptr& holder, const owner_ptr& owner, const unindexed_rows_key& key)
{
    auto values = holder->postings_cache().claim_unindexed_source(key);
    if (!values) {
        return;
    }
    async::promise<unindexed_map_ptr> built = [&] {
        try {
            return build_text_postings(*values, key.kind, false, build_pace::background);
        } catch (...) {
            return async::make_error_promise<unindexed_map_ptr>(std::current_exception());
        }
    }();
    values.reset();
    auto [handle, settled] = async::make_promise_handle<void>();
    std::move(built).then(
        [holder, owner, key, handle = handle](async::result<unindexed_map_ptr>&& done) {
            if (done.has_value() && still_current(holder, owner, key)) {
                const auto& map = done.value();
                holder->postings_cache().store_unindexed(key, map, map->bytes());
            }
            holder->postings_cache().drop_unindexed_source(key);
            async::settle_as_done(handle, done);
        },
        async::continuation_target::any_thread());
    async::detach(std::move(settled));
}

// The parts whose lists one search read alone. Their whole lists are loaded
// in the background for the searches after it, noted once its scores are
// out and started a moment later (warm_block_files_later): loaded at once,
// those files (every list of every part touched) would be read and decoded
// while the search still waits for its own few lists, and while the query
// builds its result from the scores.
// The search's continuations note parts from several workers at once, so
// the list is reached only through the members, under the lock. The
// posting map of the rows no block covers that the search looked its
// tokens up in is built with those loads, once they start: built at once,
// its tokenizing of every row on half the workers held up the handing over
// of the search's result by a few milliseconds.
class deferred_list_loads {
public:
    void note(std::shared_ptr<const void> payload, const inverted_data_t* part)
    {
        std::lock_guard lock(mutex_);
        parts_.emplace_back(std::move(payload), part);
    }

    // Notes the loads of the lists noted so far with the holder, which skips
    // the lists it holds or is loading already.
    void start(const holder_ptr& holder)
    {
        std::vector<std::pair<std::shared_ptr<const void>, const inverted_data_t*>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(parts_);
        }
        if (!taken.empty()) {
            std::vector<inverted_index_holder::block_file> files;
            files.reserve(2 * taken.size());
            for (const auto& [payload, part] : taken) {
                files.push_back({payload, &part->invertedDocidsFile});
                files.push_back({payload, &part->invertedTermFrequencyFile});
            }
            holder->warm_block_files_later(std::move(files), decode_part_lists_file);
        }
        std::optional<std::pair<owner_ptr, unindexed_rows_key>> tail;
        {
            std::lock_guard lock(mutex_);
            tail.swap(tail_);
        }
        if (tail) {
            // The holder keeps the start; the container is not kept alive by
            // it.
            holder->start_with_noted_loads(
                [owner = std::weak_ptr<data_container_base>(tail->first), key = tail->second](const holder_ptr& held) {
                    if (const auto alive = owner.lock()) {
                        build_unindexed_map(held, alive, key);
                    }
                });
        }
    }

    // The posting map of the rows no block covers, built from the values
    // kept under `key` once the search is done.
    void note_unindexed(owner_ptr owner, const unindexed_rows_key& key)
    {
        std::lock_guard lock(mutex_);
        tail_.emplace(std::move(owner), key);
    }

private:
    std::mutex mutex_;
    // Each part with the payload of its block, which keeps the part alive.
    std::vector<std::pair<std::shared_ptr<const void>, const inverted_data_t*>> parts_;
    std::optional<std::pair<owner_ptr, unindexed_rows_key>> tail_;
};
using deferred_loads_ptr = std::shared_ptr<deferred_list_loads>;

// The postings of `token` in `part` of `block`, whose lengths are the
// query's `slot`-th, once `tokens` (the part's tokens) are in. From the
// part's lists in memory when the holder keeps them; otherwise the token's
// two lists are read alone, and the part is noted in `loads`, whose whole
// lists the search loads once it is done. Each step runs where what it
// waited for arrived.
async::promise<chunk_postings> token_postings(const holder_ptr& holder, const owner_ptr& owner,
                                              const indexed_block& block, std::shared_ptr<const inverted_data_t> part,
                                              std::variant<tokens_ptr, async::promise<tokens_ptr>> tokens,
                                              const std::string& token, const top_k_filter& filter, std::size_t slot,
                                              const replaced_ptr& replaced, const deferred_loads_ptr& loads,
                                              const mapped_source& mapped)
{
    auto in_part = [holder, owner, payload = block.data, rows = block.rows, at = std::move(part), token, filter, slot,
                    replaced, loads, mapped](tokens_ptr tokens) -> async::promise<chunk_postings> {
        const std::uint64_t position = tokens->find(token);
        if (position >= tokens->size()) {
            return mapped.with([slot](mapped_lengths_ptr lengths) {
                chunk_postings none;
                none.block = slot;
                none.lengths_gathered = lengths != nullptr;
                return async::make_fulfilled_promise(std::move(none));
            });
        }
        const auto ids =
            std::static_pointer_cast<const part_lists>(holder->cached_block_file(payload, at->invertedDocidsFile));
        const auto frequencies = std::static_pointer_cast<const part_lists>(
            holder->cached_block_file(payload, at->invertedTermFrequencyFile));
        if (ids && frequencies) {
            if (ids->size() <= position || frequencies->size() <= position) {
                corrupt(fmt::format("{} tokens but postings for {}", tokens->size(),
                                    std::min(ids->size(), frequencies->size())));
            }
            auto postings =
                extract_postings(ids->at(position), frequencies->at(position), rows, owner, filter, replaced);
            postings.block = slot;
            return with_mapped_lengths(holder, payload, mapped, std::move(postings));
        }
        // Both notes go.
        const bool ids_failed = holder->take_failed_load(at->invertedDocidsFile);
        const bool frequencies_failed = holder->take_failed_load(at->invertedTermFrequencyFile);
        if (ids_failed || frequencies_failed) {
            // The lists' last load in the background failed: this search
            // loads them itself, and fails when the storage still fails.
            return async::combine_on(async::targets::here(), part_lists_of(holder, payload, at->invertedDocidsFile),
                                     part_lists_of(holder, payload, at->invertedTermFrequencyFile))
                .then(
                    [holder, payload, owner, rows, filter, slot, position, replaced, mapped,
                     tokens_count = tokens->size()](std::tuple<lists_ptr, lists_ptr> lists) {
                        const auto& [ids, frequencies] = lists;
                        if (ids->size() <= position || frequencies->size() <= position) {
                            corrupt(fmt::format("{} tokens but postings for {}", tokens_count,
                                                std::min(ids->size(), frequencies->size())));
                        }
                        auto postings = extract_postings(ids->at(position), frequencies->at(position), rows, owner,
                                                         filter, replaced);
                        postings.block = slot;
                        return with_mapped_lengths(holder, payload, mapped, std::move(postings));
                    },
                    on_workers());
        }
        loads->note(payload, at.get());
        // The token's postings are taken out of its two lists where the
        // second one arrives: a short step that only waited for them.
        return async::combine_on(async::targets::here(), read_list(holder, at->invertedDocidsFile, position),
                                 read_list(holder, at->invertedTermFrequencyFile, position))
            .then(
                [holder, payload, owner, rows, filter, slot, replaced,
                 mapped](std::tuple<bm25_vector<std::int32_t>, bm25_vector<std::int32_t>> lists) {
                    auto postings =
                        extract_postings(std::get<0>(lists), std::get<1>(lists), rows, owner, filter, replaced);
                    postings.block = slot;
                    return with_mapped_lengths(holder, payload, mapped, std::move(postings));
                },
                async::targets::here());
    };
    if (auto* held = std::get_if<tokens_ptr>(&tokens)) {
        return in_part(std::move(*held));
    }
    // Looking the token up and starting its lists' reads waits for nothing:
    // it runs where the tokens are decoded.
    return std::get<async::promise<tokens_ptr>>(std::move(tokens)).then(std::move(in_part), async::targets::here());
}

// Opens the readers of a part's list files, and reads the headers that
// place each list in its file, while its tokens are read, so that reading
// the token's lists waits for the lists alone after the tokens. What the
// opening gives is taken from the holder's reader cache by those reads,
// which also meet its failure, if any (a header load that failed is
// started again by them).
void expect_list_reads(const holder_ptr& holder, const inverted_data_t& part)
{
    for (const auto* lists : {&part.invertedDocidsFile, &part.invertedTermFrequencyFile}) {
        static_cast<void>(holder->open_block_file(*lists).then(
            [](std::shared_ptr<morvenic_core::datafile_reader> reader) { reader->expect_lone_values(); },
            async::targets::here()));
    }
}

// The tail of one query: the posting map of the rows no block covers.
struct unindexed_map {
    uncovered_rows range;
    unindexed_map_ptr map;
};

// The postings of `tokens` in the rows of `range`, with every row's
// document length: from the whole posting map the holder keeps for those
// rows, or else looked up in their values, which the first search reads
// from the column and keeps while the whole map is built once it is done
// (noted in `loads`). A search meanwhile looks its tokens up in the kept
// values, so only the first one reads the rows. Values read while
// something changed are neither kept nor built into a map: they do not
// hold the rows the stamp names.
async::promise<unindexed_map_ptr> unindexed_rows_map(const holder_ptr& holder, const owner_ptr& owner,
                                                     uncovered_rows range, std::int32_t index_kind,
                                                     const std::vector<std::string>& tokens,
                                                     const deferred_loads_ptr& loads)
{
    const unindexed_rows_key key{range.stamp, range.first, range.end, index_kind};
    if (auto kept = holder->postings_cache().find_unindexed(key)) {
        return async::make_fulfilled_promise(std::move(kept));
    }
    const auto look_up = [index_kind, tokens](const nd::array& values) {
        return build_text_postings_of(values, index_kind, false, tokens);
    };
    if (auto source = holder->postings_cache().find_unindexed_source(key)) {
        loads->note_unindexed(owner, key);
        try {
            return look_up(*source);
        } catch (...) {
            return async::make_error_promise<unindexed_map_ptr>(std::current_exception());
        }
    }
    return read_rows(holder, range.first, range.end)
        .then(
            [holder, owner, key, loads, look_up](nd::array values) {
                if (still_current(holder, owner, key)) {
                    holder->postings_cache().keep_unindexed_source(key, values);
                    loads->note_unindexed(owner, key);
                }
                return look_up(values);
            },
            on_workers());
}

bm25_unindexed_part unindexed_postings(const unindexed_map& tail, const std::string& token, const top_k_filter& filter)
{
    bm25_unindexed_part part;
    part.statistics.document_count = saturated_int32(tail.range.end - tail.range.first);
    part.statistics.average_document_length = static_cast<float>(tail.map->average_document_length);
    const auto& lengths = tail.map->document_lengths;
    for (const auto& p : tail.map->find(token)) {
        const std::uint64_t row = tail.range.first + static_cast<std::uint64_t>(p.row);
        if (filter && !filter->contains(row)) {
            continue;
        }
        part.row_positions.push_back(saturated_int32(row));
        part.term_frequencies.push_back(p.frequency);
        part.document_lengths.push_back(lengths.at(static_cast<std::size_t>(p.row)));
    }
    return part;
}

// The replaced rows one block holds: the block's place among the blocks
// whose lengths the query reads, and per row its block-local row and its
// place among the replaced rows.
struct replaced_in_block {
    std::size_t block = 0;
    std::size_t length_slot = 0;
    std::vector<std::pair<std::size_t, std::size_t>> rows;
};

// Pairs every replaced row a block's rows (ascending runs of row ids, or
// any other mapping) hold with its block-local row.
void find_replaced_in_block(const block_rows_t& rows, const std::vector<std::pair<std::uint64_t, std::size_t>>& by_id,
                            std::vector<std::pair<std::size_t, std::size_t>>& out)
{
    const auto add_run = [&](std::uint64_t start, std::uint64_t stop, std::size_t offset) {
        auto it = std::lower_bound(by_id.begin(), by_id.end(), std::pair<std::uint64_t, std::size_t>{start, 0});
        for (; it != by_id.end() && it->first < stop; ++it) {
            out.emplace_back(offset + static_cast<std::size_t>(it->first - start), it->second);
        }
    };
    const auto is_run = [](const block_rows_t& m) {
        return m.kind() == block_rows_t::slice_kind && m.slice_step() == 1;
    };
    if (is_run(rows)) {
        add_run(rows.slice_start(), rows.slice_stop(), 0);
        return;
    }
    if (rows.kind() == block_rows_t::merged_kind) {
        const auto& merged = rows.merged_parts();
        if (std::all_of(merged.parts.begin(), merged.parts.end(), is_run)) {
            for (std::size_t p = 0; p < merged.parts.size(); ++p) {
                add_run(merged.parts[p].slice_start(), merged.parts[p].slice_stop(), merged.offsets[p]);
            }
            return;
        }
    }
    for (std::size_t local = 0; local < rows.size(); ++local) {
        const auto it =
            std::lower_bound(by_id.begin(), by_id.end(), std::pair<std::uint64_t, std::size_t>{rows[local], 0});
        if (it != by_id.end() && it->first == rows[local]) {
            out.emplace_back(local, it->second);
        }
    }
}

// The blocks that hold replaced rows, in block order, with those rows.
std::vector<replaced_in_block> replaced_by_block(const std::vector<indexed_block>& blocks,
                                                 const replaced_rows& replaced)
{
    std::vector<replaced_in_block> out;
    if (replaced.empty()) {
        return out;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> by_id;
    by_id.reserve(replaced.ids.size());
    for (std::size_t j = 0; j < replaced.ids.size(); ++j) {
        by_id.emplace_back(replaced.ids[j], j);
    }
    std::sort(by_id.begin(), by_id.end());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        replaced_in_block found;
        found.block = b;
        find_replaced_in_block(blocks[b].rows, by_id, found.rows);
        if (!found.rows.empty()) {
            out.push_back(std::move(found));
        }
    }
    return out;
}

// The replaced rows of one BM25 query: their positions, the posting map of
// their current values, and where the blocks hold them.
struct bm25_replaced {
    replaced_ptr rows;
    unindexed_map_ptr map;
    std::vector<replaced_in_block> blocks;
};

// What one BM25 query has read: per distinct token its postings per block,
// the document lengths of every block a token matched or that holds a
// replaced row, the replaced rows and the tail.
struct bm25_reads {
    std::vector<std::string> tokens;
    std::vector<bm25_block_summary> summaries;
    std::vector<std::vector<chunk_postings>> postings;
    std::vector<lengths_ptr> lengths;
    bm25_replaced replaced;
    std::optional<unindexed_map> tail;
};

// The blocks' statistics with the lengths of the replaced rows' current
// values in place of the ones their blocks hold: each such block keeps its
// row count, and its average moves by the change of its summed lengths.
bm25_document_statistics replaced_statistics(const bm25_reads& reads)
{
    auto summaries = reads.summaries;
    for (const auto& in_block : reads.replaced.blocks) {
        const auto stored = reads.lengths.at(in_block.length_slot)->values;
        auto& summary = summaries.at(in_block.block);
        std::int64_t change = 0;
        for (const auto& [local, j] : in_block.rows) {
            if (local >= stored.size() || j >= reads.replaced.map->document_lengths.size()) {
                corrupt(fmt::format("row {} outside a block of {} rows", local, stored.size()));
            }
            change += static_cast<std::int64_t>(reads.replaced.map->document_lengths[j]) - stored[local];
        }
        if (summary.rows != 0) {
            summary.average_document_length += static_cast<double>(change) / static_cast<double>(summary.rows);
        }
    }
    return bm25_blocks_statistics(summaries);
}

// Adds the postings of the replaced rows' current values to a token's
// record; the rows are counted already among the blocks' rows.
void add_replaced_postings(bm25_token_statistics& record, const bm25_replaced& replaced, const top_k_filter& filter)
{
    const auto& lengths = replaced.map->document_lengths;
    for (const auto& p : replaced.map->find(record.token)) {
        const auto j = static_cast<std::size_t>(p.row);
        const auto row = static_cast<std::uint64_t>(replaced.rows->positions.at(j));
        if (filter && !filter->contains(row)) {
            continue;
        }
        record.row_positions.push_back(saturated_int32(row));
        record.term_frequencies.push_back(p.frequency);
        record.document_lengths.push_back(lengths.at(j));
    }
}

// Moves the postings out of `reads`.
async::promise<query_core::query_result> bm25_score_reads(bm25_reads& reads, std::int32_t k, const top_k_filter& filter)
{
    const auto statistics = reads.replaced.map ? replaced_statistics(reads) : bm25_blocks_statistics(reads.summaries);
    std::vector<bm25_token_statistics> records;
    records.reserve(reads.tokens.size());
    for (std::size_t t = 0; t < reads.tokens.size(); ++t) {
        std::vector<bm25_block_postings> blocks;
        blocks.reserve(reads.postings[t].size());
        for (auto& chunk : reads.postings[t]) {
            bm25_block_postings block;
            block.row_positions = std::move(chunk.row_positions);
            block.term_frequencies = std::move(chunk.term_frequencies);
            block.local_rows = std::move(chunk.local_rows);
            if (chunk.lengths_gathered) {
                block.document_lengths = chunk.document_lengths;
                block.lengths_per_posting = true;
            } else {
                block.document_lengths = reads.lengths.at(chunk.block)->values;
            }
            blocks.push_back(std::move(block));
        }
        auto record = bm25_gather_block_postings(reads.tokens[t], std::move(blocks), statistics);
        if (reads.replaced.map) {
            add_replaced_postings(record, reads.replaced, filter);
        }
        if (reads.tail) {
            record = bm25_merge_unindexed_statistics(std::move(record),
                                                     unindexed_postings(*reads.tail, reads.tokens[t], filter));
        }
        records.push_back(std::move(record));
    }
    return bm25_score_query(std::move(records), k);
}

// The search's result once `scored` has it; the loads noted in `loads` are
// noted with the holder once the result is handed to the caller, and start a
// moment later, so that what the caller does with it at once runs before
// them. A search that fails notes none: the next one reads its lists alone
// again.
async::promise<query_core::query_result> scored_then_loaded(const holder_ptr& holder,
                                                            async::promise<query_core::query_result> scored,
                                                            const deferred_loads_ptr& loads)
{
    auto [handle, result] = async::make_promise_handle<query_core::query_result>();
    std::move(scored).then(
        [holder, loads, handle = handle](async::result<query_core::query_result>&& done) {
            const bool scored_rows = done.has_value();
            async::settle_with(handle, std::move(done));
            if (scored_rows) {
                loads->start(holder);
            }
        },
        async::targets::here());
    return std::move(result);
}

// ---- the steps of one BM25 search ----

// The blocks whose document lengths one query reads, each once, in the order
// the query first meets them: `slot_of(b)` is block b's place among them.
class length_slots {
public:
    std::size_t slot_of(std::size_t block)
    {
        const auto [slot, fresh] = slots_.try_emplace(block, blocks_.size());
        if (fresh) {
            blocks_.push_back(block);
        }
        return slot->second;
    }
    [[nodiscard]] const std::vector<std::size_t>& blocks() const noexcept { return blocks_; }

private:
    std::map<std::size_t, std::size_t> slots_;
    std::vector<std::size_t> blocks_;
};

// A chunk of a block that may hold one of the query's tokens: the block's
// place, the chunk (sharing the block's payload, which keeps it) and the
// block's length slot.
struct token_part {
    std::size_t block = 0;
    std::shared_ptr<const inverted_data_t> part;
    std::size_t slot = 0;
};

// What every step of one BM25 search shares.
struct bm25_search {
    holder_ptr holder;
    owner_ptr owner;
    // The search's own copy of the applied blocks.
    std::vector<indexed_block> blocks;
    std::shared_ptr<bm25_reads> reads;
    top_k_filter filter;
    // The replaced rows when the query has tokens; null otherwise.
    replaced_ptr replaced;
    deferred_loads_ptr loads;
};

// The reads one BM25 search waits for, in the order they were asked for.
struct bm25_pending_reads {
    uncovered_rows tail_range;
    std::optional<async::promise<unindexed_map_ptr>> tail_map;
    std::optional<async::promise<unindexed_map_ptr>> replaced_map;
    // Per length slot.
    std::vector<async::promise<lengths_ptr>> lengths;
    // Per token, per chunk that may hold it.
    std::vector<std::vector<async::promise<chunk_postings>>> token_chunks;
};

// The applied blocks and the rows of theirs an update replaced, taken
// together under the container's lock; each block's rows and average
// length go to `reads`.
std::vector<indexed_block> blocks_of_search(const holder_ptr& holder, const owner_ptr& owner, bm25_reads& reads)
{
    auto blocks = owner->with_state([&] {
        auto all = holder->blocks();
        auto replaced = holder->replaced_rows_of(all, owner->row_ids());
        if (!replaced.empty()) {
            reads.replaced.rows = std::make_shared<const replaced_rows>(std::move(replaced));
        }
        return all;
    });
    for (const auto& block : blocks) {
        const auto* data = block.payload<inverted_hmaps_t>();
        reads.summaries.push_back({block.rows.size(), data == nullptr ? 0.0 : data->avgDocLength});
    }
    return blocks;
}

// A token repeated in the query scores as once: one record per distinct
// token, ascending.
std::vector<std::string> distinct_tokens(std::string_view text)
{
    const auto tokens = tokenize(text);
    const std::set<std::string> distinct(tokens.begin(), tokens.end());
    return {distinct.begin(), distinct.end()};
}

// Per token, the blocks and the one chunk of each that may hold it: the
// first chunk whose last token is not below the token, when the chunk's
// first token is not above it.
std::vector<std::vector<token_part>> parts_holding_tokens(const std::vector<indexed_block>& blocks,
                                                          const std::vector<std::string>& tokens, length_slots& slots)
{
    std::vector<std::vector<token_part>> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        auto& wanted = out.emplace_back();
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const auto& data = inverted_data_of(blocks[b]);
            if (token < text_bound(data.startToken) || text_bound(data.endToken) < token) {
                continue;
            }
            const auto& parts = data.invertedIndexData;
            const auto found = std::partition_point(parts.begin(), parts.end(), [&](const inverted_data_t& part) {
                return text_bound(part.endToken) < token;
            });
            if (found == parts.end() || token < text_bound(found->startToken)) {
                continue;
            }
            wanted.push_back({b, std::shared_ptr<const inverted_data_t>(blocks[b].data, &*found), slots.slot_of(b)});
        }
    }
    return out;
}

// The rows no block covers, indexed in memory with the blocks' tokenizer:
// their read, the longest of the search's, starts before the blocks'.
void start_tail_read(const bm25_search& search, std::int32_t index_kind, bm25_pending_reads& pending)
{
    const auto& tokens = search.reads->tokens;
    if (tokens.empty()) {
        return;
    }
    pending.tail_range = uncovered_rows_of(search.blocks, search.owner, *search.holder->locked_column());
    if (pending.tail_range.first < pending.tail_range.end) {
        pending.tail_map =
            unindexed_rows_map(search.holder, search.owner, pending.tail_range, index_kind, tokens, search.loads);
    }
}

// The replaced rows' current values, indexed in memory with the blocks'
// tokenizer; their blocks' lengths give the lengths they replace.
void start_replaced_read(const bm25_search& search, std::int32_t index_kind, length_slots& slots,
                         bm25_pending_reads& pending)
{
    if (!search.replaced) {
        return;
    }
    auto& replaced = search.reads->replaced;
    replaced.blocks = replaced_by_block(search.blocks, *search.replaced);
    for (auto& in_block : replaced.blocks) {
        in_block.length_slot = slots.slot_of(in_block.block);
    }
    pending.replaced_map =
        search.holder->read_replaced_rows(*search.replaced)
            .then([index_kind](nd::array values) { return build_text_postings(values, index_kind, false); },
                  on_workers());
}

using tokens_source = std::variant<tokens_ptr, async::promise<tokens_ptr>>;

// The tokens of every chunk a token may be in, per token and chunk, and
// which blocks have a chunk whose tokens are read from storage.
struct chunk_token_reads {
    std::vector<std::vector<tokens_source>> tokens;
    std::vector<char> block_read;
};

// What the first step of every chunk waits for is asked for before anything
// else, side by side: the tokens of each chunk not in memory (one read per
// chunk, which a token of the same chunk, or another search, asking
// meanwhile waits for), then the headers of its lists.
chunk_token_reads start_token_reads(const bm25_search& search, const std::vector<std::vector<token_part>>& token_parts)
{
    chunk_token_reads out;
    out.tokens.reserve(token_parts.size());
    out.block_read.assign(search.blocks.size(), 0);
    std::vector<const inverted_data_t*> read_parts;
    for (const auto& wanted : token_parts) {
        auto& tokens = out.tokens.emplace_back();
        tokens.reserve(wanted.size());
        for (const auto& [b, part, slot] : wanted) {
            const auto& block = search.blocks[b];
            if (auto held = search.holder->cached_block_file(block.data, part->invertedTokenFile)) {
                tokens.emplace_back(std::static_pointer_cast<const part_tokens>(held));
                continue;
            }
            try {
                tokens.emplace_back(part_tokens_of(search.holder, block, *part));
            } catch (...) {
                tokens.emplace_back(async::make_error_promise<tokens_ptr>(std::current_exception()));
            }
            read_parts.push_back(part.get());
            out.block_read[b] = 1;
        }
    }
    std::sort(read_parts.begin(), read_parts.end(), std::less<>());
    read_parts.erase(std::unique(read_parts.begin(), read_parts.end()), read_parts.end());
    for (const auto* part : read_parts) {
        expect_list_reads(search.holder, *part);
    }
    return out;
}

// The lengths, a block's largest file, are asked for before the tokens'
// lists, so that the storage reads them side by side from the start;
// lengths not in memory that a local file holds as plain int32 rows are
// instead copied for the postings' rows alone, where those arrive. The
// replaced rows' lengths need their blocks' whole lengths. Opening and
// mapping a block's lengths file, whose mapping waits for the process's
// other faults, is done on a worker beside the reads of the block's chunks,
// when there are such reads: only their postings need it. Gives, per
// block, whether its lengths are mapped.
std::vector<mapped_source> start_length_reads(const bm25_search& search, const std::vector<std::size_t>& length_blocks,
                                              const std::vector<char>& block_read, bm25_pending_reads& pending)
{
    const auto& holder = search.holder;
    std::vector<mapped_source> mapped(search.blocks.size());
    pending.lengths.reserve(length_blocks.size());
    const auto workers = async::general_bg_queue();
    for (const auto b : length_blocks) {
        const auto& block = search.blocks[b];
        const auto& file = inverted_data_of(block).documentLengthFile;
        const auto plan = search.replaced || holder->cached_block_file(block.data, file)
                              ? std::nullopt
                              : lengths_mapping_of(holder, block);
        if (!plan) {
            mapped[b] = mapped_source{};
            pending.lengths.push_back(block_lengths_of(holder, block));
            continue;
        }
        if (!block_read[b] || !workers) {
            auto here = map_lengths(*plan);
            pending.lengths.push_back(here ? async::make_fulfilled_promise(lengths_ptr())
                                           : block_lengths_of(holder, block));
            mapped[b] = mapped_source{std::move(here), std::nullopt};
            continue;
        }
        mapped[b].pending.emplace(async::run_on_bg_queue(
            workers, [plan = *plan] { return map_lengths(plan); }, async::urgent_priority));
        pending.lengths.push_back(mapped[b].pending->get_promise().then(
            [holder, block](mapped_lengths_ptr here) {
                return here ? async::make_fulfilled_promise(lengths_ptr()) : block_lengths_of(holder, block);
            },
            async::targets::here()));
    }
    return mapped;
}

// Each token's postings in each chunk that may hold it, once the chunk's
// tokens are in.
void start_chunk_reads(const bm25_search& search, const std::vector<std::vector<token_part>>& token_parts,
                       std::vector<std::vector<tokens_source>> tokens_of, const std::vector<mapped_source>& mapped,
                       bm25_pending_reads& pending)
{
    const auto& tokens = search.reads->tokens;
    pending.token_chunks.reserve(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        auto& chunks = pending.token_chunks.emplace_back();
        chunks.reserve(token_parts[t].size());
        for (std::size_t i = 0; i < token_parts[t].size(); ++i) {
            const auto& [b, part, slot] = token_parts[t][i];
            try {
                chunks.push_back(token_postings(search.holder, search.owner, search.blocks[b], part,
                                                std::move(tokens_of[t][i]), tokens[t], search.filter, slot,
                                                search.replaced, search.loads, mapped[b]));
            } catch (...) {
                chunks.push_back(async::make_error_promise<chunk_postings>(std::current_exception()));
            }
        }
    }
}

// Whether every read the search waits for is in, none of them failed.
bool all_read(const bm25_pending_reads& pending)
{
    const auto done = [](const auto& p) { return p.is_ready() && !p.has_exception(); };
    bool ready = (!pending.tail_map || done(*pending.tail_map)) &&
                 (!pending.replaced_map || done(*pending.replaced_map)) &&
                 std::all_of(pending.lengths.begin(), pending.lengths.end(), done);
    for (const auto& chunks : pending.token_chunks) {
        ready = ready && std::all_of(chunks.begin(), chunks.end(), done);
    }
    return ready;
}

// Everything read already: the scores are worked out here.
async::promise<query_core::query_result> score_at_once(const bm25_search& search, bm25_pending_reads& pending,
                                                       std::int32_t k)
{
    auto& reads = *search.reads;
    if (pending.tail_map) {
        reads.tail = unindexed_map{pending.tail_range, pending.tail_map->get()};
    }
    if (pending.replaced_map) {
        reads.replaced.map = pending.replaced_map->get();
    }
    for (auto& length : pending.lengths) {
        reads.lengths.push_back(length.get());
    }
    for (auto& chunks : pending.token_chunks) {
        auto& postings = reads.postings.emplace_back();
        postings.reserve(chunks.size());
        for (auto& chunk : chunks) {
            postings.push_back(chunk.get());
        }
    }
    try {
        return scored_then_loaded(search.holder, bm25_score_reads(reads, k, search.filter), search.loads);
    } catch (...) {
        return async::make_error_promise<query_core::query_result>(std::current_exception());
    }
}

// The scores once every read is in. The joins take their inputs where they
// arrive: only the scoring is handed to the workers.
async::promise<query_core::query_result> score_when_read(const bm25_search& search, bm25_pending_reads pending,
                                                         std::int32_t k)
{
    std::vector<async::promise<std::vector<chunk_postings>>> per_token;
    per_token.reserve(pending.token_chunks.size());
    for (auto& chunks : pending.token_chunks) {
        per_token.push_back(async::when_all(std::move(chunks), async::targets::here()));
    }
    const auto& reads = search.reads;
    async::promise<void> tail = async::make_fulfilled_void();
    if (pending.tail_map) {
        tail = std::move(*pending.tail_map)
                   .then(
                       [reads, range = pending.tail_range](unindexed_map_ptr map) {
                           reads->tail = unindexed_map{range, std::move(map)};
                       },
                       async::targets::here());
    }
    async::promise<void> replaced_read = async::make_fulfilled_void();
    if (pending.replaced_map) {
        replaced_read =
            std::move(*pending.replaced_map)
                .then([reads](unindexed_map_ptr map) { reads->replaced.map = std::move(map); }, async::targets::here());
    }
    auto all_postings = async::when_all(std::move(per_token), async::targets::here());
    auto all_lengths = async::when_all(std::move(pending.lengths), async::targets::here());
    return std::move(tail)
        .then([replaced_read = std::move(replaced_read)]() mutable { return std::move(replaced_read); },
              async::targets::here())
        .then([all_lengths = std::move(all_lengths)]() mutable { return std::move(all_lengths); },
              async::targets::here())
        .then(
            [reads, all_postings = std::move(all_postings)](std::vector<lengths_ptr> read_lengths) mutable {
                reads->lengths = std::move(read_lengths);
                return std::move(all_postings);
            },
            async::targets::here())
        .then(
            [holder = search.holder, reads, k, filter = search.filter,
             loads = search.loads](std::vector<std::vector<chunk_postings>> postings) {
                reads->postings = std::move(postings);
                return scored_then_loaded(holder, bm25_score_reads(*reads, k, filter), loads);
            },
            on_workers());
}

// ---- scalar top-k ----

template <typename T>
bool key_is_nan(const T& v) noexcept
{
    if constexpr (std::is_same_v<T, std::string>) {
        return false;
    } else {
        return is_nan_key(v);
    }
}

// a before b ascending, NaN after every number.
template <typename T>
bool ascending_nan_last(const T& a, const T& b)
{
    if (key_is_nan(a)) {
        return false;
    }
    return key_is_nan(b) || a < b;
}

// a before b descending, NaN after every number.
template <typename T>
bool descending_nan_last(const T& a, const T& b)
{
    if (key_is_nan(a)) {
        return false;
    }
    return key_is_nan(b) || b < a;
}

template <typename T>
T key_at(const nd::array& keys, std::uint64_t i)
{
    if constexpr (std::is_same_v<T, std::string>) {
        const nd::array element = keys[i];
        return std::string(bytes_of(element));
    } else {
        return keys.template value<T>(i);
    }
}

template <typename T>
T bound_key(const nd::array& bound)
{
    if (bound.is_null()) {
        throw nd::invalid_operation("Can't eval null array");
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return text_bound(bound);
    } else {
        const auto d = bound.dtype();
        if (d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes) {
            throw nd::non_numeric_dtype(nd::dtype_name(d));
        }
        return nd::eval(bound).template value<T>(0);
    }
}

// Whether a row of the column has no key: a null row or one of no elements.
bool keyless_row(const nd::array& row)
{
    return row.is_null() || row.is_null_value() || (row.ndim() != 0 && row.size() == 0);
}

// The value of one row of the column, or nothing for a null row.
template <typename T>
std::optional<T> row_key(const nd::array& row)
{
    if (row.is_null() || row.is_null_value()) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (row.ndim() == 0) {
            return std::string(bytes_of(row));
        }
        if (row.size() == 0) {
            return std::nullopt;
        }
        return key_at<T>(row, 0);
    } else {
        const nd::array value = nd::eval(row);
        if (value.ndim() != 0 && value.size() == 0) {
            return std::nullopt;
        }
        return value.template value<T>(0);
    }
}

template <typename T>
struct chunk_candidate {
    std::size_t block = 0;
    const inverted_data_t* chunk = nullptr;
    T min_key{};
    T max_key{};
};

// The state of one scalar top-k, shared by its stages, which run one after
// another.
template <typename T>
struct scalar_walk {
    holder_ptr holder;
    owner_ptr owner;
    std::vector<indexed_block> blocks;
    // The rows the blocks cover whose values an update replaced: the blocks'
    // keys of them are passed over, and their current values read instead.
    replaced_rows replaced;
    std::vector<chunk_candidate<T>> candidates;
    std::int32_t k = 0;
    bool descending = false;
    top_k_filter filter;
    // Keys and doc ids of a chunk, kept by the holder while its block stays.
    part_loader load;
    // The keys of the best rows read so far, at most k.
    struct key_order {
        bool operator()(const T& a, const T& b) const { return ascending_nan_last(a, b); }
    };
    std::multiset<T, key_order> best_keys;
    // (row position, key) of every candidate row; a row of several
    // elements may come more than once.
    std::vector<std::pair<std::uint64_t, T>> collected;

    void keep_key(const T& key)
    {
        best_keys.insert(key);
        if (best_keys.size() > static_cast<std::size_t>(k)) {
            if (descending) {
                best_keys.erase(best_keys.begin());
            } else {
                best_keys.erase(std::prev(best_keys.end()));
            }
        }
    }

    // Whether candidate i can still change the k best keys.
    [[nodiscard]] bool worth_reading(const chunk_candidate<T>& c) const
    {
        if (best_keys.size() < static_cast<std::size_t>(k)) {
            return true;
        }
        // A NaN bound never ends the walk: neither comparison holds.
        if (descending) {
            return !(c.max_key < *best_keys.begin());
        }
        return !(*std::prev(best_keys.end()) < c.min_key);
    }

    void scan_chunk(std::size_t i, const nd::array& keys, const nd::array& postings)
    {
        if (keys.is_null() || postings.is_null()) {
            throw nd::invalid_operation("Null array");
        }
        const auto& rows = blocks[candidates[i].block].rows;
        const std::uint64_t n = keys.ndim() == 0 ? 1 : keys.size();
        if (postings.size() < n) {
            corrupt(fmt::format("{} keys but postings for {}", n, postings.size()));
        }
        std::vector<std::pair<T, bm25_vector<std::int32_t>>> lists;
        lists.reserve(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            lists.emplace_back(keys.ndim() == 0 ? bound_key<T>(keys) : key_at<T>(keys, j),
                               stored_int32_values(postings[j]));
        }
        const bool check_replaced = !replaced.empty();
        owner->with_state([&] {
            const auto& ids = owner->row_ids();
            for (const auto& [key, locals] : lists) {
                for (const auto local : locals) {
                    const auto row = live_position(rows, local, ids, filter);
                    if (row && !(check_replaced && replaced.holds(rows[static_cast<std::size_t>(local)]))) {
                        collected.emplace_back(*row, key);
                        keep_key(key);
                    }
                }
            }
        });
    }

    void add_unindexed_rows(std::uint64_t first, const nd::array& values)
    {
        add_rows(values, [first](std::uint64_t r) { return first + r; });
    }

    // The current values of the replaced rows, in their order.
    void add_replaced_rows(const nd::array& values)
    {
        add_rows(values, [this](std::uint64_t r) { return static_cast<std::uint64_t>(replaced.positions[r]); });
    }

    // Rows read from the column: element r of `values` is the row at
    // position `position_of(r)`.
    template <typename Position>
    void add_rows(const nd::array& values, const Position& position_of)
    {
        const std::uint64_t n = values.ndim() == 0 ? 0 : values.size();
        for (std::uint64_t r = 0; r < n; ++r) {
            const std::uint64_t row = position_of(r);
            if (filter && !filter->contains(row)) {
                continue;
            }
            if (auto key = row_key<T>(values[r])) {
                collected.emplace_back(row, std::move(*key));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // A row without text orders as the empty text, as the
                // column's own ordering reads it.
                collected.emplace_back(row, std::string());
            }
        }
    }

    // The first k rows of the blocks, [0, end), that have no text and so no
    // key: they order first, before every key the blocks hold.
    void add_keyless_rows(const nd::array& values)
    {
        const std::uint64_t n = values.ndim() == 0 ? 0 : values.size();
        std::size_t added = 0;
        for (std::uint64_t row = 0; row < n && added < static_cast<std::size_t>(k); ++row) {
            if ((filter && !filter->contains(row)) || !keyless_row(values[row])) {
                continue;
            }
            collected.emplace_back(row, T{});
            keep_key(T{});
            ++added;
        }
    }
};

template <typename T>
async::promise<void> walk_from(std::shared_ptr<scalar_walk<T>> walk, std::size_t i)
{
    if (i >= walk->candidates.size() || !walk->worth_reading(walk->candidates[i])) {
        return async::make_fulfilled_void();
    }
    return walk->load(*walk->candidates[i].chunk)
        .then(
            [walk, i](std::tuple<nd::array, nd::array> loaded) {
                walk->scan_chunk(i, std::get<0>(loaded), std::get<1>(loaded));
                // The next step starts from a fresh task, so that a walk over
                // many chunks read from memory does not nest its stages.
                return async::run_on_bg_queue(async::general_bg_queue(), [] {});
            },
            on_workers())
        .then([walk, i] { return walk_from(walk, i + 1); }, async::targets::here());
}

// The scores of the result rows: their keys in a type the caller orders
// exactly.
template <typename T>
nd::array key_scores(const std::vector<std::pair<std::uint64_t, T>>& rows)
{
    if constexpr (std::is_same_v<T, std::string>) {
        nd::string_list texts;
        texts.reserve(rows.size());
        for (const auto& [row, key] : rows) {
            texts.push_back(key);
        }
        return nd::make_string_vector_array(std::move(texts));
    } else {
        using score_t = std::conditional_t<
            std::is_same_v<T, double> || std::is_same_v<T, __int128>, double,
            std::conditional_t<
                std::is_same_v<T, float> || std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>, float,
                std::conditional_t<std::is_same_v<T, unsigned long>, std::uint64_t, std::int64_t>>>;
        icm::vector<score_t> scores;
        scores.reserve(rows.size());
        for (const auto& [row, key] : rows) {
            if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
                scores.push_back(static_cast<float>(key));
            } else {
                scores.push_back(static_cast<score_t>(key));
            }
        }
        return nd::impl::make_vector_array(std::move(scores));
    }
}

template <typename T>
query_core::query_result candidates_result(std::vector<std::pair<std::uint64_t, T>> rows)
{
    // One entry per row, ascending; a row of several elements keeps the key
    // that ranks it first.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return ascending_nan_last(a.second, b.second);
    });
    rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               rows.end());
    query_core::query_result result;
    result.scores = key_scores(rows);
    icm::vector<long> positions;
    positions.reserve(rows.size());
    for (const auto& [row, key] : rows) {
        positions.push_back(static_cast<long>(row));
    }
    if (!positions.empty()) {
        result.rows = icm::index_mapping_t<long>::list(std::move(positions));
    }
    return result;
}

template <typename T>
async::promise<query_core::query_result> finish_scalar_top_k(std::shared_ptr<scalar_walk<T>> walk)
{
    std::set<std::uint64_t> distinct;
    for (const auto& [row, key] : walk->collected) {
        distinct.insert(row);
    }
    if (distinct.size() >= static_cast<std::size_t>(walk->k)) {
        return async::make_fulfilled_promise(candidates_result(std::move(walk->collected)));
    }
    // Fewer candidates than asked for: every row (of the filter) is one, with
    // its value read from the column.
    const auto rows = walk->owner->with_state([&] { return walk->owner->row_ids().size(); });
    if (rows == 0) {
        return async::make_fulfilled_promise(candidates_result(std::vector<std::pair<std::uint64_t, T>>{}));
    }
    return read_rows(walk->holder, 0, rows)
        .then(
            [walk](nd::array values) {
                walk->collected.clear();
                walk->add_unindexed_rows(0, values);
                return candidates_result(std::move(walk->collected));
            },
            on_workers());
}

// Whether every row of the blocks holds a key: the doc ids of each block's
// parts name each of the block's rows. A deleted row keeps its postings, so
// the answer covers the rows still present too. The parts' lists are decoded
// once while their blocks stay applied.
async::promise<bool> every_row_keyed(const holder_ptr& holder, const std::vector<indexed_block>& blocks)
{
    std::vector<async::promise<lists_ptr>> lists;
    std::vector<std::size_t> block_of;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (const auto& part : inverted_data_of(blocks[b]).invertedIndexData) {
            if (part.invertedDocidsFile) {
                lists.push_back(part_lists_of(holder, blocks[b].data, part.invertedDocidsFile));
                block_of.push_back(b);
            }
        }
    }
    std::vector<std::uint64_t> block_rows;
    block_rows.reserve(blocks.size());
    for (const auto& block : blocks) {
        block_rows.push_back(block.rows.size());
    }
    return async::when_all(std::move(lists))
        .then(
            [block_of = std::move(block_of), block_rows = std::move(block_rows)](std::vector<lists_ptr> got) {
                std::vector<std::vector<bool>> named(block_rows.size());
                std::vector<std::uint64_t> counts(block_rows.size(), 0);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    const auto b = block_of[i];
                    auto& seen = named[b];
                    if (seen.empty()) {
                        seen.assign(block_rows[b], false);
                    }
                    const auto& values = got[i]->values;
                    for (std::size_t v = 0; v < values.size(); ++v) {
                        const auto local = values[v];
                        if (local < 0 || static_cast<std::uint64_t>(local) >= block_rows[b]) {
                            corrupt(fmt::format("row {} outside a block of {} rows", local, block_rows[b]));
                        }
                        if (!seen[static_cast<std::size_t>(local)]) {
                            seen[static_cast<std::size_t>(local)] = true;
                            ++counts[b];
                        }
                    }
                }
                for (std::size_t b = 0; b < block_rows.size(); ++b) {
                    if (counts[b] != block_rows[b]) {
                        return false;
                    }
                }
                return true;
            },
            on_workers());
}

template <typename T>
async::promise<query_core::query_result> run_scalar_top_k(holder_ptr holder, std::int32_t k, bool descending,
                                                          top_k_filter filter)
{
    auto walk = std::make_shared<scalar_walk<T>>();
    walk->owner = holder->owner_state();
    walk->holder = std::move(holder);
    walk->k = k;
    walk->descending = descending;
    walk->filter = std::move(filter);
    walk->owner->with_state([&] {
        walk->blocks = walk->holder->blocks();
        walk->replaced = walk->holder->replaced_rows_of(walk->blocks, walk->owner->row_ids());
    });
    walk->load = walk->holder->postings_loader(walk->blocks);
    for (std::size_t b = 0; b < walk->blocks.size(); ++b) {
        for (const auto& chunk : inverted_data_of(walk->blocks[b]).invertedIndexData) {
            walk->candidates.push_back({b, &chunk, bound_key<T>(chunk.startToken), bound_key<T>(chunk.endToken)});
        }
    }
    if (descending) {
        std::sort(walk->candidates.begin(), walk->candidates.end(),
                  [](const auto& a, const auto& b) { return descending_nan_last(a.max_key, b.max_key); });
    } else {
        std::sort(walk->candidates.begin(), walk->candidates.end(),
                  [](const auto& a, const auto& b) { return ascending_nan_last(a.min_key, b.min_key); });
    }
    // Rows without a key come first in ascending text order; only a read of
    // the blocks' rows finds them, needed unless the blocks' postings show
    // that every row has a key.
    auto keyless = async::make_fulfilled_void();
    if constexpr (std::is_same_v<T, std::string>) {
        const auto covered = uncovered_rows_of(walk->blocks, walk->owner, *walk->holder->locked_column()).first;
        if (!descending && covered > 0) {
            keyless = every_row_keyed(walk->holder, walk->blocks)
                          .then(
                              [walk, covered](bool keyed) {
                                  if (keyed) {
                                      return async::make_fulfilled_void();
                                  }
                                  return read_rows(walk->holder, 0, covered)
                                      .then([walk](nd::array values) { walk->add_keyless_rows(values); }, on_workers());
                              },
                              on_workers());
        }
    }
    return std::move(keyless)
        .then([walk] { return walk_from(walk, 0); }, on_workers())
        .then(
            [walk] {
                if (walk->replaced.empty()) {
                    return async::make_fulfilled_void();
                }
                return walk->holder->read_replaced_rows(walk->replaced)
                    .then([walk](nd::array values) { walk->add_replaced_rows(values); }, on_workers());
            },
            on_workers())
        .then(
            [walk] {
                const auto tail = uncovered_rows_of(walk->blocks, walk->owner, *walk->holder->locked_column());
                if (tail.first >= tail.end) {
                    return async::make_fulfilled_void();
                }
                return read_rows(walk->holder, tail.first, tail.end)
                    .then([walk, first = tail.first](nd::array values) { walk->add_unindexed_rows(first, values); },
                          on_workers());
            },
            on_workers())
        .then([walk] { return finish_scalar_top_k(walk); }, on_workers());
}

} // namespace

async::promise<query_core::query_result> bm25_top_k(holder_ptr holder, std::int32_t index_kind, std::string_view text,
                                                    std::int32_t k, top_k_filter filter)
{
    // The loads the searches before this one noted start now.
    holder->start_noted_loads();
    bm25_search search;
    search.holder = holder;
    search.owner = holder->owner_state();
    search.reads = std::make_shared<bm25_reads>();
    search.filter = std::move(filter);
    search.blocks = blocks_of_search(holder, search.owner, *search.reads);
    // Drops the cached files of blocks no longer applied.
    static_cast<void>(holder->postings_loader(search.blocks));
    search.reads->tokens = distinct_tokens(text);
    search.replaced = search.reads->tokens.empty() ? replaced_ptr() : search.reads->replaced.rows;
    search.loads = std::make_shared<deferred_list_loads>();

    bm25_pending_reads pending;
    start_tail_read(search, index_kind, pending);
    length_slots slots;
    const auto token_parts = parts_holding_tokens(search.blocks, search.reads->tokens, slots);
    start_replaced_read(search, index_kind, slots, pending);
    auto token_reads = start_token_reads(search, token_parts);
    const auto mapped = start_length_reads(search, slots.blocks(), token_reads.block_read, pending);
    start_chunk_reads(search, token_parts, std::move(token_reads.tokens), mapped, pending);
    if (all_read(pending)) {
        return score_at_once(search, pending, k);
    }
    return score_when_read(search, std::move(pending), k);
}

async::promise<query_core::query_result> scalar_top_k(holder_ptr holder, bool text_keys, std::int32_t k,
                                                      bool descending, top_k_filter filter)
{
    if (text_keys) {
        return run_scalar_top_k<std::string>(std::move(holder), k, descending, std::move(filter));
    }
    const auto dtype = holder->locked_column()->type().element_type().dtype();
    if (dtype == nd::dtype::str || dtype == nd::dtype::object || dtype == nd::dtype::bytes) {
        throw nd::non_numeric_dtype(nd::dtype_name(dtype));
    }
    if (static_cast<int>(dtype) > static_cast<int>(nd::dtype::int128)) {
        throw nd::unknown_dtype();
    }
    // The query orders int128 values by the doubles nearest them, rows of
    // one double keeping their row order: the walk compares those doubles
    // too (the conversion never reverses two keys, so a chunk's bounds stay
    // its bounds), reads every chunk tying the k-th of them and hands them
    // back as the scores.
    if (dtype == nd::dtype::int128) {
        return run_scalar_top_k<double>(std::move(holder), k, descending, std::move(filter));
    }
    return visit_key_type(dtype, [&](auto key) {
        using T = decltype(key);
        return run_scalar_top_k<T>(std::move(holder), k, descending, std::move(filter));
    });
}

async::promise<icm::vector<query_core::query_result>>
inverted_top_k(holder_ptr holder, const inverted_index_traits& index, const query_core::top_k_request& request,
               const query_core::bound_values& values, top_k_filter filter)
{
    const bool scalar_kind = index.numeric ? index.kind == morvenic_index_type::inverted_index
                                           : index.kind == morvenic_index_type::exact_text;
    if (request.limit > 0 && request.order.tag() == query_core::expr_tag::column && scalar_kind) {
        return scalar_top_k(std::move(holder), !index.numeric, request.limit, request.descending == 1,
                            std::move(filter))
            .then(
                [](query_core::query_result result) {
                    icm::vector<query_core::query_result> out;
                    out.push_back(std::move(result));
                    return out;
                },
                async::targets::here());
    }
    const auto order = sqx::parse_order_similarity(request);
    if (!order.query_value) {
        throw std::bad_function_call();
    }
    const std::uint64_t queries =
        request.parameters.is_null() ? 1 : static_cast<std::uint32_t>(request.parameters.size());
    std::vector<async::promise<query_core::query_result>> searches;
    searches.reserve(queries);
    for (std::uint64_t q = 0; q < queries; ++q) {
        const nd::array value = order.query_value(values, static_cast<std::int64_t>(q));
        if (value.is_null()) {
            throw nd::invalid_operation("Null array");
        }
        searches.push_back(
            bm25_top_k(holder, static_cast<std::int32_t>(index.kind), text_bound(value), order.limit, filter));
    }
    return join_query_results(std::move(searches));
}

} // namespace morvenic::impl
