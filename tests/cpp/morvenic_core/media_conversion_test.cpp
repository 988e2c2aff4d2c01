/*
 * Exercises the conversions that turn sample arrays into the form a media column stores, and the
 * decoding that turns stored values back, for images, masks, video, medical files, audio and
 * meshes. Small builders make deterministic pixels, files and column types, so a test can rebuild
 * the expected bytes by calling the same builder again. Conversions and column decodes return
 * promises: wait_for takes the value, while run also records whether a failure came from the call
 * itself or later through the promise. That difference is part of what many tests check. The
 * direct decoder tests get their result or exception at once, and the last tests put their own
 * single-worker queue in place to control when background work runs.
 */
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/dicom_writer.hpp"
#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/byte_vector.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/png_codec.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "support/eventually.hpp"

namespace {

namespace mc = morvenic_core;
namespace cc = morvenic_core::compression;

using convert_fn = std::function<async::promise<nd::array>()>;

// Blocks the test until the promise settles. A failed conversion is rethrown by get, which is what
// lets run turn it into an error text.
nd::array wait_for(async::promise<nd::array> p)
{
    auto future = async::to_std_future(std::move(p));
    // The wait is bounded, so a promise that is never settled fails its test after 30 seconds
    // instead of hanging the whole run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("conversion did not complete");
    }
    return future.get();
}

// Where a conversion ended: refused at the call, failed in its promise, or
// fulfilled with a value.
struct outcome {
    // True only when the conversion function threw before it returned a promise. A failure
    // delivered by the promise leaves it false.
    bool refused_at_call = false;
    // Empty means the conversion was fulfilled; otherwise it holds the exception's text, wherever
    // the exception came from.
    std::optional<std::string> error;
    // Set only on success, so check error before relying on it.
    nd::array value;
};

// The call and the wait have separate try blocks, because one block around both could not tell a
// refusal at the call from a failure in the promise. A timeout in wait_for counts as the second
// kind, with the text "conversion did not complete".
outcome run(const convert_fn& convert)
{
    outcome o;
    // Declared outside the first try so that the second one can still move it into wait_for.
    async::promise<nd::array> p;
    try {
        p = convert();
    } catch (const std::exception& e) {
        o.refused_at_call = true;
        o.error = e.what();
        return o;
    }
    try {
        o.value = wait_for(std::move(p));
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

// The vector is moved into the read buffer. Several tests compare data pointers before and after a
// conversion to show that these same bytes were handed on without a copy.
nd::array bytes_array(codecs::byte_vector bytes)
{
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::bytes);
}

// A plain literal becomes a string_view through its terminator and so ends at its first zero byte.
// Text that must keep zeros has to arrive as a std::string of known length, as the DICOM-like
// value does.
nd::array bytes_array(std::string_view text)
{
    return bytes_array(codecs::byte_vector(text.begin(), text.end()));
}

// Copies out the bytes of an array of whatever dtype, so an element wider than a byte yields
// several entries. The array is evaluated first, and the evaluated copy is held in e while its
// data is read.
std::vector<std::uint8_t> raw(const nd::array& a)
{
    const auto e = nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

// A deterministic pattern of h x w x c bytes.
icm::vector<std::uint8_t> pattern(std::int64_t h, std::int64_t w, std::int64_t c, int seed = 0)
{
    icm::vector<std::uint8_t> v;
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            for (std::int64_t k = 0; k < c; ++k) {
                // Channels vary fastest, then columns, then rows, which is the interleaved layout
                // the image arrays use. With seed 0, the byte at y=1, x=2, k=1 is 7 + 6 + 50 = 63;
                // each step of seed adds 11, which makes the rows of a batch distinguishable.
                v.push_back(static_cast<std::uint8_t>((y * 7 + x * 3 + k * 50 + seed * 11) % 256));
            }
        }
    }
    return v;
}

// Equal arguments give equal bytes, so tests call this once for the input and again for the
// expected result.
nd::array image(std::int64_t h, std::int64_t w, std::int64_t c, int seed = 0)
{
    return nd::impl::make_vector_array_with_shape<std::uint8_t>(pattern(h, w, c, seed), icm::shape{h, w, c});
}

codecs::byte_vector png_file(std::int64_t h, std::int64_t w, std::int64_t c)
{
    const auto pixels = pattern(h, w, c);
    // The encoder is given its dimensions as channels, height, width, although the pixels
    // themselves are interleaved by row, column and channel. Swapping the order here would
    // describe a different picture.
    return codecs::png_encode(
        {static_cast<std::int32_t>(c), static_cast<std::int32_t>(h), static_cast<std::int32_t>(w)}, pixels.data(),
        pixels.size());
}

codecs::byte_vector jpeg_file(std::uint32_t h, std::uint32_t w)
{
    const auto pixels = pattern(h, w, 3);
    codecs::byte_vector out;
    // Width comes before height here, the reverse of this helper's own parameters. The picture has
    // three channels, so the reading tests expect a last dimension of 3.
    codecs::jpeg_encode(pixels.data(), pixels.size(), w, h, out);
    return out;
}

// The column takes uint8 samples of three dimensions: height, width and channels. The tests rely
// on decoded None values taking this same dtype and dimension count.
mc::image_type image_column(std::uint8_t compression)
{
    return mc::image_type{nd::type(nd::dtype::uint8, 3), compression};
}

// Only the sample compression is set; the other members keep their defaults. Values read through
// such a column come back as boolean.
mc::binary_mask_type mask_column(std::uint8_t compression)
{
    mc::binary_mask_type t;
    t.sample_compression = compression;
    return t;
}

// Wraps the dictionary in an array holding that one value, so tests get it back with
// element_at(array, 0). The arguments are taken as they are, which lets a test pass a wrong dtype
// on purpose.
nd::array mesh_dict(nd::array vertices, nd::array triangles)
{
    nd::dict::byte_ordered_map map;
    map.emplace("vertices", std::move(vertices));
    map.emplace("triangles", std::move(triangles));
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
}

// Items are listed row by row, and their number has to equal rows times columns: nine floats for
// the 3 x 3 vertices, three indices for the 1 x 3 triangles.
template <typename T>
nd::array matrix(std::initializer_list<T> items, std::int64_t rows, std::int64_t columns)
{
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(items), icm::shape{rows, columns});
}

