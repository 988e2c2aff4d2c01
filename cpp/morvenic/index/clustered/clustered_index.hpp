#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic_core/index_type.hpp"
#include "nd/values/array.hpp"
#include "query_core/search_config.hpp"

// The clustered (inverted-file) vector index over an embedding column: every
// block of up to 1,000,000 rows is split by cosine k-means into clusters,
// each stored with its centre and its members' normalised vectors (kind
// "clustered") or the sign bits of their difference to the centre (kind
// "clustered_quantized"). A search scores the query against the centres,
// scans only the best clusters, scores the rows no block covers yet exactly,
// and ranks L2 and quantised candidates again with the column's own values.
namespace morvenic::impl {

class clustered_index_holder : public index_holder {
public:
    using index_kind = morvenic_core::morvenic_index_type::type;
    static constexpr std::uint64_t block_rows_count = 1000000;

    clustered_index_holder(std::weak_ptr<morvenic::column_view> column, index_kind kind);
    ~clustered_index_holder() override;

    [[nodiscard]] index_kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool quantized() const noexcept;
    // The copy shares the loaded clusters.
    [[nodiscard]] std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const override;

    // (its kind, embedding).
    [[nodiscard]] icm::vector<morvenic_core::index_type> index_types() const override;
    [[nodiscard]] std::string index_type_name() const override;
    [[nodiscard]] bool accepts_block(const add_indexed_block_op& op) const override;
    [[nodiscard]] std::uint64_t rows_per_block() const override { return block_rows_count; }
    [[nodiscard]] bool prefers_full_blocks() const override { return true; }

    // The number of clusters k-means is asked for in a block of n rows.
    [[nodiscard]] static std::int32_t cluster_count(index_kind kind, std::uint32_t n);

    // The block of `range` from the column's values of its rows (one vector
    // per row; missing rows are left out of every cluster). Runs k-means on
    // the background pool, then writes the block's files and delivers the
    // "addClusteredBlock" operation; no operation when every row is missing.
    // The errors of k-means (wrong dtype, rows of several lengths) and of
    // quantisation (a dimension not a multiple of 8) fail the promise before
    // anything is written.
    async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                      nd::array values) override;
    // The same block, its rows copied straight out of the datafiles'
    // mappings into the clustering's own buffer when the stored-row table
    // covers them as float32 vectors, so that the build holds them once;
    // read and handed to build_block otherwise. No room for that buffer
    // fails the build (std::bad_alloc) before anything is written.
    async::promise<std::unique_ptr<add_indexed_block_op>>
    read_and_build_block(const block_range& range, const std::shared_ptr<morvenic::column_view>& column,
                         std::uint64_t first) override;

    // ORDER BY COSINE_SIMILARITY(<column>, <query>) DESC,
    // MMR_SIMILARITY(<column>, <query>) DESC or L2_NORM(<column> - <query>)
    // ASC, once a block exists.
    [[nodiscard]] bool can_order_by(const query_core::top_k_request& request) const override;
    // One result per query (parameter row), each at most `limit` rows with
    // their exact scores (the cosine similarity, or the L2 distance), among
    // the rows still in the container and, with `allowed_rows`, among those
    // positions. A query whose length is not the column's dimension throws
    // morvenic::dimensions_missmatch.
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;

    enum class metric : std::uint8_t { cosine, l2 };
    // by_score: the best rows by their score; mmr (cosine only): the
    // maximal-marginal-relevance picks among the k × accuracy_factor rows
    // most similar to the query.
    enum class ranking : std::uint8_t { by_score, mmr };
    // One query vector: at most k rows, ordered by their exact score (the
    // cosine similarity, highest first, or the L2 distance, lowest first),
    // among the rows the container still holds and, with `allowed_rows`,
    // among those positions. `config` scales the clusters probed and the
    // candidates ranked again. An MMR ranking lists its picks in pick order
    // with the scores they were picked with.
    async::promise<query_core::query_result> search(nd::array query, std::int32_t k, metric m,
                                                    std::shared_ptr<const icm::roaring> allowed_rows,
                                                    query_core::search_config config = {},
                                                    ranking order = ranking::by_score);

