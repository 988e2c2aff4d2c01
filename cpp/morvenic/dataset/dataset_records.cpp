/*
 * Guards a branch's changeable fields with its mutex and finds branches and tags by id or name.
 * Getters return copies made under the lock, so callers can read them without holding it. A branch
 * built on a parent version records that version in the parent, and `reference_version` does the
 * same for a dependency that needs no lasting branch. Lookups go through a weak pointer to the
 * view, which is locked for the length of the search and may turn out to have expired.
 */
#include "morvenic/dataset/dataset_records.hpp"

#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic {

namespace {

std::optional<morvlog::branch::parent_link> log_parent_of(const std::optional<branch::parent_at_version>& parent)
{
    if (!parent) {
        return std::nullopt;
    }
    return morvlog::branch::parent_link{parent->parent, parent->version};
}

} // namespace

// The base is initialised before the members, so it gets a copy of `name`, and only afterwards is
// the string moved into `name_`.
branch::branch(std::string id, std::string name, std::int64_t created_time, std::optional<parent_at_version> parent,
               std::weak_ptr<dataset_view> owner)
    : morvlog::branch(std::move(id), name, static_cast<std::uint64_t>(created_time), log_parent_of(parent))
    , name_(std::move(name))
    , created_time_(created_time)
    , owner_(std::move(owner))
{
    // The version goes into the parent's set, not this branch's, so the parent's mutex is the one
    // to take. A link whose branch pointer is null records nothing.
    if (parent && parent->parent) {
        std::lock_guard lock(parent->parent->fields_mutex_);
        parent->parent->referenced_versions_.insert(parent->version);
    }
}

std::string branch::name() const
{
    std::lock_guard lock(fields_mutex_);
    return name_;
}

void branch::set_name(std::string name)
{
    std::lock_guard lock(fields_mutex_);
    name_ = std::move(name);
}

std::int64_t branch::created_time() const
{
    std::lock_guard lock(fields_mutex_);
    return created_time_;
}

void branch::set_created_time(std::int64_t created_time)
{
    std::lock_guard lock(fields_mutex_);
    created_time_ = created_time;
}

std::optional<std::string> branch::link() const
{
    std::lock_guard lock(fields_mutex_);
    return link_;
}

void branch::set_link(std::optional<std::string> link)
{
    std::lock_guard lock(fields_mutex_);
    link_ = std::move(link);
}

void branch::add_tag(std::shared_ptr<tag> t)
{
    std::lock_guard lock(fields_mutex_);
    auto key = t->id;
    // A tag already held under the same id is replaced.
    tags_.insert_or_assign(std::move(key), std::move(t));
}

std::shared_ptr<tag> branch::find_tag(std::string_view id) const
{
    std::lock_guard lock(fields_mutex_);
    const auto it = tags_.find(id);
    return it == tags_.end() ? nullptr : it->second;
}

void branch::remove_tag(std::string_view id)
{
    std::lock_guard lock(fields_mutex_);
    if (const auto it = tags_.find(id); it != tags_.end()) {
        tags_.erase(it);
    }
}

std::map<std::string, std::shared_ptr<tag>, std::less<>> branch::tags() const
{
    std::lock_guard lock(fields_mutex_);
    return tags_;
}

void branch::reference_version(const std::shared_ptr<branch>& target, const std::string& version)
{
    {
        std::lock_guard lock(target->fields_mutex_);
        // A repeated version stops here, so the log's record is told once per version: a second
        // call with "a" finds it in the set and returns. The inner scope releases the target's
        // lock before the log's branch is built.
        if (!target->referenced_versions_.insert(version).second) {
            return;
        }
    }
    // The log's record learns of a version other branches depend on only
    // when a branch is made on it; a short-lived one tells it, so that
    // compaction keeps the commit.
    const morvlog::branch reference("version-reference", "", 0, morvlog::branch::parent_link{target, version});
}

std::set<std::string> branch::referenced_versions() const
{
    std::lock_guard lock(fields_mutex_);
    return referenced_versions_;
}

void branch::detach()
{
    mark_deleted();
}

std::shared_ptr<branch> branches::lookup(std::string_view key) const
{
    // The locked pointer keeps the view alive during the search. An expired view throws here,
    // whereas a key that matches nothing yields null, which `find_branch` turns into its own
    // exception.
    const auto view = view_.lock();
    if (!view) {
        throw dataset_unavailable_exception();
    }
    return impl::lookup_branch(*view->branches(), key);
}

std::shared_ptr<branch> branches::find_branch(std::string_view key) const
{
    auto found = lookup(key);
    if (!found) {
        throw branch_not_found_exception(key);
    }
    return found;
}

namespace impl {

std::shared_ptr<branch> lookup_branch(const branch_table& table, std::string_view key)
{
    // An id match wins over a name match. Names are then compared one by one, and if two branches
    // share one, the first in the table's order is returned.
    if (const auto it = table.live.find(std::string(key)); it != table.live.end()) {
        return it->second;
    }
    for (const auto& [branch_id, b] : table.live) {
        if (b->name() == key) {
            return b;
        }
    }
    return nullptr;
}

std::shared_ptr<tag> search_tag(const branch_table& table, std::string_view key)
{
    // Ids are tried in all branches before any name is. If "v1" names a tag in the first branch
    // and is a tag's id in the second, the second branch's tag is returned.
    for (const auto& [branch_id, b] : table.live) {
        if (auto found = b->find_tag(key)) {
            return found;
        }
    }
    for (const auto& [branch_id, b] : table.live) {
        // The loop runs over a copy of the tags, so the branch's lock is not held while names are
        // compared.
        for (const auto& [tag_id, t] : b->tags()) {
            if (t->name == key) {
                return t;
            }
        }
    }
    return nullptr;
}

namespace {

std::shared_ptr<tag> search_view_tag(const std::weak_ptr<const dataset_view>& view, std::string_view key)
{
    const auto owner = view.lock();
    // An expired view counts as holding no tags: `has_tag` answers false and `find_tag` throws its
    // not-found exception, unlike the branch lookup.
    return owner ? search_tag(*owner->branches(), key) : nullptr;
}

} // namespace

std::shared_ptr<tag> find_tag(const std::weak_ptr<const dataset_view>& view, std::string_view key)
{
    auto found = search_view_tag(view, key);
    if (!found) {
        throw tag_not_found_exception(key);
    }
    return found;
}

bool has_tag(const std::weak_ptr<const dataset_view>& view, std::string_view key)
{
    return search_view_tag(view, key) != nullptr;
}

} // namespace impl

} // namespace morvenic
