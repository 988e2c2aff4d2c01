// Rebinding a branch name to a new branch id in the meta branch's records.

#include "morvlog/branches/branch_id_change.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog {

namespace impl {

using async::targets::here;

namespace {

// The members of each record kind that hold a branch id, as paths below the
// record's top-level member.
struct id_member {
    std::string_view record;
    std::string_view first;
    // Empty when the id sits directly under `first`; the mergeBranch ids lie one object deeper.
    std::string_view second;
};

// Both the choice of commits to rewrite and the rewriting itself go by this table. A record kind
// that holds a branch id but has no row here would keep the old id.
constexpr id_member id_members[] = {
    {"createBranch", "id", {}},     {"createBranch", "parent", {}},      {"renameBranch", "id", {}},
    {"deleteBranch", "id", {}},     {"mergeBranch", "source", "branch"}, {"mergeBranch", "destination", "branch"},
    {"createTag", "branch_id", {}}, {"deleteTag", "branch_id", {}},
};

// The id member of `value`, or null when the record does not carry it.
const boost::json::value* find_member(const boost::json::value& value, const id_member& m)
{
    const auto* object = value.if_object();
    const auto* body = object ? object->if_contains(m.record) : nullptr;
    // The walk goes on only through objects, so a record of another kind or shape gives null
    // instead of an error. For a merge source it goes from mergeBranch to source to branch.
    const auto* inner = body && body->is_object() ? body->as_object().if_contains(m.first) : nullptr;
    if (inner && !m.second.empty()) {
        inner = inner->is_object() ? inner->as_object().if_contains(m.second) : nullptr;
    }
    return inner;
}

boost::json::value* find_member(boost::json::value& value, const id_member& m)
{
    // The cast only takes off the const that as_const added; the caller's value is itself mutable.
    return const_cast<boost::json::value*>(find_member(std::as_const(value), m));
}

// The id text of a present member; a member that is not a string is the
// JSON accessors' type error.
std::string_view id_text(const boost::json::value& v)
{
    return icm::json_cref(v).get_string();
}

std::string_view string_of(const icm::json& record, std::string_view kind, std::string_view member)
{
    return record[kind][member].get_string();
}

// Callers pass both the current and the new id, so commits that an earlier, half-finished change
// already rewrote are selected and written again.
bool mentions(const meta_commit& c, std::string_view a, std::string_view b)
{
    for (const auto& r : c) {
        for (const auto& m : id_members) {
            if (const auto* v = find_member(r.value.value(), m)) {
                const auto id = id_text(*v);
                if (id == a || id == b) {
                    return true;
                }
            }
        }
    }
    return false;
}

std::string rewritten(const meta_commit& c, const std::string& from, const std::string& to)
{
    std::string out;
    for (const auto& r : c) {
        // Parsed afresh from the line, so the caller's commits stay as they were read. Records
        // without a matching id are dumped again too, which keeps their order but may change their
        // spacing.
        auto value = icm::json::parse(r.line);
        for (const auto& m : id_members) {
            // The whole id has to match. Going from A to B, a createBranch with id A and parent P
            // gets id B and keeps parent P.
            if (auto* v = find_member(value.value(), m); v && id_text(*v) == from) {
                *v = boost::json::string(to);
            }
        }
        out += value.dump();
        out += '\n';
    }
    return out;
}

// Replays the records from the first commit to the last, so `commits` must be in log order. The
// first pass finds the id the name is bound to at the end, the second the children still alive.
// For a name created with id A, deleted, then created with id B, the first pass ends with B.
void check_swap(const branch_id_swap& request, const std::vector<meta_commit>& commits)
{
    std::string found;
    bool has_parent = false;
    for (const auto& c : commits) {
        for (const auto& r : c) {
            if (r.value.contains("createBranch") && string_of(r.value, "createBranch", "name") == request.name) {
                found = std::string(string_of(r.value, "createBranch", "id"));
                has_parent = r.value["createBranch"].contains("parent");
            } else if (r.value.contains("deleteBranch") && !found.empty() &&
                       string_of(r.value, "deleteBranch", "id") == found) {
                found.clear();
            }
        }
    }
    if (found.empty()) {
        throw branch_not_found_exception(request.name);
    }
    // The rewrites of one change run side by side and are not undone when
    // one fails: a name already bound to the new id is a change that stopped
    // part-way, and running it again completes it.
    if (found != request.current_id && found != request.new_id) {
        throw std::runtime_error(
            fmt::format("Branch '{}' has ID '{}' but expected '{}'", request.name, found, request.current_id));
    }
    if (has_parent) {
        throw branch_has_parent_exception(request.name);
    }
    // A parent may be given by either id, since a change that stopped part-way leaves some records
    // rewritten and others not. A child that was created and later deleted is taken out again and
    // does not block the change.
    std::vector<std::string> children;
    for (const auto& c : commits) {
        for (const auto& r : c) {
            if (r.value.contains("createBranch") && r.value["createBranch"].contains("parent") &&
                (string_of(r.value, "createBranch", "parent") == request.current_id ||
                 string_of(r.value, "createBranch", "parent") == request.new_id)) {
                children.emplace_back(string_of(r.value, "createBranch", "id"));
            } else if (r.value.contains("deleteBranch") && !children.empty()) {
                const auto gone = string_of(r.value, "deleteBranch", "id");
                std::erase(children, gone);
            }
        }
    }
    if (!children.empty()) {
        throw branch_has_children_exception(request.name);
    }
}

// The bytes the path's suffix asks for: the path never changes, so a plain
// name holds plain bytes even past the compression threshold, and a
// compressed name holds the sized LZ4 block even below it.
base::read_buffer stored_form(std::string_view path, const std::string& plain)
{
    if (!path.ends_with(compressed_suffix)) {
        return base::read_buffer::copy_of(plain);
    }
    return base::read_buffer::adopt(
        codecs::lz4_compress(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

} // namespace

meta_commit parse_meta_commit(std::string_view plain)
{
    meta_commit records;
    while (!plain.empty()) {
        // Without a final newline, find gives npos and the minimum turns it into the rest of the
        // text. For "a\nb" the first round takes "a" and removes two characters; the second takes
        // "b" and removes one, as the minimum below keeps the removal within the view.
        const auto end = std::min(plain.find('\n'), plain.size());
        const auto line = plain.substr(0, end);
        if (!line.empty()) {
            records.push_back({icm::json::parse(line), std::string(line)});
        }
        plain.remove_prefix(std::min(end + 1, plain.size()));
    }
    return records;
}

async::promise<void> swap_branch_id(const branch_id_swap& request, const std::vector<meta_commit>& commits)
{
    // Failures are thrown from this call itself, before the first put. Passing also means that
    // some createBranch record carries one of the two ids, so at least one commit is written.
    check_swap(request, commits);
    std::vector<async::promise<void>> writes;
    writes.reserve(commits.size());
    for (std::size_t i = 0; i < commits.size(); ++i) {
        if (!mentions(commits[i], request.current_id, request.new_id)) {
            continue;
        }
        // Paths are matched to commits by position, so `files` must keep the order and length of
        // `commits`.
        const auto& path = request.files.at(i).path;
        auto bytes = stored_form(path, rewritten(commits[i], request.current_id, request.new_id));
        // The continuation discards the returned metadata so that the promises are void, as the
        // joined result is. It captures nothing, so the caller's request and commits need not
        // outlive this call.
        writes.push_back(request.writer->put(path, std::move(bytes)).then([](storage::resource_meta) {}, here()));
    }
    return async::when_all(std::move(writes));
}

async::promise<void> republish_meta_listing(std::shared_ptr<storage::reader> reader)
{
    if (!redis_cache_applies(*reader)) {
        return async::make_fulfilled_void();
    }
    // The commit index still holds the sizes and times of the files before
    // their rewrite; other processes list the meta branch from it.
    return list_folder_commit_files(reader, branch_directory(meta_branch_id))
        .then(
            [reader](std::vector<commit_file> files) {
                drop_kind_r_files(files);
                // With no files left, the cached index is not touched.
                if (files.empty()) {
                    return;
                }
                // One past the highest commit id, whatever order the listing has: ids 1, 5 and 2
                // give 6.
                std::uint32_t end = 0;
                for (const auto& f : files) {
                    end = std::max(end, f.commit_id() + 1);
                }
                cache_commit_index(*reader, meta_branch_id, files, 1, end);
            },
            here());
}

} // namespace impl

// Lists and downloads the whole meta branch, since the checks need its full history, then rewrites
// the affected commits, forgets the cached lookup of the name and republishes the listing. The
// continuations capture the manager and the lookups, not `this`. A missing writer is thrown
// directly, before any listing starts.
async::promise<void> morvlog::change_branch_id(std::string name, std::string current_id, std::string new_id)
{
    const auto mgr = manager();
    if (!mgr->writer) {
        throw read_only_exception("change_branch_id");
    }
    auto lookups = lookups_;
    return list_commit_files(mgr->reader, std::string(meta_branch_id))
        .then(
            [mgr, lookups, name = std::move(name), current_id = std::move(current_id),
             new_id = std::move(new_id)](std::vector<commit_file> listed) mutable {
                std::vector<async::promise<base::read_buffer>> reads;
                reads.reserve(listed.size());
                for (const auto& f : listed) {
                    reads.push_back(download_commit_file(mgr->reader, f));
                }
                return async::when_all(std::move(reads))
                    .then(
                        [mgr, lookups, name, current_id, new_id, listed](std::vector<base::read_buffer> stored) {
                            std::vector<::morvlog::impl::meta_commit> commits;
                            commits.reserve(stored.size());
                            // Relies on the downloads coming back in the order they were started,
                            // so that stored[i] is the content of listed[i]; the path tells the
                            // decoder which file the bytes came from.
                            for (std::size_t i = 0; i < stored.size(); ++i) {
                                commits.push_back(::morvlog::impl::parse_meta_commit(
                                    decode_stored_commit(listed[i].path, stored[i])));
                            }
                            ::morvlog::impl::branch_id_swap request{mgr->writer, name, current_id, new_id, listed};
                            return ::morvlog::impl::swap_branch_id(request, commits)
                                .then(
                                    [lookups, name] {
                                        // The name's cached id is the old one now.
                                        std::lock_guard lock(lookups->mutex);
                                        // Done only once the writes have finished. Erasing earlier
                                        // would let a lookup made in between cache the old id
                                        // again.
                                        lookups->entries.erase(name);
                                    },
                                    async::targets::here())
                                .then([mgr] { return ::morvlog::impl::republish_meta_listing(mgr->reader); },
                                      async::targets::here());
                        },
                        async::targets::here());
            },
            async::targets::here());
}

} // namespace morvlog
