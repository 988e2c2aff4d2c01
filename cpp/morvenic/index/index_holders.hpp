#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/shared_promise.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "morvenic/index/clustered/clustered_index.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/matrix/embeddings_matrix_index.hpp"
#include "morvenic_core/index_type.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic_core {
class datafile_reader;
}

// The holder classes, one per family of indexes a column can carry.
namespace morvenic::impl {

using index_kind = morvenic_core::morvenic_index_type::type;

class datafile_reader_cache;
class inverted_postings_cache;

// A text index (inverted, BM25 or exact-text lookups over the same
// blocks) or a numeric index. Its reader cache gets an eighth of the memory
// available to the process.
class inverted_index_holder : public index_holder {
public:
    enum class target : std::uint8_t { text, numeric };

    inverted_index_holder(std::weak_ptr<morvenic::column_view> column, target indexed, index_kind kind);
    // Cancels the start of the loads still noted.
    ~inverted_index_holder() override;

    [[nodiscard]] target indexed() const noexcept { return target_; }
    [[nodiscard]] index_kind kind() const noexcept { return kind_; }
    // The copy shares the reader and postings caches.
    [[nodiscard]] std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const override;

    // Text: (inverted_index, text), (bm25, text), (exact_text, text)
    // whatever the kind; numeric: (inverted_index, numeric).
    [[nodiscard]] icm::vector<morvenic_core::index_type> index_types() const override;
    [[nodiscard]] std::string index_type_name() const override;
    [[nodiscard]] bool accepts_block(const add_indexed_block_op& op) const override;
    [[nodiscard]] bool prefers_full_blocks() const override { return true; }

    // The planner's questions: lookups and orders are served over the
    // blocks and the rows they do not cover yet.
    // About two million keys per block, from the first block's average
    // document length (200,000 rows without blocks).
    [[nodiscard]] std::uint64_t rows_per_block() const override;
    // BM25_SIMILARITY(<column>, <text>) DESC on a text holder, and a plain
    // column order under the thresholds of inverted_can_order_by.
    [[nodiscard]] bool can_order_by(const query_core::top_k_request& request) const override;
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;
    [[nodiscard]] bool supports_text_search(const query_core::text_search_info& info) const override;
    [[nodiscard]] bool supports_inverted_search() const override;
    // The blocks' tokenizer for the inverted_index and bm25 kinds of a text
    // holder; none for exact_text and numeric holders.
    [[nodiscard]] text_tokenizer contains_tokenizer() const override;

    // The block of `range`: the posting map of its values (tokens or whole
    // texts for text, every element for numeric rows) written as datafiles
    // of the column, or no operation when no row gives a key. A dtype
    // without key type throws morvenic::exception; a text kind on a numeric
    // column or the reverse throws std::bad_variant_access.
    async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                      nd::array values) override;

