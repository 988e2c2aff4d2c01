/*
 * Checks jp2_decode against files written by OpenJPEG's own encoder, so the expected pixels follow
 * from known samples. samples_of makes the values, encode_jp2 compresses them into memory through
 * the sink callbacks, and the tests then compare the decoded pixels or damage the file. Both the
 * JP2 container and the bare J2K codestream are covered.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <openjpeg.h>

#include "codecs/exception.hpp"
#include "codecs/jp2_codec.hpp"
#include "image_test_support.hpp"

namespace {

using namespace codecs;
using namespace codecs_test;

// Stands in for an output file. The position is kept apart from the size of data because the
// encoder may seek back and overwrite bytes it has already written.
struct memory_sink {
    bytes data;
    std::uint64_t position = 0;
};

OPJ_SIZE_T sink_write(void* in, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<memory_sink*>(user);
    // The buffer grows just when the write passes its end. With 100 bytes held and position 20,
    // writing 8 replaces bytes 20 to 27 and leaves the size at 100.
    if (s->position + n > s->data.size()) {
        s->data.resize(s->position + n);
    }
    std::memcpy(s->data.data() + s->position, in, n);
    s->position += n;
    return n;
}

OPJ_OFF_T sink_skip(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<memory_sink*>(user);
    s->position += static_cast<std::uint64_t>(n);
    // Skipping past the end fills the gap with zero bytes, so data always reaches at least to the
    // position after a skip.
    if (s->position > s->data.size()) {
        s->data.resize(s->position);
    }
    return n;
}

OPJ_BOOL sink_seek(OPJ_OFF_T n, void* user)
{
    // A seek does not grow the buffer; the next write or skip does that if it is needed.
    static_cast<memory_sink*>(user)->position = static_cast<std::uint64_t>(n);
    return OPJ_TRUE;
}

// Lossless JPEG 2000 of `components` planes of `precision` bits, written with
// OpenJPEG's own encoder; `samples` holds the values interleaved per pixel.
bytes encode_jp2(std::uint32_t width, std::uint32_t height, std::uint32_t components, std::uint32_t precision,
                 const std::vector<std::uint32_t>& samples, OPJ_CODEC_FORMAT format)
{
    std::vector<opj_image_cmptparm_t> parameters(components);
    for (auto& p : parameters) {
        // Zeroing first leaves the sign flag and the plane offsets at 0, which means unsigned
        // samples starting at the origin.
        std::memset(&p, 0, sizeof(p));
        p.dx = 1;
        p.dy = 1;
        p.w = width;
        p.h = height;
        p.prec = precision;
    }
    opj_image_t* image =
        opj_image_create(components, parameters.data(), components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // The image area on the reference grid has to be set by hand. With dx and dy of 1 it equals
    // the size in pixels.
    image->x1 = width;
    image->y1 = height;
    for (std::uint32_t c = 0; c < components; ++c) {
        for (std::size_t k = 0; k < std::size_t(width) * height; ++k) {
            // OpenJPEG wants one plane per component, so the interleaved values are split here:
            // with 3 components, pixel 2 of component 1 comes from samples[7].
            image->comps[c].data[k] = static_cast<OPJ_INT32>(samples[k * components + c]);
        }
    }
    opj_cparameters_t settings;
    opj_set_default_encoder_parameters(&settings);
    settings.tcp_numlayers = 1;
    // A rate of 0 for the single layer sets no size limit. Together with the default reversible
    // transform this keeps the samples exact.
    settings.tcp_rates[0] = 0;
    settings.cp_disto_alloc = 1;
    // Three resolutions mean two halvings, so a 19 x 11 image shrinks to 10 x 6 and then 5 x 3.
    settings.numresolution = 3;
    opj_codec_t* codec = opj_create_compress(format);
    EXPECT_TRUE(opj_setup_encoder(codec, &settings, image));
    memory_sink sink;
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    opj_stream_set_write_function(stream, sink_write);
    opj_stream_set_skip_function(stream, sink_skip);
    opj_stream_set_seek_function(stream, sink_seek);
    // No free function is given, because the sink is a local variable that outlives the stream.
    opj_stream_set_user_data(stream, &sink, nullptr);
    EXPECT_TRUE(opj_start_compress(codec, image, stream));
    EXPECT_TRUE(opj_encode(codec, stream));
    EXPECT_TRUE(opj_end_compress(codec, stream));
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return sink.data;
}

std::vector<std::uint32_t> samples_of(std::size_t count, std::uint32_t precision)
{
    std::vector<std::uint32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder keeps values within the precision: at 8 bits, index 7 gives 259 + 1 = 260,
        // stored as 4.
        out[i] = static_cast<std::uint32_t>((i * 37 + i / 7) % (1u << precision));
    }
    return out;
}

TEST(jp2_codec, lossless_images_decode_exactly)
{
    struct row {
        std::uint32_t components;
        OPJ_CODEC_FORMAT format;
    };
    const row rows[] = {{1, OPJ_CODEC_JP2}, {3, OPJ_CODEC_JP2}, {4, OPJ_CODEC_JP2}, {3, OPJ_CODEC_J2K}};
    const std::uint32_t width = 19;
    const std::uint32_t height = 11;
    for (const row& r : rows) {
        const auto samples = samples_of(std::size_t(width) * height * r.components, 8);
        const bytes file = encode_jp2(width, height, r.components, 8, samples, r.format);
        const image_data image = jp2_decode(file.data(), file.size());
        EXPECT_EQ(image.width, width);
        EXPECT_EQ(image.height, height);
        // Narrowing to bytes loses nothing, since 8-bit samples stay below 256.
        const bytes expected(samples.begin(), samples.end());
        EXPECT_EQ(to_bytes(image.pixels), expected) << r.components;
    }
}

TEST(jp2_codec, twelve_bit_samples_keep_their_top_bits)
{
    const auto samples = samples_of(16 * 8, 12);
    const bytes file = encode_jp2(16, 8, 1, 12, samples, OPJ_CODEC_JP2);
    const image_data image = jp2_decode(file.data(), file.size());
    // A fatal check, because the loop below indexes pixels by the sample count.
    ASSERT_EQ(image.pixels.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The 12-bit value is shifted down to 8 bits without rounding: 2748 (0xABC) must decode as
        // 171 (0xAB).
        EXPECT_EQ(image.pixels[i], samples[i] >> 4) << i;
    }
}

TEST(jp2_codec, truncated_and_mutated_files_fail_cleanly)
{
    for (OPJ_CODEC_FORMAT format : {OPJ_CODEC_JP2, OPJ_CODEC_J2K}) {
        const bytes file = encode_jp2(32, 24, 3, 8, samples_of(32 * 24 * 3, 8), format);
        const auto decode = [](const std::uint8_t* d, std::size_t n) { (void)jp2_decode(d, n); };
        expect_truncations_fail(file, cut_points(file.size(), 128), decode, "jp2");
        std::vector<std::size_t> offsets;
        // One byte in seven is damaged, and stopping below the file size keeps each offset valid
        // for the unchecked index in the mutation check.
        for (std::size_t i = 0; i < file.size(); i += 7) {
            offsets.push_back(i);
        }
        expect_mutations_are_safe(file, offsets, decode, "jp2");
    }
}

} // namespace