    // No text search: an empty result, at once, reading no block.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    using index_holder::run_query;

    // One block as every search reads it, every stored list checked against
    // the block's row count when it is loaded: the centres and the members'
    // positions. The members' stored values are read when a search probes
    // their cluster.
    struct loaded_block {
        std::uint64_t rows = 0;
        std::int32_t dims = 0;
        // k' × dims floats.
        std::vector<float> centres;
        // k' norms of the centres, as the cosine kernels compute them.
        std::vector<float> centre_norms;
        // Per cluster: the members' positions in the block, ascending.
        std::vector<std::vector<std::uint32_t>> positions;
        // Per position in the block: the cluster listing it, or `no_cluster`;
        // empty when some position is listed twice, so that a filtered
        // search counts a cluster's rows by its own list instead.
        static constexpr std::uint32_t no_cluster = 0xffffffffU;
        std::vector<std::uint32_t> cluster_of;
    };
    // Clustered kind: the length of each member's own vector in the column
    // (NaN for a row gone when they were read), in the order of the
    // cluster's positions, so that L2 distances come from the normalised
    // members exactly: |x − q|² = |x|² − 2|x|(u · q) + |q|².
    using member_norms = std::shared_ptr<const std::vector<float>>;
    // The in-memory form of the blocks, as one search uses it.
    struct cluster_cache {
        // The payloads of the blocks loaded, in block order: the cache serves
        // exactly these blocks.
        std::vector<std::shared_ptr<const void>> keys;
        std::vector<loaded_block> blocks;
        // The members of the clusters searches have probed, per block and
        // cluster (empty until then): kept with the cache, so that a cluster
        // probed again is not read again, and no cluster is read before a
        // search probes it.
        // `mapping`: the mapped file the values lie in, which every scan of
        // them asks for changes afterwards (empty when they were read into
        // memory), and its place among the mapped cluster files.
        struct probed_cluster {
            nd::array values;
            member_norms norms;
            base::read_buffer mapping;
            std::shared_ptr<const void> mapping_place;
        };
        [[nodiscard]] probed_cluster probed(std::size_t block, std::size_t cluster) const;
        // Keeps what `found` holds that is not kept yet: the values (with
        // their mapping) and the norms each once.
        void keep_probed(std::size_t block, std::size_t cluster, const probed_cluster& found) const;
        // Forgets the cluster's values read through a mapping that changed
        // since, so that the next search that probes it reads the file again.
        void forget_changed(std::size_t block, std::size_t cluster) const;

    private:
        mutable std::mutex probed_mutex_;
        mutable std::vector<std::vector<probed_cluster>> probed_;
    };

    // The stored values of one cluster's members, read when a search first
    // probes it and kept with the cache: `values` holds dims floats (clustered) or dims / 8 bytes
    // (quantised) per member, in the order of its positions, evaluated; with
    // `with_norms` (clustered kind) also the members' lengths, read from the
    // column the first time an L2 search probes it. Fails with the
    // damaged-block error when the file does not hold the cluster's members.
    struct cluster_members {
        nd::array values;
        member_norms norms;
        base::read_buffer mapping;
        std::shared_ptr<const void> mapping_place;
    };
    async::promise<cluster_members> load_cluster(std::shared_ptr<const cluster_cache> cache,
                                                 const std::vector<indexed_block>& blocks, std::size_t block,
                                                 std::size_t cluster, bool with_norms) const;

private:
    [[nodiscard]] std::shared_ptr<clustered_index_holder> self()
    {
        return std::static_pointer_cast<clustered_index_holder>(shared_from_this());
    }
    // The cache of exactly `blocks`: the one held, or a new load.
    async::promise<std::shared_ptr<const cluster_cache>> cache_for(std::vector<indexed_block> blocks);

    index_kind kind_;
    mutable std::mutex cache_mutex_;
    std::shared_ptr<const cluster_cache> cache_;
};

} // namespace morvenic::impl