    // The dtype of the column's elements; object when the column is gone.
    [[nodiscard]] nd::dtype column_dtype() const;
    // The reader of one of the blocks' datafiles, through the holder's own
    // reader cache.
    async::promise<std::shared_ptr<morvenic_core::datafile_reader>>
    open_block_file(const morvenic_core::datafile& file);
    // Every value of one of the blocks' datafiles, read whole. A reader
    // keeps the failure of its loads, so after a failed read the holder
    // opens its datafiles anew: the reads after it reach the storage again.
    // `where_opened`: the read is asked of the reader on the thread that has
    // it instead of on the workers, for a search that waits on it (asking
    // only starts the storage read, or for rows already in memory makes
    // their view of them).
    async::promise<nd::array> read_block_file(const morvenic_core::datafile& file, bool where_opened = false);
    // Row `row` of one of the blocks' datafiles, read alone; a failure is
    // handled as read_block_file's.
    async::promise<nd::array> read_block_value(const morvenic_core::datafile& file, std::int32_t row);
    // The keys and the doc ids of one part of a block, read from storage:
    // element i of the doc ids is the block-local rows holding key i.
    async::promise<std::tuple<nd::array, nd::array>> load_postings(const inverted_data_t& part);
    // What `decode` makes of the values of `file`, one of the files of the
    // block whose payload is `payload`, with the bytes it takes; kept in the
    // holder's postings cache while the block stays applied, so that `decode`
    // runs once per file. Every caller passing the same file must decode it
    // to the same type. `where_read`: `decode` runs on the thread the read
    // ends on, for a file it makes out in a moment (a part's tokens, a
    // block's lengths), instead of being queued to the workers; the read
    // itself is then asked where the reader is opened (read_block_file).
    // Such a read is a search's: a search asking for the same file while it
    // runs waits for it instead of reading the file again, and gets its
    // failure, if any (the search after that reads anew).
    using file_decoder = std::function<std::pair<std::shared_ptr<const void>, std::uint64_t>(nd::array)>;
    async::promise<std::shared_ptr<const void>> decoded_block_file(std::shared_ptr<const void> payload,
                                                                   const morvenic_core::datafile& file,
                                                                   file_decoder decode, bool where_read = false);
    // Keeps what `decode` makes of `values`, the content of `file`, for the
    // first decoded_block_file of the same stored file (the same path and
    // byte range, from whichever payload names it): a block just built is
    // searched without reading its files back. What is kept this way and not
    // yet taken stays under half the cache budget, the oldest going first.
    void keep_block_file(const morvenic_core::datafile& file, nd::array values, const file_decoder& decode);
    // Keeps `keys` and `doc_ids`, the content of the two files of `part`
    // (a part of a block just built), with the part's rank table over the
    // block's `block_rows` rows, for the first search of the same stored
    // files (from whichever payload names them): the block is searched
    // without reading its files back or making the table then. Held with
    // what keep_block_file holds, under the same half of the budget. A doc-id
    // position outside the block throws morvenic::exception, keeping nothing.
    void keep_block_postings(const inverted_data_t& part, nd::array keys, nd::array doc_ids, std::uint64_t block_rows);
    // What keep_block_postings holds for `part` of the block whose payload
    // is `payload`, moved into the postings cache (the keys and doc ids, and
    // the rank table beside them); none when nothing is held for it.
    [[nodiscard]] std::optional<std::tuple<nd::array, nd::array>>
    take_kept_postings(const std::shared_ptr<const void>& payload, const inverted_data_t& part);
    // What decoded_block_file would give for `file` without reading: the
    // cache's entry or what keep_block_file holds for it; null otherwise.
    [[nodiscard]] std::shared_ptr<const void> cached_block_file(std::shared_ptr<const void> payload,
                                                                const morvenic_core::datafile& file);
    // Starts decoded_block_file for `file` in the background, unless the
    // cache holds it or such a load is under way; nobody waits for it. A
    // failed load is noted for take_failed_load.
    void warm_block_file(std::shared_ptr<const void> payload, const morvenic_core::datafile& file, file_decoder decode);
    // Whether the last background load of `file` failed since a search last
    // asked; the note goes with the answer. A search that needs the file's
    // data then loads it itself and fails with that load's error when the
    // storage still fails, and the search after it starts afresh.
    [[nodiscard]] bool take_failed_load(const morvenic_core::datafile& file);
    // One of the blocks' files with the payload of its block, which keeps
    // the file's descriptor alive.
    struct block_file {
        std::shared_ptr<const void> payload;
        const morvenic_core::datafile* file = nullptr;
    };
    // How long after warm_block_files_later its loads start at the latest.
    static constexpr std::int64_t deferred_load_delay_ms = 5;
    // Notes background loads of `files` at once, as warm_block_file does (a
    // file the cache holds, or whose load is under way or noted, is
    // skipped). The first loads of the holder start, from a worker and
    // together with the others noted meanwhile, when the next search begins
    // (start_noted_loads) or deferred_load_delay_ms later, whichever comes
    // first: the first search after open shares the process with the first
    // use of everything its query touches, and its loads then start once
    // what its caller does at once with its answer (build the query's
    // result, hand it over, read its rows) is done, instead of competing
    // with it for the processors and the process's memory map. Once they
    // have started, later loads start at once, so that the searches after
    // them find their lists as early as before. loading_block_file answers
    // true for them from this call on. Loads whose start is long overdue
    // (their timer lost, as in a forked child) are started by the next
    // call; none starts once the holder is gone.
    void warm_block_files_later(std::vector<block_file> files, const file_decoder& decode);
    // Runs `start` with the holder on a worker where and when the loads
    // warm_block_files_later notes start, after them: the background work
    // a search leaves behind (the posting map of the rows no block covers,
    // built from what it read) does not compete with its answer either.
    using deferred_start = std::function<void(const std::shared_ptr<inverted_index_holder>&)>;
    void start_with_noted_loads(deferred_start start);
    // Hands the loads warm_block_files_later noted, and the starts noted
    // with them, if any, to a worker to start; a search calls it as it
    // begins.
    void start_noted_loads();
    // Whether a background load of `file` is under way or noted to start.
    [[nodiscard]] bool loading_block_file(const morvenic_core::datafile& file);
    // The decoded block data kept for the searches, and the posting map of
    // the rows no block covers that the last BM25 search built.
    [[nodiscard]] inverted_postings_cache& postings_cache() const noexcept { return *postings_; }
    // The loader the lookups over `blocks` use: load_postings of a part,
    // kept in the holder's postings cache while its block stays applied.
    // `blocks` is a snapshot of blocks(); the loader keeps their payloads.
    [[nodiscard]] part_loader postings_loader(const std::vector<indexed_block>& blocks);
    // The loader of postings_loader and the rank tables of the parts of
    // `blocks`, made on first use and kept in the postings cache beside the
    // parts' postings; both share one record of the blocks' payloads.
    struct part_sources {
        part_loader load;
        part_rank_source ranks;
    };
    [[nodiscard]] part_sources search_sources(const std::vector<indexed_block>& blocks);