// One triangle over the corners (0,0,0), (1,0,0) and (0,1,0), with float32 vertices and int32
// indices. The mesh conversion refuses float64 vertices and int64 triangles, so the element types
// matter.
nd::array triangle_mesh()
{
    return mesh_dict(matrix<float>({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3), matrix<std::int32_t>({0, 1, 2}, 1, 3));
}

// Gives an array of dtype str, not bytes. The file kinds refuse it for that dtype, whatever the
// text says.
nd::array str_value(const std::string& text)
{
    return nd::make_string_array(text);
}

// ---- images ----

TEST(media_image, compressed_columns_store_files_that_read_back_as_pixels)
{
    struct image_case {
        std::uint8_t compression;
        std::int64_t h, w, c;
        std::string_view magic; // the stored file's leading bytes
        int tolerance;          // the largest mean difference after the round trip
    };
    // PNG is tried with three, one and four channels and must return the pixels without loss. JPEG
    // is lossy, so its row allows a mean difference per byte.
    const std::vector<image_case> cases = {
        {cc::png, 32, 32, 3, "\x89PNG", 0},
        {cc::png, 5, 9, 1, "\x89PNG", 0},
        {cc::png, 4, 6, 4, "\x89PNG", 0},
        {cc::jpeg, 16, 24, 3, "\xFF\xD8\xFF", 12},
    };
    for (const auto& c : cases) {
        // The channel count is part of the trace because three of the rows share the PNG
        // compression and could not be told apart by name.
        SCOPED_TRACE(mc::compression_name(c.compression) + " " + std::to_string(c.c));
        const auto column = image_column(c.compression);
        const auto stored = wait_for(mc::media_convert_sample(image(c.h, c.w, c.c), column));
        EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
        EXPECT_EQ(stored.ndim(), 1);
        const auto file = raw(stored);
        // Stops the case when the file is shorter than the expected prefix, as the comparison
        // below would otherwise read past its end.
        ASSERT_GE(file.size(), c.magic.size());
        EXPECT_EQ(std::memcmp(file.data(), c.magic.data(), c.magic.size()), 0);

        const auto read = wait_for(mc::media_decode_sample(stored, column));
        EXPECT_EQ(read.dtype(), nd::dtype::uint8);
        ASSERT_EQ(read.shape(), (icm::shape{c.h, c.w, c.c}));
        const auto expected = pattern(c.h, c.w, c.c);
        const auto got = raw(read);
        // The loop indexes both vectors with one counter, so unequal sizes must end the test here.
        ASSERT_EQ(got.size(), expected.size());
        long total = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            total += std::abs(int(got[i]) - int(expected[i]));
        }
        // Integer division rounds the mean down. The JPEG case has 16 x 24 x 3 = 1152 bytes, so a
        // tolerance of 12 admits a total difference of up to 14975.
        EXPECT_LE(total / static_cast<long>(got.size()), c.tolerance);
    }
}

TEST(media_image, uncompressed_column_stores_the_coerced_array)
{
    // With no sample compression nothing is encoded: the result keeps its uint8 dtype and three
    // dimensions, where a compressed column gives one-dimensional bytes.
    const auto stored = wait_for(mc::media_convert_sample(image(3, 2, 3), image_column(cc::null)));
    EXPECT_EQ(stored.dtype(), nd::dtype::uint8);
    EXPECT_EQ(stored.shape(), (icm::shape{3, 2, 3}));
    EXPECT_EQ(raw(stored), raw(image(3, 2, 3)));
}

// Encoded images are stored as they are once the header of the column's
// compression gives their shape; bytes whose header gives none are refused.
// A column without a sample compression does not examine bytes.
TEST(media_image, bytes_are_stored_once_their_header_reads)
{
    const auto png = bytes_array(png_file(3, 4, 3));
    const auto jpeg = bytes_array(jpeg_file(8, 8));
    for (const auto& [value, compression] : {std::pair{png, cc::png}, std::pair{jpeg, cc::jpeg}}) {
        const auto stored = wait_for(mc::media_convert_sample(value, image_column(compression)));
        // Equal data pointers show that the file was neither decoded and encoded again nor copied.
        EXPECT_EQ(stored.data().data(), value.data().data());
    }
    // Three ways to lack a PNG header: a valid file of another format, plain text, and the
    // eight-byte PNG signature with nothing behind it. The last shows that a matching signature is
    // not enough.
    for (auto value : {jpeg, bytes_array("not an image"), bytes_array(std::string("\x89PNG\r\n\x1a\n", 8))}) {
        try {
            (void)mc::media_convert_sample(value, image_column(cc::png));
            // Reached only when the call did not throw. The promise is dropped because the refusal
            // has to come from the call itself. ADD_FAILURE records the failure and lets the test
            // carry on with the uncompressed column.
            ADD_FAILURE() << "bytes without a png header were taken";
        } catch (const mc::unreadable_image_header& e) {
            EXPECT_NE(std::string(e.what()).find("The image header of the given row cannot be read"), std::string::npos)
                << e.what();
        }
        // The same bytes pass through a column without compression, again as the same buffer.
        const auto kept = wait_for(mc::media_convert_sample(value, image_column(cc::null)));
        EXPECT_EQ(kept.data().data(), value.data().data());
    }
    // In a batch the refusal names the row.
    icm::vector<nd::array> rows{png, png, bytes_array("not an image")};
    // Two readable files come first, so a check of the first row alone would let this batch
    // through.
    try {
        (void)mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), image_column(cc::png));
        ADD_FAILURE() << "a batch with a headerless row was taken";
    } catch (const mc::unreadable_image_header& e) {
        // Rows are counted from zero, so the third row is reported as row 2.
        EXPECT_NE(std::string(e.what()).find("row 2 of the appended rows"), std::string::npos) << e.what();
    }
}

TEST(media_image, empty_stored_image_reads_as_none_of_three_dimensions)
{
    // No bytes means no header to take a shape from. The dtype and the three dimensions of the
    // None come from the column.
    const auto read = wait_for(mc::media_decode_sample(bytes_array(""), image_column(cc::png)));
    EXPECT_TRUE(read.is_null_value());
    EXPECT_EQ(read.dtype(), nd::dtype::uint8);
    EXPECT_EQ(read.ndim(), 3);
}

TEST(media_image, a_none_is_kept_uncompressed_and_reads_as_none)
{
    // Compressed, a None would become a file without pixels whose shape no
    // header gives; it stays the typed None value, stored without bytes.
    for (const std::uint8_t compression : {cc::png, cc::jpeg}) {
        SCOPED_TRACE(int(compression));
        const auto none = nd::impl::make_none_array(3, nd::dtype::uint8);
        const auto stored = wait_for(mc::media_convert_sample(none, image_column(compression)));
        EXPECT_TRUE(stored.is_null_value());
        // The None follows a real image, so one batch has to yield both an encoded file and an
        // untouched None without either changing the other.
        icm::vector<nd::array> rows{image(2, 3, 3), nd::impl::make_none_array(3, nd::dtype::uint8)};
        const auto batch =
            wait_for(mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), image_column(compression)));
        ASSERT_EQ(batch.size(), 2u);
        EXPECT_EQ(batch[0].dtype(), nd::dtype::bytes);
        EXPECT_GT(batch[0].data().size(), 0u);
        EXPECT_TRUE(batch[1].is_null_value());
    }
    // Read back among files, before and after they are stored.
    const auto file = bytes_array(png_file(2, 3, 3));
    // A missing image can arrive as a None without a dtype or as a value of zero bytes. Both must
    // read as the same uint8 None of three dimensions, so the column's type has to fill in what
    // the row lacks.
    for (auto empty : {nd::impl::make_none_array(3, nd::dtype::unknown), bytes_array("")}) {
        icm::vector<nd::array> rows{file, empty};
        const auto read =
            wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), image_column(cc::png)));
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(raw(read[0]), raw(image(2, 3, 3)));
        EXPECT_TRUE(read[1].is_null_value());
        EXPECT_EQ(read[1].dtype(), nd::dtype::uint8);
        EXPECT_EQ(read[1].ndim(), 3);
    }
}

TEST(media_image, batch_rows_are_compressed_and_decoded_in_row_order)
{
    const auto column = image_column(cc::png);
    // All rows are laid end to end in one dense array. Each takes 6 x 5 x 3 = 90 bytes, so
    // conversion must cut the 360 bytes into four images before encoding them.
    icm::vector<std::uint8_t> all;
    for (int r = 0; r < 4; ++r) {
        // Seeding with the row number gives each row different pixels, so rows returned in the
        // wrong order fail the comparison below.
        const auto p = pattern(6, 5, 3, r);
        all.insert(all.end(), p.begin(), p.end());
    }
    const auto batch = nd::impl::make_vector_array_with_shape<std::uint8_t>(std::move(all), icm::shape{4, 6, 5, 3});
    const auto stored = wait_for(mc::media_convert_batch(batch, column));
    ASSERT_EQ(stored.size(), 4u);
    // An empty stored row reads as None; the others decode in order.
    icm::vector<nd::array> rows{stored[0], stored[1], bytes_array(""), stored[3]};
    const auto read = wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), column));
    ASSERT_EQ(read.size(), 4u);
    // Row 2 is left out because it was replaced by an empty value and is checked for None
    // afterwards. A decoder that dropped the empty row would shift row 3 and fail here.
    for (int r : {0, 1, 3}) {
        const auto expected = pattern(6, 5, 3, r);
        EXPECT_EQ(raw(read[r]), std::vector<std::uint8_t>(expected.begin(), expected.end())) << "row " << r;
    }
    EXPECT_TRUE(read[2].is_null_value());
}

