// Pushing a dataset's stored files into another stored copy of it.
//
// Nothing is written to the target until every refusal has been ruled out:
// the target must hold a dataset with the source's id, and every commit file
// that goes over must come after what the target's branch has settled. The
// copy then runs data first, log second and commit-id counters last (see
// `copy_phases`).

#include "morvenic/dataset/dataset_push.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/settled_commit.hpp"
#include "morvlog/locks/lock_objects.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "storage/dispatch/copy_files.hpp"
#include "storage/local/local_files.hpp"

namespace morvenic {

using async::targets::here;

namespace {

constexpr std::string_view counter_suffix = "/next_base";

} // namespace

namespace impl {

namespace {

bool path_less(const storage::resource_meta& a, const storage::resource_meta& b)
{
    return a.path < b.path;
}

template <typename List>
void sort_by_path(List& entries)
{
    std::sort(entries.begin(), entries.end(), path_less);
}

} // namespace

bool is_log_path(std::string_view path) noexcept
{
    return path.size() > 12 && path.substr(0, 13) == morvlog::log_directory;
}

std::vector<storage::resource_meta> missing_files(storage::meta_list source, storage::meta_list target)
{
    sort_by_path(source);
    sort_by_path(target);
    std::vector<storage::resource_meta> missing;
    auto t = target.begin();
    for (auto& entry : source) {
        while (t != target.end() && t->path < entry.path) {
            ++t;
        }
        if (t == target.end() || entry.path < t->path) {
            missing.push_back(std::move(entry));
        }
    }
    return missing;
}

std::vector<pushed_commit_file> select_pushed_commit_files(const std::vector<storage::resource_meta>& missing)
{
    std::vector<pushed_commit_file> pushed;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!is_log_path(it->path) || it->path.size() < 14) {
            continue;
        }
        const std::string_view rest = std::string_view(it->path).substr(14);
        const auto slash = rest.find('/');
        const auto branch = rest.substr(0, slash);
        const auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!branch.empty() && morvlog::is_commit_file_name(name)) {
            pushed.push_back({*it, std::string(branch), std::string(name)});
        }
    }
    return pushed;
}

std::uint32_t pushed_commit_id(std::string_view path)
{
    std::string normalised(path);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    return morvlog::commit_file{std::move(normalised), std::nullopt, std::nullopt}.commit_id();
}

std::optional<std::string> last_set_id(const morvlog::snapshot& meta)
{
    std::optional<std::string> id;
    for (const auto& c : meta.commits) {
        for (const auto& op : c->operations) {
            if (const auto* set = dynamic_cast<const set_id_op*>(op.get())) {
                id = set->id;
            }
        }
    }
    return id;
}

} // namespace impl

namespace {

using storage_writer = std::shared_ptr<storage::writer>;
using storage_reader = std::shared_ptr<storage::reader>;
using file_list = std::vector<storage::resource_meta>;

// What the steps after the listings hand on.
struct push_state {
    storage_reader source;
    storage_writer target;
    std::string source_id;
    std::string target_url;
    std::shared_ptr<file_list> missing;
    std::shared_ptr<morvlog::morvlog> target_log;
};

// Whether the target's branch has not yet settled the pushed commit.
async::promise<bool> verdict_of(const std::shared_ptr<morvlog::morvlog>& target_log,
                                const impl::pushed_commit_file& file)
{
    const auto id = impl::pushed_commit_id(file.entry.path);
    return morvlog::list_commit_files(target_log->manager()->reader, file.branch)
        .then(
            [id](std::vector<morvlog::commit_file>&& listed) {
                return morvlog::impl::find_settled_commit_id(listed) < id;
            },
            here());
}

// Copies files strictly one after another in list order. A copy that
// completes at once is followed in the loop rather than in a nested call, so
// the stack stays flat however many files there are.
class ordered_copy : public std::enable_shared_from_this<ordered_copy> {
public:
    ordered_copy(file_list files, storage_reader source, storage_writer target)
        : files_(std::move(files))
        , source_(std::move(source))
        , target_(std::move(target))
    {
    }

    async::promise<void> start()
    {
        auto [handle, result] = async::make_promise_handle<void>();
        handle_ = handle;
        run();
        return std::move(result);
    }

private:
    void run()
    {
        for (;;) {
            if (next_ >= files_.size()) {
                handle_.set_value();
                return;
            }
            // 0: the copy runs; 1: it completed while the loop still ran;
            // 2: the loop left and the completion goes on from its thread.
            auto turn = std::make_shared<std::atomic<int>>(0);
            auto self = shared_from_this();
            const auto& path = files_[next_].path;
            source_->get(path, storage::whole_object, storage::fetch_options{})
                .then([self, path](base::read_buffer&& bytes) { return self->target_->put(path, std::move(bytes)); },
                      here())
                .then(
                    [self, turn](async::result<storage::resource_meta>&& r) {
                        if (r.has_value()) {
                            storage::kill_after_copied_if_asked();
                        } else if (r.has_exception()) {
                            self->failed_ = true;
                            self->handle_.set_exception(r.exception());
                        } else if (r.is_cancelled()) {
                            self->failed_ = true;
                            self->handle_.cancel(false);
                        }
                        ++self->next_;
                        int running = 0;
                        if (!turn->compare_exchange_strong(running, 1, std::memory_order_acq_rel)) {
                            if (!self->failed_) {
                                self->run();
                            }
                        }
                    },
                    here());
            int running = 0;
            if (turn->compare_exchange_strong(running, 2, std::memory_order_acq_rel)) {
                return;
            }
            if (failed_) {
                return;
            }
        }
    }

