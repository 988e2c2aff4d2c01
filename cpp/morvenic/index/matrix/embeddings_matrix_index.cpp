/*
 * Serves MAXSIM ordering over a column of token matrices from two reduced forms of each row, which
 * are built per block and kept in memory for searches. Building pools and bit-quantizes the rows
 * of a block and writes each form to its own datafile. A search takes one snapshot of the blocks,
 * gets their cache, and narrows the rows through a coarse pass over pooled vectors, a pass over
 * sign bits and an exact pass over the column's current values. Between passes, rows are tracked
 * by cache entry and row id; positions are looked up under the owner's state just before they are
 * used. The cache is immutable once published, so the mutex guards only the pointer to it.
 */
#include "morvenic/index/matrix/embeddings_matrix_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "async/parallel_for.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/system_resources.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_datafile.hpp"
#include "morvenic/index/matrix/token_pooling.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/order_similarity.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::index_category;
using morvenic_core::index_type;
using morvenic_core::morvenic_index_type;
using matrix_block_t = add_matrix_block_op::matrix_block_t;
using block_op_ptr = std::unique_ptr<add_indexed_block_op>;
using cache_ptr = std::shared_ptr<const embeddings_matrix_index_holder::matrix_cache>;

// The coarse pass compares vectors of 128 values, the bit pass codes of 128
// bits, whatever the column's dimension.
constexpr std::uint64_t pass_vector_values = 128;

// Shared target for the steps that compute: scoring, sorting and splitting files into rows. Steps
// that merely join finished reads use any_thread instead.
async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// The cast gives null when the locked column is not a morvenic::column, and the throw then stops a
// build before its first datafile is written.
std::shared_ptr<morvenic::column> writable_column(const index_holder& holder)
{
    auto column = std::dynamic_pointer_cast<morvenic::column>(holder.locked_column());
    if (!column) {
        throw morvenic::exception("Index blocks are built only for columns of a writable dataset");
    }
    return column;
}

// One scored entry: a position in the arrays a pass scores, and its score.
struct candidate {
    // What this indexes depends on the pass: the cache's arrays in the coarse and bit passes, the
    // list of fetched values in the exact pass.
    std::int64_t entry = 0;
    float score = 0.0f;
};
using candidates = std::vector<candidate>;

// How many candidates a pass keeps: k × multiplier in float32, truncated,
// never more than there are, never below 0.
std::size_t kept_count(std::int32_t k, float multiplier, std::size_t n)
{
    // With k = 10 the coarse pass wants 1000 entries and the bit pass 100; if only 600 entries
    // exist, the coarse pass keeps all 600. A k of zero or below gives 0.
    const float wanted = static_cast<float>(k) * multiplier;
    if (!(wanted > 0.0f)) {
        return 0;
    }
    // Compared as floats before the cast, so a wanted count larger than n is never converted to an
    // integer.
    if (wanted >= static_cast<float>(n)) {
        return n;
    }
    return static_cast<std::size_t>(wanted);
}

// Scores every candidate with `score(entry)` on the background workers, then
// keeps the best `kept` of them (highest first when `descending`). NaN
// scores order last either way.
template <typename Score>
async::promise<candidates> score_and_select(candidates list, std::size_t kept, bool descending, Score score)
{
    // The list is shared so that it outlives this call while the workers fill it in. Each index
    // writes only its own element, so the scoring needs no lock, and the sort starts only after
    // the whole loop is done.
    auto shared = std::make_shared<candidates>(std::move(list));
    const auto n = static_cast<std::int64_t>(shared->size());
    return async::parallel_for(0, n,
                               [shared, score](std::int64_t i) {
                                   auto& c = (*shared)[static_cast<std::size_t>(i)];
                                   c.score = score(c.entry);
                               })
        .then(
            [shared, kept, descending] {
                auto& all = *shared;
                const auto better = [descending](const candidate& a, const candidate& b) {
                    // Every comparison with NaN is false, which would make NaN equivalent to all
                    // scores and break the strict weak ordering the sort requires. Here a number
                    // comes before NaN and two NaNs are equivalent, in both directions.
                    if (std::isnan(a.score) || std::isnan(b.score)) {
                        return !std::isnan(a.score) && std::isnan(b.score);
                    }
                    return descending ? a.score > b.score : a.score < b.score;
                };
                // Only the first cut places need to be in order, so a partial sort is enough;
                // entries with equal scores come out in no fixed order. The clamp keeps the middle
                // iterator within the list, also when the list is empty.
                const auto cut = std::min(kept, all.size());
                std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut), all.end(), better);
                all.resize(cut);
                return std::move(all);
            },
            on_workers());
}

