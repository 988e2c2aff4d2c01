// The entry points that turn a dataset URL and its credentials into a
// dataset object. Each builds a chain of continuations and returns its last
// promise at once; every failure of a stage reaches the caller unchanged.

#include "morvenic_api/dataset/open.hpp"

#include <stdexcept>
#include <utility>

#include "backend/backend.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic_api/dataset/platform_registration.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvlog/log/listing.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/linked/platform_client.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

// Overwrites a "token" entry already in the map, so an explicit token wins over one in the
// credentials. Without a token the map is left as it was. The callers here pass on their own
// reference parameter, so the change is visible in their caller's map too.
void put_token(storage::credentials_map& creds, const std::optional<std::string>& token)
{
    if (token) {
        creds.insert_or_assign("token", *token);
    }
}

// The process's platform client; made for the configured endpoint on first
// use.
std::shared_ptr<backend::client> platform_client()
{
    auto& holder = backend::endpoint_holder();
    // A client already in the holder is reused; the endpoint is touched only when there is none.
    if (auto current = holder.current_client()) {
        return current;
    }
    // An empty configured endpoint falls back to the default one; a configured one is set again as
    // it stands. The `current_client()` call below relies on this step having run first.
    holder.set_endpoint(holder.endpoint().empty() ? backend::default_platform_endpoint() : holder.endpoint());
    return holder.current_client();
}

// A create refused before anything is opened, as a failed promise.
std::optional<async::promise<std::shared_ptr<dataset>>> refused_create(const storage::versioned_url& url)
{
    // The location check reports a refusal by throwing. Turning that into a failed promise gives
    // the caller one way to learn of it, and `nullopt` means the create may go on.
    try {
        storage::check_location_safe(url, storage::location_use::create);
        return std::nullopt;
    } catch (const std::exception&) {
        // `std::current_exception()` yields the refusal only while the handler is active, so the
        // promise is made inside it.
        return async::make_error_promise<std::shared_ptr<dataset>>(std::current_exception());
    }
}

bool is_platform_location(const std::string& location)
{
    return location.starts_with("tw://") || location.starts_with("vek://");
}

// Builds the facade, registering the dataset with the platform first when
// its location is the platform's.
async::promise<std::shared_ptr<dataset>> finish_create(std::shared_ptr<morvenic::dataset> ds,
                                                       std::shared_ptr<morvenic::data_container> container,
                                                       platform_context context, bool start_logging,
                                                       std::shared_ptr<dataset::deleter> release)
{
    // Shared by both paths below, at once or after registration. It moves the deleter out of the
    // shared holder, so it may run just once: a second run would hand a moved-from deleter to the
    // facade.
    auto build = [ds, container, start_logging, release]() {
        auto facade = dataset::make(ds, container, std::move(*release));
        // For a platform dataset this comes after registration, because the whole lambda is then
        // the continuation of the registration promise.
        if (start_logging) {
            facade->start_logging();
        }
        return facade;
    };
    // Nothing has to be registered, so the facade is built right here and wrapped in a promise
    // that is already settled.
    if (!context.is_platform) {
        return async::make_fulfilled_promise(build());
    }
    // Location and version are joined again first, because the parser takes the whole path and
    // splits it into organisation and name.
    auto path = storage::parse_dataset_path(storage::format_path_with_version({context.url, context.version}));
    std::string name = path.ds_name;
    // Drops one trailing slash: "cats/" is registered as "cats", while "cats//" would keep one and
    // become "cats/".
    if (name.ends_with('/')) {
        name.pop_back();
    }
    // The dataset is already in storage at this point. If registration fails, `build` is skipped
    // and the caller receives that error instead of a facade.
    return register_dataset_on_platform(platform_client(), path.org_id, name, context.token)
        .then(std::move(build), main_queue());
}

} // namespace

// Callers run `put_token` first, so that an explicit token is already in `creds` when it is looked
// up here.
platform_context platform_context::from_url(const storage::versioned_url& url, const storage::credentials_map& creds)
{
    platform_context out;
    out.url = url.location;
    out.version = url.version;
    out.is_platform = is_platform_location(url.location);
    // The token is filled in for platform locations alone and stays empty for others. An entry in
    // the credentials is preferred to the process's current platform token.
    if (out.is_platform) {
        auto found = creds.find("token");
        out.token = found != creds.end() ? found->second : storage::current_platform_token();
    }
    return out;
}

