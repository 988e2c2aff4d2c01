/*
 * Implements the column interface with fixed answers, so that code needing only a column's name
 * and type can run without storage. The plain questions return zero, false, null or empty values
 * that agree with one another. The asynchronous requests end in no_reads, which hands back a
 * promise carrying an error, so a test that reads by mistake gets a failure in place of invented
 * data.
 */
#pragma once

// A container-less column for tests that need a morvenic::column_view with
// a name and a type only: every read fails and every other question answers
// "nothing".

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvenic/column/column.hpp"

namespace morvenic_test {

class test_column_view final : public morvenic::column_view {
public:
    test_column_view(std::string name, morvenic_core::type column_type, std::uint32_t id = 1)
        : morvenic::column_view(id, std::move(column_type), {})
    {
        // The base constructor is handed the id, the type and an empty third argument but no name,
        // so the name has to be set here.
        set_name(std::move(name));
    }

    // Takes no id, so each column made this way has the default id 1; a test that needs distinct
    // ids has to call the constructor.
    static std::shared_ptr<test_column_view> make(std::string name, morvenic_core::type column_type)
    {
        return std::make_shared<test_column_view>(std::move(name), std::move(column_type));
    }

    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return {}; }
    icm::shape max_shape() const override { return {}; }
    // Keep this in step with the empty shapes and chunk boundaries: a nonzero size would promise
    // rows that the requests below refuse to give.
    std::int64_t size() const override { return 0; }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    bool is_chunked() const override { return false; }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }

    async::promise<nd::array> request_shapes(storage::fetch_options) override { return no_reads(); }
    async::promise<nd::array> request_all_bytes(storage::fetch_options) override { return no_reads(); }
    async::promise<nd::array> request_sample(std::int64_t, storage::fetch_options) override { return no_reads(); }
    async::promise<nd::array> request_sample(std::int64_t, std::span<const std::int64_t>,
                                             storage::fetch_options) override
    {
        return no_reads();
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t, bool, storage::fetch_options) override
    {
        return no_reads();
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                       storage::fetch_options) override
    {
        return no_reads();
    }
    async::promise<nd::array> request_range(std::int64_t, std::int64_t, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        return no_reads();
    }
    async::promise<nd::array> request_sample_shape(std::int64_t, storage::fetch_options) override { return no_reads(); }
    async::promise<nd::array> request_range_shape(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return no_reads();
    }
    async::promise<nd::array> request_bytes(std::int64_t, storage::fetch_options) override { return no_reads(); }
    async::promise<nd::array> request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return no_reads();
    }

private:
    // The error travels inside the promise and is not thrown at the call, so callers meet it where
    // they take the result.
    static async::promise<nd::array> no_reads()
    {
        return async::make_error_promise<nd::array>(
            std::make_exception_ptr(std::logic_error("test_column_view holds no rows")));
    }
};

} // namespace morvenic_test