    // Text lookups: one row set (positions) per query list, each the rows
    // holding one of its texts: every token of it, in any order (a text
    // without a token holds none), or the whole text for exact-text indexes;
    // covered rows and the rest alike.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    // Value lookups: one row set per searched value list, covered rows and
    // the rest alike, giving exactly the rows the comparison gives without
    // the index. str, object and bytes columns throw nd::non_numeric_dtype;
    // a text holder of another dtype throws std::bad_variant_access.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;

private:
    [[nodiscard]] std::shared_ptr<inverted_index_holder> self()
    {
        return std::static_pointer_cast<inverted_index_holder>(shared_from_this());
    }

    // Drops the cached data and the noted load failures of the blocks that
    // are not among `blocks`.
    void drop_unapplied(const std::vector<indexed_block>& blocks);

    // Starts the background load of `file`, noted in warming_ already.
    void start_block_file_load(std::shared_ptr<const void> payload, const morvenic_core::datafile& file,
                               file_decoder decode);
    // Notes that what deferred_loads_ or deferred_starts_ hold now is to
    // start: at once once the first loads have started or when those noted
    // are long overdue, otherwise when the next search begins or by a
    // timer. The caller holds files_mutex_ in `lock`, which this releases.
    void schedule_deferred(std::unique_lock<std::mutex>& lock);
    // Starts the loads warm_block_files_later noted, then runs the starts
    // noted with them.
    void start_deferred_loads();

    using block_read = std::function<async::promise<nd::array>(std::shared_ptr<morvenic_core::datafile_reader>)>;
    // `read` on the reader of `file`; a failure replaces the reader cache
    // it came from by a new one. `read_starts_only`: `read` does no more than
    // start storage reads (a lone row), so it runs on the thread that has
    // the reader instead of being queued to the workers.
    async::promise<nd::array> read_with_block_reader(const morvenic_core::datafile& file, block_read read,
                                                     bool read_starts_only = false);

    target target_;
    index_kind kind_;
    // Replaced whole after a failed read (read_with_block_reader).
    base::atomic_shared_ptr<datafile_reader_cache> readers_;
    std::shared_ptr<inverted_postings_cache> postings_;
    // What keep_block_file holds for the next decoded_block_file: decoded
    // data by stored file, oldest first.
    [[nodiscard]] std::shared_ptr<const void> take_kept_file(std::shared_ptr<const void> payload,
                                                             const morvenic_core::datafile& file);
    struct kept_file {
        std::string key;
        std::shared_ptr<const void> decoded;
        std::uint64_t bytes = 0;
    };
    // Holds `decoded` under `key` among the kept files, the oldest going
    // past half the budget; nothing when `bytes` alone passes it.
    void keep_decoded(std::string key, std::shared_ptr<const void> decoded, std::uint64_t bytes);
    // Removes the kept entry of `key` and gives it; none when there is none.
    [[nodiscard]] std::optional<kept_file> take_kept(const std::string& key);
    // All under files_mutex_: the files warm_block_file is loading and those
    // whose background load failed (until take_failed_load), each with the
    // payload holding it, so that its address is not reused meanwhile, and
    // the files keep_block_file holds.
    std::mutex files_mutex_;
    std::unordered_map<const morvenic_core::datafile*, std::shared_ptr<const void>> warming_;
    std::unordered_map<const morvenic_core::datafile*, std::shared_ptr<const void>> failed_loads_;
    // Also under files_mutex_: the searches' reads of decoded_block_file
    // (`where_read`) still under way, each with the payload holding its
    // file; an entry goes once its read settles. The number tells one read
    // of a file from a later one.
    struct search_read {
        std::shared_ptr<const void> payload;
        async::shared_promise<std::shared_ptr<const void>> decoded;
        std::uint64_t number = 0;
    };
    std::unordered_map<const morvenic_core::datafile*, search_read> search_reads_;
    std::uint64_t search_read_count_ = 0;
    // Also under files_mutex_: the loads warm_block_files_later noted that
    // have not started (each in warming_ too), when they are due, the
    // number of their batch (0 before the first), and the timer that starts
    // them (a timer_manager identifier) once it is known.
    struct deferred_load {
        std::shared_ptr<const void> payload;
        const morvenic_core::datafile* file = nullptr;
        file_decoder decode;
    };
    std::vector<deferred_load> deferred_loads_;
    std::optional<std::chrono::steady_clock::time_point> deferred_due_;
    std::uint64_t deferred_batch_ = 0;
    std::optional<std::uint64_t> deferred_timer_;
    std::vector<deferred_start> deferred_starts_;
    std::list<kept_file> kept_files_;
    std::uint64_t kept_bytes_ = 0;
};

