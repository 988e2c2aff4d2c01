/*
 * Turns a commit of a former-format dataset into a view with one column per visible tensor.
 * `checked_out_dataset` gets the checkpoint and hands it to a `tensor_opening`, which works in
 * stages: visible tensors, their hidden shapes tensors, the lower resolutions, then the info
 * files. A stage issues its reads together and counts the answers in `pending`; the last answer
 * starts the next stage, and a stage with nothing to read is passed over. Results are stored by
 * position, since answers may come in another order. `finish` then builds the dataset through
 * `make` and reports to `done`.
 */
#include "vek_api/dataset.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "icm/index_mapping.hpp"
#include "storage/dispatch/records.hpp"
#include "vek/tensor_meta.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/unloaded_tensor.hpp"

namespace vek_api {

// Leaves `columns_` empty; `make` fills it before anyone else sees the object.
dataset::dataset(std::shared_ptr<vek::dataset> source, std::shared_ptr<vek::dataset_checkpoint> checkpoint)
    : checkpoint_(std::move(checkpoint))
    , source_(std::move(source))
{
}

// Works in three passes: columns for the loaded tensors, then the cut to a common length, then the
// columns of the unloaded ones. The last pass cannot come earlier, because an `unloaded_tensor` is
// given its length when it is made.
std::shared_ptr<dataset> dataset::make(std::shared_ptr<vek::dataset> source,
                                       std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                       std::vector<std::shared_ptr<const vek::tensor_reader>> tensors,
                                       std::vector<std::shared_ptr<const vek::tensor_reader>> shapes,
                                       std::vector<icm::const_simd_json> infos, hidden_readers levels)
{
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<dataset> made(new dataset(std::move(source), std::move(checkpoint)));
    if (made->checkpoint_) {
        const auto& listed = made->checkpoint_->tensors;
        made->columns_.reserve(listed.size());
        std::vector<std::size_t> unloaded;
        for (std::size_t k = 0; k < listed.size() && k < tensors.size(); ++k) {
            if (!tensors[k]) {
                // Its metadata did not load: made below, once the length is known.
                unloaded.push_back(k);
                // The null holds the place, so that a column's index stays equal to its tensor's
                // position in the checkpoint; the last pass writes to the same index.
                made->columns_.push_back(nullptr);
                continue;
            }
            // `shapes` and `infos` may be shorter than `tensors`, as their defaults are: a missing
            // entry becomes a null reader or an empty JSON value.
            made->columns_.push_back(make_tensor(
                listed[k], std::move(tensors[k]), made->checkpoint_, k < shapes.size() ? std::move(shapes[k]) : nullptr,
                k < infos.size() ? std::move(infos[k]) : icm::const_simd_json(), levels));
        }
        // The dataset is as long as its shortest loaded tensor: longer ones
        // show their first rows only, so every reader of the view (queries,
        // loaders) sees the rows every column has.
        std::optional<std::int64_t> shortest;
        // With loaded lengths 10 and 7 and one unloaded tensor, `shortest` is 7: the first column
        // is cut to rows 0 to 6 and the unloaded one is made with length 7.
        for (const auto& column : made->columns_) {
            if (column && (!shortest || column->size() < *shortest)) {
                shortest = column->size();
            }
        }
        for (auto& column : made->columns_) {
            // Dereferencing `shortest` is valid here because a non-null column has already set it
            // in the loop above.
            if (column && column->size() > *shortest) {
                column = heimdall_common::make_filtered_column(column, icm::index_mapping_t<long>::trivial(*shortest));
            }
        }
        for (const auto k : unloaded) {
            made->columns_[k] = std::make_shared<unloaded_tensor>(listed[k], made->checkpoint_, shortest.value_or(0));
        }
    }
    return made;
}

dataset::~dataset()
{
    // The checkpoint's bookkeeping belongs to the main queue: it is released
    // there, at once when this runs on it.
    if (checkpoint_) {
        // The lambda has no body because its capture does the work: it carries this reference to
        // the main queue and drops it when the closure is destroyed.
        async::run_on_main([checkpoint = std::move(checkpoint_)] {});
    }
}

namespace {

// Opens the readers of a checkpoint's visible tensors, all at once, then the
// hidden shapes tensors their links name, and builds the dataset when the
// last one has answered.
struct tensor_opening : std::enable_shared_from_this<tensor_opening> {
    std::shared_ptr<vek::dataset> source;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    dataset::completion done;
    // Guards `pending`, the two failures and the result slots while reads are out. Once `pending`
    // reaches zero a single thread carries on, so the steps between stages run without it.
    std::mutex mutex;
    // Indexed like the checkpoint's visible tensors, as are `shapes` and `infos`; a null entry is
    // a tensor that did not load.
    std::vector<std::shared_ptr<const vek::tensor_reader>> readers;
    std::vector<std::shared_ptr<const vek::tensor_reader>> shapes;
    std::vector<icm::const_simd_json> infos;
    hidden_readers levels;
    std::vector<std::string> level_names;
    std::vector<std::shared_ptr<const vek::tensor_reader>> level_readers;
    // Answers still due in the current stage. It is set before the stage's first read goes out, or
    // an early answer would count down from the wrong number.
    std::size_t pending = 0;
    // `error` makes the whole open fail. `first_failure` is only remembered, and becomes the error
    // when no visible tensor loaded.
    std::exception_ptr error;
    std::exception_ptr first_failure;

