#pragma once

// The segmented inverted text index behind the index interface: word
// searches run as one task on the general background queue. Segments may be
// added to a built index while searches run; each search sees the segments
// held when it started.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "vdb_v3/index/index.hpp"
#include "vdb_v3/inverted_index.hpp"

namespace vdb_v3::impl {

class inverted_text_index final : public index {
public:
    explicit inverted_text_index(std::shared_ptr<inverted_index> text) : text_(std::move(text)) {}

    std::string serialize() override;
    std::int32_t dimensions() const override;
    void set_search_params(const icm::const_json&) override;
    async::promise<query_core::query_result> search_knn(const nd::array&, std::int32_t,
                                                        std::shared_ptr<const icm::roaring>) override;
    async::promise<std::vector<icm::roaring>> search_inverted_index(std::vector<std::vector<std::string>> token_lists,
                                                                    const query_core::text_search_info&) override;
    void add_rows(const std::vector<std::int64_t>&) override;
    void remove_rows(const std::vector<std::int64_t>&) override;

    // The text index itself: its metadata table, its segments, and appending.
    inverted_index& text() const noexcept { return *text_; }

private:
    std::shared_ptr<inverted_index> text_;
};

// Index kind 1 only ("HNSW index does not support loading from inverted
// index." otherwise); every segment is read and validated before it returns.
std::shared_ptr<index> make_inverted_index(const std::vector<named_segment>& segments, std::int32_t index_kind,
                                           const std::vector<inverted_index_metadata>& metadata);

// Appends the segments to a built inverted index: kind 1 only, as above;
// an index of another form throws vdb_v3::invalid_operation as well.
void add_inverted_segments(std::span<const named_segment> segments, std::int32_t index_kind, index& target);

// The segments a query's terms may touch (see select_segments). Each term is
// a string scalar or a one-dimensional string array, of which only the first
// element is tested; a null term throws nd's invalid-operation error.
icm::vector<std::string> select_inverted_segments(std::span<const inverted_index_metadata> list,
                                                  std::span<const nd::array> terms);

} // namespace vdb_v3::impl
