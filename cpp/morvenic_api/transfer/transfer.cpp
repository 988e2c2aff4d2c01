// Push, pull and copy. Every continuation carries the main queue as its
// target; the facades are kept alive by the continuations that test them.

#include "morvenic_api/transfer/transfer.hpp"

#include <memory>
#include <tuple>

#include <utility>

#include "async/combine.hpp"
#include "morvenic/dataset/dataset_push.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvenic_api/transfer/copy_plan.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/copy_files.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

using writer_ptr = std::shared_ptr<storage::writer>;
using reader_ptr = std::shared_ptr<storage::reader>;

// The location of `url` alone, with `token` put into `creds` first.
storage::versioned_url location_of(const std::string& url, storage::credentials_map& creds,
                                   const std::optional<std::string>& token)
{
    // An entry named "token" that the map already holds is replaced, and without a token the map
    // stays as given. It is changed in place, so callers work out the location first and hand
    // `creds` to the storage open afterwards.
    if (token) {
        creds.insert_or_assign("token", *token);
    }
    // The second member stays empty, so a URL ending in an "@" suffix opens the bare location.
    return {storage::split_versioned_url(url).location, {}};
}

} // namespace

async::promise<void> push_view(std::shared_ptr<morvenic::dataset_view> view, writer_ptr writer)
{
    // The push has only been started when this function returns, so the span is moved along with
    // its promise instead of ending with the local variable.
    auto span = make_span("Pushing dataset");
    return attach_span(view->push(std::move(writer)), std::move(span));
}

async::promise<void> push(std::shared_ptr<dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token)
{
    // Made before the writer is requested, so this span also takes in the opening of the
    // destination; `push_view` makes a second one of the same name for the push alone.
    auto span = make_span("Pushing dataset");
    const auto location = location_of(url, creds, token);
    auto pushed = storage::open_dataset_writer(location, creds)
                      .then(
                          [ds](writer_ptr writer) {
                              // Asked only once the writer is open, so changes made during the
                              // opening are refused as well. The state to push is taken in the
                              // same task, right after the test.
                              if (ds->has_pending_changes()) {
                                  throw morvenic::push_exception(morvenic::push_uncommitted_refusal);
                              }
                              return push_view(ds->dataset_state(), std::move(writer));
                          },
                          main_queue());
    return attach_span(std::move(pushed), std::move(span));
}

async::promise<void> push(std::shared_ptr<read_only_dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token)
{
    const auto location = location_of(url, creds, token);
    // The lambda holds `ds` by value because the caller may drop its pointer before the writer is
    // open.
    auto pushed =
        storage::open_dataset_writer(location, creds)
            .then([ds](writer_ptr writer) { return push_view(ds->dataset, std::move(writer)); }, main_queue());
    return attach_span(std::move(pushed), make_span("Pushing dataset"));
}

// Works as a push in the other direction: the dataset at `url` is opened read-only, and its view
// is pushed into the storage that `ds` itself writes to.
async::promise<void> pull(std::shared_ptr<dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token)
{
    const auto location = location_of(url, creds, token);
    return storage::open_dataset_reader(location, creds)
        .then(
            [ds](reader_ptr reader) {
                // Tested before the source is opened as a dataset, so a refused pull has written
                // nothing to the storage of `ds`.
                if (ds->has_pending_changes()) {
                    throw morvenic::push_exception(morvenic::pull_uncommitted_refusal);
                }
                auto span = make_span("Pulling dataset");
                // The refresh must follow the push, since only then does the storage of `ds` hold
                // the new history. Its bool is dropped, so a pull reports nothing beyond success
                // or failure.
                auto pulled =
                    open_read_only_from_reader(std::move(reader))
                        .then(
                            [ds](std::shared_ptr<read_only_dataset> source) {
                                // This is the writer of the dataset's own commit log, so no second
                                // writer is opened for the location of `ds`.
                                return push_view(source->dataset, ds->dataset_state()->log->manager()->writer);
                            },
                            main_queue())
                        .then([ds]() { return ds->refresh(); }, main_queue())
                        .then([](bool) {}, main_queue());
                return attach_span(std::move(pulled), std::move(span));
            },
            main_queue());
}

async::promise<void> copy_objects(reader_ptr reader, writer_ptr writer)
{
    // Both listings are requested up front and the plan waits for the two of them. The destination
    // is listed through a reader taken from its writer, so callers pass just one object for that
    // end.
    return async::combine(reader->list("/"), writer->get_reader()->list(""))
        .then(
            [writer, reader](std::tuple<storage::meta_list, storage::meta_list>&& listed) {
                auto& [from, present] = listed;
                // Shared because each copy step runs in its own continuation and moves its group
                // out of the plan, which must outlive this lambda. A step that fails keeps the
                // later ones from running, so `first_commit` stays unwritten and a later copy can
                // complete the destination.
                auto plan = std::make_shared<copy_plan>(
                    plan_copy(std::move(from), std::move(present), morvlog::impl::display_location(*writer)));
                // Group after group: the first commit, which makes the
                // destination a dataset, goes last.
                return storage::copy_files(std::move(plan->data), reader, writer)
                    .then([plan, reader, writer] { return storage::copy_files(std::move(plan->log), reader, writer); },
                          main_queue())
                    .then([plan, reader,
                           writer] { return storage::copy_files(std::move(plan->counters), reader, writer); },
                          main_queue())
                    .then([plan, reader,
                           writer] { return storage::copy_files(std::move(plan->first_commit), reader, writer); },
                          main_queue());
            },
            main_queue());
}

async::promise<void> copy(copy_request request)
{
    const storage::versioned_url source{storage::split_versioned_url(request.source).location, {}};
    const storage::versioned_url destination{storage::split_versioned_url(request.destination).location, {}};
    return async::combine(storage::open_dataset_writer(destination, request.destination_creds),
                          storage::open_dataset_reader(source, request.source_creds))
        .then(
            [](std::tuple<writer_ptr, reader_ptr>&& ends) {
                // The order follows the `combine` call, writer before reader, while `copy_objects`
                // takes the reader first.
                auto [writer, reader] = std::move(ends);
                return copy_objects(std::move(reader), std::move(writer));
            },
            main_queue());
}

} // namespace morvenic_api
