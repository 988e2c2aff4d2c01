#pragma once

// Restoring a dataset view from its stored chain: the JSON array a view
// writes as its description (`heimdall::dataset_view::to_json`). The source
// is the first element that is not empty (null, {} or []): an object with a
// non-empty "query_string" is a query naming its own sources in FROM, any
// other element a stored dataset location, opened read-only. Every element
// after the source is one query over the view built so far, its text read
// from "query_string" (an element without one runs an empty query, which the
// query language refuses: a layer is never skipped, since the rows would then
// be other rows than the stored view held). A query element may name the
// stored locations its FROM names are read at (see `describe_view`).
//
// Every step is a continuation on the main queue; the entries return at once
// and may be called from any thread except the main-queue thread's waits.
// An error of any step travels unchanged to the last promise.

#include <cstddef>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"

namespace morvenic_api {

using view_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// The opened read-only dataset as a view of the same object (a null dataset
// stays a null view); a failed open passes its error on.
view_promise read_only_dataset_as_view(async::promise<std::shared_ptr<read_only_dataset>> opened);

// A stored dataset location ({"writer"/"reader": {"url", "params"},
// "branch_id", and "version" when the view showed one version}) opened
// read-only at that branch and version. Refused from the call: a descriptor
// without a reader or writer URL (`std::invalid_argument` "Invalid JSON for
// morvlog") and a URL outside the dataset schemes (`std::invalid_argument`),
// so that a stored state cannot make the process open other kinds of
// locations.
async::promise<std::shared_ptr<read_only_dataset>> open_read_only_from_location(const icm::json& location);

// `open_read_only_from_location` as a view.
view_promise open_view_from_json(const icm::json& location);

// The view `query_text` yields over the previous view, once that arrives; a
// failed previous step fails this one without running a query.
view_promise run_stored_query(std::string query_text, view_promise previous);

// One `run_stored_query` step per element of `chain` after `source_index`,
// in array order, over `source`. A "query_string" that is not a string
// throws the JSON reader's incorrect-type error from the call.
view_promise chain_stored_queries(view_promise source, const icm::json& chain, std::size_t source_index);

// The elements of `layers` applied over `base` as `chain_stored_queries`
// applies those after a source.
view_promise apply_view_layers(const icm::json& layers, view_promise base);

// The stored chain of a view: its description (`heimdall::dataset_view::to_json`)
// where every query element whose FROM clause names sources also holds,
// under "sources", the stored location of each snapshot such a name was read
// from (its branch and version), by name, when that snapshot's state was
// committed. A restore reads those names at those versions; a name left out
// (its snapshot held uncommitted changes) is read at the head.
icm::json describe_view(const std::shared_ptr<heimdall::dataset_view>& view);

// The view `query_text` yields over `view` (null: the query names its own
// sources), each FROM name of `sources` (see `describe_view`) opened
// read-only at its stored location. Without sources the query runs as
// `run_stored_query` runs it.
view_promise run_query_over_sources(std::string query_text, std::shared_ptr<heimdall::dataset_view> view,
                                    const icm::json& sources);

// The whole restore of a stored chain's text. A chain with no source (null,
// [] or only empty elements) yields a null view; a JSON value that is
// neither an array nor empty throws the JSON reader's incorrect-type error.
view_promise restore_view(const std::string& chain_text);

} // namespace morvenic_api
