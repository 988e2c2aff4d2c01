#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "heimdall_common/forwarding_column_view.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

// An image tensor stored at several resolutions as one column: every read
// goes to the full resolution (level 0), except a row read that carries
// requested sizes, which reads the level whose scale best fits the first
// size. Immutable once made; any thread may call.
class downsampled_tensor final : public heimdall_common::forwarding_column_view {
public:
    // `levels`: level 0 first, then each lower resolution in chain order.
    explicit downsampled_tensor(std::vector<std::shared_ptr<tensor>> levels);

    std::int64_t sequence_length(std::int64_t row) const override;
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override { return nullptr; }
    // The sizes are the requested extents; only the first is used. No sizes
    // read the full resolution.
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> sizes,
                                             storage::fetch_options options) override;
    using forwarding_column_view::request_sample;

    // Each level's scale relative to level 0, descending.
    [[nodiscard]] const std::vector<float>& factors() const noexcept { return factors_; }
    // The level that serves a request of `ratio` (requested / stored extent).
    [[nodiscard]] std::size_t level_for(float ratio) const noexcept;

private:
    std::vector<std::shared_ptr<tensor>> levels_;
    std::vector<float> factors_;
};

// The scale of each level: its first stored extent over level 0's, or a
// fifth of the previous level's where a level (or level 0) has no stored
// shape or is a link tensor.
std::vector<float> level_factors(const std::vector<const vek::tensor_meta*>& levels);

} // namespace vek_api
