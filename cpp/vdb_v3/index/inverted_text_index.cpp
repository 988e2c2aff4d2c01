#include "vdb_v3/index/inverted_text_index.hpp"

#include "async/bg_queue_promise.hpp"
#include "vdb_v3/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

class inverted_text_index final : public index {
public:
    explicit inverted_text_index(std::shared_ptr<const inverted_index> text) : text_(std::move(text)) {}

    std::string serialize() override { return text_->serialize(); }
    std::int32_t dimensions() const override { throw exception("dimensions not implemented."); }
    void set_search_params(const icm::const_json&) override { throw exception("set_search_params not implemented."); }
    async::promise<query_core::query_result> search_knn(const nd::array&, std::int32_t,
                                                        std::shared_ptr<const icm::roaring>) override
    {
        throw exception("search_knn not implemented.");
    }
    async::promise<std::vector<icm::roaring>> search_inverted_index(std::vector<std::vector<std::string>> token_lists,
                                                                    const query_core::text_search_info&) override
    {
        if (!text_->has_segments())
            return async::make_fulfilled_promise(std::vector<icm::roaring>());
        // The task shares the index, so it outlives the caller's handle.
        return async::run_on_bg_queue(async::general_bg_queue(), [text = text_, lists = std::move(token_lists)]() {
            return text->search(lists);
        });
    }
    void add_rows(const std::vector<std::int64_t>&) override { throw exception("Not implemented"); }
    void remove_rows(const std::vector<std::int64_t>&) override { throw exception("Not implemented"); }

private:
    std::shared_ptr<const inverted_index> text_;
};

} // namespace

std::shared_ptr<index> make_inverted_index(const std::vector<std::pair<std::string, base::read_buffer>>& segments,
                                           std::int32_t index_kind,
                                           const std::vector<inverted_index_metadata>& metadata)
{
    return std::make_shared<inverted_text_index>(std::make_shared<const inverted_index>(segments, index_kind, metadata));
}

} // namespace vdb_v3::impl
