#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvenic_core/datafile/datafile.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// Tokens and files of one inverted structure; an absent file is an empty
// datafile.
struct inverted_data_t {
    nd::array startToken;
    nd::array endToken;
    morvenic_core::datafile invertedTokenFile;
    morvenic_core::datafile invertedDocidsFile;
    morvenic_core::datafile invertedTermFrequencyFile;
};

struct inverted_hmaps_t {
    nd::array startToken;
    nd::array endToken;
    morvenic_core::datafile documentLengthFile;
    std::vector<inverted_data_t> invertedIndexData;
    double avgDocLength = 0;
};

// A block of an inverted index (text, exact text, BM25, numeric, unique).
class add_inverted_block_op final
    : public container_operation_base<add_inverted_block_op, &operation_applier::add_inverted_block,
                                      add_indexed_block_op> {
public:
    static constexpr std::string_view type_name_text = "addInvertedBlock";
    using inverted_hmaps_t = morvenic::impl::inverted_hmaps_t;
    using inverted_data_t = morvenic::impl::inverted_data_t;

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);
    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;

    std::shared_ptr<const inverted_hmaps_t> data = std::make_shared<inverted_hmaps_t>();
};

// The JSON index of a JSON column: one inverted structure per (leaf path,
// value type), ordered by path bytes (a prefix first), then dtype.
using json_index_data_t = std::map<std::pair<std::string, nd::dtype>, inverted_hmaps_t>;

class add_json_block_op final
    : public container_operation_base<add_json_block_op, &operation_applier::add_json_block, add_indexed_block_op> {
public:
    static constexpr std::string_view type_name_text = "addJsonBlock";

    // One member of "jsonIndexData" per group, named by its leaf path: a path
    // under two value types is two members of the same name, told apart by
    // their "dtype". The array of such members that earlier writers stored
    // under one name is read as well.
    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);
    using morvlog::operation::to_json;
    // A block id cannot be written: std::bad_variant_access. A path under
    // several value types needs repeated member names, which only the text
    // record holds: morvlog::exception.
    void to_json(icm::json& out) const override;
    // The record's text, repeated member names included.
    void append_record(std::string& out) const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;

    std::shared_ptr<const json_index_data_t> jsonIndexData = std::make_shared<json_index_data_t>();
};

// The embeddings-matrix index: pooled and quantized matrices.
class add_matrix_block_op final
    : public container_operation_base<add_matrix_block_op, &operation_applier::add_matrix_block, add_indexed_block_op> {
public:
    static constexpr std::string_view type_name_text = "addMatrixBlock";

    struct matrix_block_t {
        std::vector<morvenic_core::datafile> pooledData;
        std::vector<morvenic_core::datafile> quantizedData;
    };

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);
    using morvlog::operation::to_json;
    // A block id cannot be written: std::bad_variant_access.
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;

    std::shared_ptr<const matrix_block_t> data = std::make_shared<matrix_block_t>();
};

// The clustered vector index: cluster centers and per-cluster vectors.
class add_clustered_block_op final
    : public container_operation_base<add_clustered_block_op, &operation_applier::add_clustered_block,
                                      add_indexed_block_op> {
public:
    static constexpr std::string_view type_name_text = "addClusteredBlock";

    struct cluster_data_t {
        std::vector<morvenic_core::datafile> vectors;
        morvenic_core::datafile originalOffsets;
    };
    struct clustered_block_t {
        morvenic_core::datafile centersFile;
        morvenic_core::datafile labelsFile;
        std::vector<cluster_data_t> clusterData;
    };

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);
    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;

    std::shared_ptr<const clustered_block_t> data = std::make_shared<clustered_block_t>();
};

} // namespace morvenic::impl
