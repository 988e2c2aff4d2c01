/*
 * Loads stored clustered index blocks into memory and hands a search the members of the clusters
 * it probes. One load reads the centres and member lists of the blocks, checks them, and yields a
 * cache that stays valid while the holder's block payloads are the same ones in the same order.
 * Member values are read later, cluster by cluster, and kept in that cache under its own mutex;
 * for L2 on the unquantised kind the members' lengths are fetched from the column as well. Block
 * and cluster numbers index the block list, the cache and the stored file lists alike, so their
 * order must agree everywhere.
 */
#include "morvenic/index/clustered/clustered_index.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/map_file.hpp"
#include "base/system_resources.hpp"
#include "distance/distance_kernels.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/clustered/mapped_cluster_file.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/eval.hpp"
#include "query_core/order_similarity.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::index_category;
using morvenic_core::index_type;
using morvenic_core::morvenic_index_type;
using clustered_block_t = add_clustered_block_op::clustered_block_t;
using cache_ptr = std::shared_ptr<const clustered_index_holder::cluster_cache>;

// Target for the continuations that evaluate arrays or walk whole blocks. Steps that merely store
// or pass on a result use any_thread() instead.
async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// The whole content of one stored file, evaluated.
async::promise<nd::array> read_file(const std::shared_ptr<data_container_base>& owner,
                                    const morvenic_core::datafile& file)
{
    // Evaluating here, on a worker, means the arrays that assemble_block receives have already
    // been read, and a read error fails this promise before any block is assembled.
    return owner->reader_cache()
        ->get_reader(file, owner->dataset_reader())
        .then([](datafile_reader_cache::reader_ptr reader) { return reader->all_values(); }, on_workers())
        .then([](nd::array values) { return nd::eval(std::move(values)); }, on_workers());
}

// Being noreturn, it lets the checks below go straight on to use the value they tested. It throws
// inside continuations too, where the exception fails the promise.
[[noreturn]] void damaged(const std::string& what)
{
    throw morvenic::exception("The clustered index block is damaged: " + what);
}

// The elements of a stored array as T, checked against the count expected.
template <typename T>
std::vector<T> elements_as(const nd::array& values, nd::dtype expected, std::uint64_t count, const char* what)
{
    // The type must match exactly and nothing is cast: labels stored in another integer type are
    // reported as damage, not converted.
    if (values.is_null() || values.dtype() != expected) {
        damaged(fmt::format("its {} are not stored as {}", what, nd::dtype_name(expected)));
    }
    // `data` may point into either `evaluated` or `copy`, so both have to live until the return
    // statement has copied the elements into the vector.
    const auto evaluated = nd::eval(values);
    icm::vector<T> copy;
    const auto data = nd::aligned_elements(evaluated, copy);
    if (data.size() != count) {
        damaged(fmt::format("it holds {} {} where {} were expected", data.size(), what, count));
    }
    return {data.begin(), data.end()};
}