TEST(media_image, corrupt_stored_file_fails_the_promise)
{
    auto file = png_file(16, 16, 3);
    // Cutting the tail off leaves the beginning of the file in place, so the damage shows up while
    // the image is decoded and not in a test of its leading bytes.
    file.resize(file.size() / 2);
    // The lambda moves the file into the array and so can run only once, which is all run does
    // with it.
    const auto o = run([&] { return mc::media_decode_sample(bytes_array(std::move(file)), image_column(cc::png)); });
    EXPECT_FALSE(o.refused_at_call);
    EXPECT_TRUE(o.error.has_value());
}

// ---- masks ----

TEST(media_mask, compressed_mask_bytes_must_be_png_or_jpeg)
{
    struct bytes_case {
        std::string name;
        nd::array value;
        std::optional<std::string> error;
    };
    // The error names the format that was detected, so a BMP is recognised and still refused,
    // while bytes of no known format are reported as 'null'. Empty bytes pass, as they stand for a
    // missing mask.
    const std::vector<bytes_case> cases = {
        {"png", bytes_array(png_file(4, 4, 1)), std::nullopt},
        {"jpeg", bytes_array(jpeg_file(8, 8)), std::nullopt},
        {"empty", bytes_array(""), std::nullopt},
        {"bmp", bytes_array("BM\x10\x01\x02\x03 bitmap"),
         "Provided sample compression 'bmp' is not supported. Only jpeg or png are supported"},
        {"unknown", bytes_array("just some bytes"),
         "Provided sample compression 'null' is not supported. Only jpeg or png are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The column's compression is LZ4, yet the bytes must still be an image file: the test
        // looks at what was given, not at the column's compression.
        const auto o = run([&] { return mc::media_convert_sample(c.value, mask_column(cc::lz4)); });
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.refused_at_call, c.error.has_value());
        // A batch tests every row the same way.
        icm::vector<nd::array> rows{bytes_array(png_file(2, 2, 1)), c.value};
        const auto batch = nd::impl::make_dynamic_array(std::move(rows));
        const auto ob = run([&] { return mc::media_convert_batch(batch, mask_column(cc::lz4)); });
        EXPECT_EQ(ob.error, c.error);
    }
    // Without a compression the bytes are not tested; they are decoded as
    // reading them would, and bytes of no known format are kept as their
    // bytes in the column's dtype.
    const auto plain = run([] { return mc::media_convert_sample(bytes_array("BM...."), mask_column(cc::null)); });
    EXPECT_FALSE(plain.error);
    EXPECT_EQ(plain.value.dtype(), nd::dtype::boolean);
    // The six characters of "BM...." become six boolean elements in one dimension. No mask shape
    // is made up for them.
    EXPECT_EQ(plain.value.shape(), (icm::shape{6}));
}

TEST(media_mask, dimension_limits)
{
    // Sixteen elements as 4 x 4 x 1 x 1 are one dimension too many for a sample. The batch variant
    // below has a leading row axis, so its limit is four dimensions and it has five.
    const auto four = nd::impl::make_vector_array_with_shape<bool>(icm::vector<bool>(16, true), icm::shape{4, 4, 1, 1});
    const auto five =
        nd::impl::make_vector_array_with_shape<bool>(icm::vector<bool>(16, true), icm::shape{1, 4, 4, 1, 1});
    // The opposite case, too few dimensions, which the segment mask must refuse with the same
    // wording.
    const auto one = nd::impl::make_vector_array_with_shape<bool>(icm::vector<bool>(4, true), icm::shape{4});
    struct dims_case {
        std::string name;
        convert_fn convert;
        std::string error;
    };
    mc::segment_mask_type smask{nd::type(nd::dtype::uint8, 3), cc::null, cc::null};
    const std::vector<dims_case> cases = {
        {"bmask sample", [&] { return mc::media_convert_sample(four, mask_column(cc::lz4)); },
         "Data must have 3 dimensions provided 4"},
        {"bmask batch", [&] { return mc::media_convert_batch(five, mask_column(cc::lz4)); },
         "Data must have 4 dimensions provided 5"},
        {"smask sample", [&] { return mc::media_convert_sample(one, smask); },
         "Data must have 3 dimensions provided 1"},
        {"smask batch", [&] { return mc::media_convert_batch(five, smask); }, "Data must have 4 dimensions provided 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run(c.convert);
        // The number of dimensions is known before any work starts, so the refusal has to come at
        // the call and not through the promise.
        EXPECT_TRUE(o.refused_at_call);
        EXPECT_EQ(o.error, c.error);
    }
}

TEST(media_mask, payload_compressions_keep_the_mask_shape)
{
    icm::vector<bool> bits;
    // Twenty values fill the 4 x 5 x 1 mask. Setting every third one gives a pattern that does not
    // line up with rows of five, so misplaced rows would show.
    for (int i = 0; i < 20; ++i) {
        bits.push_back(i % 3 == 0);
    }
    const auto mask = nd::impl::make_vector_array_with_shape<bool>(icm::vector<bool>(bits), icm::shape{4, 5, 1});
    // LZ4 and Zstandard pack the mask's elements, while PNG stores it as an image. All three must
    // keep the same visible shape and give back the same booleans.
    for (const auto compression : {cc::lz4, cc::zstd, cc::png}) {
        SCOPED_TRACE(mc::compression_name(compression));
        const auto column = mask_column(compression);
        const auto stored = wait_for(mc::media_convert_sample(mask, column));
        EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
        // The stored value is a compressed buffer that carries the mask's shape, not its own byte
        // count. Decoding depends on it, because a packed payload does not say how its elements
        // are arranged.
        EXPECT_EQ(stored.shape(), (icm::shape{4, 5, 1}));
        const auto read = wait_for(mc::media_decode_sample(stored, column));
        EXPECT_EQ(read.dtype(), nd::dtype::boolean);
        EXPECT_EQ(read.shape(), (icm::shape{4, 5, 1}));
        EXPECT_EQ(raw(read), raw(mask));
    }
}

TEST(media_mask, image_files_in_payload_columns_carry_the_image_shape)
{
    const auto png = png_file(6, 9, 1);
    const auto jpeg = jpeg_file(8, 8);
    std::string broken("\x89PNG\r\n\x1a\n", 8);
    // The signature's 8 bytes and these 9 make 17, so the stored shape expected below is the
    // one-dimensional {17}.
    broken += "no header";
    struct file_case {
        std::string name;
        nd::array value;
        icm::shape stored;
    };
    const std::vector<file_case> cases = {
        {"png", bytes_array(png), icm::shape{6, 9, 1}},
        {"jpeg", bytes_array(jpeg), icm::shape{8, 8, 3}},
        // Nothing to read a shape from: kept as given, fails when decoded.
        {"unreadable header", bytes_array(broken), icm::shape{static_cast<std::int64_t>(broken.size())}},
    };
    mc::segment_mask_type smask{nd::type(nd::dtype::uint8, 3), cc::lz4, cc::null};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before conversion, to show that the stored bytes are the given file itself. A file
        // is already compressed and is not packed again with LZ4 or Zstandard.
        const auto bytes = raw(c.value);
        for (const auto compression : {cc::lz4, cc::zstd}) {
            const auto stored = wait_for(mc::media_convert_sample(c.value, mask_column(compression)));
            EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
            EXPECT_EQ(stored.shape(), c.stored);
            EXPECT_EQ(raw(stored), bytes);
        }
        // The segment mask must treat files in the same way as the binary mask, so the same
        // expectations are applied to it.
        const auto stored = wait_for(mc::media_convert_sample(c.value, smask));
        EXPECT_EQ(stored.shape(), c.stored);
        EXPECT_EQ(raw(stored), bytes);
    }
    // Without a sample compression a file is stored as the mask it holds.
    EXPECT_EQ(wait_for(mc::media_convert_sample(bytes_array(png), mask_column(cc::null))).shape(),
              (icm::shape{6, 9, 1}));
    // The column says LZ4 but holds a PNG, so this round trip passes only if decoding tells an
    // image file from an LZ4 payload.
    const auto read = wait_for(mc::media_decode_sample(
        wait_for(mc::media_convert_sample(bytes_array(png), mask_column(cc::lz4))), mask_column(cc::lz4)));
    EXPECT_EQ(read.shape(), (icm::shape{6, 9, 1}));
    // The bytes come back as the pixel values, not reduced to 0 and 1: the second pixel of the
    // first row, for example, is still 3.
    EXPECT_EQ(raw(read), raw(image(6, 9, 1)));
}

