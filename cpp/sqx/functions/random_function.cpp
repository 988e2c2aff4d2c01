#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/functions/builtin_factories.hpp"

namespace sqx::impl::functions_parser {
namespace {

// The values drawn for the rows of one batch. A functor may be evaluated on
// several batches, from several threads at once: the state is reached only
// under its lock, and values drawn for one batch are never handed out for
// the rows of another (the batch's address and offset identify it).
class random_rows {
public:
    random_rows() : engine_(std::random_device("default")()) {}

    nd::array values(const morvenic_core::sample_range& range)
    {
        std::int64_t needed = 0;
        for (std::size_t k = 0; k < range.size(); ++k) {
            needed = std::max(needed, range.row(k) + 1);
        }
        icm::vector<std::int32_t> out(range.size());
        const std::lock_guard lock(mutex_);
        const std::int64_t offset = range.batch == nullptr ? 0 : range.batch->offset;
        if (range.batch != batch_ || offset != offset_) {
            batch_ = range.batch;
            offset_ = offset;
            drawn_.clear();
        }
        while (static_cast<std::int64_t>(drawn_.size()) < needed) {
            drawn_.push_back(distribution_(engine_));
        }
        for (std::size_t k = 0; k < range.size(); ++k) {
            out[k] = drawn_[static_cast<std::size_t>(range.row(k))];
        }
        return nd::impl::make_vector_array(std::move(out));
    }

private:
    std::mutex mutex_;
    std::mt19937 engine_;
    std::uniform_int_distribution<std::int32_t> distribution_{0, 2147483647};
    const morvenic_core::batch* batch_ = nullptr;
    std::int64_t offset_ = 0;
    icm::vector<std::int32_t> drawn_;
};

// The callable of a RANDOM() functor. A copy (every copy of a compiled
// query) opens its own random source and draws its own values.
struct random_call {
    std::shared_ptr<random_rows> rows = std::make_shared<random_rows>();

    random_call() = default;
    random_call(const random_call&) : rows(std::make_shared<random_rows>()) {}
    random_call(random_call&&) noexcept = default;
    random_call& operator=(const random_call&) = delete;
    random_call& operator=(random_call&&) = delete;
    ~random_call() = default;

    nd::array operator()(morvenic_core::sample_range range) const { return rows->values(range); }
};

} // namespace

array_functor random_(const query_core::function_expr& call, parsing_context&)
{
    return parsing_helpers::range_functor(random_call{}, query_core::expr(call),
                                          nd::type(nd::dtype::int32, icm::shape{}), morvenic_core::htype::generic,
                                          false);
}

} // namespace sqx::impl::functions_parser