// The MAXSIM functions hand back their result as an array; the score is its element 0, read as
// float.
float scalar_score(const nd::array& score)
{
    return score.value<float>(0);
}

// The rows of one stored file of a block, one array per row.
async::promise<std::vector<nd::array>> read_rows(const std::shared_ptr<data_container_base>& owner,
                                                 const morvenic_core::datafile& file)
{
    // The reader comes from the owner's cache, all values of the file are loaded at once, and the
    // result is then split along its first dimension, so the rows keep their order in the file.
    return owner->reader_cache()
        ->get_reader(file, owner->dataset_reader())
        .then([](datafile_reader_cache::reader_ptr reader) { return reader->all_values(); }, on_workers())
        .then(
            [](nd::array values) {
                std::vector<nd::array> rows;
                const auto n = values.size();
                rows.reserve(n);
                for (std::uint64_t i = 0; i < n; ++i) {
                    rows.push_back(values[i]);
                }
                return rows;
            },
            on_workers());
}

// Concatenates the rows of several files in the order of the list, whichever read finishes first,
// because the joined results keep the order of the promises. An empty list gives no rows.
async::promise<std::vector<nd::array>> read_list(const std::shared_ptr<data_container_base>& owner,
                                                 const std::vector<morvenic_core::datafile>& files)
{
    std::vector<async::promise<std::vector<nd::array>>> reads;
    reads.reserve(files.size());
    for (const auto& file : files) {
        reads.push_back(read_rows(owner, file));
    }
    return async::when_all(std::move(reads))
        .then(
            [](std::vector<std::vector<nd::array>> parts) {
                std::vector<nd::array> rows;
                for (auto& part : parts) {
                    std::move(part.begin(), part.end(), std::back_inserter(rows));
                }
                return rows;
            },
            async::continuation_target::any_thread());
}

// Loads both forms of every row of `blocks`, in block order.
async::promise<cache_ptr> load_cache(const std::shared_ptr<data_container_base>& owner,
                                     std::vector<indexed_block> blocks)
{
    // Entry numbers run across blocks: with blocks of 2000 and 500 rows, entry 2003 is row 3 of
    // the second block. Row ids, pooled rows and quantized rows must therefore all be appended in
    // the same block order.
    auto cache = std::make_shared<embeddings_matrix_index_holder::matrix_cache>();
    std::vector<async::promise<std::vector<nd::array>>> pooled;
    std::vector<async::promise<std::vector<nd::array>>> quantized;
    for (const auto& block : blocks) {
        const auto* data = block.payload<matrix_block_t>();
        if (data == nullptr) {
            throw morvenic::exception("An embedding-matrix index block has no data files");
        }
        // Holding the payload pointer also keeps the payload alive, so its address cannot be
        // reused by another block and same_blocks can compare pointers alone.
        cache->blocks.push_back(block.data);
        for (std::uint64_t i = 0; i < block.rows.size(); ++i) {
            cache->row_ids.push_back(block.rows[i]);
        }
        pooled.push_back(read_list(owner, data->pooledData));
        quantized.push_back(read_list(owner, data->quantizedData));
    }
    // Joins the pooled reads first and the quantized reads inside that continuation. Both were
    // already requested in the loop above, so the nesting only orders the joins and brings the two
    // results together as one pair.
    auto both = async::when_all(std::move(pooled))
                    .then(
                        [quantized = std::move(quantized)](std::vector<std::vector<nd::array>> pooled_rows) mutable {
                            return async::when_all(std::move(quantized))
                                .then(
                                    [pooled_rows = std::move(pooled_rows)](
                                        std::vector<std::vector<nd::array>> quantized_rows) mutable {
                                        return std::make_pair(std::move(pooled_rows), std::move(quantized_rows));
                                    },
                                    async::continuation_target::any_thread());
                        },
                        async::continuation_target::any_thread());
    // The cache is filled in this single last step, after all reads have finished, and is handed
    // out as a pointer to const; later readers can share it without a lock.
    return std::move(both).then(
        [cache](std::pair<std::vector<std::vector<nd::array>>, std::vector<std::vector<nd::array>>> rows) -> cache_ptr {
            for (auto& part : rows.first) {
                std::move(part.begin(), part.end(), std::back_inserter(cache->pooled));
            }
            for (auto& part : rows.second) {
                std::move(part.begin(), part.end(), std::back_inserter(cache->quantized));
            }
            // Every stored list holds one row per row of its block; anything
            // else is damage, not a smaller index.
            if (cache->pooled.size() != cache->row_ids.size() || cache->quantized.size() != cache->row_ids.size()) {
                throw morvenic::exception(
                    fmt::format("The embedding-matrix index holds {} pooled and {} quantized rows for {} indexed rows",
                                cache->pooled.size(), cache->quantized.size(), cache->row_ids.size()));
            }
            return cache;
        },
        async::continuation_target::any_thread());
}

