/*
 * Implements the column interface from a name, dtype, shapes and htype fixed at construction, so
 * expressions can be compiled with no stored data behind them. The row count is the one property
 * that can change later. The request methods throw from the call itself instead of returning a
 * failed promise, so a compile step that tries to load values stops right where it asks.
 */
#pragma once

// A column of the parsing context for compiler tests: it answers the
// descriptive operations the compiler asks (name, type, shapes, htype,
// metadata) and refuses every read; the values a compiled functor reads come
// from the batch the test builds.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "heimdall/column_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvenic_core/types/type_kind.hpp"

namespace sqx_test {

class stand_in_column final : public heimdall::column_view {
public:
    // The shape given first is the largest one, and min_shape the smallest. Leaving min_shape
    // empty means that all rows have the same shape, so an empty minimum beside a non-empty
    // maximum cannot be expressed.
    stand_in_column(std::string name, nd::dtype dtype, icm::shape shape = {},
                    morvenic_core::htype htype = morvenic_core::htype::generic, icm::shape min_shape = {})
        : name_(std::move(name))
        , dtype_(dtype)
        , shape_(std::move(shape))
        , min_shape_(std::move(min_shape))
        , htype_(htype)
    {
        // Copies from the member because the shape argument has already been moved from. A shape
        // of {3} alone gives 3 as both minimum and maximum, while adding a min_shape of {1} gives
        // a range from 1 to 3.
        if (min_shape_.empty()) {
            min_shape_ = shape_;
        }
    }

    // Returns the interface pointer, which has no set_size in this class's sense. A test that
    // needs a row count should construct the column directly and keep the concrete type.
    static std::shared_ptr<heimdall::column_view> make(std::string name, nd::dtype dtype, icm::shape shape = {},
                                                       morvenic_core::htype htype = morvenic_core::htype::generic,
                                                       icm::shape min_shape = {})
    {
        return std::make_shared<stand_in_column>(std::move(name), dtype, std::move(shape), htype, std::move(min_shape));
    }

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override
    {
        // Text wins over the other settings: the shape and htype do not affect this type, though
        // their own getters still report them.
        if (dtype_ == nd::dtype::str) {
            return morvenic_core::type::make_text();
        }
        // The type carries the number of dimensions but not their lengths. A shape of {3, 4}
        // becomes {-1, -1}, and the lengths are found through min_shape and max_shape. The vector
        // has to stay alive while the span over it is read.
        std::vector<std::int64_t> free(shape_.size(), -1);
        return morvenic_core::type::make_generic(
            nd::type(dtype_, shape_.empty() ? icm::shape{} : icm::shape(std::span<const std::int64_t>(free))));
    }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return shape_; }
    // Zero until set_size is called, so a new column looks empty to code that asks for its length.
    std::int64_t size() const override { return rows_; }
    void set_size(std::int64_t rows) { rows_ = rows; }
    nd::dict metadata() const override { return nd::dict(); }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::uint8_t htype() const override { return static_cast<std::uint8_t>(htype_); }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    async::promise<nd::array> request_shapes(storage::fetch_options) override { throw refused(); }
    // No chunks here, which agrees with the zero chunk size and the empty boundaries reported
    // below.
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options) override { throw refused(); }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }
    async::promise<nd::array> request_sample(std::int64_t, storage::fetch_options) override { throw refused(); }
    async::promise<nd::array> request_sample(std::int64_t, std::span<const std::int64_t>,
                                             storage::fetch_options) override
    {
        throw refused();
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t, bool, storage::fetch_options) override
    {
        throw refused();
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                       storage::fetch_options) override
    {
        throw refused();
    }
    async::promise<nd::array> request_range(std::int64_t, std::int64_t, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        throw refused();
    }
    async::promise<nd::array> request_sample_shape(std::int64_t, storage::fetch_options) override { throw refused(); }
    async::promise<nd::array> request_range_shape(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        throw refused();
    }
    async::promise<nd::array> request_bytes(std::int64_t, storage::fetch_options) override { throw refused(); }
    async::promise<nd::array> request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        throw refused();
    }

private:
    // Builds the exception and leaves the throw to the caller, so the overrides need no return
    // statement after it.
    static std::logic_error refused() { return std::logic_error("compiler tests read values from the batch"); }

    // Members are initialised in the order they are declared here, whatever the constructor's list
    // says, so keep the two in step.
    std::string name_;
    nd::dtype dtype_;
    icm::shape shape_;
    icm::shape min_shape_;
    morvenic_core::htype htype_;
    std::int64_t rows_ = 0;
};

} // namespace sqx_test
