/*
 * Loads a branch's state in two stages. load_raw_snapshot lists the commit files and derives each
 * version id from the file names alone, stopping at the requested version. snapshot_builder then
 * downloads the files of that list and hands each to read_commit, which decodes and parses it into
 * a new commit. The order of the raw commits ties the stages together, as each download is matched
 * to its commit by position.
 */
#include "morvlog/snapshot.hpp"

#include <utility>

#include "async/when_all.hpp"
#include "morvlog/exceptions.hpp"
#include "morvlog/listing.hpp"
#include "morvlog/version_id.hpp"

namespace morvlog {

namespace {

async::continuation_target here() { return async::continuation_target::any_thread(); }

} // namespace

namespace impl {

std::string display_location(const storage::provider_base& provider)
{
    const auto options = provider.options();
    const auto it = options.find("original_url");
    return it != options.end() ? it->second : provider.url();
}

async::promise<std::shared_ptr<raw_snapshot>> load_raw_snapshot(std::shared_ptr<commit_files_manager> manager,
                                                                std::shared_ptr<branch> owner,
                                                                std::optional<std::string> version)
{
    auto reader = manager->reader;
    return list_commit_files(reader, owner->id())
        .then(
            [reader, owner, version = std::move(version)](std::vector<commit_file> files) {
                // Only the meta branch must have files; another branch without any yields an empty
                // snapshot at empty_version_id when no version is asked for.
                if (files.empty() && owner->id() == meta_branch_id) {
                    throw log_notexists_exception(display_location(*reader));
                }
                auto raw = std::make_shared<raw_snapshot>();
                raw->owner = owner;
                version_chain chain;
                if (owner->base()) {
                    chain.base_branch_id = owner->id();
                }
                // The empty version stands before the first file, so the loop is skipped and no
                // commit is taken.
                const bool before_first = version && *version == empty_version_id;
                bool found = !version || before_first;
                for (std::size_t i = 0; i < files.size() && !before_first; ++i) {
                    chain.add_file(files[i].stem());
                    auto c = std::make_shared<commit>(commit_from_file(files[i], 0, std::nullopt,
                                                                       std::string(default_release)));
                    // The id is made from the chain of stems up to this file, so the files must be
                    // added in commit order and none before the target can be skipped.
                    c->version_id = make_version_id(chain);
                    // Tested after the file joined the chain, so the requested commit is included:
                    // naming the second of three files yields two commits.
                    const bool hit = version && (*version == c->stem || *version == c->version_id);
                    raw->commits.push_back(std::move(c));
                    if (hit) {
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    throw version_not_found_exception(*version);
                }
                raw->version = raw->commits.empty() ? std::string(empty_version_id) : raw->commits.back()->version_id;
                // Only the uncut list is cached; one cut at an older version would pass for the
                // current state.
                if (!version) {
                    owner->set_cached_raw_snapshot(raw);
                }
                return raw;
            },
            here());
}

} // namespace impl

// Fills a new commit instead of the listed one, which the raw snapshot still shares. The listed
// commit must have its file set, since the path is read from it.
std::shared_ptr<commit> read_commit(const commit& listed, const base::read_buffer& stored,
                                    const operation_registry* registry)
{
    auto c = std::make_shared<commit>();
    c->file = listed.file;
    c->stem = listed.stem;
    c->version_id = listed.version_id;
    c->timestamp = listed.timestamp;
    c->client_timestamp = listed.client_timestamp;
    c->message = listed.message;
    c->release = listed.release;
    const auto& path = listed.file->path;
    const auto plain = decode_stored_commit(path, stored);
    const auto lines = split_commit_lines(path, plain);
    parse_commit_lines(*c, lines, registry);
    return c;
}

snapshot_builder::snapshot_builder(std::shared_ptr<commit_files_manager> manager,
                                   std::shared_ptr<const operation_registry> registry)
    : manager_(std::move(manager))
    , registry_(std::move(registry))
{
}

async::promise<std::shared_ptr<snapshot>> snapshot_builder::build(std::shared_ptr<commit_files_manager> manager,
                                                                  std::shared_ptr<raw_snapshot> raw)
{
    // run calls shared_from_this, so the builder must be owned by a shared_ptr.
    auto builder = std::make_shared<snapshot_builder>(std::move(manager), current_operation_registry());
    return builder->run(std::move(raw));
}

async::promise<std::shared_ptr<snapshot>> snapshot_builder::run(std::shared_ptr<raw_snapshot> raw)
{
    // The continuation reads raw_ later, so a builder serves one run at a time; another call would
    // replace the list under it.
    raw_ = raw;
    std::vector<async::promise<base::read_buffer>> downloads;
    downloads.reserve(raw->commits.size());
    for (const auto& c : raw->commits) {
        downloads.push_back(download_commit_file(manager_->reader, *c->file));
    }
    // Keeps the builder, and with it raw_ and the registry, alive until the downloads are done,
    // when build has long returned.
    auto self = shared_from_this();
    return async::when_all(std::move(downloads))
        .then(
            [self](std::vector<base::read_buffer> stored) {
                auto out = std::make_shared<snapshot>();
                // The raw snapshot refers to its branch weakly, so the owner is null here if the
                // branch has gone meanwhile.
                out->owner = self->raw_->owner.lock();
                out->version = self->raw_->version;
                out->commits.reserve(stored.size());
                for (std::size_t i = 0; i < stored.size(); ++i) {
                    out->commits.push_back(read_commit(*self->raw_->commits[i], stored[i], self->registry_.get()));
                }
                return out;
            },
            here());
}

} // namespace morvlog
