#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/versions/tag.hpp"

namespace morvenic_api {

// A tag of the version a query result view rests on. The view's chain must
// end in exactly one dataset of this system (a read-only one is tagged
// through a writable dataset opened over its storage, on its branch) and the
// view must be a query result. What the tag stores:
// - a view with a dialect: its query, dialect and source;
// - a view whose query only selects and orders rows of its source (every
//   level of FROM nesting selects `*` without GROUP BY, UNGROUP BY or
//   SPLIT): the view's rows and the query text, or without `fixed_version`
//   a head-tracking tag of the query;
// - any other query: the query, at the version or following the head;
// - no query text: the view's rows (`fixed_version` only).
// `cannot_tag_view` from the call when the chain does not end in one such
// dataset; every later failure (query parse errors, the version check, the
// name checks) arrives in the promise. Any thread.
async::promise<tag> tag_dataset_view(const std::string& name, const std::string& message,
                                     std::shared_ptr<heimdall::dataset_view> view, bool fixed_version);

} // namespace morvenic_api
