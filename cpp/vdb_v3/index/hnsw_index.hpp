#pragma once

// The HNSW index of a former-format embedding tensor: one graph, held
// mutable, read-only (as opened from stored bytes) or partitioned, with the
// spaces and vector sources its graphs read. The index owns them all for its
// whole life; graphs refer to them without owning them.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/read_buffer.hpp"
#include "vdb_v3/hnsw.hpp"
#include "vdb_v3/index/index.hpp"
#include "vdb_v3/index/nd_array_data_source.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/partitioned_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace vdb_v3 {

struct hnsw_index_parameters {
    std::int32_t index_kind = 0;    // 0 HNSW; anything else is a text index
    std::int32_t distance_type = 1; // 1 L2, 2 inner product, 3 cosine
    std::int64_t M = 16;
    std::int64_t ef_construction = 200;
};

// Rows to build or maintain in one partition.
struct partition_rows {
    std::string name;
    std::vector<std::int64_t> rows;
};

class hnsw_index final : public index, public std::enable_shared_from_this<hnsw_index> {
public:
    // An index over `vectors` opened read-only from one stored graph.
    static std::shared_ptr<index> from_buffer(nd::array vectors, const base::read_buffer& stored,
                                              std::int32_t index_kind, std::int32_t distance_type);

    // The stored bytes of a new graph over every row of `vectors` (float32
    // rows), built with the parameters' metric, M and efConstruction.
    static std::string build_graph(const nd::array& vectors, const hnsw_index_parameters& parameters);

    // The partitioned index: without new rows every stored partition is
    // opened read-only; with new rows only the named partitions are opened
    // and every unknown name gets a new graph. Blocks while new graphs are
    // built.
    static std::shared_ptr<index> build(const std::vector<nd::array>& vectors,
                                        const std::vector<base::read_buffer>& stored,
                                        const hnsw_index_parameters& parameters,
                                        std::vector<impl::partition_metadata> partitions, std::int32_t partition_count,
                                        std::vector<partition_rows> new_rows);

    std::string serialize() override;
    std::int32_t dimensions() const override;
    // {"ef": n}: the search breadth of every graph; anything else is logged
    // and changes nothing.
    void set_search_params(const icm::const_json& params) override;
    // The query must hold `dimensions()` floats and k must not be negative;
    // a filter that selects no row returns no row.
    async::promise<query_core::query_result> search_knn(const nd::array& query, std::int32_t k,
                                                        std::shared_ptr<const icm::roaring> filter) override;
    async::promise<std::vector<icm::roaring>>
    search_inverted_index(std::vector<std::vector<std::string>> token_lists,
                          const query_core::text_search_info& request) override;
    // Both read the rows' vectors to place or mend links, and throw
    // base::mapped_file_changed naming the file when those were a mapped
    // file cut or written again since it was mapped (the index must then not
    // be written out or searched).
    void add_rows(const std::vector<std::int64_t>& rows) override;
    void remove_rows(const std::vector<std::int64_t>& rows) override;

    // Turns a read-only graph into a mutable one; no effect otherwise.
    void make_mutable();

    // Which form the graph has: 0 mutable, 1 read-only, 2 partitioned.
    std::size_t graph_form() const noexcept { return graph_.index(); }
    const impl::partitioned_hnsw<float>* partitioned() const;

    hnsw_index() = default;

private:
    impl::ihnsw<float>& graph() const;
    // Throws when the vectors a search read were a mapped file changed
    // since it was mapped.
    void require_sources_unchanged() const;
    std::vector<std::uint64_t> as_rows(const std::vector<std::int64_t>& rows, std::int64_t start) const;
    // A mutable copy of partition i's stored graph, or null when that
    // partition holds no stored graph.
    std::shared_ptr<impl::mutable_hnsw> mutable_partition(std::size_t i) const;

    std::vector<std::unique_ptr<space<float>>> partition_spaces_;
    std::vector<std::unique_ptr<impl::nd_array_data_source>> partition_sources_;
    std::int32_t partition_count_ = 1;
    std::vector<impl::partition_metadata> partitions_;
    std::unique_ptr<space<float>> main_space_;
    std::unique_ptr<impl::nd_array_data_source> main_source_;
    std::variant<std::unique_ptr<impl::mutable_hnsw>, std::unique_ptr<impl::hnsw<float>>,
                 std::unique_ptr<impl::partitioned_hnsw<float>>>
        graph_;
};

} // namespace vdb_v3
