// Turning a branch or tag reference into a read-only table, following links
// into other stored datasets.

#include <array>
#include <exception>
#include <stdexcept>
#include <string>

#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic {

using async::targets::here;

namespace {

using container_promise = async::promise<std::shared_ptr<data_container_view>>;

// The schemes a stored link may lead to; a location without one is a local
// path.
constexpr std::array<std::string_view, 13> link_schemes = {"",   "file",  "mem",  "s3",    "gs", "gcs", "gcp",
                                                           "az", "azure", "http", "https", "tw", "vek"};

// The scheme with the host or bucket: the text up to the first '/' after
// "://"; local paths all share the empty origin.
std::string origin_of(const std::string& location)
{
    if (storage::is_local_location(location)) {
        return {};
    }
    const auto start = location.find("://") + 3;
    return location.substr(0, location.find('/', start));
}

// A container view that also keeps the view of the linked dataset it came
// from: that view's destruction detaches its branches, the container's
// among them.
std::shared_ptr<data_container_view> keeping_alive(std::shared_ptr<data_container_view> container,
                                                   std::shared_ptr<dataset_view> linked)
{
    struct keeper {
        std::shared_ptr<data_container_view> container;
        std::shared_ptr<dataset_view> linked;
    };
    // Read before the move below empties `container`.
    auto* raw = container.get();
    auto held = std::make_shared<keeper>(keeper{std::move(container), std::move(linked)});
    // The aliasing constructor shares ownership of the keeper but points at the container, so
    // callers hold an ordinary container pointer that also keeps the linked view alive.
    return std::shared_ptr<data_container_view>(std::move(held), raw);
}

} // namespace

namespace impl {

bool is_dataset_scheme(std::string_view scheme) noexcept
{
    // The match is exact and case-sensitive, and the empty scheme of a local path is in the list.
    for (const auto allowed : link_schemes) {
        if (scheme == allowed) {
            return true;
        }
    }
    return false;
}

storage::credentials_map options_for_link(const storage::provider_base& current, const std::string& link_location)
{
    const auto scheme = storage::location_scheme(link_location);
    if (!is_dataset_scheme(scheme)) {
        throw link_refused_exception(scheme);
    }
    const auto target = origin_of(link_location);
    const auto settings = current.options();
    const auto original = settings.find("original_url");
    const bool same_place =
        target == origin_of(current.url()) || (original != settings.end() && target == origin_of(original->second));
    if (!same_place) {
        return {};
    }
    return storage::to_credentials(settings);
}

} // namespace impl

container_promise dataset_view::checkout(const std::string& ref)
{
    return checkout_at_depth(ref, 0);
}

container_promise dataset_view::open_branch(const std::shared_ptr<branch>& b)
{
    return open_branch_at_depth(b, 0);
}

container_promise dataset_view::open_tag_link(const std::shared_ptr<tag>& t)
{
    return open_tag_link_at_depth(t, 0);
}

container_promise dataset_view::open_tag(const tag& t)
{
    // A link on the tag is not looked at here: the tag's version is opened in this dataset's own
    // log.
    return open_tag_version(t);
}

container_promise dataset_view::open_tag_version(const tag& t)
{
    auto b = morvenic::branches(weak_from_this()).find_branch(t.branch_id);
    // An empty version means the tag follows the head of its branch, which is passed on as no
    // version at all.
    auto version = t.version.empty() ? std::nullopt : std::optional<std::string>(t.version);
    return data_container_view::open(std::move(b), std::move(version), log);
}

async::promise<std::shared_ptr<dataset_view>> dataset_view::open_from_url(const std::string& url,
                                                                          storage::credentials_map options)
{
    // The version part of the URL is dropped; `follow_link` keeps it and resolves it once the view
    // is open.
    return open_from_reader(storage::split_versioned_url(url).location, std::move(options));
}

container_promise dataset_view::checkout_at_depth(const std::string& ref, std::size_t depth)
{
    const auto self = weak_from_this();
    // Branches win over tags here, the reverse of `resolve_in_linked`.
    if (auto b = morvenic::branches(self).lookup(ref)) {
        return open_branch_at_depth(b, depth);
    }
    // Tested before the lookup so that a reference matching neither a branch nor a tag is reported
    // as a missing branch.
    if (!impl::has_tag(self, ref)) {
        throw branch_not_found_exception(ref);
    }
    auto t = impl::find_tag(self, ref);
    if (t->link) {
        return open_tag_link_at_depth(t, depth);
    }
    return open_tag(*t);
}

container_promise dataset_view::open_branch_at_depth(const std::shared_ptr<branch>& b, std::size_t depth)
{
    // The depth is passed on unchanged; it grows only when a link has been opened.
    if (auto link = b->link()) {
        return follow_link(*link, link_rule::branch_link, depth);
    }
    return data_container_view::open(b, std::nullopt, log);
}

container_promise dataset_view::open_tag_link_at_depth(const std::shared_ptr<tag>& t, std::size_t depth)
{
    // `value()` throws for a tag without a link, and does so outside the try block of
    // `follow_link`, so that error leaves the call directly.
    return follow_link(t->link.value(), link_rule::tag_link, depth);
}

container_promise dataset_view::follow_link(const std::string& link, link_rule rule, std::size_t depth)
{
    try {
        // `depth` counts the links already followed, starting at 0, so `max_link_depth` links are
        // followed and the next one is refused. This also ends a chain of links that leads back to
        // itself.
        if (depth >= max_link_depth) {
            throw link_depth_exceeded_exception(max_link_depth);
        }
        const auto parts = storage::split_versioned_url(link);
        // Worked out before anything is opened, so a link with a refused scheme causes no access
        // to its target.
        auto options = impl::options_for_link(*log->manager()->reader, parts.location);
        return open_from_url(storage::format_path_with_version(parts), std::move(options))
            .then(
                [ref = parts.version, rule, depth](std::shared_ptr<dataset_view> linked) {
                    return linked->resolve_in_linked(ref, rule, depth + 1)
                        .then(
                            [linked](std::shared_ptr<data_container_view> container) {
                                // The capture holds the linked view while its container opens;
                                // from here on the returned pointer does.
                                return keeping_alive(std::move(container), linked);
                            },
                            here());
                },
                here());
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<data_container_view>>(std::current_exception());
    }
}

container_promise dataset_view::resolve_in_linked(const std::string& ref, link_rule rule, std::size_t depth)
{
    if (ref.empty()) {
        // "main" may be a branch or a tag that links further, and `checkout_at_depth` handles
        // both.
        return checkout_at_depth("main", depth);
    }
    const auto self = weak_from_this();
    if (impl::has_tag(self, ref)) {
        auto t = impl::find_tag(self, ref);
        // A tag's own link is followed only when a tag link led here. Reached through a branch
        // link, the same tag opens at its version in this dataset.
        if (rule == link_rule::tag_link && t->link) {
            return open_tag_link_at_depth(t, depth);
        }
        return open_tag(*t);
    }
    if (auto b = morvenic::branches(self).lookup(ref)) {
        return open_branch_at_depth(b, depth);
    }
    // Neither lookup matched, so this repeats them and ends in the same missing-branch exception
    // as a direct checkout.
    return checkout_at_depth(ref, depth);
}

} // namespace morvenic