// Turns the files of one block into its checked in-memory form. `files`:
// the centres, then the labels (labels form) or per cluster its offsets.
clustered_index_holder::loaded_block assemble_block(const clustered_block_t& data, std::uint64_t rows, bool quantized,
                                                    std::vector<nd::array>& files)
{
    // `next` walks `files` in the order load_cache requested them: centres first, then one labels
    // file or one offsets file per cluster. A change to either order must be made in both places,
    // or lists are read as the wrong kind.
    clustered_index_holder::loaded_block block;
    block.rows = rows;
    const auto clusters = data.clusterData.size();
    std::size_t next = 0;
    // The centres file holds one sample, the k' × d matrix.
    auto centres = files[next++];
    // Indexing the single sample drops the leading axis: a 1 × 200 × 768 array becomes the 200 ×
    // 768 matrix the next check expects. A matrix that is already two-dimensional passes
    // unchanged.
    if (centres.ndim() == 3 && centres.size() == 1) {
        centres = nd::eval(centres[0]);
    }
    // Row c of the centres belongs to entry c of clusterData, so the two counts must be equal
    // before either is indexed by cluster.
    if (centres.ndim() != 2 || static_cast<std::uint64_t>(centres.shape()[0]) != clusters) {
        damaged(fmt::format("its centres do not form a matrix of {} rows", clusters));
    }
    block.dims = static_cast<std::int32_t>(centres.shape()[1]);
    const auto d = static_cast<std::uint64_t>(block.dims);
    // A code packs eight dimensions into a byte, and load_cluster later expects d / 8 bytes per
    // member. With d = 100 that division would give 12 bytes and lose four dimensions, so such a
    // block is refused here.
    if (quantized && d % 8 != 0) {
        damaged("its dimension is not a multiple of 8");
    }
    block.centres = elements_as<float>(centres, nd::dtype::float32, clusters * d, "centre values");
    // The kernel is picked once for the dimension and the norms are computed once per load, so
    // that a search need not measure the centres again. Centre c starts at float c * d.
    const auto norm = vdb_v3::select_cosine_norm(block.dims);
    block.centre_norms.reserve(clusters);
    for (std::size_t c = 0; c < clusters; ++c) {
        block.centre_norms.push_back(norm(block.centres.data() + c * d, block.dims));
    }
    // Sized up front so that a cluster without members still has an empty list, and cluster
    // numbers index `positions` without a further check.
    block.positions.resize(clusters);
    if (static_cast<bool>(data.labelsFile)) {
        // One label per row puts every position in exactly one cluster, and since p rises, every
        // list comes out ascending.
        const auto labels = elements_as<std::uint16_t>(files[next++], nd::dtype::uint16, rows, "labels");
        for (std::uint64_t p = 0; p < rows; ++p) {
            // Must come before the label is used as an index below. With 200 clusters the labels 0
            // to 199 pass and 200 is reported as damage.
            if (labels[p] >= clusters) {
                damaged(fmt::format("row {} has label {} of {} clusters", p, labels[p], clusters));
            }
            block.positions[labels[p]].push_back(static_cast<std::uint32_t>(p));
        }
    } else {
        for (std::size_t c = 0; c < clusters; ++c) {
            const auto& offsets = files[next++];
            const auto count = offsets.is_null() || offsets.ndim() == 0 ? 0 : offsets.size();
            // The list keeps the file's order, because the i-th stored vector or code of the
            // cluster belongs to the i-th position listed.
            block.positions[c] = elements_as<std::uint32_t>(offsets, nd::dtype::uint32, count, "offsets");
            for (const auto p : block.positions[c]) {
                // Positions index `cluster_of` below and the block's row ids in read_member_norms,
                // neither of which checks them again.
                if (p >= rows) {
                    damaged(fmt::format("cluster {} lists offset {} of {} rows", c, p, rows));
                }
            }
        }
    }
    block.cluster_of.assign(rows, clustered_index_holder::loaded_block::no_cluster);
    for (std::size_t c = 0; c < clusters; ++c) {
        for (const auto p : block.positions[c]) {
            // A position seen twice has no single cluster, so the whole table is dropped while the
            // lists stay. If cluster 0 lists {1, 4} and cluster 2 lists {4}, position 4 already
            // holds 0 when cluster 2 is reached, and `cluster_of` ends up empty. The labels form
            // never gets here.
            if (block.cluster_of[p] != clustered_index_holder::loaded_block::no_cluster) {
                block.cluster_of.clear();
                return block;
            }
            block.cluster_of[p] = static_cast<std::uint32_t>(c);
        }
    }
    return block;
}

