#include "morvenic_api/view_chain.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "sqx/executor/query_entry.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

bool is_empty_element(const icm::json& j)
{
    return j.is_null() || ((j.is_object() || j.is_array()) && j.size() == 0);
}

// The options every stored query runs with: the defaults of every other
// caller of the query language, search settings 10 and 1.0.
sqx::options stored_query_options()
{
    return sqx::options{};
}

// The endpoint a read-only reopen reads through: the reader, else the writer.
struct endpoint {
    std::string url;
    storage::credentials_map params;
};

endpoint read_endpoint(const icm::json& location)
{
    if (!location.is_object()) {
        throw std::invalid_argument("Invalid JSON for morvlog");
    }
    for (const char* side : {"reader", "writer"}) {
        const auto described = location[side];
        if (!described.is_object() || !described["url"].is_string()) {
            continue;
        }
        endpoint out{std::string(described["url"].get_string()), {}};
        const auto params = described["params"];
        if (params.is_object()) {
            for (const auto& key : params.keys()) {
                if (params[key].is_string()) {
                    out.params.insert_or_assign(key, std::string(params[key].get_string()));
                }
            }
        }
        return out;
    }
    throw std::invalid_argument("Invalid JSON for morvlog");
}

std::optional<std::string> string_member(const icm::json& location, const char* key)
{
    const auto member = location[key];
    if (member.is_string()) {
        return std::string(member.get_string());
    }
    return std::nullopt;
}

// The query text of a step element: its "query_string" when it is an
// object that has one (which must be a string), else the empty text.
std::string step_text(const icm::json& element)
{
    if (!element.is_object() || !element.contains("query_string")) {
        return {};
    }
    return std::string(element["query_string"].get_string());
}

// One stored query step per element of `chain` from `first` on.
view_promise queries_from(view_promise last, const icm::json& chain, std::size_t first)
{
    for (std::size_t i = first; i < chain.size(); ++i) {
        last = run_stored_query(step_text(icm::json(chain.at(i))), std::move(last));
    }
    return last;
}

} // namespace

view_promise read_only_dataset_as_view(async::promise<std::shared_ptr<read_only_dataset>> opened)
{
    return std::move(opened).then([](std::shared_ptr<read_only_dataset> ds) { return view_ptr(std::move(ds)); },
                                  main_queue());
}

async::promise<std::shared_ptr<read_only_dataset>> open_read_only_from_location(const icm::json& location)
{
    auto where = read_endpoint(location);
    const auto scheme = storage::location_scheme(where.url);
    if (!morvenic::impl::is_dataset_scheme(scheme)) {
        throw std::invalid_argument(
            fmt::format("A stored view cannot be opened from a location of the scheme '{}'", scheme));
    }
    auto branch_id = string_member(location, "branch_id").value_or("main");
    auto version = string_member(location, "version");
    return morvenic::dataset_view::open_from_reader(where.url, std::move(where.params))
        .then(
            [branch_id = std::move(branch_id),
             version = std::move(version)](std::shared_ptr<morvenic::dataset_view> ds) {
                auto b = morvenic::branches(ds).find_branch(branch_id);
                return read_only_dataset::wrap(ds, morvenic::data_container_view::open(std::move(b), version, ds->log));
            },
            main_queue());
}

view_promise open_view_from_json(const icm::json& location)
{
    return read_only_dataset_as_view(open_read_only_from_location(location));
}

view_promise run_stored_query(std::string query_text, view_promise previous)
{
    return std::move(previous).then(
        [text = std::move(query_text)](view_ptr view) {
            return sqx::query(text, std::move(view), stored_query_options(), {});
        },
        main_queue());
}

view_promise chain_stored_queries(view_promise source, const icm::json& chain, std::size_t source_index)
{
    return queries_from(std::move(source), chain, source_index + 1);
}

view_promise apply_view_layers(const icm::json& layers, view_promise base)
{
    return queries_from(std::move(base), layers, 0);
}

view_promise restore_view(const std::string& chain_text)
{
    const auto chain = icm::json::parse(chain_text);
    if (is_empty_element(chain)) {
        return async::make_fulfilled_promise(view_ptr());
    }
    if (!chain.is_array()) {
        icm::impl::throw_json_incorrect_type();
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const icm::json element(chain.at(i));
        if (is_empty_element(element)) {
            continue;
        }
        view_promise source;
        const icm::json query(element["query_string"]);
        if (element.is_object() && !is_empty_element(query) && !(query.is_string() && query.get_string().empty())) {
            source = sqx::query(std::string(query.get_string()), stored_query_options(), {});
        } else {
            source = open_view_from_json(element);
        }
        return chain_stored_queries(std::move(source), chain, i);
    }
    return async::make_fulfilled_promise(view_ptr());
}

} // namespace morvenic_api
