#pragma once

// Turning the FROM item of a statement into the promise of its table.

#include <atomic>
#include <memory>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/executor/query_source_registry.hpp"
#include "sqx/executor/source_cache.hpp"

namespace sqx {

// What a FROM resolution reads of the executor that runs it. The executor
// implements it; resolutions hold it by shared reference in every task and
// continuation, so it lives until the last of them has run.
class from_host {
public:
    using view_ptr = std::shared_ptr<heimdall::dataset_view>;

    virtual ~from_host();

    // The view the query was started on; null when it names its sources.
    [[nodiscard]] virtual view_ptr start_view() const = 0;
    // The parameters the named source is opened with (credentials, token):
    // only those given for its location.
    [[nodiscard]] virtual query_source_registry::parameters parameters_for(const std::string& name) const = 0;
    // The sources this executor has opened; lives as long as the executor.
    [[nodiscard]] virtual source_cache& opened_sources() = 0;
    // The openers named sources are offered to.
    [[nodiscard]] virtual const query_source_registry& registry() const;
    // Runs a nested SELECT in an executor of its own (same start view,
    // statement owner, options and parameters; an empty source cache) and
    // yields its result view. An error of its synchronous start is thrown.
    // The nested run shares `run_cancelled`, the flag of the run it belongs
    // to (null outside a run): a cancel of either stops both at once.
    virtual async::promise<view_ptr> run_subquery(const hsql::SelectStatement& statement,
                                                  std::shared_ptr<std::atomic<bool>> run_cancelled) = 0;
};

// The table of one FROM item, as a promise that is settled at once where no
// work is needed. Named sources are opened at most once per host and
// parameter map (the first stored view wins); list items and join sides are
// resolved concurrently. Continuations run on the main queue.
//
// `run_cancelled` is the cancel flag of the run the item belongs to (null
// outside a run). A cancel reaches only the promises made so far, while a
// stage started by the completion of the one before can run inline as it
// comes: once the flag is set, no name starts opening, no stage starts after
// an open returns, and a join reads no further keys and starts no merge.
// Those stages give the error of a cancelled promise instead.
async::promise<table> resolve_from_item(const std::shared_ptr<from_host>& host, const from_source& item,
                                        std::shared_ptr<std::atomic<bool>> run_cancelled = {});

namespace impl {

// Row count of a view: the length of its longest column, 0 without columns.
std::int64_t view_row_count(const heimdall::dataset_view& view);

// The tables of a FROM list merged into one: every source resized to the
// longest first source of any table, then the sources of later tables moved
// into the first table under aliases it does not hold yet. Two items under
// one alias would leave the later unreadable, so a repeated alias is refused
// with sqx::parser_error "FROM datasets should have alias." for the empty
// alias and "Alias {} repeats more than once." for another.
table merge_list_tables(std::vector<table> tables);

} // namespace impl
} // namespace sqx