// Runs in stages: writer, new dataset, container of "main", then `finish_create`. The credentials
// are updated and the writer requested before the call returns; later stages work on captured
// copies, since the reference parameters may be gone by the time they run.
async::promise<std::shared_ptr<dataset>> create(const std::string& url, storage::credentials_map& creds,
                                                const std::optional<std::string>& token, bool start_logging,
                                                dataset::deleter release)
{
    put_token(creds, token);
    auto versioned = storage::split_versioned_url(url);
    // Has to come before `open_dataset_writer`, so that a refused location is never opened for
    // writing.
    if (auto refused = refused_create(versioned)) {
        return std::move(*refused);
    }
    auto context = platform_context::from_url(versioned, creds);
    // One shared holder lets the nested continuations pass the deleter along by copying a pointer;
    // `finish_create` finally moves it out, once.
    auto held_release = std::make_shared<dataset::deleter>(std::move(release));
    auto created =
        storage::open_dataset_writer(versioned, creds)
            .then([](std::shared_ptr<storage::writer> w) { return morvenic::dataset::create(std::move(w)); },
                  main_queue())
            .then(
                [context, start_logging, held_release](std::shared_ptr<morvenic::dataset> ds) {
                    // `ds` is captured by the inner continuation as well, because the facade needs
                    // both the dataset and the container opened from it.
                    return morvenic::dataset::open_branch_container(ds, "main")
                        .then(
                            [ds, context, start_logging,
                             held_release](std::shared_ptr<morvenic::data_container> container) {
                                return finish_create(ds, std::move(container), context, start_logging, held_release);
                            },
                            main_queue());
                },
                main_queue());
    // A refused create has returned above, so no span is made for it.
    return attach_span(std::move(created), make_span("Creating dataset"));
}

// Differs from the other `create` in its middle stage: `create_with_schema` takes the still
// pending writer and yields dataset and container together, so "main" is not opened separately.
async::promise<std::shared_ptr<dataset>> create(const std::string& url, schema_map schema,
                                                storage::credentials_map& creds,
                                                const std::optional<std::string>& token, bool start_logging,
                                                dataset::deleter release)
{
    put_token(creds, token);
    auto versioned = storage::split_versioned_url(url);
    if (auto refused = refused_create(versioned)) {
        return std::move(*refused);
    }
    auto context = platform_context::from_url(versioned, creds);
    auto held_release = std::make_shared<dataset::deleter>(std::move(release));
    auto created =
        morvenic::dataset::create_with_schema(storage::open_dataset_writer(versioned, creds), std::move(schema))
            .then(
                [context, start_logging, held_release](morvenic::dataset::created_with_schema pair) {
                    // `first` is the dataset and `second` its container, in the order
                    // `finish_create` takes them.
                    return finish_create(std::move(pair.first), std::move(pair.second), context, start_logging,
                                         held_release);
                },
                main_queue());
    return attach_span(std::move(created), make_span("Creating dataset"));
}

// The refusals are thrown, not returned as failed promises. Inside `open` this runs in a
// continuation, so they fail its promise; code calling it directly must expect an exception from
// the call itself.
async::promise<std::shared_ptr<dataset>> open_continuation(std::shared_ptr<morvenic::dataset> ds,
                                                           std::string branch_key, dataset::deleter release)
{
    // A link may be recorded on the branch "main" or on a tag of that name, so both are tested.
    // The test ignores `branch_key`: asking for "dev" is refused as well when "main" is a link.
    if (auto main = morvenic::branches(ds).lookup("main"); main && main->link()) {
        throw std::runtime_error(linked_dataset_refusal);
    }
    // `has_tag` is asked first so that `find_tag` is dereferenced only for a tag that exists.
    if (morvenic::impl::has_tag(ds, "main") && morvenic::impl::find_tag(ds, "main")->link) {
        throw std::runtime_error(linked_dataset_refusal);
    }
    // The deleter is wrapped only after the checks, and is moved out when the container arrives
    // and the facade is made.
    auto held_release = std::make_shared<dataset::deleter>(std::move(release));
    return morvenic::dataset::open_branch_container(ds, branch_key)
        .then(
            [ds, held_release](std::shared_ptr<morvenic::data_container> container) {
                return dataset::make(ds, std::move(container), std::move(*held_release));
            },
            main_queue());
}