TEST(media_mask, files_and_arrays_of_one_batch_are_stored_in_one_chunk)
{
    // Differs from the PNG in both shape and seed, so a row taken for its neighbour fails on its
    // dimensions as well as on its bytes.
    const auto mask = image(4, 5, 1, 3);
    const auto png = png_file(6, 9, 1);
    mc::segment_mask_type smask{nd::type(nd::dtype::uint8, 3), cc::lz4, cc::null};
    // Files first, arrays first and interleaved, as one batch.
    const std::vector<std::vector<bool>> layouts = {{true, false}, {false, true}, {true, false, true, false}};
    for (const auto& layout : layouts) {
        icm::vector<nd::array> rows;
        for (const bool file : layout) {
            rows.push_back(file ? bytes_array(png) : mask);
        }
        const auto stored = wait_for(mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), smask));
        // The converted batch goes through an actual chunk writer, because rows of both kinds have
        // to be acceptable side by side in one chunk. That needs the same number of dimensions for
        // each of them, which the loop below checks.
        auto writer = chunk_format::make_chunk_writer(codecs::compression::none, codecs::compression::lz4);
        ASSERT_NO_THROW(writer->add_samples(stored));
        std::uint64_t samples = 0;
        for (const auto& run : writer->shape_table()) {
            EXPECT_EQ(run.shape.size(), 3U);
            // Each entry covers a run of samples and last is the index of its final one, counted
            // from zero. A final run ending at 3 therefore means four samples.
            samples = run.last + 1;
        }
        EXPECT_EQ(samples, layout.size());
        // Reading the stored batch back must still tell files from packed arrays row by row.
        const auto read = wait_for(mc::media_decode_batch(stored, smask));
        for (std::size_t i = 0; i < layout.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(raw(read[i]), raw(layout[i] ? image(6, 9, 1) : mask));
            EXPECT_EQ(read[i].shape(), layout[i] ? (icm::shape{6, 9, 1}) : (icm::shape{4, 5, 1}));
        }
    }
}

TEST(media_mask, files_without_sample_compression_are_stored_as_the_masks_they_hold)
{
    // Such a column stores the masks' elements alone, as a chunk cannot tell
    // a file's bytes from them: every row of a batch is stored as an array.
    const mc::segment_mask_type plain{nd::type(nd::dtype::uint8, 3), cc::null, cc::null};
    // Differs from plain only in its last member, LZ4 in place of null. Neither column has a
    // sample compression, so both must store the files as decoded masks.
    const mc::segment_mask_type chunked{nd::type(nd::dtype::uint8, 3), cc::null, cc::lz4};
    const auto mask = image(4, 5, 1, 3);
    // The digits choose each row's form: 0 is a PNG file, 1 a plain array and 2 a None. The lists
    // vary which form comes first, including a None at the front.
    const std::vector<std::vector<int>> layouts = {{0, 0}, {0, 1, 2}, {1, 0}, {2, 0, 1}};
    for (const auto& column : {plain, chunked}) {
        for (const auto& layout : layouts) {
            icm::vector<nd::array> rows;
            for (const int form : layout) {
                rows.push_back(form == 0   ? bytes_array(png_file(6, 9, 1))
                               : form == 1 ? mask
                                           : nd::impl::make_none_array(0, nd::dtype::unknown));
            }
            const auto stored =
                wait_for(mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), column));
            ASSERT_EQ(stored.size(), layout.size());
            for (std::size_t i = 0; i < layout.size(); ++i) {
                SCOPED_TRACE(i);
                const nd::array row = stored[i];
                // The None was given with no dtype and must take the column's uint8. It has no
                // pixels to compare, so the shape and byte checks are skipped for it.
                if (layout[i] == 2) {
                    EXPECT_TRUE(row.is_null_value());
                    EXPECT_EQ(row.dtype(), nd::dtype::uint8);
                    continue;
                }
                EXPECT_EQ(row.dtype(), nd::dtype::uint8);
                EXPECT_EQ(row.shape(), layout[i] == 0 ? (icm::shape{6, 9, 1}) : (icm::shape{4, 5, 1}));
                // A file row must hold the decoded pixels here, unlike in a column with LZ4, where
                // the file's own bytes are kept.
                EXPECT_EQ(raw(row), raw(layout[i] == 0 ? image(6, 9, 1) : mask));
            }
        }
    }
}

TEST(media_mask, a_missing_mask_reads_as_none_whatever_the_compression)
{
    for (const auto compression : {cc::null, cc::lz4, cc::zstd}) {
        SCOPED_TRACE(mc::compression_name(compression));
        const auto column = mask_column(compression);
        // The missing row has neither dimensions nor a dtype, while its neighbour is a real mask.
        // The boolean dtype expected after reading can therefore come only from the column.
        icm::vector<nd::array> rows{image(2, 2, 1), nd::impl::make_none_array(0, nd::dtype::unknown)};
        const auto stored = wait_for(mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), column));
        EXPECT_TRUE(stored[1].is_null_value());
        const auto read = wait_for(mc::media_decode_batch(stored, column));
        EXPECT_TRUE(read[1].is_null_value());
        EXPECT_EQ(read[1].dtype(), nd::dtype::boolean);
        // As a chunk gives a stored missing mask back: bytes without a payload.
        const auto empty = nd::adapt_buffer(base::read_buffer(), icm::shape{0, 0, 0}, nd::dtype::bytes);
        EXPECT_TRUE(wait_for(mc::media_decode_sample(empty, column)).is_null_value());
    }
}

