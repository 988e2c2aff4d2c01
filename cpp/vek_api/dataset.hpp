#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "storage/dispatch/cacheable.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/storage_holder.hpp"
#include "vek/dataset.hpp"
#include "vek/tensor_reader.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

// A checked-out commit of a former-format dataset as a read-only dataset
// view: one column per visible tensor of the checkpoint, in its order. The
// columns are made once, by the constructor, and never change, so every
// operation may be called from any thread. The dataset keeps the checkpoint
// and the former-format dataset alive for as long as it or any of its
// columns exists. It hands out the storage reader it reads through, and its
// cache setting is the byte budget of the former-format dataset's chunk
// cache, shared by every view over that dataset.
class dataset final : public heimdall::dataset_view, public storage::storage_holder, public storage::cacheable {
public:
    using completion = std::function<void(std::shared_ptr<dataset>, std::exception_ptr)>;

    // Without a checkpoint the dataset has no columns: it only carries the
    // former-format dataset through an open. `tensors` are the opened readers
    // of the checkpoint's visible tensors, in its order; `shapes` their
    // hidden shapes tensors where they have one (null elsewhere).
    static std::shared_ptr<dataset> make(std::shared_ptr<vek::dataset> source,
                                         std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                         std::vector<std::shared_ptr<const vek::tensor_reader>> tensors,
                                         std::vector<std::shared_ptr<const vek::tensor_reader>> shapes = {},
                                         std::vector<icm::const_simd_json> infos = {}, hidden_readers levels = {});
    ~dataset() override;

    // Checks out `version` (a branch name or a commit id) of the carried
    // former-format dataset, opens the metadata of every visible tensor and
    // calls `done` exactly once: with a new dataset over the checkpoint, or
    // with the error. Refusals keep the reader's texts ("Invalid version
    // control state, branch or commit has empty history.", "Morvenic V4
    // datasets are not supported in our App yet."). `done` runs on the thread
    // that completes the last read.
    void checked_out_dataset(const std::string& version, completion done) const;

    icm::json to_json() const override { return icm::json::object(); }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_[static_cast<std::size_t>(index)];
    }

    // The reader the former-format dataset is read through.
    [[nodiscard]] std::shared_ptr<storage::provider_base> storage() const override { return source_->reader(); }
    // The budget of the chunks held in memory (256 MiB when the dataset is
    // opened); a smaller one drops idle chunks at once. Any thread may call.
    [[nodiscard]] std::uint64_t cache_size() const override { return source_->chunks().budget(); }
    void set_cache_size(std::uint64_t size) override { source_->chunks().set_budget(size); }
    [[nodiscard]] const std::shared_ptr<vek::dataset>& source() const noexcept { return source_; }
    [[nodiscard]] const std::shared_ptr<vek::dataset_checkpoint>& checkpoint() const noexcept { return checkpoint_; }

private:
    dataset(std::shared_ptr<vek::dataset> source, std::shared_ptr<vek::dataset_checkpoint> checkpoint);

    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint_;
    std::shared_ptr<vek::dataset> source_;
};

} // namespace vek_api
