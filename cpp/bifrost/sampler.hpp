#pragma once

#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "icm/vector.hpp"

namespace bifrost {

// Turns a list of per-row weights into an order of positions in that list
// (0-based, never row ids). One caller builds a sampler, calls
// `compute_order` once, and reads `indices` after the promise is fulfilled.
template <typename T>
class sampler {
public:
    virtual ~sampler() = default;

    // Computes the order; the promise is fulfilled once `indices` is final.
    virtual async::promise<void> compute_order() = 0;
    // The number of positions the order holds once computed.
    [[nodiscard]] virtual std::int64_t size() const = 0;
    [[nodiscard]] virtual const icm::vector<T>& indices() const = 0;
};

// A sampler over the rows of a dataset.
class dataset_sampler : public sampler<long> {};

// A sampler that computes its whole order at once and keeps it. The order
// lives behind a shared pointer so that background work completing it never
// refers to the sampler itself.
class precalculated_sampler : public dataset_sampler {
public:
    [[nodiscard]] std::int64_t size() const override { return count_; }
    [[nodiscard]] const icm::vector<long>& indices() const override { return *order_; }

protected:
    // Refuses a negative count.
    precalculated_sampler(std::int64_t count, bool with_replacement);

    [[nodiscard]] std::int64_t count() const noexcept { return count_; }
    [[nodiscard]] bool with_replacement() const noexcept { return with_replacement_; }
    [[nodiscard]] const std::shared_ptr<icm::vector<long>>& order() const noexcept { return order_; }

private:
    std::int64_t count_;
    bool with_replacement_;
    std::shared_ptr<icm::vector<long>> order_ = std::make_shared<icm::vector<long>>();
};

} // namespace bifrost