TEST(media_mask, payload_that_does_not_fill_the_shape_fails_instead_of_reading_past_it)
{
    // Six decompressed bytes for a mask stored with shape (4, 5, 1).
    const std::string six = "abcdef";
    // The payload is valid LZ4, so decompression succeeds with 6 bytes. The shape asks for 4 x 5 x
    // 1 = 20, and the mismatch has to be caught before an array of that shape is built over them.
    auto payload = codecs::lz4_compress(reinterpret_cast<const std::uint8_t*>(six.data()), six.size());
    const auto stored =
        nd::adapt_buffer(base::read_buffer::adopt(std::move(payload)), icm::shape{4, 5, 1}, nd::dtype::bytes);
    const auto o = run([&] { return mc::media_decode_sample(stored, mask_column(cc::lz4)); });
    // The length is known only after decompression, so the failure belongs to the promise and not
    // to the call.
    EXPECT_FALSE(o.refused_at_call);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->find("does not fit shape"), std::string::npos) << *o.error;
}

// ---- video, medical, audio ----

TEST(media_files, refusals_and_passes_of_file_kinds)
{
    // A gzip header followed by filler. The medical column takes gzip data as NIFTI, so these
    // bytes pass for one compression and are refused for the other.
    std::string gzip = "\x1F\x8B\x08";
    gzip += std::string(40, 'x');
    // A DICOM file starts with a 128-byte preamble followed by the letters DICM. The rest is
    // filler, since converting such a column examines the beginning and does not decode the scan.
    const std::string dicom_like = std::string(128, '\0') + "DICM" + std::string(16, 'x');
    const auto u8 =
        nd::impl::make_vector_array_with_shape<std::uint8_t>(icm::vector<std::uint8_t>(4, 1), icm::shape{4});
    const mc::medical_type dcm{cc::dcm, nd::type(nd::dtype::uint8, 3)};
    const mc::medical_type nii{cc::nii, nd::type(nd::dtype::uint8, 3)};
    const mc::audio_type wav{nd::type(nd::dtype::int16, 2), cc::wav};
    const mc::audio_type mp3{nd::type(nd::dtype::int16, 2), cc::mp3};
    const mc::audio_type raw_audio{nd::type(nd::dtype::int16, 2), cc::null};
    const std::string wav_error = "AudioType column expects wav or mp3 compression, got unknown";
    struct file_case {
        std::string name;
        convert_fn convert;
        std::optional<std::string> error;
    };
    // An empty last entry means the value is accepted. Accepted values need not be complete files:
    // the audio columns test only leading bytes, and the video column takes arbitrary bytes. The
    // ID3 rows show that the version byte after the tag counts, with 3 accepted and 4 refused.
    const std::vector<file_case> cases = {
        {"video uint8", [&] { return mc::media_convert_sample(u8, mc::video_type{}); },
         "Video type only supports byte arrays, but got 'uint8'"},
        {"video batch str", [&] { return mc::media_convert_batch(str_value("clip.mp4"), mc::video_type{}); },
         "Video type only supports byte arrays, but got 'str'"},
        {"video bytes", [&] { return mc::media_convert_sample(bytes_array("anything"), mc::video_type{}); }, {}},
        {"medical str", [&] { return mc::media_convert_sample(str_value("scan.dcm"), dcm); },
         "MedicalType column expects compressed binary data as input, but received data with type 'str'"},
        {"gzip in dcm", [&] { return mc::media_convert_sample(bytes_array(gzip), dcm); },
         "MedicalType column with DICOM compression got unexpected NIFTI compressed data ad an input"},
        {"gzip in nii", [&] { return mc::media_convert_sample(bytes_array(gzip), nii); }, {}},
        {"dicom in dcm", [&] { return mc::media_convert_sample(bytes_array(dicom_like), dcm); }, {}},
        {"dcm batch, gzip first",
         [&] {
             icm::vector<nd::array> rows{bytes_array(gzip), bytes_array(dicom_like)};
             return mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), dcm);
         },
         "MedicalType column with DICOM compression got unexpected NIFTI compressed data ad an input"},
        {"dcm batch, gzip later",
         [&] {
             // The same two rows in the other order. The batch is judged by its first row, so the
             // DICOM-like value at the front lets it through.
             icm::vector<nd::array> rows{bytes_array(dicom_like), bytes_array(gzip)};
             return mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), dcm);
         },
         {}},
        {"audio str", [&] { return mc::media_convert_sample(str_value("a.wav"), wav); },
         "AudioType column expects compressed binary data as input, but received data with type 'str'"},
        {"wav 3 bytes", [&] { return mc::media_convert_sample(bytes_array("RIF"), wav); }, wav_error},
        {"wav riff", [&] { return mc::media_convert_sample(bytes_array("RIFF\x10\0\0\0WAVE"), wav); }, {}},
        {"mp3 frame sync", [&] { return mc::media_convert_sample(bytes_array("\xFF\xFB\x90\x64"), mp3); }, wav_error},
        {"mp3 id3v3", [&] { return mc::media_convert_sample(bytes_array("ID3\x03\0\0"), mp3); }, {}},
        {"mp3 id3v4", [&] { return mc::media_convert_sample(bytes_array("ID3\x04\0\0"), mp3); }, wav_error},
        {"raw audio any bytes", [&] { return mc::media_convert_sample(bytes_array("xy"), raw_audio); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run(c.convert);
        EXPECT_EQ(o.error, c.error);
        // Each refusal here is expected before a promise exists, so an error and a refusal at the
        // call must go together.
        EXPECT_EQ(o.refused_at_call, c.error.has_value());
    }
}

TEST(media_files, audio_batch_is_checked_and_coerced_but_stored_as_given)
{
    const mc::audio_type mp3{nd::type(nd::dtype::int16, 2), cc::mp3};
    // In memory the batch begins with the letters ID3 and a version byte of 2, which passes the
    // header test even though the values are laid out as a 2 x 2 x 2 array.
    icm::vector<std::uint8_t> rows{'I', 'D', '3', 2, 0, 0, 1, 2};
    const auto batch = nd::impl::make_vector_array_with_shape<std::uint8_t>(std::move(rows), icm::shape{2, 2, 2});
    const auto stored = wait_for(mc::media_convert_batch(batch, mp3));
    EXPECT_EQ(stored.dtype(), nd::dtype::uint8);
    // The column's dtype is int16, yet the stored result is still uint8 in the same buffer, so the
    // coercion only checks the batch and does not change what is stored.
    EXPECT_EQ(stored.data().data(), batch.data().data());

    // The same shape filled with zeros has no audio header, so here the header alone decides the
    // refusal.
    icm::vector<std::uint8_t> silent(8, 0);
    const auto headerless =
        nd::impl::make_vector_array_with_shape<std::uint8_t>(std::move(silent), icm::shape{2, 2, 2});
    EXPECT_EQ(run([&] { return mc::media_convert_batch(headerless, mp3); }).error,
              "AudioType column expects wav or mp3 compression, got unknown");
}

TEST(media_files, stored_files_read_back_unchanged)
{
    const auto value = bytes_array("some file bytes");
    // All three kinds are built with default settings. Decoding returns the very buffer it was
    // given, which the pointer comparison confirms.
    for (const auto& read : {wait_for(mc::media_decode_sample(value, mc::video_type{})),
                             wait_for(mc::media_decode_sample(value, mc::audio_type{})),
                             wait_for(mc::media_decode_sample(value, mc::medical_type{}))}) {
        EXPECT_EQ(read.data().data(), value.data().data());
    }
}