    void start()
    {
        const auto& listed = checkpoint->tensors;
        readers.resize(listed.size());
        shapes.resize(listed.size());
        pending = listed.size();
        if (pending == 0) {
            finish();
            return;
        }
        // The callbacks hold the object through `self`; nothing else keeps it alive once `start`
        // has returned.
        auto self = shared_from_this();
        // Copied: the opens may complete while the loop still runs.
        const auto keys = listed;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // The check-out's bulk load: earlier tensors first.
            const auto priority = 400000 - static_cast<std::int32_t>(std::min<std::size_t>(k, 400000));
            // The priority drops by one per position: tensor 0 opens at 400000, tensor 5 at
            // 399995, and the clamp keeps it at 0 from position 400000 on.
            vek::tensor_reader::open(
                checkpoint, keys[k].key,
                [self, k](std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure) {
                    self->opened(self->readers, k, std::move(reader), failure, true);
                },
                priority);
        }
    }

    // Takes the answers of the first two stages, told apart by `visible`. A failed visible tensor
    // leaves a null slot, while a failed shapes tensor sets `error` and ends the open after the
    // stage's other answers are in.
    void opened(std::vector<std::shared_ptr<const vek::tensor_reader>>& into, std::size_t index,
                std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure, bool visible)
    {
        std::unique_lock lock(mutex);
        // A visible tensor whose metadata does not load stays not loaded
        // (the reader has logged why); the rest of the dataset opens.
        if (failure && !error && !visible) {
            error = failure;
        }
        if (failure && !first_failure) {
            first_failure = failure;
        }
        into[index] = std::move(reader);
        if (--pending != 0) {
            return;
        }
        // Unlocked before the next stage starts, because an open that completes on this thread
        // would lock the same mutex again.
        lock.unlock();
        if (visible && !error) {
            open_shapes();
        } else if (!error) {
            open_levels();
        } else {
            finish();
        }
    }

    // The hidden tensor "_<key>_shape" of every visible tensor whose links
    // name it.
    void open_shapes()
    {
        // Pairs the visible tensor's position with the hidden tensor's key, so the reader lands in
        // the matching slot of `shapes`. A link whose hidden tensor is not in the checkpoint adds
        // nothing, and that slot stays null.
        std::vector<std::pair<std::size_t, std::string>> wanted;
        for (std::size_t k = 0; k < readers.size(); ++k) {
            if (!readers[k]) {
                continue;
            }
            const auto name = vek::shape_tensor_name(checkpoint->tensors[k].key);
            const auto& links = readers[k]->meta().links;
            if (std::find(links.begin(), links.end(), name) == links.end()) {
                continue;
            }
            for (const auto& hidden : checkpoint->hidden_tensors) {
                if (hidden.name == name) {
                    wanted.emplace_back(k, hidden.key);
                    break;
                }
            }
        }
        if (wanted.empty()) {
            open_levels();
            return;
        }
        pending = wanted.size();
        auto self = shared_from_this();
        for (const auto& [k, key] : wanted) {
            vek::tensor_reader::open(
                checkpoint, key,
                [self, k = k](std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure) {
                    self->opened(self->shapes, k, std::move(reader), failure, false);
                });
        }
    }

    // Every hidden tensor that stores a lower resolution of another one.
    void open_levels()
    {
        std::vector<vek::listed_tensor> wanted;
        for (const auto& hidden : checkpoint->hidden_tensors) {
            // The name alone decides, without a look at the links. Every `make_tensor` call later
            // gets the full list of levels.
            if (hidden.name.find("_downsampled_") != std::string::npos) {
                wanted.push_back(hidden);
            }
        }
        if (wanted.empty()) {
            read_infos();
            return;
        }
        level_readers.resize(wanted.size());
        for (const auto& w : wanted) {
            level_names.push_back(w.name);
        }
        pending = wanted.size();
        auto self = shared_from_this();
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            vek::tensor_reader::open(
                checkpoint, wanted[k].key,
                [self, k](std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure) {
                    self->level_opened(k, std::move(reader), failure);
                });
        }
    }

