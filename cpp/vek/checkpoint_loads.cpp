/*
 * Resolves tensor names to keys of a dataset checkpoint and starts their loads, singly or for
 * every visible tensor. Names and keys are looked up among the visible and the hidden tensors, and
 * each load then goes through tensor_reader::open, whose result and error are both dropped: the
 * caller learns just that the load has ended. The bulk load joins its separate loads through one
 * shared counter.
 */
#include "vek/checkpoint_loads.hpp"

#include <algorithm>
#include <atomic>

#include "vek/errors.hpp"
#include "vek/tensor_reader.hpp"

namespace vek {

namespace {

const listed_tensor* find_in(const std::vector<listed_tensor>& list, const std::string& name)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const listed_tensor& t) { return t.name == name; });
    return found == list.end() ? nullptr : &*found;
}

bool lists_key(const dataset_checkpoint& checkpoint, const std::string& key)
{
    const auto has = [&](const std::vector<listed_tensor>& list) {
        return std::any_of(list.begin(), list.end(), [&](const listed_tensor& t) { return t.key == key; });
    };
    return has(checkpoint.tensors) || has(checkpoint.hidden_tensors);
}

} // namespace

// The reference points into the checkpoint's own lists, so it must not outlive the checkpoint or a
// change to those lists.
const listed_tensor& find_tensor(const dataset_checkpoint& checkpoint, const std::string& name)
{
    if (const auto* visible = find_in(checkpoint.tensors, name)) {
        return *visible;
    }
    if (const auto* hidden = find_in(checkpoint.hidden_tensors, name)) {
        return *hidden;
    }
    throw exception("Tensor '" + name + "' does not exist in the dataset.");
}

void load_tensor(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& key,
                 std::function<void()> done, std::int32_t priority)
{
    if (!lists_key(*checkpoint, key)) {
        done();
        return;
    }
    tensor_reader::open(
        checkpoint, key, [done = std::move(done)](std::shared_ptr<const tensor_reader>, std::exception_ptr) { done(); },
        priority);
}

void ensure_loaded(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& name,
                   std::function<void()> done)
{
    const auto key = find_tensor(*checkpoint, name).key;
    // A loaded tensor answers its open on this thread, before it returns.
    load_tensor(checkpoint, key, std::move(done), 2147483647);
}

void load_tensors(const std::shared_ptr<dataset_checkpoint>& checkpoint, std::function<void(int)> progress,
                  std::function<void()> done, std::set<int> first)
{
    const int n = static_cast<int>(checkpoint->tensors.size());
    // With no tensors no load would ever end, so done has to run here.
    if (n == 0) {
        done();
        return;
    }
    struct join {
        std::atomic<int> completed{0};
        int n;
        std::function<void(int)> progress;
        std::function<void()> done;
    };
    // Owned by each load's callback, since loads may end after this function has returned.
    auto state = std::make_shared<join>();
    state->n = n;
    state->progress = std::move(progress);
    state->done = std::move(done);
    for (int i = 0; i < n; ++i) {
        const std::int32_t priority = (first.contains(i) ? 200000 : 400000) - i;
        load_tensor(
            checkpoint, checkpoint->tensors[static_cast<std::size_t>(i)].key,
            [state, i] {
                state->progress(i);
                // fetch_add returns the count before this load, so exactly one callback reaches n,
                // whatever order the loads end in.
                if (state->completed.fetch_add(1) + 1 == state->n) {
                    state->done();
                }
            },
            priority);
    }
}

} // namespace vek
