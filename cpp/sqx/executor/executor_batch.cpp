#include <utility>

#include "async/continuation_target.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/executor/batch_run.hpp"
#include "sqx/executor/executor.hpp"

namespace sqx {
namespace {

// The walked statements of one batch run, shared by its tasks.
class walked_statements final : public batch_host::statements {
public:
    void cancel_sources() const override { executor::cancel_sources(list); }

    executor::statement_list list;
};

} // namespace

std::shared_ptr<batch_host::statements> executor::collect_statements(std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    auto walked = std::make_shared<walked_statements>();
    collect_statements(statement_, nullptr, walked->list, std::move(run_cancelled));
    return walked;
}

async::promise<batch_views> executor::evaluate_batch(std::shared_ptr<batch_host::statements> walked,
                                                     const nd::array& parameters)
{
    auto records = std::static_pointer_cast<walked_statements>(std::move(walked));
    return evaluate_statements(records->list, parameters)
        .then(
            [self = shared_from_this(), records, parameters](std::vector<view_list> rows) {
                return self->batch_run_result(std::move(rows), records->list, parameters);
            },
            impl::evaluation_target());
}

async::promise<batch_views> executor::batch_run_result(std::vector<view_list> rows, const statement_list& statements,
                                                       const nd::array& parameters)
{
    // Every row is started before any is awaited. A row's combination
    // compiles the ORDER BY of its set operations against that row's values
    // alone, so it gets them as a parameter array of one set: the same
    // sets-by-values form the statements were compiled against, in which
    // the parameter numbers count over the whole query text.
    std::vector<async::promise<view_ptr>> combined;
    combined.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        icm::vector<nd::array> one_set;
        one_set.push_back(parameters[r]);
        combined.push_back(combine_statement_results(std::move(rows[r]), statements,
                                                     nd::impl::make_dynamic_array(std::move(one_set))));
    }
    return join_row_views(std::move(combined));
}

async::promise<batch_views> executor::run_batch(const nd::array& parameters)
{
    return sqx::run_batch(over_snapshot(), parameters);
}

async::promise<batch_views> executor::run_batch_internal(const nd::array& parameters)
{
    return sqx::run_batch_internal(shared_from_this(), parameters);
}

} // namespace sqx