// Compares payload pointers, not contents. The order counts too: the same blocks in another order
// are a mismatch, since entry numbers follow block order.
bool same_blocks(const embeddings_matrix_index_holder::matrix_cache& cache, const std::vector<indexed_block>& blocks)
{
    if (cache.blocks.size() != blocks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (cache.blocks[i] != blocks[i].data) {
            return false;
        }
    }
    return true;
}

// A row for the exact pass: the cache entry it survived the bit pass as
// (-1 for a replaced row, which skips the passes) and its position now.
struct located_row {
    std::int64_t entry = 0;
    std::int64_t position = 0;
};

} // namespace

embeddings_matrix_index_holder::embeddings_matrix_index_holder(std::weak_ptr<morvenic::column_view> column)
    : index_holder(std::move(column), base::total_memory() / 8)
{
}

embeddings_matrix_index_holder::~embeddings_matrix_index_holder() = default;

std::shared_ptr<index_holder>
embeddings_matrix_index_holder::copy_for(const std::shared_ptr<morvenic::column_view>& column) const
{
    auto copy = std::make_shared<embeddings_matrix_index_holder>(column);
    copy_blocks_to(*copy);
    // Only the read of the other holder's pointer needs the lock. The two holders then share one
    // immutable cache, and a later reload in either replaces only its own pointer.
    const std::lock_guard lock(cache_mutex_);
    copy->cache_ = cache_;
    return copy;
}

icm::vector<index_type> embeddings_matrix_index_holder::index_types() const
{
    icm::vector<index_type> types;
    types.push_back({morvenic_index_type::pooled_quantized, index_category::embeddings_matrix_index});
    return types;
}

std::string embeddings_matrix_index_holder::index_type_name() const
{
    return std::string(
        index_display_name(index_type{morvenic_index_type::pooled_quantized, index_category::embeddings_matrix_index}));
}

async::promise<icm::vector<icm::roaring>> embeddings_matrix_index_holder::run_query(const query_core::text_search_info&)
{
    return async::make_fulfilled_promise(icm::vector<icm::roaring>());
}

namespace {

// The test is on the total number of values, not the dimension: a row of 2 tokens by 12 values has
// 24 and passes, while 3 by 12 has 36 and throws. Null rows pass here; build_block deals with
// them.
void check_quantizable(const nd::array& row)
{
    if (!row.is_null() && row.volume() % 8 != 0) {
        throw nd::invalid_operation("Quantization requires arrays of size divisible by 8");
    }
}

} // namespace

void embeddings_matrix_index_holder::check_rows(const nd::array& values, bool one_row) const
{
    if (values.is_null()) {
        return;
    }
    // With one_row the array is itself the row, so it is checked whole; otherwise its first
    // dimension runs over the rows and each is checked alone.
    if (one_row) {
        check_quantizable(values);
        return;
    }
    const auto n = values.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        check_quantizable(values[i]);
    }
}

