/*
 * Gives the dataset API tests small values, a column type and fresh in-memory locations, and
 * builds a writable dataset object from them. A test takes a location, passes it to `make_facade`,
 * which creates the dataset in storage and opens its "main" branch, and then works through the
 * returned object. The helpers share no state; random location names keep the datasets of
 * different tests apart. The waiting and error-text helpers are brought into the same namespace so
 * that tests find everything in one place.
 */
#pragma once

// Datasets, values and locations shared by the dataset API tests.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/random.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"

namespace api_test {

using test_support::await;
using test_support::failure_text;
using test_support::thrown_text;

// A "mem://" location of its own.
inline std::string fresh_memory_location(const std::string& label)
{
    return "mem://" + label + "-" + base::random_string(12, "0123456789abcdef") + "/";
}

inline nd::array ints(std::initializer_list<std::int64_t> values)
{
    // Values and shape come from the same list, so the single dimension matches the element count.
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

inline nd::array text(const std::string& value)
{
    return nd::make_string_array(value);
}

inline morvenic_core::type int_column()
{
    // The empty shape makes each row a single number.
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

inline morvenic_api::dataset::deleter plain_delete()
{
    return [](morvenic_api::dataset* p) { delete p; };
}

// A new dataset at `location` and its writable "main".
inline std::shared_ptr<morvenic_api::dataset> make_facade(const std::string& location)
{
    // "main" is opened while `ds` is still held here; just afterwards are both moved into the
    // facade.
    auto ds = await(morvenic::dataset::create(storage::create_writer(location, {})));
    auto main = await(morvenic::dataset::open_branch_container(ds, "main"));
    return morvenic_api::dataset::make(std::move(ds), std::move(main), plain_delete());
}

} // namespace api_test