    // Unlike a visible tensor, a level that fails to load fails the whole open, though only after
    // all levels have answered.
    void level_opened(std::size_t index, std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure)
    {
        std::unique_lock lock(mutex);
        if (failure && !error) {
            error = failure;
        }
        level_readers[index] = std::move(reader);
        if (--pending != 0) {
            return;
        }
        lock.unlock();
        if (error) {
            finish();
            return;
        }
        // Joined by index, so the levels keep the checkpoint's order whatever order the answers
        // came in.
        for (std::size_t k = 0; k < level_names.size(); ++k) {
            levels.emplace_back(level_names[k], std::move(level_readers[k]));
        }
        read_infos();
    }

    // "tensor_info.json" of every visible tensor, the column's metadata; a
    // missing or unreadable file is no metadata, not a failed open.
    void read_infos()
    {
        const auto& listed = checkpoint->tensors;
        infos.resize(listed.size());
        if (listed.empty()) {
            finish();
            return;
        }
        pending = listed.size();
        const auto& commit = checkpoint->chain.empty() ? std::string() : checkpoint->chain.front();
        auto self = shared_from_this();
        const auto keys = listed;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // Only the head commit's directory is read. For key "img" that is
            // "versions/abc/img/tensor_info.json" at commit "abc", and "img/tensor_info.json" at
            // the first commit, whose id is empty in a chain.
            const auto prefix = commit.empty() ? keys[k].key + "/" : "versions/" + commit + "/" + keys[k].key + "/";
            source->reader()
                ->get(prefix + "tensor_info.json", storage::whole_object, {})
                .then(
                    [self, k](async::result<base::read_buffer>&& r) {
                        // Stays a default value when the read fails, which is not logged here; a
                        // file that arrives but does not parse is logged as a warning.
                        icm::const_simd_json info;
                        if (r.has_value()) {
                            try {
                                const auto& bytes = r.value();
                                info = icm::parse_json(
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                            } catch (const std::exception& e) {
                                base::log_warning(base::logger_names::root,
                                                  "tensor_info.json of a former-format tensor is unreadable: {}",
                                                  e.what());
                            }
                        }
                        self->info_read(k, std::move(info));
                    },
                    async::continuation_target::any_thread());
        }
    }

    // Takes no failure, so this stage cannot make the open fail.
    void info_read(std::size_t index, icm::const_simd_json info)
    {
        std::unique_lock lock(mutex);
        infos[index] = std::move(info);
        if (--pending != 0) {
            return;
        }
        lock.unlock();
        finish();
    }

    void finish()
    {
        // Empty `readers` means the commit has no visible tensors, which is no error: the dataset
        // opens without columns.
        if (!error && !readers.empty() &&
            std::none_of(readers.begin(), readers.end(), [](const auto& r) { return r != nullptr; })) {
            // No tensor loaded at all: the open fails rather than showing a
            // dataset without rows. The reads were logged with their files.
            error = first_failure;
        }
        if (error) {
            done(nullptr, error);
            return;
        }
        std::shared_ptr<dataset> made;
        // Only `make` is inside the try. If the final `done` were too, an exception thrown by the
        // callback would lead to a second call of it.
        try {
            made = dataset::make(source, checkpoint, std::move(readers), std::move(shapes), std::move(infos),
                                 std::move(levels));
        } catch (...) {
            done(nullptr, std::current_exception());
            return;
        }
        done(std::move(made), nullptr);
    }
};

} // namespace

void dataset::checked_out_dataset(const std::string& version, completion done) const
{
    // Captured by the callback, so the former-format dataset outlives this view if the view goes
    // away before the checkout answers.
    auto source = source_;
    source_->checkout(version, [source, done = std::move(done)](std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                                                std::exception_ptr error) mutable {
        if (error || !checkpoint) {
            done(nullptr, error);
            return;
        }
        // It must be owned by a shared_ptr before `start`, which calls shared_from_this.
        auto opening = std::make_shared<tensor_opening>();
        opening->source = std::move(source);
        opening->checkpoint = std::move(checkpoint);
        opening->done = std::move(done);
        opening->start();
    });
}

} // namespace vek_api
