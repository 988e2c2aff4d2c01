#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

// Pulls the pages of a reader's streamed listing (`reader::list_iter`) one at
// a time. The listing runs on the provider's threads and queues its pages
// here; `next` blocks until a page or the end is there.
class list_iterator {
public:
    // The end of the iteration as a language binding reports it.
    class stop_iteration : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    struct impl {
        impl(std::shared_ptr<storage::reader> r, std::string p) : reader(std::move(r)), path(std::move(p)) {}

        std::shared_ptr<storage::reader> reader;
        std::string path;
        std::atomic<bool> started{false};
        std::atomic<bool> stop_requested{false};
        std::atomic<bool> finished{false};
        // A page, or an empty entry for the end of the listing.
        std::deque<std::optional<meta_list>> queue;
        std::mutex mutex;
        std::condition_variable ready;
        std::exception_ptr error;
        // Kept so the listing runs to its end even if nobody pulls.
        async::promise<void> completion;
    };

    list_iterator(std::shared_ptr<reader> source, std::string path);

    // Starts the listing once; later calls do nothing.
    void start();
    // The next page, or empty at the end. Starts the listing on first use;
    // rethrows the listing's error once the pages before it are consumed.
    std::optional<meta_list> next();
    // `next` as a task on the general background queue; fails with
    // `stop_iteration` at the end.
    async::promise<meta_list> async_next();
    // Asks a started listing to stop and wakes every waiter; pages already
    // queued are still returned. Before the start it does nothing.
    void reset();

private:
    std::shared_ptr<impl> impl_;
};

} // namespace storage