// Loads the centres and the members' positions of every block, in block
// order, checking what it reads.
async::promise<cache_ptr> load_cache(const std::shared_ptr<data_container_base>& owner,
                                     std::vector<indexed_block> blocks, bool quantized)
{
    // The reads of all blocks go into one flat list, which the continuation below cuts up again by
    // counting. Both walks must therefore agree on how many files a block contributes.
    std::vector<async::promise<nd::array>> reads;
    for (const auto& block : blocks) {
        const auto* data = block.payload<clustered_block_t>();
        if (data == nullptr) {
            throw morvenic::exception("A clustered index block has no data files");
        }
        reads.push_back(read_file(owner, data->centersFile));
        if (static_cast<bool>(data->labelsFile)) {
            reads.push_back(read_file(owner, data->labelsFile));
        }
        for (const auto& cluster : data->clusterData) {
            // load_cluster reads vectors[0] without looking at the size, so the rule of one file
            // per cluster is enforced here. The vectors file itself is not requested at this
            // point.
            if (cluster.vectors.size() != 1) {
                damaged(fmt::format("a cluster has {} vectors files", cluster.vectors.size()));
            }
            if (!data->labelsFile) {
                reads.push_back(read_file(owner, cluster.originalOffsets));
            }
        }
    }
    return async::when_all(std::move(reads))
        .then(
            [blocks = std::move(blocks), quantized](std::vector<nd::array> files) -> cache_ptr {
                auto cache = std::make_shared<clustered_index_holder::cluster_cache>();
                std::size_t next = 0;
                for (const auto& block : blocks) {
                    const auto* data = block.payload<clustered_block_t>();
                    // The centres file plus the member lists: a block of 3 clusters takes 1 + 3 =
                    // 4 files in the offsets form and 1 + 1 = 2 with a labels file.
                    const auto count = 1 + (!data->labelsFile ? data->clusterData.size() : 1);
                    std::vector<nd::array> own(files.begin() + static_cast<std::ptrdiff_t>(next),
                                               files.begin() + static_cast<std::ptrdiff_t>(next + count));
                    next += count;
                    // Keys and blocks are pushed in pairs, so keys[i] identifies blocks[i].
                    // Holding the payload also keeps its address from being reused by another
                    // block, which same_blocks relies on when it compares pointers.
                    cache->keys.push_back(block.data);
                    cache->blocks.push_back(assemble_block(*data, block.rows.size(), quantized, own));
                }
                return cache;
            },
            on_workers());
}

// The lengths of the listed members' own vectors, read from the column (NaN
// for a row gone or not of the dimension).
async::promise<clustered_index_holder::member_norms> read_member_norms(const clustered_index_holder& holder,
                                                                       const indexed_block& block,
                                                                       const std::vector<std::uint32_t>& members,
                                                                       std::int32_t dims)
{
    // The rows are found by row id and requested in one step under the
    // container's lock: a delete committed meanwhile shifts no member onto
    // another row's vector (whose length would stay with the block).
    auto positions = std::make_shared<std::vector<std::int64_t>>();
    // One entry per member: its index among the rows requested, or -1 when the row is gone. For
    // three members whose second row was deleted the slots are 0, -1, 1 and two rows are
    // requested. Both vectors are shared because this callback fills them and the later
    // continuation reads them.
    auto slots = std::make_shared<std::vector<std::int64_t>>();
    auto read = holder.locked_column()->request_rows_by_id(
        [&](const row_id_index& ids) {
            std::vector<std::uint64_t> live;
            live.reserve(members.size());
            slots->reserve(members.size());
            for (const auto p : members) {
                // The member's position is local to the block; the row id found there stays the
                // same when deletes move rows within the container.
                const auto id = block.rows[p];
                if (ids.contains(id)) {
                    slots->push_back(static_cast<std::int64_t>(live.size()));
                    positions->push_back(static_cast<std::int64_t>(ids.position_of(id)));
                    live.push_back(id);
                } else {
                    slots->push_back(-1);
                }
            }
            return live;
        },
        read_kind::value);
    return std::move(read).then(
        [positions, slots, dims](nd::array rows) -> clustered_index_holder::member_norms {
            const auto d = static_cast<std::uint64_t>(dims);
            // Starting from NaN means that a row skipped below needs no handling of its own.
            std::vector<float> lengths(positions->size(), NAN);
            auto [whole, ok] = nd::try_eval(rows);
            // The fast path needs the rows as one evaluated float32 matrix of the right width,
            // with exactly one row per request; row i then starts at float i * d. Anything else,
            // such as rows of different lengths, is measured row by row.
            const bool matrix = ok && whole.ndim() == 2 && static_cast<std::uint64_t>(whole.shape()[1]) == d &&
                                whole.dtype() == nd::dtype::float32 &&
                                static_cast<std::size_t>(whole.shape()[0]) == positions->size();
            const auto length_of = [d](const float* x) {
                // The squares are summed in double so that rounding does not build up over many
                // dimensions; only the root is narrowed to float. The vector (3, 4) gives 25 and
                // then 5.
                double s = 0;
                for (std::uint64_t j = 0; j < d; ++j) {
                    s += static_cast<double>(x[j]) * x[j];
                }
                return static_cast<float>(std::sqrt(s));
            };
            // Read rows need not lie on float's alignment: those that do not
            // are measured from an aligned copy.
            icm::vector<float> copy;
            if (matrix) {
                const float* values = nd::aligned_elements(whole, copy).data();
                for (std::size_t i = 0; i < positions->size(); ++i) {
                    lengths[i] = length_of(values + i * d);
                }
            } else {
                for (std::size_t i = 0; i < positions->size(); ++i) {
                    // If the rows could not be evaluated together, each is taken from the
                    // unevaluated array and evaluated alone, so one row of an odd length costs
                    // only its own result.
                    const auto row = ok && whole.ndim() == 2 ? whole[i] : rows[i];
                    if (row.is_null() || row.is_null_value() || row.volume() != d) {
                        continue;
                    }
                    const auto own = nd::eval(nd::cast(row, nd::dtype::float32));
                    lengths[i] = length_of(nd::aligned_elements(own, copy).data());
                }
            }
            auto out = std::make_shared<std::vector<float>>();
            out->reserve(slots->size());
            // Spreads the lengths back over the members so that entry i belongs to member i: slots
            // 0, -1, 1 with lengths 5 and 2 give 5, NaN, 2.
            for (const auto slot : *slots) {
                out->push_back(slot < 0 ? NAN : lengths[static_cast<std::size_t>(slot)]);
            }
            return out;
        },
        on_workers());
}

