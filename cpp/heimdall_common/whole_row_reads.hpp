#pragma once

#include <cstdint>
#include <span>

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"

namespace heimdall_common {

// The row reads of a column whose rows have no parts to address (`Derived`,
// built on the column base `Base`): the subscripted read of a row and the two
// extended reads answer the whole row, their extra arguments ignored. Each is
// Derived's own request_sample(row, options), called through Derived, so a
// final column's call is as direct as if it were written in the column.
template <typename Derived, typename Base>
class whole_row_reads : public Base {
public:
    using Base::Base;
    using Base::request_sample;

    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t>,
                                             storage::fetch_options options) override
    {
        return self().request_sample(row, options);
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool, storage::fetch_options options) override
    {
        return self().request_sample(row, options);
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                       storage::fetch_options options) override
    {
        return self().request_sample(row, options);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

} // namespace heimdall_common