async::promise<block_op_ptr> embeddings_matrix_index_holder::build_block(const block_range& range, nd::array values)
{
    const auto n = values.size();
    // One null row rules out the whole block, and this is found before any pooling is done.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (values[i].is_null()) {
            return no_indexed_block_op();
        }
    }
    icm::vector<nd::array> pooled;
    pooled.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = nd::eval(values[i]);
        // The row's own dimension is passed on, so the dimension check inside the pooling cannot
        // fail here; a query is treated the same way in search.
        const auto dim = static_cast<std::uint64_t>(row.shape()[1]);
        pooled.push_back(pool_token_matrix(row, dim));
    }
    icm::vector<nd::array> quantized;
    quantized.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The bits come from the full row, not from its pooled form, so their number grows with
        // the row's token count.
        quantized.push_back(nd::binary_quantize(nd::eval(values[i])));
    }
    // Taken only after every row has been pooled and quantized, so an error in a row is thrown
    // while no datafile exists yet.
    const auto column = writable_column(*this);
    const auto element = column->type().element_type();
    // Pooled rows are stored as the column's elements are; the sign bits as
    // bytes, one dimension.
    const nd::type quantized_type(nd::dtype::uint8, icm::shape{-1});
    auto pooled_files = write_index_datafile(*column, nd::impl::make_dynamic_array(std::move(pooled)), element);
    auto quantized_files =
        write_index_datafile(*column, nd::impl::make_dynamic_array(std::move(quantized)), quantized_type);
    std::vector<async::promise<morvenic_core::datafile>> writes;
    writes.push_back(std::move(pooled_files));
    writes.push_back(std::move(quantized_files));
    // The result order follows the order of the pushes, so files[0] is the pooled file and
    // files[1] the quantized one; swapping the pushes would swap the two forms. Capturing self()
    // keeps the holder alive until the writes are done.
    return async::when_all(std::move(writes))
        .then(
            [holder = self(), range](std::vector<morvenic_core::datafile> files) -> block_op_ptr {
                auto op = std::make_unique<add_matrix_block_op>();
                op->columnId = holder->locked_column()->id();
                op->range = index_row_range{range.first_row_id, range.rows};
                auto data = std::make_shared<matrix_block_t>();
                // A build puts one file in each list, whereas load_cache accepts several per form
                // and joins them in list order.
                data->pooledData.push_back(std::move(files[0]));
                data->quantizedData.push_back(std::move(files[1]));
                op->data = std::move(data);
                return op;
            },
            async::continuation_target::any_thread());
}

bool embeddings_matrix_index_holder::can_order_by(const query_core::top_k_request& request) const
{
    const auto order = sqx::parse_order_similarity(request);
    // The function name is matched exactly, and a holder without blocks is refused before the
    // owner's state is consulted.
    if (order.column_name.empty() || order.function_name != "MAXSIM" || block_count() == 0) {
        return false;
    }
    // Every row covered; rows updated since their block was built are
    // scored exactly from their current values, unless there are so many
    // of them that a scan gives the rows sooner.
    const auto owner = owner_state();
    // The indexed count and the total come from the same row ids in one with_state call, so both
    // describe the same set of rows.
    const bool covered = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        return indexed_rows(ids) >= ids.size();
    });
    return covered && !updates_leave_a_long_tail(*this);
}

async::promise<icm::vector<query_core::query_result>>
embeddings_matrix_index_holder::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                                      std::shared_ptr<const icm::roaring> allowed_rows)
{
    const auto order = sqx::parse_order_similarity(request);
    // A request without parameters still runs one search. With parameters, search j binds
    // parameter row j, and the searches are joined in that order.
    const std::uint64_t queries = request.parameters.is_null() ? 1 : request.parameters.size();
    std::vector<async::promise<query_core::query_result>> searches;
    searches.reserve(queries);
    for (std::uint64_t j = 0; j < queries; ++j) {
        searches.push_back(search(order.query_value(values, static_cast<std::int64_t>(j)), order.limit,
                                  order.descending != 0, allowed_rows));
    }
    return join_query_results(std::move(searches));
}