bool same_blocks(const clustered_index_holder::cluster_cache& cache, const std::vector<indexed_block>& blocks)
{
    // Compares payload pointers, not contents, which is cheap enough to do for every search. Order
    // counts, since the cache is indexed by block number; the same blocks in another order are a
    // miss.
    if (cache.keys.size() != blocks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (cache.keys[i] != blocks[i].data) {
            return false;
        }
    }
    return true;
}

} // namespace

clustered_index_holder::clustered_index_holder(std::weak_ptr<morvenic::column_view> column, index_kind kind)
    : index_holder(std::move(column), base::total_memory() / 8)
    , kind_(kind)
{
}

clustered_index_holder::~clustered_index_holder() = default;

std::shared_ptr<index_holder>
clustered_index_holder::copy_for(const std::shared_ptr<morvenic::column_view>& column) const
{
    auto copy = std::make_shared<clustered_index_holder>(column, kind_);
    copy_blocks_to(*copy);
    // The lock guards this holder's cache_ against a load finishing meanwhile. The copy needs
    // none, as no other thread can see it yet. If the copy's blocks change later, cache_for
    // notices the different keys and loads anew.
    const std::lock_guard lock(cache_mutex_);
    copy->cache_ = cache_;
    return copy;
}

bool clustered_index_holder::quantized() const noexcept
{
    return kind_ == morvenic_index_type::clustered_quantized;
}

icm::vector<index_type> clustered_index_holder::index_types() const
{
    icm::vector<index_type> types;
    types.push_back({kind_, index_category::embedding_index});
    return types;
}

std::string clustered_index_holder::index_type_name() const
{
    return std::string(index_display_name(index_type{kind_, index_category::embedding_index}));
}

bool clustered_index_holder::accepts_block(const add_indexed_block_op& op) const
{
    return dynamic_cast<const add_clustered_block_op*>(&op) != nullptr;
}

async::promise<icm::vector<icm::roaring>> clustered_index_holder::run_query(const query_core::text_search_info&)
{
    return async::make_fulfilled_promise(icm::vector<icm::roaring>());
}

std::int32_t clustered_index_holder::cluster_count(index_kind kind, std::uint32_t n)
{
    // Clamped so that a count above 2147483647 does not turn negative in the signed arithmetic
    // below.
    const auto rows = static_cast<std::int32_t>(std::min<std::uint32_t>(n, 2147483647u));
    const std::int32_t per_cluster = kind == morvenic_index_type::clustered_quantized ? 20000 : 2000;
    const std::int32_t least = kind == morvenic_index_type::clustered_quantized ? 20 : 200;
    if (rows < per_cluster) {
        return 1;
    }
    // Past the check above, rows exceed `least`, so the result is at least 200 clusters (20
    // quantised). The plain kind gives 1 for 1,999 rows, 200 for 2,000 and 500 for 1,000,000; the
    // quantised kind gives 1 for 19,999, 20 for 20,000 and 50 for 1,000,000. In both kinds the
    // count starts to grow beyond the minimum only above 400,000 rows.
    return std::max(std::min(rows, least), rows / per_cluster);
}