    const file_list files_;
    const storage_reader source_;
    const storage_writer target_;
    async::handle_base<void> handle_;
    // Touched by one step at a time; the hand-over between the loop and a
    // completion goes through `turn`.
    std::size_t next_ = 0;
    bool failed_ = false;
};

// Raises each of the target's counters to the source's value. A counter is
// never lowered: the target may have committed past it meanwhile.
async::promise<void> raise_counters(std::shared_ptr<push_state> state, file_list counters)
{
    std::vector<async::promise<void>> raised;
    raised.reserve(counters.size());
    for (const auto& entry : counters) {
        raised.push_back(state->source->get(entry.path, storage::whole_object, storage::fetch_options{})
                             .then(
                                 [state, path = entry.path](base::read_buffer&& bytes) {
                                     return morvlog::raise_cas_counter(state->target, path,
                                                                       morvlog::parse_cas_counter(bytes.span()), 100);
                                 },
                                 here()));
    }
    return async::when_all(std::move(raised));
}

// Data first, then the log's other files, then the commit files in
// ascending order one at a time, counters last: a target cut off part-way
// holds no commit whose data is missing and no hole between pushed commits,
// and a second push completes it.
async::promise<void> copy_phases(std::shared_ptr<push_state> state)
{
    file_list data;
    file_list log;
    file_list commits;
    for (const auto& entry : *state->missing) {
        if (!impl::is_log_path(entry.path)) {
            data.push_back(entry);
        } else if (!entry.path.ends_with(counter_suffix)) {
            (morvlog::is_commit_file_name(entry.path) ? commits : log).push_back(entry);
        }
    }
    std::sort(commits.begin(), commits.end(),
              [](const storage::resource_meta& a, const storage::resource_meta& b) { return a.path < b.path; });
    return storage::copy_files(std::move(data), state->source, state->target)
        .then([state, log = std::move(
                          log)]() mutable { return storage::copy_files(std::move(log), state->source, state->target); },
              here())
        .then(
            [state, commits = std::move(commits)]() mutable {
                return std::make_shared<ordered_copy>(std::move(commits), state->source, state->target)->start();
            },
            here())
        .then([state]() { return state->source->list(std::string(morvlog::log_directory)); }, here())
        .then(
            [state](storage::meta_list&& listed) {
                file_list counters;
                for (auto& entry : listed) {
                    if (entry.path.ends_with(counter_suffix)) {
                        counters.push_back(std::move(entry));
                    }
                }
                return raise_counters(state, std::move(counters));
            },
            here());
}

async::promise<void> check_and_copy(std::shared_ptr<push_state> state)
{
    auto meta = state->target_log->meta_branch();
    return state->target_log->load_snapshot(meta)
        .then(
            [state](std::shared_ptr<morvlog::snapshot> snapshot) {
                auto target_id = impl::last_set_id(*snapshot);
                if (!target_id) {
                    throw push_exception(unknown_target_id_refusal);
                }
                if (*target_id != state->source_id) {
                    base::log_debug("morvenic", "cannot push from dataset {} to {}", state->source_id, *target_id);
                    throw push_exception(unique_dataset_refusal);
                }
                std::vector<async::promise<bool>> verdicts;
                for (const auto& file : impl::select_pushed_commit_files(*state->missing)) {
                    verdicts.push_back(verdict_of(state->target_log, file));
                }
                return async::when_all(std::move(verdicts));
            },
            here())
        .then(
            [state](std::vector<bool>&& verdicts) {
                if (std::find(verdicts.begin(), verdicts.end(), false) != verdicts.end()) {
                    throw push_exception(fmt::format(
                        "Cannot push to {} because the transaction history is incompatible", state->target_url));
                }
                return copy_phases(state);
            },
            here());
}

} // namespace

async::promise<void> dataset_view::push(std::shared_ptr<storage::writer> target)
{
    auto state = std::make_shared<push_state>();
    state->source = log->manager()->reader;
    state->target = target;
    state->source_id = fields()->id;
    state->target_url = morvlog::impl::display_location(*target);
    return target->get_reader()
        ->list("")
        .then(
            [state](storage::meta_list&& target_files) {
                if (target_files.empty()) {
                    throw push_exception(push_to_empty_refusal);
                }
                auto held = std::make_shared<storage::meta_list>(std::move(target_files));
                return state->source->list("").then(
                    [state, held](storage::meta_list&& source_files) {
                        // A file that a write in progress on the source is about
                        // to rename away is no part of the dataset, nor is a lock
                        // of its commit log: a source writer's lock may vanish
                        // before it is read, and written to the target it would
                        // be a lock nobody there holds.
                        source_files.erase(std::remove_if(source_files.begin(), source_files.end(),
                                                          [](const storage::resource_meta& e) {
                                                              return storage::impl::is_temporary_name(e.path) ||
                                                                     morvlog::is_log_lock_object(e.path);
                                                          }),
                                           source_files.end());
                        state->missing =
                            std::make_shared<file_list>(impl::missing_files(std::move(source_files), std::move(*held)));
                        return morvlog::morvlog::open(state->target->get_reader());
                    },
                    here());
            },
            here())
        .then(
            [state](std::shared_ptr<morvlog::morvlog> target_log) {
                base::log_debug("morvenic", "opened morvlog at {}", state->target_url);
                state->target_log = std::move(target_log);
                return check_and_copy(state);
            },
            here());
}

} // namespace morvenic