// An inverted index over the values of a dict column. Its reader cache gets
// an eighth of the total memory.
class json_index_holder : public index_holder {
public:
    explicit json_index_holder(std::weak_ptr<morvenic::column_view> column);
    [[nodiscard]] std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const override;

    // (inverted_index, json).
    [[nodiscard]] icm::vector<morvenic_core::index_type> index_types() const override;
    [[nodiscard]] std::string index_type_name() const override;
    [[nodiscard]] bool accepts_block(const add_indexed_block_op& op) const override;
    // No text search: an empty result, at once, reading no block.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;

    [[nodiscard]] std::uint64_t rows_per_block() const override { return 500000; }
    [[nodiscard]] bool prefers_full_blocks() const override { return false; }
    // Once blocks cover every row of the container: a lookup must give the
    // rows a scan gives, and rows after the blocks are in none.
    [[nodiscard]] bool supports_inverted_search() const override;
    // Not `<` or `<=`: a null, an array or an object at the path satisfies
    // them, and none of these is a leaf the blocks hold.
    [[nodiscard]] bool answers_lookup(const query_core::inverted_index_search_info& info) const override;
    // Per value of `info`, the current row positions whose document holds a
    // value at the path `info.json_path` names (its keys joined by ".")
    // satisfying `info.op`, as the scan compares it: the blocks give the
    // candidates (json_value_lookups tells how values compare across
    // dtypes), and each candidate's document is checked at the path, since
    // a member whose name holds "." (or is empty) gives the same leaf path
    // as a nesting of other names. Rows deleted since their block was built
    // are left out. The block list is copied before the call returns; the
    // column and its container must outlive the promise.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;
    // The block of `range`: the leaves of every row's document grouped by
    // (leaf path, dtype), each group's posting segments written as datafiles
    // of the column; no operation when the rows hold no leaf. A row without
    // a document (null) adds nothing.
    async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                      nd::array values) override;
};

// The uniqueness constraint of a column. Its reader cache gets an eighth of
// the memory available to the process.
class unique_index_holder : public index_holder {
public:
    unique_index_holder(std::weak_ptr<morvenic::column_view> column, index_kind kind);

    [[nodiscard]] index_kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const override;
    // The dtype of the column's elements; object when the column is gone.
    [[nodiscard]] nd::dtype value_dtype() const;
    // The column's name; empty when the column is gone.
    [[nodiscard]] std::string column_name() const;

    // (unique, unique).
    [[nodiscard]] icm::vector<morvenic_core::index_type> index_types() const override;
    [[nodiscard]] std::string index_type_name() const override;
    [[nodiscard]] bool accepts_block(const add_indexed_block_op& op) const override;
    [[nodiscard]] bool prefers_full_blocks() const override { return true; }
    // 2,000,000 divided by the first block's average document length
    // (2,000,000 without blocks, or when that average is not positive).
    [[nodiscard]] std::uint64_t rows_per_block() const override;
    // The block of `range`: every distinct value with the block positions
    // holding it, in posting segments written as datafiles of the column;
    // no operation for a dtype without index keys (object, bytes) or rows
    // without a value.
    async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                      nd::array values) override;

private:
    index_kind kind_;
};

} // namespace morvenic::impl