bool clustered_index_holder::can_order_by(const query_core::top_k_request& request) const
{
    const auto order = sqx::parse_order_similarity(request);
    if (order.column_name.empty() || block_count() == 0) {
        return false;
    }
    // Only the nearest-first direction can be served, because a search looks at the clusters
    // closest to the query: descending for a similarity, ascending for a distance. The opposite
    // order would need the farthest rows, so it is declined.
    if (order.function_name == "COSINE_SIMILARITY" || order.function_name == "MMR_SIMILARITY") {
        return order.descending == 1;
    }
    if (order.function_name == "L2_NORM") {
        return order.descending == 0;
    }
    return false;
}

async::promise<cache_ptr> clustered_index_holder::cache_for(std::vector<indexed_block> blocks)
{
    {
        // The lock covers the lookup but not the load, so searches are not held up by file reads.
        // Two searches that miss together may both load; each goes on with its own result and the
        // later one to finish stays in cache_.
        std::lock_guard lock(cache_mutex_);
        if (cache_ && same_blocks(*cache_, blocks)) {
            return async::make_fulfilled_promise(cache_);
        }
    }
    // Captured by the continuation so that the holder outlives the load it stores into.
    auto self = this->self();
    return load_cache(owner_state(), blocks, quantized())
        .then(
            [self](cache_ptr loaded) {
                std::lock_guard lock(self->cache_mutex_);
                // Searches still using the previous cache hold their own shared pointer to it, so
                // replacing it here does not disturb them.
                self->cache_ = loaded;
                return loaded;
            },
            async::continuation_target::any_thread());
}

clustered_index_holder::cluster_cache::probed_cluster
clustered_index_holder::cluster_cache::probed(std::size_t block, std::size_t cluster) const
{
    // Returns a copy taken under the lock, so the caller may use it while others update the entry.
    // The tables grow only when something is kept, so a number beyond their size means nothing is
    // kept yet and gives an empty result.
    std::lock_guard lock(probed_mutex_);
    if (block < probed_.size() && cluster < probed_[block].size()) {
        return probed_[block][cluster];
    }
    return {};
}

void clustered_index_holder::cluster_cache::keep_probed(std::size_t block, std::size_t cluster,
                                                        const probed_cluster& found) const
{
    // The method is const, with a mutable table, because searches share the cache as a pointer to
    // const. The tables are sized on first use, from the number of blocks and of the block's
    // clusters.
    std::lock_guard lock(probed_mutex_);
    if (probed_.size() < blocks.size()) {
        probed_.resize(blocks.size());
    }
    if (block >= probed_.size()) {
        return;
    }
    auto& row = probed_[block];
    if (row.size() < blocks[block].positions.size()) {
        row.resize(blocks[block].positions.size());
    }
    if (cluster >= row.size()) {
        return;
    }
    // The first result wins: when two searches read the same cluster at once, the second changes
    // nothing here and uses its own copy. Values, mapping and place are set together, since the
    // mapping must describe the memory those values lie in.
    auto& kept = row[cluster];
    if (kept.values.is_null() && !found.values.is_null()) {
        kept.values = found.values;
        kept.mapping = found.mapping;
        kept.mapping_place = found.mapping_place;
    }
    // Tested apart from the values, because the norms arrive from a separate read that passes a
    // null array for the values.
    if (!kept.norms && found.norms) {
        kept.norms = found.norms;
    }
}

void clustered_index_holder::cluster_cache::forget_changed(std::size_t block, std::size_t cluster) const
{
    std::lock_guard lock(probed_mutex_);
    if (block < probed_.size() && cluster < probed_[block].size()) {
        auto& kept = probed_[block][cluster];
        // Clearing `values` is what makes load_cluster read the file again. The norms stay, as
        // they were measured from the column and not from this mapping.
        if (!base::mapping_unchanged(kept.mapping)) {
            kept.values = nd::array();
            kept.mapping = {};
            kept.mapping_place.reset();
        }
    }
}

