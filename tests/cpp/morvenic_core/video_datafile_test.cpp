/*
 * Stores generated sample videos through the video datafile writer in a temporary directory and
 * reads them back through the matching reader. A counting extractor sits in the process-wide
 * extractor slot, so a test can tell from its counters when video information and when frames are
 * asked for. An array from the reader is lazy: making it costs one information request, and frames
 * are requested once it is indexed, strided or evaluated. Pixels are compared with the colour
 * functions of the sample generator, with a tolerance because the video is encoded. Other tests
 * check null and empty input, refused calls, failures, and use from many threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/read_buffer.hpp"
#include "datafile_reader_test_support.hpp"
#include "datafile_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvenic_core/datafile/video_datafile_reader.hpp"
#include "morvenic_core/datafile/video_datafile_writer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/video/sample_video.hpp"
#include "video_test_extractor.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;

// The stored element is of dtype bytes, while the arrays read back are uint8 with the dimensions
// frames, height, width and channels. The bytes dtype shows through again for an empty datafile,
// which reads as a null array of this dtype.
const nd::type video_element(nd::dtype::bytes, 4);

// The writer takes an array of rows, so the bytes are wrapped as a column with a single row. They
// are copied, so the caller's span need not outlive the write. An empty span still gives a row,
// one of no bytes, which is not the same as a null row.
nd::array one_video(std::span<const std::uint8_t> bytes)
{
    icm::vector<nd::array> rows;
    rows.push_back(nd::make_buffer_array(base::read_buffer::copy_of(bytes), nd::dtype::bytes));
    return nd::impl::make_dynamic_array(std::move(rows));
}

// The colours of frame f show on both halves of a decoded frame array.
void expect_frame(const nd::array& frame, int f, const test_video::sample_options& o)
{
    SCOPED_TRACE("frame " + std::to_string(f));
    // Evaluating first gives one dense buffer, whatever kind of lazy array or view the frame is,
    // so that a plain pixel pointer can be used below.
    const nd::array dense = nd::eval(frame);
    // A wrong shape ends this helper before the pointer arithmetic below could leave the buffer;
    // the calling test goes on with its next frame.
    ASSERT_EQ(dense.shape(), (icm::shape{o.height, o.width, 3}));
    const auto* pixels = dense.data().data();
    // The samples lie on the middle row at one and three quarters of the width. For 64 by 48 that
    // is row 24, columns 16 and 48, well away from the border between the two colours at column
    // 32.
    EXPECT_TRUE(test_video::pixel_near(pixels, o.width, o.height / 2, o.width / 4, test_video::left_colour(f)));
    EXPECT_TRUE(test_video::pixel_near(pixels, o.width, o.height / 2, 3 * o.width / 4, test_video::right_colour(f)));
}

// The order of the members matters. dir_ has to exist before fs_ takes its root, and extractor_
// before installed_ puts it in the process-wide slot. Destruction runs the other way, so the base
// extractor is back before the storage and the directory go, and queue_ outlives them all.
class video_datafile : public ::testing::Test {
protected:
    // Writes the sample as a video column's datafile and opens its reader.
    std::shared_ptr<datafile_reader> stored_video(const test_video::sample_options& o)
    {
        const auto bytes = test_video::make_sample_video(o);
        const auto writer = make_datafile_writer(video_datafile_format{video_element, 0}, fs_->get_writer(), "col/");
        const auto header = await(writer->write(one_video(bytes)));
        EXPECT_EQ(header.meta.size, bytes.size());
        // The path and size come from the metadata the writer returned. A default header_info is
        // enough, as a video file has no header of its own and its shape is asked of the
        // extractor.
        const datafile file(header.meta, nd::header_info(), video_datafile_format{video_element, 0}, 1);
        return make_datafile_reader(file->format, file, fs_);
    }

    datafile_test::with_background_queue queue_;
    test_support::temp_dir dir_;
    std::shared_ptr<storage::reader> fs_ = std::make_shared<storage::filesystem_reader>(dir_.root());
    // Held here as well as in installed_, so that tests can read the counters of the extractor in
    // use.
    std::shared_ptr<video_test::decoding_extractor> extractor_ = std::make_shared<video_test::decoding_extractor>();
    video_test::installed_extractor installed_{extractor_};
};

TEST_F(video_datafile, the_writer_stores_the_file_unchanged_under_a_name_of_its_own)
{
    const auto bytes = test_video::make_sample_video({.frames = 3});
    const auto writer = make_datafile_writer(video_datafile_format{video_element, 0}, fs_->get_writer(), "col/");
    const auto header = await(writer->write(one_video(bytes)));
    // Two characters, "/", 23 characters, ".mp4", at the root whatever the
    // prefix.
    EXPECT_TRUE(std::regex_match(header.meta.path, std::regex("[0-9a-z]{2}/[0-9a-z]{23}\\.mp4"))) << header.meta.path;
    const auto stored = await(fs_->get(header.meta.path, storage::byte_range{}, storage::fetch_options{}));
    // The four-iterator form of equal compares the lengths too, so a truncated or padded file
    // fails here.
    EXPECT_TRUE(std::equal(stored.data(), stored.data() + stored.size(), bytes.begin(), bytes.end()));
    // The file is nothing but the video, so the header takes no bytes and records no shape.
    EXPECT_FALSE(header.info.is_static);
    EXPECT_EQ(header.info.header_size, 0);
    EXPECT_TRUE(header.info.shape.empty());
}

TEST_F(video_datafile, serialize_takes_row_zero_as_it_is_and_refuses_null_rows)
{
    const auto writer = make_datafile_writer(video_datafile_format{video_element, 0}, fs_->get_writer(), "");
    // A row of no bytes is valid input and gives empty content, unlike the null rows further down.
    EXPECT_TRUE(await(writer->serialize(one_video({}))).first.empty());
    const std::vector<std::uint8_t> small = {1, 2, 3};
    const auto content = await(writer->serialize(one_video(small))).first;
    EXPECT_EQ(std::vector<std::uint8_t>(content.begin(), content.end()), small);

    icm::vector<nd::array> null_row;
    null_row.push_back(nd::array());
    // Null comes in two forms: no array of rows at all, and an array of rows whose row zero is
    // null.
    for (auto rows : {nd::array(), nd::impl::make_dynamic_array(std::move(null_row))}) {
        EXPECT_THROW((void)await(writer->serialize(rows)), nd::invalid_operation);
    }
}

TEST_F(video_datafile, a_stored_video_reads_back_as_its_frames)
{
    const test_video::sample_options o{.frames = 10, .width = 64, .height = 48};
    const auto reader = stored_video(o);
    const nd::array video = await(reader->all_values());
    EXPECT_EQ(video.dtype(), nd::dtype::uint8);
    // Dtype and shape are known from the extractor's information alone, so the array can stay lazy
    // and the frame counter at zero.
    EXPECT_TRUE(video.is_lazy());
    EXPECT_EQ(video.shape(), (icm::shape{10, 48, 64, 3}));
    EXPECT_EQ(extractor_->frame_requests.load(), 0) << "nothing is decoded when the array is made";

    expect_frame(video[0], 0, o);
    expect_frame(video[9], 9, o);
    // Flat element n × 2 + 5 is element 5 of frame 2.
    const std::uint64_t n = 48 * 64 * 3;
    EXPECT_EQ(video.value<std::uint8_t>(n * 2 + 5), nd::eval(video[2]).data()[5]);

    // Evaluating the whole array takes another path than indexing single frames, and has to give
    // the same pictures in the same order.
    const nd::array all = nd::eval(video);
    ASSERT_EQ(all.shape(), video.shape());
    for (int f = 0; f < 10; ++f) {
        expect_frame(all[static_cast<std::uint64_t>(f)], f, o);
    }
}

TEST_F(video_datafile, frame_selections_are_one_request_each)
{
    const test_video::sample_options o{.frames = 10, .width = 32, .height = 32};
    // The reader is a temporary that is gone after this statement, so the array has to keep alive
    // whatever it needs for later decoding.
    const nd::array video = await(stored_video(o)->all_values());
    struct selection_case {
        std::string name;
        icm::index_mapping_t<long> mapping;
        std::vector<int> frames;
    };
    // The slice starts at 1 and stops before 8 in steps of 3, which gives 1, 4 and 7. The list
    // names frame 9 twice, and it has to come back twice, in the order asked for.
    const std::vector<selection_case> cases = {
        {"slice with step", icm::index_mapping_t<long>::slice(1, 8, 3), {1, 4, 7}},
        {"list out of order", icm::index_mapping_t<long>::list({9, 0, 9}), {9, 0, 9}},
        {"every frame", icm::index_mapping_t<long>::trivial(10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters keep running from case to case, so each case compares with the count just
        // before its own stride.
        const int before = extractor_->frame_requests.load();
        // The case is const, so its mapping is copied to have one that can be moved into the
        // stride.
        icm::index_mapping_t<long> mapping = c.mapping;
        const nd::array frames = nd::stride(video, std::move(mapping));
        // The request has been made before a frame is looked at: a stride decodes at once, and in
        // one call however many frames it selects.
        EXPECT_EQ(extractor_->frame_requests.load(), before + 1);
        ASSERT_EQ(frames.shape()[0], static_cast<std::int64_t>(c.frames.size()));
        for (std::size_t k = 0; k < c.frames.size(); ++k) {
            expect_frame(frames[k], c.frames[k], o);
        }
    }
    // This counter covers the overload that takes long indices. Matching the number of cases shows
    // that the mappings reach the extractor without being narrowed to int.
    EXPECT_EQ(extractor_->wide_requests.load(), static_cast<int>(cases.size()));

    const int before = extractor_->frame_requests.load();
    // The end is exclusive, so this is frames 3, 4 and 5. The range and its evaluation together
    // cost one request, not one for each frame.
    const nd::array middle = nd::eval(nd::range(video, 3, 6));
    EXPECT_EQ(extractor_->frame_requests.load(), before + 1);
    ASSERT_EQ(middle.shape(), (icm::shape{3, 32, 32, 3}));
    for (int f = 0; f < 3; ++f) {
        expect_frame(middle[static_cast<std::uint64_t>(f)], 3 + f, o);
    }
}

TEST_F(video_datafile, every_row_and_range_is_the_whole_video)
{
    const auto reader = stored_video({.frames = 4});
    const auto info_before = extractor_->info_requests.load();
    // The row index and the range bounds do not select anything: the datafile holds one video, and
    // asking for row 7 gives all 4 frames just as all_values does.
    EXPECT_EQ(await(reader->value(7)).shape(), (icm::shape{4, 48, 64, 3}));
    EXPECT_EQ(await(reader->range_values(0, 3)).shape(), (icm::shape{4, 48, 64, 3}));
    EXPECT_EQ(await(reader->all_values()).shape(), (icm::shape{4, 48, 64, 3}));
    // Nothing is kept between reads: each asks for the information again.
    EXPECT_EQ(extractor_->info_requests.load(), info_before + 3);
}

// Readers are called under the container's state lock, and the module's
// extractor takes the interpreter lock: asked on the caller's thread, a
// Python thread holding that lock and waiting for the state lock would
// deadlock with it.
TEST_F(video_datafile, the_information_is_asked_for_off_the_callers_thread)
{
    const auto reader = stored_video({.frames = 2});
    EXPECT_EQ(await(reader->all_values()).shape()[0], 2);
    // The extractor notes the thread of its latest get_info call. The shape check above has
    // already forced such a call, so the id compared here is a real one.
    EXPECT_NE(extractor_->info_thread.load(), std::this_thread::get_id());
}

TEST_F(video_datafile, the_reader_is_busy_while_an_array_of_it_lives)
{
    const auto reader = stored_video({.frames = 2});
    EXPECT_FALSE(reader->is_busy());
    {
        // Busy follows the arrays that are alive, not the reads under way: the await has finished,
        // yet the reader stays in use.
        nd::array video = await(reader->all_values());
        EXPECT_TRUE(reader->is_busy());
        // The copy shares the usage with the original, so resetting the original must not release
        // the reader while the copy lives.
        const nd::array copy = video;
        video = nd::array();
        EXPECT_TRUE(reader->is_busy());
    }
    EXPECT_FALSE(reader->is_busy());
}

TEST_F(video_datafile, an_empty_datafile_is_a_null_array_without_storage_access)
{
    auto recording = std::make_shared<datafile_test::recording_reader>(fs_);
    // A size of 0 in the metadata is all the reader needs. Nothing is stored under this path, so
    // the recorded reads must stay empty and no information may be asked for.
    const datafile file(storage::resource_meta{"xx/none.mp4", 0, {}, ""}, nd::header_info(),
                        video_datafile_format{video_element, 0}, 1);
    const auto reader = make_datafile_reader(file->format, file, recording);
    const nd::array value = await(reader->all_values());
    EXPECT_TRUE(value.is_null_value());
    EXPECT_EQ(value.dtype(), nd::dtype::bytes);
    EXPECT_TRUE(recording->reads().empty());
    EXPECT_EQ(extractor_->info_requests.load(), 0);
}

// These methods throw from the call itself instead of returning a failed promise, which is why
// nothing is awaited here.
TEST_F(video_datafile, shapes_and_bytes_are_refused_at_once)
{
    const auto reader = stored_video({.frames = 2});
    struct refused_case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<refused_case> cases = {
        {"shape", [&] { (void)reader->shape(0); }, "Not implemented"},
        {"range_shapes", [&] { (void)reader->range_shapes(0, 1); }, "Not implemented"},
        {"all_shapes", [&] { (void)reader->all_shapes(); }, "Not implemented"},
        {"bytes", [&] { (void)reader->bytes(0); }, "Not implemented"},
        {"range_bytes", [&] { (void)reader->range_bytes(0, 1); }, "Not implemented"},
        {"all_bytes", [&] { (void)reader->all_bytes(); }, "Not implemented"},
        {"sub_value", [&] { (void)reader->sub_value(0, 0); }, "sub_value is not implemented"},
        {"sub_shape", [&] { (void)reader->sub_shape(0, 0); }, "sub_shape is not implemented"},
        {"sub_bytes", [&] { (void)reader->sub_bytes(0, 0); }, "sub_bytes is not implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is compared as well as the type, and the catch gives access to it. An
        // exception of another type leaves the loop and fails the test.
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(video_datafile, failures_of_storage_and_extractor_reach_the_caller)
{
    const auto reader = stored_video({.frames = 3});
    nd::array video = await(reader->all_values());

    // An array made before the extractor broke keeps its shape but reports
    // the failure on every pixel read.
    video_test::installed_extractor failing(std::make_shared<video_test::failing_extractor>());
    EXPECT_EQ(video.shape(), (icm::shape{3, 48, 64, 3}));
    EXPECT_THROW((void)video[0], std::runtime_error);
    EXPECT_THROW((void)video.value<std::uint8_t>(7), std::runtime_error);
    EXPECT_THROW((void)nd::eval(video), std::runtime_error);
    // A new array cannot be made either, as its shape would have to come from the broken
    // extractor.
    EXPECT_THROW((void)await(reader->all_values()), std::runtime_error);

    // Without an extractor of its own the process has the base one.
    codecs::install_video_frame_extractor(nullptr);
    // The same reader now reports the base extractor's message, so it looks the extractor up when
    // it reads and does not keep the one it first met.
    try {
        (void)await(reader->all_values());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "not implemented");
    }

    // A datafile that is not in storage fails its URL.
    auto store = std::make_shared<storage::memory_store>();
    // The size of 100 keeps the reader off the shortcut for empty datafiles, so it has to turn to
    // the storage, which holds nothing.
    const datafile missing(storage::resource_meta{"xx/missing.mp4", 100, {}, ""}, nd::header_info(),
                           video_datafile_format{video_element, 0}, 1);
    const auto lost =
        make_datafile_reader(missing->format, missing, std::make_shared<storage::memory_reader>(store, ""));
    // The exception type is left open because it belongs to the storage reader; what counts is
    // that the failure is not swallowed.
    EXPECT_ANY_THROW((void)await(lost->all_values()));
}

// A sink that keeps the warnings of the "morvenic" logger.
class warning_sink final : public base::logger_adapter {
public:
    // The test takes the sink out of the registry again by this name.
    std::string name() const override { return "video_warning_sink"; }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        // Other levels and loggers are dropped, so that the test can compare the whole list with
        // one expected message.
        if (level == base::log_level::warning && logger == "morvenic") {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
    }
    std::vector<std::string> messages() const
    {
        // Messages may arrive from other threads, so the copy is made under the lock and the
        // caller compares it without holding one.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST_F(video_datafile, a_stride_on_the_main_thread_is_warned_about)
{
    const test_video::sample_options o{.frames = 4, .width = 32, .height = 32};
    const nd::array video = await(stored_video(o)->all_values());
    auto sink = std::make_shared<warning_sink>();
    base::logger_registry::add(sink);
    // Makes the library's main queue the current one for the two strides. This setting is
    // process-wide, as is the list of sinks, so both are undone before the expectations.
    async::set_current_main_queue(async::main_queue());
    // The array is captured by value, as the lambda runs on other threads. Both runs use the same
    // lambda, so the queue is the one difference between them.
    auto stride_two = [video] { return nd::stride(video, icm::index_mapping_t<long>::list({2, 3})); };
    const nd::array on_main = await(async::post_to_main_queue(stride_two));
    const nd::array on_worker = await(async::run_on_bg_queue(async::general_bg_queue(), stride_two));
    async::set_current_main_queue(async::queue{});
    base::logger_registry::remove(sink->name());

    // Two strides ran and one message is expected, so the one on the worker must have stayed
    // silent.
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"video_array::stride is called on main thread, consider "
                                                         "moving this to a background thread!"});
    for (const auto* frames : {&on_main, &on_worker}) {
        expect_frame((*frames)[0], 2, o);
        expect_frame((*frames)[1], 3, o);
    }
}

// Copies of one video array read on many threads at once, while other
// threads make new arrays of the same reader: every frame must come back
// intact and the reader's usage count must settle.
TEST_F(video_datafile, frames_are_read_on_many_threads_at_once)
{
    const test_video::sample_options o{.frames = 8, .width = 32, .height = 32};
    const auto reader = stored_video(o);
    const nd::array video = await(reader->all_values());
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    // Workers count their mismatches here, and the total is checked on the test's own thread after
    // the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each worker counts itself in and spins until all 8 have arrived, so that the reads
            // overlap instead of running one after another.
            ready.fetch_add(1);
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            for (int r = 0; r < 4; ++r) {
                // The start is shifted by the thread number and wraps at 8 frames: thread 6 reads
                // frames 6, 7, 0 and 1.
                const int f = (t + r) % o.frames;
                // Even threads share the one array, while odd threads make a new one each round
                // and so raise and lower the reader's usage at the same time.
                const nd::array own = t % 2 == 0 ? video : await(reader->all_values());
                const nd::array frame = nd::eval(own[static_cast<std::uint64_t>(f)]);
                if (!test_video::pixel_near(frame.data().data(), o.width, 8, 8, test_video::left_colour(f))) {
                    wrong.fetch_add(1);
                }
                // The pair wraps as well, so f = 7 asks for frames 7 and 0, and the second one is
                // checked.
                const nd::array pair = nd::stride(own, icm::index_mapping_t<long>::list({f, (f + 1) % o.frames}));
                if (!test_video::pixel_near(nd::eval(pair[1]).data().data(), o.width, 8, 8,
                                            test_video::left_colour((f + 1) % o.frames))) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The workers' arrays are gone but video still lives, so a usage dropped once too often would
    // show here.
    EXPECT_TRUE(reader->is_busy());
}

} // namespace