async::promise<std::shared_ptr<dataset>> open(const std::string& url, storage::credentials_map& creds,
                                              const std::optional<std::string>& token, dataset::deleter release)
{
    // Made before the URL is split and the writer requested, so it exists for the whole of the
    // opening.
    auto span = make_span("Opening dataset");
    put_token(creds, token);
    auto versioned = storage::split_versioned_url(url);
    // A branch named after "@" is the branch opened: a writable handle never
    // lands silently on another branch than the one asked for.
    std::string branch_key = versioned.version.empty() ? std::string("main") : versioned.version;
    storage::versioned_url location_only{versioned.location, {}};
    auto held_release = std::make_shared<dataset::deleter>(std::move(release));
    auto opened = morvenic::dataset::open_on_writer(storage::open_dataset_writer(location_only, creds))
                      .then(
                          [branch_key, held_release](std::shared_ptr<morvenic::dataset> ds) {
                              return open_continuation(std::move(ds), branch_key, std::move(*held_release));
                          },
                          main_queue());
    return attach_span(std::move(opened), std::move(span));
}

// The version is dropped, so a URL naming a branch that does not exist still yields true when the
// dataset itself is there. The answer rests on the first commit; failing to open the reader fails
// the promise and does not yield false.
async::promise<bool> exists(const std::string& url, storage::credentials_map& creds,
                            const std::optional<std::string>& token)
{
    put_token(creds, token);
    auto versioned = storage::split_versioned_url(url);
    return storage::open_dataset_reader({versioned.location, {}}, creds)
        .then([](std::shared_ptr<storage::reader> reader) { return morvlog::first_commit_exists(reader); },
              main_queue());
}

async::promise<std::shared_ptr<read_only_dataset>>
open_read_only(const std::string& url, storage::credentials_map& creds, const std::optional<std::string>& token)
{
    put_token(creds, token);
    auto versioned = storage::split_versioned_url(url);
    // Unlike the writable `open`, the version stays in the path given to the view, and it is
    // captured separately to choose the table below.
    auto opened = morvenic::dataset_view::open_from_reader(storage::format_path_with_version(versioned), creds)
                      .then(
                          [version = versioned.version](std::shared_ptr<morvenic::dataset_view> view) {
                              // Only the promise is chosen here. It is handed to `wrap` while
                              // possibly still pending, so the table need not have loaded when the
                              // view is wrapped.
                              async::promise<std::shared_ptr<morvenic::data_container_view>> table;
                              if (version.empty()) {
                                  table = view->checkout("main");
                              } else if (morvenic::impl::has_tag(view, version)) {
                                  // A tag wins over a branch of the same name; a tag
                                  // that links elsewhere (the "main" of a linked
                                  // dataset) opens what it links to.
                                  auto found = morvenic::impl::find_tag(view, version);
                                  table = found->link ? view->open_tag_link(found) : view->open_tag(*found);
                              } else {
                                  // Reached only for a non-empty version that is not a tag, so the
                                  // name is looked up among the branches.
                                  table = view->open_branch(morvenic::branches(view).find_branch(version));
                              }
                              return read_only_dataset::wrap(view, std::move(table));
                          },
                          main_queue());
    return attach_span(std::move(opened), make_span("Opening dataset"));
}

// Behaves like `open_read_only` without a version, but starts from a reader the caller already
// holds, so no URL or credentials are involved.
async::promise<std::shared_ptr<read_only_dataset>> open_read_only_from_reader(std::shared_ptr<storage::reader> reader)
{
    auto opened = morvenic::dataset_view::open_from_log(std::move(reader))
                      .then(
                          [](std::shared_ptr<morvenic::dataset_view> view) {
                              return read_only_dataset::wrap(view, view->checkout("main"));
                          },
                          main_queue());
    return attach_span(std::move(opened), make_span("Opening dataset"));
}

} // namespace morvenic_api
