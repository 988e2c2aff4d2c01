// The conditional writes and removals of the local writer (how a lock is
// renewed and released) do not wait behind the general queue's work.

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue_promise.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/local_files.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// While every worker of the general queue is held by a task that waits for
// the test (as the long tasks of an index build hold them), a renewal of a
// lock object and its removal still complete: a lease renewed there would
// lapse under its holder.
TEST(local_lock_writes, a_renewal_and_a_release_complete_while_the_general_queue_is_held)
{
    temp_dir dir;
    auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
    await(writer->put("index.lock", bytes("held")));
    const auto queue = storage::general_work_queue();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // More tasks than the queue has workers, so that every one is taken.
    std::vector<async::promise<void>> holders;
    for (std::size_t k = 0; k < 256; ++k) {
        holders.push_back(async::run_on_bg_queue(queue, [released] { released.wait(); }));
    }
    const auto etag = storage::file_etag(dir.root() + "index.lock");
    const auto renewed = await(writer->write_if_match("index.lock", bytes("renewed"), etag));
    EXPECT_NE(renewed.etag, etag);
    EXPECT_TRUE(await(writer->remove_if_match("index.lock", renewed.etag)));
    release.set_value();
    for (auto& holder : holders) {
        await(std::move(holder));
    }
}

} // namespace
