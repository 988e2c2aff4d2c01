#include "morvenic_api/versions/view_chain.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/flow/parse_query.hpp"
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

// The query text of an element, empty for one without a text (a stored
// location, or a query text that is not a string).
std::string step_text_or_empty(const icm::json& element)
{
    if (!element.is_object()) {
        return {};
    }
    const auto text = element["query_string"];
    return text.is_string() ? std::string(text.get_string()) : std::string();
}

// The stored locations a step element names for its FROM names; null when
// it names none.
icm::json step_sources(const icm::json& element)
{
    if (!element.is_object() || !element.contains("sources")) {
        return {};
    }
    return icm::json(element["sources"]);
}

// One stored query step per element of `chain` from `first` on.
view_promise queries_from(view_promise last, const icm::json& chain, std::size_t first)
{
    for (std::size_t i = first; i < chain.size(); ++i) {
        const icm::json element(chain.at(i));
        auto sources = step_sources(element);
        if (sources.is_object() && sources.size() > 0) {
            last = std::move(last).then(
                [text = step_text(element), sources = std::move(sources)](view_ptr view) {
                    return run_query_over_sources(text, std::move(view), sources);
                },
                main_queue());
        } else {
            last = run_stored_query(step_text(element), std::move(last));
        }
    }
    return last;
}

void collect_names(const sqx::from_source& item, std::set<std::string>& out)
{
    if (const auto* name = std::get_if<sqx::from_forms::name>(&item.source)) {
        out.insert(name->text);
    } else if (const auto* join = std::get_if<sqx::from_forms::join>(&item.source)) {
        for (const auto* side : {join->left.get(), join->right.get()}) {
            if (side != nullptr) {
                collect_names(*side, out);
            }
        }
    } else if (const auto* list = std::get_if<sqx::from_forms::list>(&item.source)) {
        for (const auto& entry : list->items) {
            collect_names(entry, out);
        }
    }
}

// The names the FROM clauses of a query's statement and of its set
// operations open: those its run opens through its own source cache (a
// sub-query opens its names in a run of its own). A text that no longer
// parses names none.
std::set<std::string> from_names(const std::string& text)
{
    std::set<std::string> names;
    try {
        const auto statement = sqx::impl::parse_query(text, false);
        std::vector<const hsql::SelectStatement*> pending{statement.get()};
        while (!pending.empty()) {
            const auto* current = pending.back();
            pending.pop_back();
            if (current == nullptr) {
                continue;
            }
            collect_names(sqx::impl::make_from_source(current->from, 1), names);
            if (current->set_operations != nullptr) {
                for (const auto* op : *current->set_operations) {
                    if (op != nullptr) {
                        pending.push_back(op->nested);
                    }
                }
            }
        }
    } catch (const std::exception&) {
        names.clear();
    }
    return names;
}

// The committed snapshots under a view that a query read from a FROM name,
// by that name (the first found for a name wins), as stored locations.
icm::json named_snapshots(const view_ptr& view)
{
    auto out = icm::json::object();
    for (const auto& bottom : heimdall_common::original_dataset_view_over_chain(view)) {
        const auto* origin = morvenic::impl::query_origin_of(bottom);
        if (origin == nullptr) {
            continue;
        }
        const auto* ds = dynamic_cast<const read_only_dataset*>(origin->handle().get());
        if (ds == nullptr || ds->source_name.empty() || out.contains(ds->source_name) ||
            !origin->snapshot()->committed_version()) {
            continue;
        }
        out.set(ds->source_name, origin->to_json());
    }
    return out;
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

icm::json describe_view(const view_ptr& view)
{
    auto chain = view->to_json();
    if (!chain.is_array()) {
        return chain;
    }
    const auto named = named_snapshots(view);
    if (named.size() == 0) {
        return chain;
    }
    auto out = icm::json::array();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        icm::json element(chain.at(i));
        const auto text = step_text_or_empty(element);
        if (!text.empty()) {
            auto sources = icm::json::object();
            for (const auto& name : from_names(text)) {
                if (named.contains(name)) {
                    sources.set(name, icm::json(named[name]));
                }
            }
            if (sources.size() > 0) {
                element.set("sources", std::move(sources));
            }
        }
        out.push_back(std::move(element));
    }
    return out;
}

view_promise run_query_over_sources(std::string query_text, view_ptr view, const icm::json& sources)
{
    if (!sources.is_object() || sources.size() == 0) {
        return view ? sqx::query(query_text, std::move(view), stored_query_options(), {})
                    : sqx::query(query_text, stored_query_options(), {});
    }
    std::vector<std::pair<std::string, icm::json>> named;
    for (const auto& name : sources.keys()) {
        named.emplace_back(std::string(name), icm::json(sources[name]));
    }
    return sqx::prepare_query(query_text, std::move(view), {})
        .then(
            [named = std::move(named)](std::shared_ptr<sqx::executor> prepared) {
                // The run's own cache of opened sources (that of the executor
                // over the view's snapshot) holds each name at its stored
                // location before the run resolves its FROM clause. The run
                // starts once every open has succeeded: a failed open leaves
                // nothing in the cache, and the run would then read the name
                // at the head.
                auto run = prepared->over_snapshot();
                std::vector<view_promise> opens;
                opens.reserve(named.size());
                for (const auto& [name, location] : named) {
                    const sqx::source_cache::key key{name, run->parameters_for(name)};
                    opens.push_back(
                        run->opened_sources().get_or_open(key, [&location] { return open_view_from_json(location); }));
                }
                return async::when_all(std::move(opens))
                    .then([run](std::vector<view_ptr>) { return run->run(); }, main_queue());
            },
            main_queue());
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
            source = run_query_over_sources(std::string(query.get_string()), nullptr, step_sources(element));
        } else {
            source = open_view_from_json(element);
        }
        return chain_stored_queries(std::move(source), chain, i);
    }
    return async::make_fulfilled_promise(view_ptr());
}

} // namespace morvenic_api