TEST(media_files, none_audio_reads_as_the_empty_sample_it_is_stored_as)
{
    const mc::audio_type wav{nd::type(nd::dtype::bytes, 2), cc::wav};
    const auto alone = wait_for(mc::media_decode_sample(nd::impl::make_none_array(2, nd::dtype::bytes), wav));
    // Audio differs from images, masks and meshes here: a None is read as a bytes value of length
    // zero, and callers must test the size and not is_null_value.
    EXPECT_FALSE(alone.is_null_value());
    EXPECT_EQ(alone.dtype(), nd::dtype::bytes);
    EXPECT_EQ(alone.data().size(), 0u);

    const auto file = bytes_array("RIFF file bytes");
    // The None sits between two files so that both neighbours can be checked for keeping their
    // position and their original buffer.
    icm::vector<nd::array> rows{file, nd::impl::make_none_array(2, nd::dtype::bytes), file};
    const auto read = wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), wav));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].data().data(), file.data().data());
    EXPECT_FALSE(read[1].is_null_value());
    EXPECT_EQ(read[1].dtype(), nd::dtype::bytes);
    EXPECT_EQ(read[1].data().size(), 0u);
    EXPECT_EQ(read[2].data().data(), file.data().data());

    // Without a None row the batch is handed back as it is.
    icm::vector<nd::array> files{file, file};
    const auto whole = nd::impl::make_dynamic_array(std::move(files));
    EXPECT_EQ(wait_for(mc::media_decode_batch(whole, wav)).size(), 2u);
}

TEST(media_files, a_none_in_a_plain_video_column_is_refused_at_the_call)
{
    const std::string refusal = "Video type does not accept None values; use a nullable video column";
    const auto clip = bytes_array("clip bytes");
    struct none_case {
        std::string name;
        convert_fn convert;
    };
    // A None can reach the conversion as a lone sample, as a whole batch, or as one row hidden
    // between valid files. Each has to be refused at the call, so the batch check must look beyond
    // its first row.
    const std::vector<none_case> cases = {
        {"sample",
         [&] { return mc::media_convert_sample(nd::impl::make_none_array(4, nd::dtype::bytes), mc::video_type{}); }},
        {"batch of None",
         [&] { return mc::media_convert_batch(nd::impl::make_none_array(5, nd::dtype::bytes), mc::video_type{}); }},
        {"None among files",
         [&] {
             icm::vector<nd::array> rows{clip, nd::impl::make_none_array(4, nd::dtype::unknown), clip};
             return mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), mc::video_type{});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run(c.convert);
        EXPECT_EQ(o.error, refusal);
        EXPECT_TRUE(o.refused_at_call);
    }
    // The same kind of batch without a None is accepted, which shows that the None caused the
    // refusal above.
    icm::vector<nd::array> files{clip, clip};
    EXPECT_FALSE(run([&] {
                     return mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(files)), mc::video_type{});
                 }).error);
}

TEST(media_files, an_empty_stored_dicom_reads_as_none_without_decoding)
{
    const mc::medical_type dcm{cc::dcm, nd::type(nd::dtype::uint8, 3)};
    const auto alone = wait_for(mc::media_decode_sample(bytes_array(""), dcm));
    EXPECT_TRUE(alone.is_null_value());
    // A batch in which each row is empty must still give one None per row and not an empty result.
    icm::vector<nd::array> rows{bytes_array(""), bytes_array("")};
    const auto read = wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), dcm));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0].is_null_value());
    EXPECT_TRUE(read[1].is_null_value());
    // Bytes that are there are still decoded, and fail when they are no DICOM.
    EXPECT_TRUE(run([&] { return mc::media_decode_sample(bytes_array("not a scan"), dcm); }).error);
}

// ---- meshes ----

TEST(media_mesh, dictionary_is_stored_as_binary_stl)
{
    const auto stored = wait_for(mc::media_convert_sample(triangle_mesh(), mc::mesh_type{}));
    EXPECT_EQ(stored.dtype(), nd::dtype::uint8);
    const auto file = raw(stored);
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle:
    // twelve floats of 4 bytes and a 2-byte attribute. One triangle therefore takes 84 + 50 = 134
    // bytes.
    ASSERT_EQ(file.size(), 84u + 50u);
    std::uint32_t count = 0;
    // The triangle count directly follows the 80-byte header. Copying it avoids reading an integer
    // through a pointer that may not be aligned for it.
    std::memcpy(&count, file.data() + 80, 4);
    EXPECT_EQ(count, 1u);

    // The stored file passes the mesh test and reads back as a dictionary.
    const auto as_bytes = bytes_array(codecs::byte_vector(file.begin(), file.end()));
    // The encoder returns uint8 while a file from outside arrives as bytes, so the content is
    // wrapped again to go through the test for mesh files.
    EXPECT_FALSE(run([&] { return mc::media_convert_sample(as_bytes, mc::mesh_type{}); }).error);
    const auto read = wait_for(mc::media_decode_sample(as_bytes, mc::mesh_type{}));
    ASSERT_EQ(read.dtype(), nd::dtype::object);
    // The decoded mesh is an array holding one dictionary, so the dictionary is taken out before
    // its entries are looked up.
    const auto d = nd::element_at(read, 0);
    EXPECT_EQ(d.at("triangles").shape(), (icm::shape{1, 3}));
    EXPECT_EQ(d.at("vertices").dtype(), nd::dtype::float32);
}

TEST(media_mesh, refusals_of_mesh_values)
{
    const std::string formats = "MeshType column with STL or PLY compression got unexpected mesh format data as input";
    // A complete ASCII STL with a single facet. It is accepted by itself and also serves as the
    // good first row of a batch whose second row is empty.
    const std::string whole_stl = "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 "
                                  "0\nendloop\nendfacet\nendsolid a\n";
    // Three vertices and no face element are enough for a PLY to be accepted; what it must have is
    // a finished header.
    const std::string whole_ply = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                  "property float z\nend_header\n0 0 0\n1 0 0\n0 1 0\n";
    // Each of these two dictionaries has exactly one wrong element type, so the message must name
    // the entry at fault.
    const auto f64 =
        mesh_dict(matrix<double>({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3), matrix<std::int32_t>({0, 1, 2}, 1, 3));
    const auto i64 = mesh_dict(matrix<float>({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3), matrix<std::int64_t>({0, 1, 2}, 1, 3));
    struct mesh_case {
        std::string name;
        convert_fn convert;
        std::optional<std::string> error;
        // Whether the error must come from the call. Wrong element types in a dictionary show up
        // in the promise, while strings and unusable mesh files are refused before one is
        // returned.
        bool at_call;
    };
    const std::vector<mesh_case> cases = {
        {"float64 vertices", [&] { return mc::media_convert_sample(f64, mc::mesh_type{}); },
         "MeshType column expects compressed binary data as input, but received data with type 'vertices must be "
         "float32, got float64'",
         false},
        {"int64 triangles", [&] { return mc::media_convert_sample(i64, mc::mesh_type{}); },
         "MeshType column expects compressed binary data as input, but received data with type 'triangles must be "
         "int32, got int64'",
         false},
        {"str path", [&] { return mc::media_convert_sample(str_value("m.stl"), mc::mesh_type{}); },
         "MeshType column expects compressed binary data as input, but received data with type 'str'", true},
        {"arbitrary bytes", [&] { return mc::media_convert_sample(bytes_array("hello mesh"), mc::mesh_type{}); },
         formats, true},
        {"ascii stl", [&] { return mc::media_convert_sample(bytes_array(whole_stl), mc::mesh_type{}); }, {}, false},
        {"ply", [&] { return mc::media_convert_sample(bytes_array(whole_ply), mc::mesh_type{}); }, {}, false},
        {"ascii stl without facets",
         [&] { return mc::media_convert_sample(bytes_array("solid x\nendsolid"), mc::mesh_type{}); },
         "The mesh of the given row is incomplete: ASCII STL holds no facet", true},
        {"ply header cut short",
         [&] { return mc::media_convert_sample(bytes_array("ply\nformat ascii 1.0\n"), mc::mesh_type{}); },
         "The mesh of the given row is incomplete: PLY parser: header has no end_header line", true},
        {"bytes batch with empty row",
         [&] {
             // The complete file comes first, so the error has to name row 1, counted from zero,
             // as the empty one.
             icm::vector<nd::array> rows{bytes_array(whole_stl), bytes_array("")};
             return mc::media_convert_batch(nd::impl::make_dynamic_array(std::move(rows)), mc::mesh_type{});
         },
         "The mesh of row 1 of the appended rows is incomplete: the file is empty", true},
        {"decode_batch of arbitrary bytes",
         [&] {
             // Decoding a batch of bytes that are no mesh fails in the promise. Decoding the same
             // bytes as one sample hands them back, as the end of this test checks.
             icm::vector<nd::array> rows{bytes_array("hello mesh")};
             return mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), mc::mesh_type{});
         },
         formats, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run(c.convert);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.refused_at_call, c.at_call);
    }
    // Reading one such value hands it back unchanged.
    const auto odd = bytes_array("hello mesh");
    EXPECT_EQ(wait_for(mc::media_decode_sample(odd, mc::mesh_type{})).data().data(), odd.data().data());
}