async::promise<clustered_index_holder::cluster_members>
clustered_index_holder::load_cluster(std::shared_ptr<const cluster_cache> cache,
                                     const std::vector<indexed_block>& blocks, std::size_t block, std::size_t cluster,
                                     bool with_norms) const
{
    const bool codes = quantized();
    // Norms serve the plain kind alone; for a quantised index `with_norms` is ignored and the
    // result has null norms.
    const bool norms_wanted = with_norms && !codes;
    auto known = cache->probed(block, cluster);
    // Answers at once only if everything asked for is kept. Values without the wanted norms fall
    // through, and then just the norms are read.
    if (!known.values.is_null() && (!norms_wanted || known.norms)) {
        return async::make_fulfilled_promise(cluster_members{std::move(known.values), std::move(known.norms),
                                                             std::move(known.mapping), std::move(known.mapping_place)});
    }
    const auto* data = blocks[block].payload<clustered_block_t>();
    const auto& loaded = cache->blocks[block];
    const auto members = loaded.positions[cluster].size();
    const auto d = static_cast<std::uint64_t>(loaded.dims);
    auto values =
        !known.values.is_null()
            ? async::make_fulfilled_promise(cluster_members{known.values, nullptr, known.mapping, known.mapping_place})
            : read_cluster_file(owner_state()->dataset_reader(), data->clusterData[cluster].vectors[0])
                  .then(
                      [cache, block, cluster, members, d, codes](cluster_file_values read) {
                          const auto& file = read.values;
                          const auto expected = codes ? nd::dtype::uint8 : nd::dtype::float32;
                          if (file.is_null() || file.dtype() != expected) {
                              damaged(fmt::format("its {} are not stored as {}", codes ? "code bytes" : "vector values",
                                                  nd::dtype_name(expected)));
                          }
                          // What the file must hold in all: 3 members of 64 dimensions make 192
                          // floats, or 3 × 8 = 24 code bytes. Scans address members by
                          // multiplication, so a short file has to be refused here.
                          const auto count = members * (codes ? d / 8 : d);
                          const auto volume =
                              codes ? file.typed_data<std::uint8_t>().size() : file.typed_data<float>().size();
                          if (volume != count) {
                              damaged(fmt::format("it holds {} {} where {} were expected", volume,
                                                  codes ? "code bytes" : "vector values", count));
                          }
                          cluster_members found{file, nullptr, std::move(read.mapping), std::move(read.mapping_place)};
                          // Kept as soon as the values are checked, without waiting for the norms:
                          // if reading those fails, the next search still finds the values.
                          cache->keep_probed(block, cluster,
                                             {found.values, nullptr, found.mapping, found.mapping_place});
                          return found;
                      },
                      async::continuation_target::any_thread());
    if (!norms_wanted) {
        return values;
    }
    // The fulfilled promise exists only to move the column request onto the main target instead of
    // the caller's thread. The block entry is copied because `blocks` is the caller's reference
    // and may be gone by then; `self` and `cache` keep the holder and the position list alive.
    auto norms = known.norms ? async::make_fulfilled_promise(std::move(known.norms))
                             : async::make_fulfilled_promise(true).then(
                                   [self = std::static_pointer_cast<const clustered_index_holder>(shared_from_this()),
                                    cache, entry = blocks[block], block, cluster](bool) {
                                       const auto& positions = cache->blocks[block].positions[cluster];
                                       return read_member_norms(*self, entry, positions, cache->blocks[block].dims)
                                           .then(
                                               [cache, block, cluster](member_norms read) {
                                                   // The null array leaves any kept values and their
                                                   // mapping untouched, so only the norms are added.
                                                   cache->keep_probed(block, cluster, {nd::array(), read, {}, nullptr});
                                                   return read;
                                               },
                                               async::continuation_target::any_thread());
                                   },
                                   async::continuation_target::main());
    // when_all takes promises of one type, so the norms travel in a cluster_members with null
    // values. The order matters: the values are pushed first and the norms second, and the
    // continuation below picks them by index.
    std::vector<async::promise<cluster_members>> parts;
    parts.push_back(std::move(values));
    parts.push_back(std::move(norms).then(
        [](member_norms n) {
            return cluster_members{nd::array(), std::move(n), {}, nullptr};
        },
        async::continuation_target::any_thread()));
    return async::when_all(std::move(parts))
        .then(
            [](std::vector<cluster_members> both) {
                auto out = std::move(both[0]);
                out.norms = std::move(both[1].norms);
                return out;
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
