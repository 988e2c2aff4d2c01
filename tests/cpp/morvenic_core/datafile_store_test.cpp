/*
 * Drives the store step of a datafile writer: the part that takes serialized bytes, names an
 * object, puts it into storage and fulfils a promise with the header. The layout half is a
 * scripted function, so the bytes are known and a failure can be placed at serialization, at
 * naming or at the put. The parameterized tests run the same checks over a memory storage and a
 * filesystem storage, opened on a fresh temporary directory, and list the storage to see what was
 * really put. A background queue is published for the length of each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "datafile_test_support.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/datafile_writer.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;

std::vector<std::uint8_t> to_vector(const base::read_buffer& b)
{
    // The braces pick the iterator-pair constructor, so the result is a copy that outlives the
    // buffer.
    return {b.begin(), b.end()};
}

// A writer whose layout half hands out prepared results, so that the store
// step can be watched on its own.
class scripted_writer final : public datafile_writer {
public:
    using serialize_function = std::function<async::promise<serialized_datafile>()>;

    // Storage and prefix go on to the base class, which does the naming and the put; this class
    // keeps just the function that supplies the result.
    scripted_writer(std::shared_ptr<storage::writer> storage, std::string prefix, serialize_function f)
        : datafile_writer(std::move(storage), std::move(prefix))
        , serialize_(std::move(f))
    {
    }
    // The array is ignored, which is why the tests can pass an empty one. The function runs again
    // on each write, so one writer can serve many writes as long as the function can hand out a
    // new promise each time.
    async::promise<serialized_datafile> serialize(nd::array) override { return serialize_(); }
    std::string new_datafile_path() override
    {
        // Lets naming fail while serialization succeeds, so the error arises inside the store step
        // itself.
        if (fail_naming) {
            throw std::runtime_error("no name today");
        }
        // The base class still picks the name, so the prefix and uniqueness checks apply to the
        // real naming.
        return datafile_writer::new_datafile_path();
    }

    bool fail_naming = false;

private:
    serialize_function serialize_;
};

serialized_datafile bytes_with_header(std::vector<std::uint8_t> content)
{
    // The header is the same whatever the content: shape {3, 2}, header size 6, static, no schema.
    // It need not describe the bytes, because the store step has to carry it through unchanged and
    // does not decode anything.
    icm::vector<std::uint8_t> bytes(content.begin(), content.end());
    return {std::move(bytes), nd::header_info(icm::shape{3, 2}, 6, true, false)};
}

// One storage to run the suite over: `name` becomes the suffix of the test names and `open` builds
// a writer on the test's own root.
struct provider {
    std::string name;
    std::function<std::shared_ptr<storage::writer>(const std::string& root)> open;
};

class datafile_store : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/datafile_store_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        storage_ = GetParam().open(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Lists through the storage's own reader, so the count reflects the objects really stored and
    // not what a returned header claims.
    std::size_t stored_objects() { return await(storage_->get_reader()->list("")).size(); }

    // Declared first and so destroyed last: the storage is released before the background queue is
    // withdrawn.
    datafile_test::with_background_queue queue_;
    std::string root_;
    std::shared_ptr<storage::writer> storage_;
};

TEST_P(datafile_store, stored_bytes_read_back_under_the_header_path)
{
    // Eleven bytes, unlike the header size of 6 and the row count of 3, so a mixed-up number
    // cannot pass for the stored size.
    const std::vector<std::uint8_t> content = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42};
    auto writer = std::make_shared<scripted_writer>(
        storage_, "col/", [&] { return async::make_fulfilled_promise(bytes_with_header(content)); });
    const datafile_header header = await(writer->write(nd::array()));
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(header.meta.path.rfind("col/", 0), 0u);
    EXPECT_EQ(header.meta.size, content.size());
    EXPECT_EQ(header.info.shape, (icm::shape{3, 2}));
    EXPECT_EQ(header.info.header_size, 6);
    EXPECT_TRUE(header.info.is_static);
    const auto stored = await(storage_->get_reader()->get(header.meta.path, storage::whole_object, {}));
    EXPECT_EQ(to_vector(stored), content);

    // The record built from the header keeps what storage reported.
    const std::string etag = header.meta.etag;
    // The 3 is the row count and agrees with the first extent of the shape {3, 2}.
    const datafile file(header.meta, header.info, chunk_datafile_format_v2{nd::type(nd::dtype::uint8)}, 3);
    EXPECT_EQ(file->path, header.meta.path);
    EXPECT_EQ(file->bytes, content.size());
    EXPECT_EQ(file->checksum, etag);
    EXPECT_EQ(file->header_size, 6);
}

TEST_P(datafile_store, concurrent_store_steps_use_distinct_names)
{
    auto writer = std::make_shared<scripted_writer>(storage_, "", [] {
        return async::make_fulfilled_promise(bytes_with_header({1, 2, 3}));
    });
    // All 32 writes are started before one is awaited, so that store steps can overlap.
    std::vector<async::promise<datafile_header>> pending;
    for (int i = 0; i < 32; ++i) {
        pending.push_back(writer->write(nd::array()));
    }
    // The set drops duplicates: two writes sharing a name would leave 31 paths here, and the later
    // put could also replace the earlier object.
    std::set<std::string> paths;
    for (auto& p : pending) {
        paths.insert(await(std::move(p)).meta.path);
    }
    EXPECT_EQ(paths.size(), 32u);
    EXPECT_EQ(stored_objects(), 32u);
}

TEST_P(datafile_store, failures_store_nothing_and_reach_the_promise)
{
    auto failing_serialize = std::make_shared<scripted_writer>(storage_, "", [] {
        return async::make_error_promise<serialized_datafile>(
            std::make_exception_ptr(std::invalid_argument("cannot encode")));
    });
    // The exception keeps its own type on the way through the promise; std::invalid_argument is
    // not a std::runtime_error, so the two failures here cannot be confused.
    EXPECT_THROW((void)await(failing_serialize->write(nd::array())), std::invalid_argument);

    auto failing_name = std::make_shared<scripted_writer>(
        storage_, "", [] { return async::make_fulfilled_promise(bytes_with_header({1})); });
    failing_name->fail_naming = true;
    EXPECT_THROW((void)await(failing_name->write(nd::array())), std::runtime_error);
    // Both writers share one storage, so a single count at the end covers both failures.
    EXPECT_EQ(stored_objects(), 0u);
}

TEST_P(datafile_store, cancelled_before_the_bytes_arrive_stores_nothing)
{
    auto [producer, consumer] = async::make_promise_handle<serialized_datafile>();
    // std::function needs a copyable callable, while the promise is handed on by move, so the
    // lambda shares it through a pointer. The slot can be emptied once, which limits this writer
    // to one write.
    auto slot = std::make_shared<async::promise<serialized_datafile>>(std::move(consumer));
    auto writer = std::make_shared<scripted_writer>(storage_, "", [slot] { return std::move(*slot); });
    auto header = writer->write(nd::array());
    // The order is the point: the write is cancelled while its bytes are still outstanding, and
    // the value set afterwards must not lead to a put.
    header.cancel();
    producer.set_value(bytes_with_header({1, 2}));
    EXPECT_EQ(stored_objects(), 0u);
}

TEST_P(datafile_store, write_needs_a_shared_owner)
{
    // The writer lives on the stack without a shared_ptr owner, so a write cannot take the shared
    // reference it needs, and std::bad_weak_ptr comes out of the call itself.
    scripted_writer unowned(storage_, "", [] { return async::make_fulfilled_promise(bytes_with_header({1})); });
    EXPECT_THROW((void)unowned.write(nd::array()), std::bad_weak_ptr);
}

// GoogleTest requires the generated suffixes to be unique and made of letters, digits and
// underscores. Each `open` starts from an empty storage, a new memory store or the new directory,
// so the object counts begin at zero.
INSTANTIATE_TEST_SUITE_P(providers, datafile_store,
                         ::testing::Values(provider{"memory",
                                                    [](const std::string& root) -> std::shared_ptr<storage::writer> {
                                                        return std::make_shared<storage::memory_writer>(
                                                            std::make_shared<storage::memory_store>(), root);
                                                    }},
                                           provider{"filesystem",
                                                    [](const std::string& root) -> std::shared_ptr<storage::writer> {
                                                        return std::make_shared<storage::filesystem_writer>(root);
                                                    }}),
                         [](const ::testing::TestParamInfo<provider>& info) { return info.param.name; });

// Stands outside the parameterized suite because it needs a filesystem root that cannot work, and
// so it publishes its own queue and removes its own directory.
TEST(datafile_store_errors, a_failing_put_fails_the_header_promise)
{
    datafile_test::with_background_queue queue;
    char pattern[] = "/tmp/datafile_store_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // A regular file where the storage root's directory should be.
    std::ofstream(dir + "/blocker") << "x";
    // Building the writer on this path has to succeed, as it is outside the expectation; the
    // failure belongs to the write and must come out of the promise.
    auto storage = std::make_shared<storage::filesystem_writer>(dir + "/blocker");
    auto writer = std::make_shared<scripted_writer>(storage, "", [] {
        return async::make_fulfilled_promise(bytes_with_header({1, 2, 3}));
    });
    // The kind of exception is left open, since just the arrival of a failure matters here.
    EXPECT_ANY_THROW((void)await(writer->write(nd::array())));
    std::filesystem::remove_all(dir);
}

} // namespace
