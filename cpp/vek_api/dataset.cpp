#include "vek_api/dataset.hpp"

#include <mutex>
#include <utility>

#include "async/queue.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

dataset::dataset(std::shared_ptr<vek::dataset> source, std::shared_ptr<vek::dataset_checkpoint> checkpoint)
    : checkpoint_(std::move(checkpoint)), source_(std::move(source))
{
}

std::shared_ptr<dataset> dataset::make(std::shared_ptr<vek::dataset> source,
                                       std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                       std::vector<std::shared_ptr<const vek::tensor_reader>> tensors)
{
    std::shared_ptr<dataset> made(new dataset(std::move(source), std::move(checkpoint)));
    if (made->checkpoint_) {
        const auto& listed = made->checkpoint_->tensors;
        made->columns_.reserve(listed.size());
        for (std::size_t k = 0; k < listed.size() && k < tensors.size(); ++k) {
            made->columns_.push_back(make_tensor(listed[k], std::move(tensors[k]), made->checkpoint_));
        }
    }
    return made;
}

dataset::~dataset()
{
    // The checkpoint's bookkeeping belongs to the main queue: it is released
    // there, at once when this runs on it.
    if (checkpoint_) {
        async::run_on_main([checkpoint = std::move(checkpoint_)] {});
    }
}

namespace {

// Opens the readers of a checkpoint's visible tensors, all at once, and
// builds the dataset when the last one has answered.
struct tensor_opening {
    std::shared_ptr<vek::dataset> source;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    dataset::completion done;
    std::mutex mutex;
    std::vector<std::shared_ptr<const vek::tensor_reader>> readers;
    std::size_t pending = 0;
    std::exception_ptr error;

    void opened(std::size_t index, std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr failure)
    {
        std::unique_lock lock(mutex);
        if (failure && !error) {
            error = failure;
        }
        readers[index] = std::move(reader);
        if (--pending != 0) {
            return;
        }
        lock.unlock();
        finish();
    }

    void finish()
    {
        if (error) {
            done(nullptr, error);
            return;
        }
        std::shared_ptr<dataset> made;
        try {
            made = dataset::make(source, checkpoint, std::move(readers));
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
    auto source = source_;
    source_->checkout(version, [source, done = std::move(done)](std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                                                std::exception_ptr error) mutable {
        if (error || !checkpoint) {
            done(nullptr, error);
            return;
        }
        auto opening = std::make_shared<tensor_opening>();
        opening->source = std::move(source);
        opening->checkpoint = checkpoint;
        opening->done = std::move(done);
        opening->readers.resize(checkpoint->tensors.size());
        opening->pending = checkpoint->tensors.size();
        if (opening->pending == 0) {
            opening->finish();
            return;
        }
        // Copied: the opens may complete while the loop still runs.
        const auto keys = checkpoint->tensors;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            vek::tensor_reader::open(checkpoint, keys[k].key,
                                     [opening, k](std::shared_ptr<const vek::tensor_reader> reader,
                                                  std::exception_ptr failure) {
                                         opening->opened(k, std::move(reader), failure);
                                     });
        }
    });
}

} // namespace vek_api