TEST(media_mesh, a_stored_row_without_bytes_reads_as_none)
{
    const auto stl = wait_for(mc::media_convert_sample(triangle_mesh(), mc::mesh_type{}));
    const auto stl_bytes = raw(stl);
    // Two forms of a missing mesh stand behind a real one: bytes of length zero and a typed None.
    // Both have to read as None while the first row still becomes a dictionary.
    icm::vector<nd::array> rows{bytes_array(codecs::byte_vector(stl_bytes.begin(), stl_bytes.end())), bytes_array(""),
                                nd::impl::make_none_array(1, nd::dtype::bytes)};
    const auto read = wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), mc::mesh_type{}));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].dtype(), nd::dtype::object);
    EXPECT_TRUE(read[1].is_null_value());
    EXPECT_TRUE(read[2].is_null_value());
    EXPECT_TRUE(wait_for(mc::media_decode_sample(bytes_array(""), mc::mesh_type{})).is_null_value());
}

TEST(media_mesh, dictionary_batch_becomes_rows_of_stl_files)
{
    // The dictionaries are lifted out of their one-value arrays, so the batch is a single array of
    // two dictionaries and not an array of arrays.
    icm::vector<nd::dict> dicts{nd::element_at(triangle_mesh(), 0), nd::element_at(triangle_mesh(), 0)};
    const auto batch = nd::impl::make_vector_array_with_shape<nd::dict>(std::move(dicts), icm::shape{2});
    const auto stored = wait_for(mc::media_convert_batch(batch, mc::mesh_type{}));
    ASSERT_EQ(stored.size(), 2u);
    // Each row becomes its own file: 84 bytes of header and count plus 50 for its one triangle.
    EXPECT_EQ(raw(stored[1]).size(), 134u);
}

TEST(media_mesh, a_dictionary_stored_as_uint8_reads_back_as_its_vertices)
{
    // A pending row keeps the encoder's uint8 array; it must read as the mesh
    // written, like the committed bytes of the same file do.
    const auto written = mesh_dict(matrix<float>({-1.5f, 2.25f, 0.125f, 3.f, -0.75f, -4.5f, 0.1f, 0.2f, -0.3f}, 3, 3),
                                   matrix<std::int32_t>({2, 0, 1}, 1, 3));
    const auto stored = wait_for(mc::media_convert_sample(written, mc::mesh_type{}));
    ASSERT_EQ(stored.dtype(), nd::dtype::uint8);
    // STL has no index list and writes out the corners of each triangle in order. The triangle is
    // (2, 0, 1), so the third vertex written comes back first, then the first and the second. The
    // floats are stored as 32-bit values and can be compared exactly.
    const std::vector<float> expected{0.1f, 0.2f, -0.3f, -1.5f, 2.25f, 0.125f, 3.f, -0.75f, -4.5f};
    // Takes the vertices out of a decoded mesh as plain floats, checking dtype and shape first so
    // that the byte copy is read as nine float32 values.
    auto vertices_of = [](const nd::array& mesh) {
        const auto v = nd::eval(nd::element_at(mesh, 0).at("vertices"));
        EXPECT_EQ(v.dtype(), nd::dtype::float32);
        EXPECT_EQ(v.shape(), (icm::shape{3, 3}));
        const auto span = v.data();
        std::vector<float> out(span.size() / sizeof(float));
        std::memcpy(out.data(), span.data(), out.size() * sizeof(float));
        return out;
    };
    const auto sample = wait_for(mc::media_decode_sample(stored, mc::mesh_type{}));
    ASSERT_EQ(sample.dtype(), nd::dtype::object);
    EXPECT_EQ(vertices_of(sample), expected);

    // Repeats the check for a batch, whose rows are the encoder's uint8 arrays and not bytes.
    icm::vector<nd::array> rows{stored, stored};
    const auto batch = wait_for(mc::media_decode_batch(nd::impl::make_dynamic_array(std::move(rows)), mc::mesh_type{}));
    ASSERT_EQ(batch.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(batch[i].dtype(), nd::dtype::object);
        EXPECT_EQ(vertices_of(batch[i]), expected);
    }
}

// ---- paths are never opened ----

