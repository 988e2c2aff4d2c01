// Whether a branch still carries its id, read from the meta branch's records.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvlog/commit/commit.hpp"
#include "morvlog/impl/log_state.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/meta_records.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog {

namespace {

using async::targets::here;

// What the meta records say about one branch id and one name.
struct branch_standing {
    bool live = false;
    // The id's name in its last creation or rename; empty when no record names the id.
    std::string recorded_name;
    // The id of the live branch of the name looked up, if any.
    std::optional<std::string> carrier;
};

branch_standing read_standing(const std::vector<base::read_buffer>& files, const std::vector<commit_file>& listed,
                              std::string_view id, std::string_view fallback_name)
{
    struct record {
        bool create = false;
        std::string id;
        std::string name;
    };
    std::vector<record> records;
    branch_standing standing;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto plain = decode_stored_commit(listed[i].path, files[i]);
        for (const auto& line : split_commit_lines(listed[i].path, plain)) {
            if (auto created = line.find("createBranch")) {
                records.push_back(
                    {true, std::string((*created)["id"].get_string()), std::string((*created)["name"].get_string())});
            } else if (auto renamed = line.find("renameBranch")) {
                records.push_back(
                    {false, std::string((*renamed)["id"].get_string()), std::string((*renamed)["name"].get_string())});
            } else if (auto deleted = line.find("deleteBranch")) {
                records.push_back({false, std::string((*deleted)["id"].get_string()), {}});
            }
        }
    }
    for (const auto& r : records) {
        if (r.id != id) {
            continue;
        }
        if (r.create) {
            standing.live = true;
        } else if (r.name.empty()) {
            standing.live = false;
        }
        if (!r.name.empty()) {
            standing.recorded_name = r.name;
        }
    }
    const std::string name = standing.recorded_name.empty() ? std::string(fallback_name) : standing.recorded_name;
    // The live branch of that name: created under it or renamed to it, and
    // neither deleted nor renamed away since.
    std::map<std::string, std::string> names_of_live;
    for (const auto& r : records) {
        if (r.create || !r.name.empty()) {
            names_of_live.insert_or_assign(r.id, r.name);
        } else {
            names_of_live.erase(r.id);
        }
    }
    for (const auto& [carrier_id, carrier_name] : names_of_live) {
        if (carrier_name == name) {
            standing.carrier = carrier_id;
        }
    }
    standing.recorded_name = name;
    return standing;
}

} // namespace

async::promise<void> morvlog::confirm_branch_identity(std::string branch_id, std::string name)
{
    return ::morvlog::impl::read_meta_records(impl_->manager->reader)
        .then(
            [cache = lookups_, branch_id = std::move(branch_id),
             name = std::move(name)](::morvlog::impl::meta_records records) {
                const auto standing = read_standing(records.files, records.listed, branch_id, name);
                if (standing.live) {
                    return;
                }
                {
                    // A fresh answer for the name's lookups.
                    std::lock_guard lock(cache->mutex);
                    cache->entries.insert_or_assign(standing.recorded_name,
                                                    cached_lookup{standing.carrier, std::chrono::steady_clock::now()});
                }
                if (standing.carrier) {
                    throw branch_identity_changed_exception(standing.recorded_name, *standing.carrier);
                }
                throw branch_deleted_exception(standing.recorded_name);
            },
            here());
}

} // namespace morvlog
