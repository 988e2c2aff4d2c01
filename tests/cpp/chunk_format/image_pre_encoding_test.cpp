/*
 * Checks that image samples and batches are compressed ahead of writing and that the result still
 * decodes to the original pixels. Each test swaps the process-wide general queue for its own
 * before it runs and puts the old one back afterwards. Tests that expect queued work go through
 * wait, which polls the promise and then takes its value or throws its error; tests of input that
 * needs no queue look at the promise or the exception directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "chunk_format/image_pre_encoding.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/exception.hpp"
#include "codecs/payload/compression.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using namespace chunk_test;
using id = codecs::compression;

// Pre-encoding runs on the process's general queue: one for this suite.
class image_pre_encoding : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old queue has to be read before the next line replaces it, or TearDown would have
        // nothing to restore.
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(3));
    }
    void TearDown() override { async::set_general_bg_queue(previous_); }

    // Polls with a 1 ms sleep for up to 20 seconds, then calls get, which also throws the error of
    // a failed promise; a_failing_row_fails_the_batch relies on that.
    static nd::array wait(async::promise<nd::array>& p)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!p.is_ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p.get();
    }

private:
    async::queue previous_;
};

TEST_F(image_pre_encoding, sample_is_encoded_into_bytes_that_keep_its_shape)
{
    const bytes pixels = gradient(4, 5, 3);
    int conversions = 0;
    // The callback returns its input as it is and only counts its calls, through a reference, so
    // the counter is read after wait has returned.
    const chunk_format::image_column column{code(id::png), [&](const nd::array& a) {
                                                ++conversions;
                                                return a;
                                            }};
    auto p = chunk_format::encode_image_sample(column, array_of(pixels, {4, 5, 3}, nd::dtype::uint8));
    const nd::array encoded = wait(p);
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(encoded.dtype(), nd::dtype::bytes);
    EXPECT_EQ(encoded.shape(), icm::shape({4, 5, 3}));

    // A writer stores it unchanged and it reads back as the pixels.
    const auto chunk = write_chunk(0, code(id::png), {encoded});
    const auto back = read_chunk(chunk, 0, code(id::png), nd::dtype::uint8);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(bytes_of(back[0]), pixels);
}

TEST_F(image_pre_encoding, batch_rows_are_encoded_in_order)
{
    const bytes a = gradient(3, 3, 1);
    const bytes b = pattern(9);
    // Two rows of 3 x 3 bytes lie end to end, 18 in all, with different contents so that swapped
    // rows would show.
    bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    auto p = chunk_format::encode_image_batch({code(id::lz4), {}}, array_of(both, {2, 3, 3}, nd::dtype::uint8));
    const nd::array rows = wait(p);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const nd::array row = rows[i];
        EXPECT_EQ(row.dtype(), nd::dtype::bytes);
        const bytes stored = bytes_of(row);
        const nd::array decoded =
            chunk_format::decode_sample(stored.data(), stored.size(), {3, 3}, false, 1, code(id::lz4));
        EXPECT_EQ(bytes_of(decoded), i == 0 ? a : b);
    }
}

TEST_F(image_pre_encoding, bytes_and_uncompressed_columns_need_no_task)
{
    const nd::array encoded = array_of(pattern(5), {5}, nd::dtype::bytes);
    for (auto* run : {&chunk_format::encode_image_sample, &chunk_format::encode_image_batch}) {
        // Readiness is checked straight after the call, without wait, because input that is
        // already of dtype bytes has to come back unchanged at once.
        auto p = (*run)({code(id::png), {}}, encoded);
        EXPECT_TRUE(p.is_ready());
        EXPECT_EQ(bytes_of(p.get()), pattern(5));
    }
    auto plain = chunk_format::encode_image_sample({0, {}}, array_of(pattern(6), {2, 3}, nd::dtype::uint8));
    EXPECT_TRUE(plain.is_ready());
    EXPECT_EQ(plain.get().dtype(), nd::dtype::uint8);
}

TEST_F(image_pre_encoding, wrong_dimensions_fail_before_queuing)
{
    struct case_t {
        bool batch;
        icm::shape shape;
        std::string message;
    };
    // Each shape holds 6 values. A batch has one dimension more than its samples, hence 4 in its
    // message against 3. The throw has to come from the call itself, as the returned promise is
    // dropped.
    for (const auto& c : std::vector<case_t>{{false, {6}, "Data must have 3 dimensions provided 1"},
                                             {false, {1, 1, 2, 3}, "Data must have 3 dimensions provided 4"},
                                             {true, {2, 3}, "Data must have 4 dimensions provided 2"}}) {
        const nd::array input = array_of(pattern(std::size_t(c.shape.volume())), c.shape, nd::dtype::uint8);
        try {
            c.batch ? chunk_format::encode_image_batch({code(id::png), {}}, input)
                    : chunk_format::encode_image_sample({code(id::png), {}}, input);
            FAIL() << c.message;
        } catch (const nd::invalid_type_dimensions& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(image_pre_encoding, a_failing_row_fails_the_batch)
{
    // Two rows of 4 x 4 x 2 make 64 bytes. The two channels are refused while a row is encoded, so
    // this call returns normally and the error comes out of wait.
    auto p = chunk_format::encode_image_batch({code(id::jpeg), {}},
                                              array_of(gradient(2 * 4, 4, 2), {2, 4, 4, 2}, nd::dtype::uint8));
    EXPECT_THROW(wait(p), codecs::invalid_jpeg_channels);
}

} // namespace