async::promise<cache_ptr> embeddings_matrix_index_holder::cache_for(std::vector<indexed_block> blocks)
{
    {
        // The lock covers only the comparison and the pointer copy, not the load. Two searches may
        // thus load the same blocks at the same time; each uses what it loaded, and the last to
        // finish leaves its cache in the holder.
        std::lock_guard lock(cache_mutex_);
        if (cache_ && same_blocks(*cache_, blocks)) {
            return async::make_fulfilled_promise(cache_);
        }
    }
    auto self = this->self();
    return load_cache(owner_state(), std::move(blocks))
        .then(
            [self](cache_ptr loaded) {
                // Replacing the pointer does not disturb running searches, which hold their own
                // reference to the older cache. If a load of an older block list finishes last,
                // the next search sees the mismatch and loads again.
                std::lock_guard lock(self->cache_mutex_);
                self->cache_ = loaded;
                return loaded;
            },
            async::continuation_target::any_thread());
}

async::promise<query_core::query_result>
embeddings_matrix_index_holder::search(nd::array query, std::int32_t k, bool descending,
                                       std::shared_ptr<const icm::roaring> allowed_rows)
{
    if (query.ndim() != 2) {
        throw morvenic::dimensions_missmatch(2, query.ndim());
    }
    query = nd::eval(std::move(query));
    const auto dim = static_cast<std::uint64_t>(query.shape()[1]);
    // The flat form of the pooled query feeds the coarse pass only; the bit and exact passes use
    // the full query.
    auto pooled_query = pool_token_vectors(query, dim);
    auto self = this->self();
    auto owner = owner_state();
    // This one snapshot is used both for the cache and for finding replaced rows. Asking for the
    // blocks again later could pair cache entries with a different block list.
    auto blocks = this->blocks();
    return cache_for(blocks).then(
        [self, owner, blocks, query, pooled_query, k, descending, allowed_rows](cache_ptr cache) {
            // The entries to score: rows still in the container and, with a
            // filter, among its positions. Row ids decide, never the place of
            // an entry in the cache, since deletes move positions. Rows an
            // update replaced since their block was built skip the passes
            // over the blocks' data and go to the exact pass, which scores
            // their current values.
            candidates entries;
            // Row ids are kept rather than positions, because positions can shift before the exact
            // pass looks these rows up.
            auto replaced = std::make_shared<std::vector<std::uint64_t>>();
            // Both lists are built in one with_state call from the same row ids, so a row cannot
            // land in both. The filter holds positions, so it is applied here, where ids and
            // positions agree, and is not consulted again later.
            owner->with_state([&] {
                const auto& ids = owner->row_ids();
                const auto updated = self->replaced_rows_of(blocks, ids);
                for (std::size_t i = 0; i < updated.ids.size(); ++i) {
                    const auto position = static_cast<std::uint64_t>(updated.positions[i]);
                    if (!allowed_rows || allowed_rows->contains(position)) {
                        replaced->push_back(updated.ids[i]);
                    }
                }
                for (std::size_t e = 0; e < cache->row_ids.size(); ++e) {
                    const auto id = cache->row_ids[e];
                    if (!ids.contains(id) || updated.holds(id)) {
                        continue;
                    }
                    if (allowed_rows && !allowed_rows->contains(ids.position_of(id))) {
                        continue;
                    }
                    entries.push_back({static_cast<std::int64_t>(e), 0.0f});
                }
            });
            // A query too short to make one whole vector of the coarse pass
            // (128 values) or one code of the bit pass (16 bytes) scores every
            // row 0 there: such a pass cannot rank, so it keeps every row
            // rather than an arbitrary few.
            const bool coarse_ranks = pooled_query.volume() >= pass_vector_values;
            // Computed before the next statement moves entries away; its size would no longer be
            // reliable afterwards. The bit and exact passes below keep the same order.
            const auto coarse_kept = coarse_ranks ? kept_count(k, coarse_multiplier, entries.size()) : entries.size();
            return score_and_select(std::move(entries), coarse_kept, descending,
                                    [cache, pooled_query](std::int64_t e) {
                                        return scalar_score(nd::impl::pooled_maxsim(
                                            cache->pooled[static_cast<std::size_t>(e)], pooled_query));
                                    })
                .then(
                    [cache, query, k, descending](candidates coarse) {
                        // The query is quantized once and the result is shared by all scoring
                        // calls. The captured cache keeps the stored codes alive until the pass
                        // ends.
                        const auto bits = nd::binary_quantize(query);
                        const bool bits_rank = bits.volume() >= pass_vector_values / 8;
                        const auto kept = bits_rank ? kept_count(k, bit_multiplier, coarse.size()) : coarse.size();
                        return score_and_select(std::move(coarse), kept, descending, [cache, bits](std::int64_t e) {
                            return scalar_score(
                                nd::impl::quantized_maxsim(cache->quantized[static_cast<std::size_t>(e)], bits));
                        });
                    },
                    on_workers())
                .then(
                    [self, owner, cache, replaced, query, k, descending](candidates survivors) {
                        // The survivors' rows and the replaced rows where they
                        // are now; a row deleted meanwhile drops out.
                        std::vector<located_row> rows;
                        // A second look at the state, since rows may have been deleted or moved
                        // while the first two passes ran. Survivors go from cache entry to row id
                        // to current position; a replaced row starts from its id.
                        owner->with_state([&] {
                            const auto& ids = owner->row_ids();
                            const auto add = [&](std::uint64_t id, std::int64_t entry) {
                                if (ids.contains(id)) {
                                    rows.push_back({entry, static_cast<std::int64_t>(ids.position_of(id))});
                                }
                            };
                            for (const auto& s : survivors) {
                                add(cache->row_ids[static_cast<std::size_t>(s.entry)], s.entry);
                            }
                            for (const auto id : *replaced) {
                                add(id, -1);
                            }
                        });
                        const auto column = self->locked_column();
                        std::vector<async::promise<nd::array>> fetches;
                        fetches.reserve(rows.size());
                        for (const auto& r : rows) {
                            // Fetches the column's own values, so the final scores do not depend
                            // on the pooled or quantized forms.
                            fetches.push_back(column->request_sample(r.position, {}));
                        }
                        // Kept in the same order as the fetches, so index i names the same row in
                        // the fetched values and in this list.
                        auto positions = std::make_shared<std::vector<located_row>>(std::move(rows));
                        return async::when_all(std::move(fetches))
                            .then(
                                [positions, query, k, descending](std::vector<nd::array> fetched) {
                                    auto values = std::make_shared<std::vector<nd::array>>(std::move(fetched));
                                    candidates exact;
                                    exact.reserve(values->size());
                                    for (std::size_t i = 0; i < values->size(); ++i) {
                                        // From here on a candidate's entry is an index into the
                                        // fetched values, no longer a cache entry.
                                        exact.push_back({static_cast<std::int64_t>(i), 0.0f});
                                    }
                                    // Replaced rows compete with the survivors on equal terms: for
                                    // k = 10, with 100 survivors and 5 replaced rows still
                                    // present, 105 rows are scored and 10 kept.
                                    const auto kept = kept_count(k, 1.0f, exact.size());
                                    return score_and_select(std::move(exact), kept, descending,
                                                            [values, query](std::int64_t i) {
                                                                return scalar_score(nd::maxsim(
                                                                    (*values)[static_cast<std::size_t>(i)], query));
                                                            })
                                        .then(
                                            [positions](candidates best) {
                                                icm::vector<float> scores;
                                                icm::vector<long> rows;
                                                // Scores and rows are filled side by side, best
                                                // first, so element i of one belongs to element i of
                                                // the other.
                                                for (const auto& c : best) {
                                                    scores.push_back(c.score);
                                                    rows.push_back(
                                                        (*positions)[static_cast<std::size_t>(c.entry)].position);
                                                }
                                                query_core::query_result result;
                                                result.scores = nd::impl::make_vector_array(std::move(scores));
                                                // When nothing is left the row list is not assigned,
                                                // and the scores are an empty array.
                                                if (!rows.empty()) {
                                                    result.rows = icm::index_mapping_t<long>::list(std::move(rows));
                                                }
                                                return result;
                                            },
                                            on_workers());
                                },
                                on_workers());
                    },
                    async::continuation_target::main());
        },
        on_workers());
}

} // namespace morvenic::impl
