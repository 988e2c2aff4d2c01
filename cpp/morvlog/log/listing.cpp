/*
 * Lists a branch's commit files from storage or the commit index, and downloads single files. A
 * raw listing is narrowed to well-formed names directly in the branch's folder; the range and
 * branch listings then drop kind `r`, and ranges are cut to their ids. Where the redis cache
 * applies, a range is first asked of the commit index and storage is listed for what it lacks.
 * Elsewhere the whole folder is listed beside the branch's counter, and ids at or above it are
 * checked again against the stored counter. The order matters there: the stored counter is read
 * after the listing.
 */
#include "morvlog/log/listing.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "async/combine.hpp"
#include "async/retryable_promise.hpp"
#include "base/logger.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/commit/next_base.hpp"
#include "morvlog/log/exceptions.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog {

namespace {

using async::targets::here;

// The exception is not looked at, so a lasting error is repeated like a passing one until the
// attempts or the deadline run out.
bool retry_every_error(const std::exception_ptr&)
{
    return true;
}

async::retry_policy listing_policy()
{
    async::retry_policy policy;
    policy.max_attempts = 100;
    policy.deadline_ms = 30000;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 25;
    policy.max_delay_ms = 1000;
    policy.jitter = 1.0;
    policy.is_retryable = retry_every_error;
    return policy;
}

// The size test comes first: without it the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

namespace impl {

// The match is case-sensitive and needs the scheme at the very start. For a range listing a miss
// costs only speed, since the whole folder is then listed and filtered to the same ids.
bool is_cloud_object_store(std::string_view url) noexcept
{
    for (std::string_view scheme : {"s3://", "gs://", "gcs://", "gcp://", "azure://", "az://"}) {
        if (url.starts_with(scheme)) {
            return true;
        }
    }
    return false;
}

// Requires `from < to`, as `to - 1` would wrap for 0; callers return early on an empty range. For
// 12 and 20 the forms 0000000012 and 0000000019 share 000000001, which also matches ids 10 and 11,
// so the result of a prefix listing must still be cut to the range.
std::string digit_prefix(std::uint32_t from, std::uint32_t to)
{
    const auto a = format_commit_id(from);
    const auto b = format_commit_id(to - 1);
    std::size_t n = 0;
    while (n < a.size() && a[n] == b[n]) {
        ++n;
    }
    return a.substr(0, n);
}

void drop_kind_r_files(std::vector<commit_file>& files)
{
    std::erase_if(files, [](const commit_file& f) { return f.kind() == 'r'; });
}

// The range is half-open: `from` stays and `to` goes.
void keep_commit_ids_in_range(std::vector<commit_file>& files, std::uint32_t from, std::uint32_t to)
{
    std::erase_if(files, [from, to](const commit_file& f) {
        const auto id = f.commit_id();
        return id < from || id >= to;
    });
}

void sort_by_path(std::vector<commit_file>& files)
{
    std::stable_sort(files.begin(), files.end(),
                     [](const commit_file& a, const commit_file& b) { return a.path < b.path; });
}

namespace {

// Runs a listing of `path` under the listing policy, logging a failure that
// the retries did not clear before handing it on.
template <typename Listing>
async::promise<storage::meta_list> retried_listing(Listing listing, const std::string& path)
{
    // `listing` is a callable rather than a promise, because each attempt has to start a new read.
    auto attempts = async::make_retryable_promise(std::move(listing), listing_policy());
    auto [handle, result] = async::make_promise_handle<storage::meta_list>();
    // The continuation takes the whole result, so it runs on failure too. It sees the outcome
    // after the last attempt, hence one log line per failed listing and not one per attempt.
    attempts.then(
        [handle, path](async::result<storage::meta_list>&& r) {
            if (r.has_exception()) {
                base::log_debug("morvenic", "Failed to list files in path '{}'.", path);
            }
            async::forward_to(handle, std::move(r));
        },
        here());
    return std::move(result);
}

} // namespace

async::promise<storage::meta_list> list_folder_with_retry(std::shared_ptr<storage::reader> reader, std::string path)
{
    // The reader and the path are captured by value: later attempts run after this call has
    // returned.
    return retried_listing([reader, path] { return reader->list(path); }, path);
}

bool is_local_folder(std::string_view url) noexcept
{
    return url.find("://") == std::string_view::npos;
}

async::promise<storage::meta_list> list_folder_past_with_retry(std::shared_ptr<storage::reader> reader,
                                                               std::string path, std::string start_key)
{
    return retried_listing([reader, path, start_key] { return reader->list_filtered(path, start_key); }, path);
}

std::vector<commit_file> commit_files_from_listing(const storage::meta_list& listed, std::string_view folder)
{
    std::vector<commit_file> files;
    files.reserve(listed.size());
    for (const auto& entry : listed) {
        std::string path = entry.path;
        // Backslashes are turned first, since both the split below and the comparison with
        // `folder` look for forward slashes.
        std::replace(path.begin(), path.end(), '\\', '/');
        const auto slash = path.find_last_of('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        // The parent keeps its trailing slash, and is empty when the path has none. For the folder
        // "f/", the path "root/f/x" has the parent "root/f/" and matches, while "root/f/g/x" has
        // "root/f/g/" and is left out.
        const std::string_view parent = std::string_view(path).substr(0, path.size() - name.size());
        // Providers report paths relative to their root or as full keys;
        // either way the name must sit directly in the folder.
        if (!ends_with(parent, folder) || !is_well_formed_commit_file_name(name)) {
            continue;
        }
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(entry.last_modified.time_since_epoch()).count();
        // The path is rebuilt from the folder and the name, so files compare and sort alike
        // whichever form the provider reported. Both strings are copied because `name` points into
        // the loop's local `path`.
        files.push_back(commit_file{std::string(folder) + std::string(name), entry.size, ns});
    }
    return files;
}

async::promise<std::vector<commit_file>> list_folder_commit_files(std::shared_ptr<storage::reader> reader,
                                                                  std::string folder)
{
    return list_folder_with_retry(reader, folder)
        .then(
            [folder](storage::meta_list listed) {
                auto files = commit_files_from_listing(listed, folder);
                // Ordering is done here, so callers do not depend on the order in which a provider
                // lists.
                sort_by_path(files);
                return files;
            },
            here());
}

namespace {

// The storage part of a range listing: a key-prefix read on cloud object
// stores, the names from the first id on in a local folder, the whole folder
// elsewhere; the commit index is refilled after it.
async::promise<std::vector<commit_file>> list_range_from_storage(std::shared_ptr<storage::reader> reader,
                                                                 std::string branch_id, std::uint32_t first,
                                                                 std::uint32_t to, std::vector<commit_file> carried)
{
    auto folder = branch_directory(branch_id);
    const bool cloud = is_cloud_object_store(reader->url());
    // Both forms of the path can return more than the range: a prefix covers neighbouring ids, and
    // a folder holds the whole branch. The filter after the listing makes the result exact.
    auto path = cloud ? folder + digit_prefix(first, to) : folder;
    // The start key is the bare id without the rest of a file name. The listing returns paths
    // strictly greater than it, and a name that continues after those digits sorts behind them, so
    // the files of `first` itself are included.
    auto listing = is_local_folder(reader->url())
                       ? list_folder_past_with_retry(reader, folder, folder + format_commit_id(first))
                       : list_folder_with_retry(reader, path);
    return std::move(listing).then(
        [reader, branch_id, folder, first, to, carried = std::move(carried)](storage::meta_list listed) mutable {
            auto files = commit_files_from_listing(listed, folder);
            drop_kind_r_files(files);
            keep_commit_ids_in_range(files, first, to);
            // The index gets just the part read here, for the ids from `first` up to `to`. This
            // has to come before the next line, which moves the entries out of `files`.
            cache_commit_index(*reader, branch_id, files, first, to);
            carried.insert(carried.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
            sort_by_path(carried);
            // A captured variable is not moved implicitly on return, so without the move the list
            // would be copied.
            return std::move(carried);
        },
        here());
}

} // namespace

async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id, std::uint32_t from, std::uint32_t to)
{
    // Returning here also keeps `to - 1` in `digit_prefix` from wrapping when `to` is 0.
    if (from >= to) {
        return async::make_fulfilled_promise(std::vector<commit_file>{});
    }
    check_branch_id(branch_id);
    if (redis_cache_applies(*reader)) {
        auto answer = read_commit_index(*reader, branch_id, from, to);
        // No missing id means the index answered the whole range, and storage is not listed.
        if (!answer.first_missing) {
            sort_by_path(answer.files);
            return async::make_fulfilled_promise(std::move(answer.files));
        }
        // With nothing answered past the first gap, the answered files can be kept and the listing
        // starts at the gap. For ids 1 to 49 with 41 missing, the prefix grows from eight digits
        // to nine, 000000004, so far fewer keys are read. Were later ids already answered, joining
        // the two parts would list them twice.
        if (is_cloud_object_store(reader->url()) && !answer.answered_after_missing) {
            return list_range_from_storage(reader, branch_id, *answer.first_missing, to, std::move(answer.files));
        }
    }
    // The index's partial answer is dropped here and the full range is read from storage.
    return list_range_from_storage(reader, branch_id, from, to, {});
}

async::promise<std::vector<commit_file>> list_stored_commit_files_once(std::shared_ptr<storage::reader> reader,
                                                                       std::string branch_id, std::uint32_t from,
                                                                       std::uint32_t to)
{
    if (from >= to) {
        return async::make_fulfilled_promise(std::vector<commit_file>{});
    }
    check_branch_id(branch_id);
    auto folder = branch_directory(branch_id);
    async::promise<storage::meta_list> listing;
    // A listing call may throw before it gives a promise; the catch turns that into a failed
    // promise, so the caller handles both kinds of failure in one place.
    try {
        if (is_local_folder(reader->url())) {
            listing = reader->list_filtered(folder, folder + format_commit_id(from));
        } else {
            listing = reader->list(is_cloud_object_store(reader->url()) ? folder + digit_prefix(from, to) : folder);
        }
    } catch (...) {
        return async::make_error_promise<std::vector<commit_file>>(std::current_exception());
    }
    return std::move(listing).then(
        [folder, from, to](storage::meta_list listed) {
            auto files = commit_files_from_listing(listed, folder);
            drop_kind_r_files(files);
            keep_commit_ids_in_range(files, from, to);
            sort_by_path(files);
            return files;
        },
        here());
}

async::promise<std::vector<commit_file>> list_all_commit_files(std::shared_ptr<storage::reader> reader,
                                                               std::string branch_id)
{
    check_branch_id(branch_id);
    auto folder = branch_directory(branch_id);
    if (redis_cache_applies(*reader)) {
        return read_next_base(reader, branch_id)
            .then(
                [reader, branch_id, folder](std::optional<std::uint32_t> next_base) {
                    // The index is asked by id range and so needs an upper bound. A next base of 1
                    // would give the empty range from 1 to 1, and an absent one gives no bound; in
                    // both cases the folder is listed instead.
                    if (next_base && *next_base > 1) {
                        return list_commit_files(reader, branch_id, 1, *next_base);
                    }
                    return list_folder_commit_files(reader, folder)
                        .then(
                            [](std::vector<commit_file> files) {
                                drop_kind_r_files(files);
                                return files;
                            },
                            here());
                },
                here());
    }
    // This does not recurse without end: `list_branch_commit_files` calls back into this function
    // only when the redis cache applies, and here it does not.
    return list_branch_commit_files(std::move(reader), std::move(branch_id))
        .then([](branch_commit_files listed) { return std::move(listed.files); }, here());
}

namespace {

std::vector<commit_file> at_or_above(const std::vector<commit_file>& files, std::uint32_t counter)
{
    std::vector<commit_file> above;
    // A counter of 0 stands for an absent one and gives an empty result; compared as a number it
    // would put every file above it. With a counter of 5, ids 5 and up are returned.
    if (counter >= 1) {
        std::copy_if(files.begin(), files.end(), std::back_inserter(above),
                     [counter](const commit_file& f) { return f.commit_id() >= counter; });
    }
    return above;
}

// Files above the counter as this process mirrors it may be commits of
// other processes that raised the stored counter since: only the stored
// counter, read after the listing, tells.
async::promise<branch_commit_files> confirm_above_counter(std::shared_ptr<storage::reader> reader,
                                                          std::string branch_id, std::vector<commit_file> files)
{
    return read_stored_next_base(reader, branch_id)
        .then(
            [reader, branch_id, files = std::move(files)](std::optional<std::uint32_t> stored) mutable {
                branch_commit_files listed;
                listed.counter = stored.value_or(0);
                listed.above_counter = at_or_above(files, listed.counter);
                // The index is filled only when the stored counter accounts for all listed files.
                // An absent counter, taken as 0, gives the empty range from 1 to 1.
                if (listed.above_counter.empty()) {
                    cache_commit_index(*reader, branch_id, files, 1, std::max<std::uint32_t>(listed.counter, 1));
                }
                // Moved last, because the comparison with the counter and the index above still
                // read `files`.
                listed.files = std::move(files);
                return listed;
            },
            here());
}

} // namespace

} // namespace impl

async::promise<branch_commit_files> list_branch_commit_files(std::shared_ptr<storage::reader> reader,
                                                             std::string branch_id)
{
    // On this path the counter is not compared: the result has no files above it and reports 0,
    // whatever storage holds.
    if (impl::redis_cache_applies(*reader)) {
        return impl::list_all_commit_files(std::move(reader), std::move(branch_id))
            .then(
                [](std::vector<commit_file> files) {
                    return branch_commit_files{std::move(files), {}, 0};
                },
                here());
    }
    check_branch_id(branch_id);
    auto folder = branch_directory(branch_id);
    // The two reads run side by side, so a commit stored between them can appear in the listing
    // with an id the counter does not yet cover.
    return async::combine(impl::read_next_base(reader, branch_id), impl::list_folder_commit_files(reader, folder))
        .then(
            [reader, branch_id](std::tuple<std::optional<std::uint32_t>, std::vector<commit_file>> both)
                -> async::promise<branch_commit_files> {
                auto& [next_base, files] = both;
                impl::drop_kind_r_files(files);
                // A counter of 1 is stored too: no id was claimed yet.
                const std::uint32_t counter = next_base.value_or(0);
                // With a counter of 7 and a listed id 8, the stored counter decides: if it has
                // become 9, nothing is above it. The extra read is spent only when such a file
                // turns up.
                if (!impl::at_or_above(files, counter).empty()) {
                    return impl::confirm_above_counter(reader, branch_id, std::move(files));
                }
                impl::cache_commit_index(*reader, branch_id, files, 1, std::max<std::uint32_t>(counter, 1));
                return async::make_fulfilled_promise(branch_commit_files{std::move(files), {}, counter});
            },
            here());
}

namespace impl {

async::promise<std::vector<commit_file>> list_commit_files_until(std::shared_ptr<storage::reader> reader,
                                                                 std::string branch_id, std::string bound,
                                                                 bool inclusive)
{
    check_branch_id(branch_id);
    return list_folder_commit_files(reader, branch_directory(branch_id))
        .then(
            [bound, inclusive](std::vector<commit_file> files) {
                drop_kind_r_files(files);
                // The comparison is by text, not by number. A stem that continues past `bound`
                // sorts after it and is removed even when `inclusive` is set; only an exact match
                // depends on the flag.
                std::erase_if(files, [&](const commit_file& f) {
                    const auto stem = f.stem();
                    return inclusive ? stem > std::string_view(bound) : stem >= std::string_view(bound);
                });
                return files;
            },
            here());
}

} // namespace impl

async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id)
{
    return impl::list_all_commit_files(std::move(reader), std::move(branch_id));
}

async::promise<bool> first_commit_exists(const std::shared_ptr<storage::reader>& reader)
{
    return reader->exists(meta_first_commit_path())
        .then(
            [reader](bool plain) {
                // The compressed name is asked for only when the plain one is absent, so a log
                // with a plain first commit costs one request.
                if (plain) {
                    return async::make_fulfilled_promise(true);
                }
                return reader->exists(meta_first_commit_path() + ".lz4");
            },
            here());
}

async::promise<base::read_buffer> download_commit_file(const std::shared_ptr<storage::reader>& reader,
                                                       const commit_file& file)
{
    auto [handle, result] = async::make_promise_handle<base::read_buffer>();
    // The stem is copied into the continuation, as `file` is a reference that may be gone when the
    // read ends. The outcome travels through `handle`, not through the promise that `then`
    // returns.
    reader->get(file.path, storage::whole_object, storage::fetch_options{})
        .then(
            [handle, stem = std::string(file.stem())](async::result<base::read_buffer>&& r) {
                if (!r.has_exception()) {
                    handle.set_value(std::move(r.value()));
                    return;
                }
                try {
                    // Rethrowing is how the stored exception's type is found. A missing key
                    // becomes the log's own exception, named by the stem; other errors pass on
                    // unchanged.
                    std::rethrow_exception(r.exception());
                } catch (const storage::storage_key_not_found&) {
                    handle.set_exception(std::make_exception_ptr(version_not_found_exception(stem)));
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            },
            async::continuation_target::any_thread());
    return std::move(result);
}

} // namespace morvlog
