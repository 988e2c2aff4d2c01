#include "morvenic_api/versions/history.hpp"

#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/history_headers.hpp"

namespace morvenic_api {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;

std::int64_t whole_seconds(std::int64_t ns) noexcept
{
    return ns / ns_per_second * ns_per_second;
}

using owners_by_file = std::unordered_map<std::string, std::shared_ptr<morvlog::branch>>;

// Records the branch of each commit file of `raw` not seen before, then
// follows the raw snapshots it was built on: its branch's base and merges.
void collect_owners(const std::shared_ptr<morvlog::raw_snapshot>& raw,
                    std::unordered_set<const morvlog::raw_snapshot*>& visited, owners_by_file& owners)
{
    if (!raw || !visited.insert(raw.get()).second) {
        return;
    }
    const auto owner = raw->owner.lock();
    if (!owner) {
        return;
    }
    for (const auto& c : raw->commits) {
        std::lock_guard guard(c->lock);
        if (c->file) {
            owners.try_emplace(c->file->path, owner);
        }
    }
    collect_owners(owner->base_snapshot(), visited, owners);
    for (const auto& merge_commit : owner->merge_commits()) {
        collect_owners(owner->merge_snapshot(merge_commit), visited, owners);
    }
}

// The branch whose log folder holds each commit file of the snapshot's
// chain: its own branch, the branches it was made from (for the versions
// before each branch point) and the merged ones.
owners_by_file branches_by_commit_file(const morvlog::snapshot& s)
{
    owners_by_file owners;
    std::unordered_set<const morvlog::raw_snapshot*> visited;
    collect_owners(s.raw, visited, owners);
    return owners;
}

std::string_view directory_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The chain with the revert markers still in force put in after the last
// commit of their own log below them: after a revert the dataset's version
// is its marker, which opens to the state the revert went back to.
std::vector<std::shared_ptr<const morvlog::commit>>
with_revert_markers(const morvlog::snapshot& s, std::vector<std::shared_ptr<const morvlog::commit>> chain)
{
    if (!s.raw) {
        return chain;
    }
    for (const auto& m : s.raw->commits) {
        if (!m->file || m->file->kind() != 'w' || m->version_id.empty() || s.raw->reverted.count(m->stem) > 0) {
            continue;
        }
        const auto folder = directory_of(m->file->path);
        const auto id = m->file->commit_id();
        auto at = chain.end();
        for (auto it = chain.begin(); it != chain.end(); ++it) {
            const auto& c = *it;
            if (c->file && directory_of(c->file->path) == folder && c->file->commit_id() < id) {
                at = std::next(it);
            }
        }
        chain.insert(at, m);
    }
    return chain;
}

} // namespace

version::version(std::shared_ptr<const morvlog::commit> c, std::shared_ptr<morvlog::branch> b,
                 std::shared_ptr<morvenic::dataset_view> ds)
    : commit_(std::move(c))
    , branch_(std::move(b))
    , dataset_(std::move(ds))
{
}

std::int64_t version::timestamp() const noexcept
{
    return whole_seconds(commit_->timestamp);
}

std::int64_t version::client_timestamp() const noexcept
{
    return whole_seconds(commit_->client_timestamp);
}

async::promise<std::shared_ptr<read_only_dataset>> version::open() const
{
    if (commit_->version_id == uncommitted_version) {
        throw cannot_open_uncommitted_version();
    }
    auto view = morvenic::data_container_view::open(branch_, commit_->version_id, dataset_->log);
    return read_only_dataset::wrap(dataset_, std::move(view));
}

std::string version::to_string() const
{
    return format_history_line(*commit_);
}

const version& history::at(std::uint64_t position) const
{
    if (position >= versions.size()) {
        throw morvlog::version_not_found_exception(fmt::format("offset: {}", position));
    }
    return versions[position];
}

const version& history::find(std::string_view id) const
{
    for (const auto& v : versions) {
        if (v.id() == id) {
            return v;
        }
    }
    throw morvlog::version_not_found_exception(id);
}

std::shared_ptr<history> history::from_snapshot(const morvlog::snapshot& s, std::shared_ptr<morvlog::branch> b,
                                                std::shared_ptr<morvenic::dataset_view> ds)
{
    auto out = std::make_shared<history>();
    const auto chain = with_revert_markers(s, morvlog::history_commits(s));
    // The versions before a branch point, and those of merged branches, are
    // only in the log of the branch that made them: opening one goes there.
    const auto owners = branches_by_commit_file(s);
    out->versions.reserve(chain.size() + 1);
    for (const auto& c : chain) {
        const auto found = c->file ? owners.find(c->file->path) : owners.end();
        out->versions.emplace_back(c, found != owners.end() ? found->second : b, ds);
    }
    return out;
}

async::promise<std::shared_ptr<history>> history::read_from_snapshot(std::shared_ptr<morvlog::snapshot> s,
                                                                     std::shared_ptr<morvlog::branch> b,
                                                                     std::shared_ptr<morvenic::dataset_view> ds)
{
    auto manager = ds->log->manager();
    return morvlog::read_history_headers(std::move(manager), s)
        .then([s, b = std::move(b), ds = std::move(ds)] { return from_snapshot(*s, b, ds); }, async::targets::here());
}

std::shared_ptr<const morvlog::commit> uncommitted_commit()
{
    auto c = std::make_shared<morvlog::commit>();
    c->stem = uncommitted_version;
    c->version_id = uncommitted_version;
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    c->timestamp = whole_seconds(now);
    c->client_timestamp = c->timestamp;
    c->message = "UNCOMMITTED CHANGES";
    c->release = "4.7.4";
    return c;
}

std::string format_history_line(const morvlog::commit& c)
{
    std::string when;
    if (c.timestamp != 0) {
        const std::time_t seconds = static_cast<std::time_t>(c.timestamp / ns_per_second);
        std::tm local{};
        if (localtime_r(&seconds, &local) == nullptr) {
            throw std::runtime_error("time_t value out of range");
        }
        when = fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
    }
    return fmt::format("{:<{}} {} {}", c.stem, 19, when, c.message ? *c.message : "(no message)");
}

} // namespace morvenic_api
