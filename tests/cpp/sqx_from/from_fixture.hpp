/*
 * Builds what a FROM test needs and reads back what comes out. Column values go through
 * make_dataset into a committed in-memory dataset whose URL is then written into a query.
 * resolve() parses that query, turns its FROM clause into a source item and awaits its resolution
 * against a host, and ints_of() turns a column of the result into plain integers. The host owns
 * the cache, the registry and the open counter, so two queries on one host share opened sources
 * while a new host starts with nothing opened.
 */
#pragma once

// Committed datasets made by the dataset API, a FROM host over a registry of
// its own that counts the opens, and reads of result columns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/vector.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/from_resolution.hpp"
#include "sqx/flow/parse_query.hpp"
#include "support/await_promise.hpp"

namespace from_test {

using test_support::await;
using view_ptr = std::shared_ptr<heimdall::dataset_view>;

inline nd::array int_values(const std::vector<std::int64_t>& values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

inline nd::array text_values(const std::vector<std::string>& values)
{
    nd::string_list list(values.begin(), values.end());
    return nd::make_string_vector_array(std::move(list));
}

// The n consecutive integers that start at from: counting(3, 100) gives 100, 101, 102. n must not
// be negative, because the cast to size_t would turn it into a huge length.
inline std::vector<std::int64_t> counting(std::int64_t n, std::int64_t from = 0)
{
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

inline morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}
inline morvenic_core::type text_type()
{
    return morvenic_core::type::make_text();
}

// A committed dataset at a fresh "mem://" URL with the given columns, every
// column of the same length.
struct column_spec {
    std::string name;
    morvenic_core::type type;
    nd::array values;
};

// The random suffix keeps two datasets with the same label apart. The URL is returned after both
// the append and the commit have been awaited, so a caller can open it straight away.
inline std::string make_dataset(const std::string& label, const std::vector<column_spec>& columns)
{
    const std::string url = "mem://" + label + "-" + base::random_string(12, "0123456789abcdef") + "/";
    storage::credentials_map creds;
    morvenic_api::schema_map schema;
    for (const auto& c : columns) {
        schema.emplace(c.name, c.type);
    }
    auto ds = await(
        morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    std::map<std::string, nd::array> rows;
    for (const auto& c : columns) {
        rows.emplace(c.name, c.values);
    }
    await(ds->append_rows(rows));
    await(ds->commit("rows"));
    return url;
}

// One integer column "n": n = 25 and from = 100 store 100 to 124.
inline std::string make_numbers(const std::string& label, std::int64_t n, std::int64_t from = 0)
{
    return make_dataset(label, {{"n", int_type(), int_values(counting(n, from))}});
}

// The executor's side of a FROM resolution, with openers of its own: the
// dataset opener, counted, and sub-queries answered by `subquery`.
class host final : public sqx::from_host {
public:
    explicit host(view_ptr start = nullptr, sqx::query_source_registry::parameters parameters = {})
        : start_(std::move(start))
        , parameters_(std::move(parameters))
    {
        // The opener captures this, so the host has to stay where it was built; its atomic member
        // already rules out copying. The count goes up before the open is tried, so a refused open
        // is counted too.
        registry_.add([this](const std::string& name, const sqx::query_source_registry::parameters& p) {
            opens.fetch_add(1);
            return morvenic_api::open_data_source(name, p);
        });
    }

    std::atomic<int> opens{0};
    // Has to be set before a query with a sub-query is resolved, since calling an empty
    // std::function throws std::bad_function_call.
    std::function<async::promise<view_ptr>(const hsql::SelectStatement&)> subquery;
    // Addresses that the host does not own. The parsed query is a local of resolve(), so once that
    // returns, count the entries but do not read through them.
    std::vector<const hsql::SelectStatement*> subqueries_run;

    view_ptr start_view() const override { return start_; }
    sqx::query_source_registry::parameters parameters_for(const std::string&) const override { return parameters_; }
    sqx::source_cache& opened_sources() override { return cache_; }
    const sqx::query_source_registry& registry() const override { return registry_; }
    async::promise<view_ptr> run_subquery(const hsql::SelectStatement& statement,
                                          std::shared_ptr<std::atomic<bool>>) override
    {
        subqueries_run.push_back(&statement);
        return subquery(statement);
    }

private:
    view_ptr start_;
    sqx::query_source_registry::parameters parameters_;
    sqx::source_cache cache_;
    sqx::query_source_registry registry_;
};

// The table of the FROM clause of `query`.
inline sqx::table resolve(const std::shared_ptr<host>& h, const std::string& query)
{
    auto statement = sqx::impl::parse_query(query, false);
    // The 1 makes the clause be read; 0 would give the form for no FROM at all. The statement
    // stays in scope until the await below has returned, as a nested SELECT belongs to it.
    const auto item = sqx::impl::make_from_source(statement->from, 1);
    return await(sqx::resolve_from_item(h, item));
}

// The error text of resolving the FROM clause of `query`.
inline std::string resolve_error(const std::shared_ptr<host>& h, const std::string& query)
{
    try {
        resolve(h, query);
    } catch (const std::exception& e) {
        return e.what();
    }
    // A plain text instead of a failure, so a query that resolves against expectation shows up in
    // the caller's string comparison.
    return "no error";
}

inline std::shared_ptr<heimdall::column_view> column_of(const heimdall::dataset_view& view, const std::string& name)
{
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        auto c = view.get_column_view(i);
        if (c->name() == name) {
            return c;
        }
    }
    return nullptr;
}

// An empty row becomes -1, so padding can be checked in the same vector as values; test data
// should not hold a real -1 where that difference matters. A missing column is reported as a
// failure and read as no rows.
inline std::vector<std::int64_t> ints_of(const heimdall::dataset_view& view, const std::string& name)
{
    auto column = column_of(view, name);
    if (column == nullptr) {
        ADD_FAILURE() << "no column " << name;
        return {};
    }
    auto values = await(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
    std::vector<std::int64_t> out;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(column->size()); ++i) {
        out.push_back(values[i].empty() ? -1 : values[i].value<std::int64_t>(0));
    }
    return out;
}

} // namespace from_test