TEST(media_paths, a_file_path_is_refused_by_every_media_kind)
{
    const auto path = str_value("/data/sample.png");
    struct path_case {
        std::string name;
        convert_fn convert;
        std::string error;
    };
    // Each kind refuses the string by its own rule: the image because a string has no dimensions,
    // the mask because text cannot be cast to bool, and the video because it is not bytes.
    const std::vector<path_case> cases = {
        {"image", [&] { return mc::media_convert_sample(path, image_column(cc::png)); },
         "Data must have 3 dimensions provided 0"},
        {"bmask", [&] { return mc::media_convert_sample(path, mask_column(cc::lz4)); },
         "Cannot cast from type str to type bool"},
        {"video", [&] { return mc::media_convert_sample(path, mc::video_type{}); },
         "Video type only supports byte arrays, but got 'str'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run(c.convert);
        EXPECT_TRUE(o.refused_at_call);
        ASSERT_TRUE(o.error.has_value());
        // Only a part of the message is compared, so a column may add details around it.
        EXPECT_NE(o.error->find(c.error), std::string::npos) << *o.error;
    }
}

// ---- the shared decoder ----

TEST(media_decompress, sizes_and_codes_are_checked)
{
    const std::string text = "twelve bytes";
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    struct decode_case {
        std::string name;
        std::uint8_t compression;
        nd::dtype dtype;
        std::optional<icm::shape> shape;
        std::optional<icm::shape> result_shape;
        std::optional<std::string> error;
    };
    // The text is 12 bytes long. As uint16 the shape 2 x 3 needs exactly 6 x 2 = 12 and fits,
    // while as uint32 it needs 24 and is refused. With no shape given, the result is one flat
    // dimension of 12.
    const std::vector<decode_case> cases = {
        {"unknown code", 25, nd::dtype::uint8, {}, {}, "Provided sample compression 'unknown' is not supported"},
        {"raw flat", cc::bmp, nd::dtype::uint8, {}, icm::shape{12}, {}},
        {"raw shaped", cc::tif, nd::dtype::uint16, icm::shape{2, 3}, icm::shape{2, 3}, {}},
        {"raw too small for shape",
         cc::tif,
         nd::dtype::uint32,
         icm::shape{2, 3},
         {},
         "Decoded sample of 12 bytes does not fit shape"},
        {"undetected stays raw", cc::null, nd::dtype::uint8, {}, icm::shape{12}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The decoder works directly and returns no promise, so its errors arrive as
            // exceptions from this call.
            const auto a = mc::decompress_sample(data, text.size(), c.dtype, c.compression, c.shape);
            EXPECT_FALSE(c.error.has_value());
            EXPECT_EQ(a.shape(), *c.result_shape);
            EXPECT_EQ(a.dtype(), c.dtype);
        } catch (const std::exception& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            // rfind with position 0 matches only at the start, so this is a prefix test. The
            // messages may go on with further details.
            EXPECT_EQ(std::string(e.what()).rfind(*c.error, 0), 0u) << e.what();
        }
    }
}

// A DICOM sample through the shared decoder: the shape follows the file's
// frames, rows, columns and samples, the bytes are the pixels as written
// (machine byte order, samples by pixel), and padding after them is not
// part of the sample.
TEST(media_decompress, dicom_pixels_come_back_as_written)
{
    using dicom_test::syntax;
    // Members left out of an entry keep the defaults of image_spec, so each line shows only what
    // sets its case apart.
    const dicom_test::image_spec specs[] = {
        {.name = "non-square, one frame", .bits = 16, .is_signed = true, .rows = 3, .columns = 5},
        {.name = "three frames", .rows = 4, .columns = 2, .frames = 3, .frame_increment_pointer = true},
        {.name = "32-bit big endian", .transfer = syntax::explicit_big, .bits = 32, .rows = 2, .columns = 3},
        {.name = "RGB by plane", .samples = 3, .planar = 1, .rows = 3, .columns = 3},
        {.name = "RGB by pixel, two frames",
         .samples = 3,
         .rows = 2,
         .columns = 5,
         .frames = 2,
         .frame_increment_pointer = true},
        {.name = "128 bytes of padding", .bits = 16, .rows = 64, .columns = 64, .extra_padding = 128},
        {.name = "no number of frames",
         .rows = 2,
         .columns = 3,
         .frame_increment_pointer = true,
         .number_of_frames = false},
        {.name = "zero frames: an empty array", .rows = 2, .columns = 3, .frames = 0, .frame_increment_pointer = true},
        {.name = "deflated",
         .transfer = syntax::deflated,
         .bits = 16,
         .rows = 100,
         .columns = 120,
         .frames = 2,
         .frame_increment_pointer = true},
    };
    for (const auto& spec : specs) {
        SCOPED_TRACE(spec.name);
        const auto file = dicom_test::image_file(spec);
        // The requested dtype is not used.
        const nd::array a = mc::decompress_sample(file.data(), file.size(), nd::dtype::float64, cc::dcm, {});
        const auto extents = dicom_test::expected_shape(spec);
        EXPECT_EQ(a.shape(), icm::shape::from_extents(extents.data(), extents.size()));
        // The dtype follows the file's bit depth and, for 16 bits, its sign: the first spec is
        // signed and gives int16, the padded one gives uint16. It must never be the float64 that
        // was asked for.
        const nd::dtype expected_dtype = spec.bits == 8    ? nd::dtype::uint8
                                         : spec.bits == 16 ? (spec.is_signed ? nd::dtype::int16 : nd::dtype::uint16)
                                                           : nd::dtype::uint32;
        EXPECT_EQ(a.dtype(), expected_dtype);
        const auto data = a.data();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both vectors; the deflated
        // case alone has 2 x 100 x 120 x 2 = 48000 bytes.
        EXPECT_TRUE(std::vector<std::uint8_t>(data.begin(), data.end()) == dicom_test::expected_pixels(spec));
    }
    // Fewer pixel bytes than the dimensions ask for are refused.
    dicom_test::dataset_writer short_file;
    // These elements are, in order, samples per pixel, rows, columns and bits allocated. They
    // describe a 4 x 4 image of one 8-bit sample per pixel, which needs 16 bytes.
    short_file.add_us(0x0028, 0x0002, 1);
    short_file.add_us(0x0028, 0x0010, 4);
    short_file.add_us(0x0028, 0x0011, 4);
    short_file.add_us(0x0028, 0x0100, 8);
    // Only 14 values are written, two short of the 16 that the elements above ask for.
    short_file.add_pixels(1, std::vector<std::uint64_t>(14, 7));
    const auto truncated = short_file.file(syntax::explicit_little);
    try {
        (void)mc::decompress_sample(truncated.data(), truncated.size(), nd::dtype::uint8, cc::dcm, {});
        ADD_FAILURE() << "14 bytes for a 4 x 4 image were accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "unable to read pixel data from dicom [transfer syntax 1.2.840.10008.1.2.1 (Little Endian Explicit)]");
    }
}

// ---- the background queue ----

class media_queue : public ::testing::Test {
protected:
    // Replaces the general queue with the fixture's own, so conversions started in a test are
    // queued behind whatever the test has submitted.
    void SetUp() override { async::set_general_bg_queue(queue_); }
    // The general queue must stop referring to queue_ before the fixture destroys it, or later
    // tests would submit work to a queue that is gone.
    void TearDown() override { async::set_general_bg_queue(async::queue{}); }

    // There is a single worker, so one blocked task holds up everything behind it. Both tests
    // depend on that.
    async::bg_queue queue_{1};
};

TEST_F(media_queue, compression_runs_on_the_general_queue_without_blocking_the_caller)
{
    std::promise<void> gate;
    std::promise<void> started;
    // A shared future can be copied into the task, whereas a plain one could only be moved.
    auto opened = gate.get_future().share();
    queue_.submit([opened, &started] {
        // Signals before waiting on the gate. Without it the test could not know that the worker
        // has picked up this task, and the conversion might run first.
        started.set_value();
        opened.wait();
    });
    started.get_future().wait(); // the only worker is now busy

    auto pending = mc::media_convert_sample(image(8, 8, 3), image_column(cc::png));
    // Gives a conversion that ran elsewhere time to finish and show itself as ready. The worker is
    // still held by the gate, so the correct result does not depend on this delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pending.is_ready()); // queued behind the blocked worker
    // The gate must open before the wait below, since the worker cannot reach the conversion until
    // then and the wait would end in a timeout.
    gate.set_value();
    const auto stored = wait_for(std::move(pending));
    EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
}

TEST_F(media_queue, cancelled_batch_leaves_no_work_behind)
{
    std::promise<void> gate;
    std::promise<void> started;
    auto opened = gate.get_future().share();
    queue_.submit([opened, &started] {
        started.set_value();
        opened.wait();
    });
    started.get_future().wait(); // the only worker is now busy

    // The pattern is made as one 12 x 4 x 3 picture and viewed as three rows of 4 x 4 x 3, which
    // is 144 bytes either way.
    auto pending = mc::media_convert_batch(
        nd::impl::make_vector_array_with_shape<std::uint8_t>(pattern(3 * 4, 4, 3), icm::shape{3, 4, 4, 3}),
        image_column(cc::png));
    // Cancelled while the worker is still held, so no row task has started yet. Opening the gate
    // first would let some of them run before the cancellation.
    pending.cancel();
    gate.set_value();
    // The abandoned row tasks do nothing; the queue drains.
    test_support::eventually([&] { return queue_.pending_count() == 0; });
    // Asserted after the polling above, because the worker needs a moment to go through the
    // abandoned tasks once the gate opens.
    EXPECT_EQ(queue_.pending_count(), 0u);
    // Draining the queue must not settle the promise in another way: it is still cancelled
    // afterwards.
    EXPECT_TRUE(pending.is_cancelled());
}

} // namespace
