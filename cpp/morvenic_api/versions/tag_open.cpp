// Opening a tag: the tagged version, then what the tag narrows it to.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "async/post_to_main_queue.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "morvenic_api/bridges/pg_query_hook.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "sqx/executor/query_entry.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using opened_promise = async::promise<std::shared_ptr<read_only_dataset>>;
using row_selection = icm::index_mapping_t<std::int64_t>;

// Thrown inside a continuation, so the caller of `open` gets it from the promise, not from the
// call.
constexpr const char* no_pg_engine =
    "pg-dialect query tags are not supported in this build (no pg/DuckDB query engine registered)";

// The match is exact and case-sensitive: "PG" or an empty dialect goes to the query language
// instead.
bool is_pg_dialect(const std::string& dialect)
{
    return dialect == "pg" || dialect == "postgres";
}

// Changes only the pointer type: the view is the same read-only dataset object, and a failed open
// passes through with its error.
async::promise<view_ptr> whole_version(opened_promise opened)
{
    return std::move(opened).then([](std::shared_ptr<read_only_dataset> ds) { return view_ptr(std::move(ds)); },
                                  main_queue());
}

// `record` is only read during the call. The continuations own the text and a copy of `source`, so
// they do not depend on the reference once this returns.
async::promise<view_ptr> run_tag_query(opened_promise opened, std::string text, const morvenic::tag& record)
{
    if (is_pg_dialect(record.dialect)) {
        // A long SQL-engine query must not hold the main queue.
        return std::move(opened).then(
            [text = std::move(text), source = record.source](std::shared_ptr<read_only_dataset> ds) {
                // Looked up when the continuation runs, not when `open` is called, so a hook
                // registered while the version is still opening is used.
                auto hook = pg_query_hook();
                if (!hook) {
                    throw exception(no_pg_engine);
                }
                return hook(view_ptr(std::move(ds)), text, source);
            },
            async::targets::on_queue_or_here(async::general_bg_queue()));
    }
    return std::move(opened).then(
        [text = std::move(text)](std::shared_ptr<read_only_dataset> ds) {
            return sqx::query(text, view_ptr(std::move(ds)), sqx::options{}, {});
        },
        main_queue());
}

// `rows` are positions in the tagged version, so they are meaningful only over the dataset opened
// at that version. The query text is attached to the result and not run here.
async::promise<view_ptr> select_rows(opened_promise opened, row_selection rows, std::string query_text)
{
    return std::move(opened).then(
        [rows = std::move(rows), query_text = std::move(query_text)](std::shared_ptr<read_only_dataset> ds) {
            auto selected = heimdall_common::make_chained_dataset(ds, rows);
            // The query the rows were taken by goes with them: a stored form
            // of this view (a pickle) re-runs it over the same version.
            if (!query_text.empty()) {
                // The text can be set only on a chained view; a result of another type is returned
                // without it.
                if (auto chained = std::dynamic_pointer_cast<heimdall_common::chained_dataset_view>(selected)) {
                    chained->set_query_string(query_text);
                }
            }
            return selected;
        },
        main_queue());
}

} // namespace

async::promise<view_ptr> tag::open() const
{
    // The task holds both shared pointers by value, so this tag may be destroyed before the main
    // queue gets to it.
    auto opened = async::post_to_main_queue(
        [record = record_, ds = dataset_]() { return read_only_dataset::wrap(ds, ds->open_tag_version(*record)); });
    const auto& record = *record_;
    // The case is picked on the calling thread while the open is pending, and exactly one branch
    // consumes `opened`. A record with saved rows 2 and 5 and the text "SELECT * WHERE x > 3"
    // takes the rows branch: those two rows are shown even if the query would now match others.
    return std::visit(
        [&](const auto& selection) -> async::promise<view_ptr> {
            using kind = std::decay_t<decltype(selection)>;
            // `selection` is a const reference, so the comparison needs the decayed type; without
            // it neither named case would match.
            if constexpr (std::is_same_v<kind, std::string>) {
                return run_tag_query(std::move(opened), selection, record);
            } else if constexpr (std::is_same_v<kind, row_selection>) {
                return select_rows(std::move(opened), selection, record.query_string);
            } else if (!record.query_string.empty()) {
                // No selection recorded beside a query text: the query is
                // what the tag holds, never the whole version.
                return run_tag_query(std::move(opened), record.query_string, record);
            } else {
                return whole_version(std::move(opened));
            }
        },
        record.query);
}

} // namespace morvenic_api
