/*
 * Adapts a shared segmented text index to the general index interface: serialization and word
 * search are forwarded, while vector and row operations throw. The factory wraps a newly built
 * text index, and later segments are appended through that same object, so searches and appends
 * meet on one instance. A separate helper reduces query terms to their first tokens and matches
 * them against segment metadata alone.
 */
#include "vdb_v3/index/inverted_text_index.hpp"

#include "async/bg_queue_promise.hpp"
#include "distance/exceptions.hpp"
#include "nd/values/eval.hpp"

namespace vdb_v3::impl {

namespace {

constexpr const char* not_inverted = "HNSW index does not support loading from inverted index.";

} // namespace

std::string inverted_text_index::serialize()
{
    return text_->serialize();
}

std::int32_t inverted_text_index::dimensions() const
{
    throw exception("dimensions not implemented.");
}

void inverted_text_index::set_search_params(const icm::const_json&)
{
    throw exception("set_search_params not implemented.");
}

async::promise<query_core::query_result> inverted_text_index::search_knn(const nd::array&, std::int32_t,
                                                                         std::shared_ptr<const icm::roaring>)
{
    throw exception("search_knn not implemented.");
}

async::promise<std::vector<icm::roaring>>
inverted_text_index::search_inverted_index(std::vector<std::vector<std::string>> token_lists,
                                           const query_core::text_search_info&)
{
    // With no segments the result is an empty list, not one empty bitmap per token list, and no
    // task is queued.
    if (!text_->has_segments()) {
        return async::make_fulfilled_promise(std::vector<icm::roaring>());
    }
    // The task shares the index, so it outlives the caller's handle.
    return async::run_on_bg_queue(async::general_bg_queue(),
                                  [text = text_, lists = std::move(token_lists)]() { return text->search(lists); });
}

void inverted_text_index::add_rows(const std::vector<std::int64_t>&)
{
    throw exception("Not implemented");
}

void inverted_text_index::remove_rows(const std::vector<std::int64_t>&)
{
    throw exception("Not implemented");
}

std::shared_ptr<index> make_inverted_index(const std::vector<named_segment>& segments, std::int32_t index_kind,
                                           const std::vector<inverted_index_metadata>& metadata)
{
    return std::make_shared<inverted_text_index>(std::make_shared<inverted_index>(segments, index_kind, metadata));
}

void add_inverted_segments(std::span<const named_segment> segments, std::int32_t index_kind, index& target)
{
    // The cast gives null for an index of another form, so a wrong kind and a wrong target raise
    // the same error before any segment is read.
    auto* text = dynamic_cast<inverted_text_index*>(&target);
    if (index_kind != 1 || !text) {
        throw invalid_operation(not_inverted);
    }
    text->text().add_segments(segments);
}

icm::vector<std::string> select_inverted_segments(std::span<const inverted_index_metadata> list,
                                                  std::span<const nd::array> terms)
{
    std::vector<std::string> first_tokens;
    first_tokens.reserve(terms.size());
    for (const auto& term : terms) {
        // A token list without tokens has nothing to test.
        if (term.ndim() == 1 && term.size() == 0) {
            // Skipped terms make first_tokens shorter than terms, so positions in the two need not
            // correspond.
            continue;
        }
        const nd::array first = term.ndim() == 1 ? term[0] : term;
        // An inline value keeps its bytes inside the array itself.
        const nd::array evaluated = nd::eval(first);
        const auto bytes = evaluated.data();
        // The bytes are copied into a string because `evaluated`, which may hold them itself, ends
        // with this pass.
        first_tokens.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return select_segments(list, first_tokens);
}

} // namespace vdb_v3::impl
