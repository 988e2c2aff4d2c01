/*
 * Decodes JPEG 2000 bytes held in memory into interleaved pixels through OpenJPEG. The shorter
 * overloads choose the wrapping and a sample size of one byte and end in the last one, which does
 * the work. There a jp2_memory_source is the user data both of the stream callbacks, which move
 * its position, and of the error handler, which stores a message for fail to append. Once the data
 * is decoded, the size, colour space and component layout are checked, and interleave turns the
 * component planes into pixels.
 */
#include "codecs/jp2_codec.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openjpeg.h>

#include "codecs/exception.hpp"

namespace codecs {

namespace {

constexpr OPJ_SIZE_T stream_buffer_size = 0x100000;

// The callbacks keep position between 0 and size, so size - position cannot wrap. The bytes are
// borrowed and must stay alive until decoding ends.
struct jp2_memory_source {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::string error;
};

OPJ_SIZE_T source_read(void* out, OPJ_SIZE_T count, void* user)
{
    auto* source = static_cast<jp2_memory_source*>(user);
    const std::uint64_t left = source->size - source->position;
    // OpenJPEG expects -1 at the end of the stream, not 0. A request for more than is left, but
    // not at the end, returns the shorter count.
    if (left == 0) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    const std::uint64_t n = std::min<std::uint64_t>(count, left);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<OPJ_SIZE_T>(n);
}

OPJ_OFF_T source_skip(OPJ_OFF_T count, void* user)
{
    auto* source = static_cast<jp2_memory_source*>(user);
    if (count < 0) {
        // A backward skip stops at the start of the data: from position 10, a count of -25 moves
        // 10 bytes and returns -10. At position 0 nothing can move and the result is -1.
        const auto back = std::min<std::uint64_t>(static_cast<std::uint64_t>(-count), source->position);
        if (back == 0) {
            return -1;
        }
        source->position -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    // A forward skip stops at the end: with 5 bytes left, a count of 8 moves 5 and returns 5. A
    // count of 0 returns 0 even at the end.
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), source->size - source->position);
    if (n == 0 && count > 0) {
        return -1;
    }
    source->position += n;
    return static_cast<OPJ_OFF_T>(n);
}

OPJ_BOOL source_seek(OPJ_OFF_T offset, void* user)
{
    auto* source = static_cast<jp2_memory_source*>(user);
    if (offset < 0) {
        return OPJ_FALSE;
    }
    source->position = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), source->size);
    return OPJ_TRUE;
}

void record_error(const char* message, void* user)
{
    auto* source = static_cast<jp2_memory_source*>(user);
    // The first message is kept and later ones are dropped. Its trailing newlines go because fail
    // puts it at the end of an exception text.
    if (source->error.empty() && message != nullptr) {
        source->error = message;
        while (!source->error.empty() && source->error.back() == '\n') {
            source->error.pop_back();
        }
    }
}

void ignore_message(const char*, void*) {}

// The three deleters let unique_ptr own the OpenJPEG objects, so a throw anywhere in jp2_decode
// frees what exists by then.
struct stream_deleter {
    void operator()(opj_stream_t* stream) const noexcept { opj_stream_destroy(stream); }
};
struct codec_deleter {
    void operator()(opj_codec_t* codec) const noexcept { opj_destroy_codec(codec); }
};
struct image_deleter {
    void operator()(opj_image_t* image) const noexcept { opj_image_destroy(image); }
};

[[noreturn]] void fail(const jp2_memory_source& source, const std::string& what)
{
    throw exception(source.error.empty() ? what : what + ": " + source.error);
}

// Sample k of component c goes to element k * components + c, an Element
// in the machine's byte order. Precision beyond the element's bits is
// dropped from the bottom: the sample keeps its top bits. Signed samples keep
// their sign in the element's two's complement.
template <typename Element>
void interleave_as(const opj_image_t& image, std::size_t count, std::uint32_t shift, std::uint8_t* out)
{
    const std::size_t components = image.numcomps;
    for (std::size_t c = 0; c < components; ++c) {
        const OPJ_INT32* samples = image.comps[c].data;
        for (std::size_t k = 0; k < count; ++k) {
            // The cast keeps the low bits of the shifted value. A signed 12-bit -100 is
            // 0xFFFFFF9C; shifted by 4 it is 0x0FFFFFF9, and as one byte 0xF9, the top 8 of its 12
            // bits.
            const auto value = static_cast<Element>(static_cast<std::uint32_t>(samples[k]) >> shift);
            // Copied bytewise because out is a plain byte pointer with no promise of alignment for
            // Element.
            std::memcpy(out + (k * components + c) * sizeof(Element), &value, sizeof(Element));
        }
    }
}

void interleave(const opj_image_t& image, std::uint32_t width, std::uint32_t height, std::size_t sample_bytes,
                std::uint8_t* out)
{
    std::uint32_t precision = 0;
    for (std::uint32_t c = 0; c < image.numcomps; ++c) {
        precision = std::max(precision, image.comps[c].prec);
    }
    // With 12-bit components, one-byte samples give 8 bits and a shift of 4; two-byte samples give
    // 16 bits and a shift of 0, so the values pass unchanged.
    const auto bits = static_cast<std::uint32_t>(sample_bytes * 8);
    // Signed samples shift as unsigned: the bits kept are the same, and the
    // sign lands in the element's top bit when the precision fills it.
    const std::uint32_t shift = precision > bits ? precision - bits : 0;
    const std::size_t count = std::size_t(width) * height;
    switch (sample_bytes) {
    case 1: interleave_as<std::uint8_t>(image, count, shift, out); break;
    case 2: interleave_as<std::uint16_t>(image, count, shift, out); break;
    default: interleave_as<std::uint32_t>(image, count, shift, out); break;
    }
}

} // namespace

image_data jp2_decode(const std::uint8_t* data, std::size_t size)
{
    // The size is tested first so that shorter data is not indexed. Whatever does not open with
    // these four bytes goes to the JP2 decoder, which then has to accept or refuse it.
    const bool codestream = size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
    return jp2_decode(data, size, codestream ? jpeg2000_stream::j2k_codestream : jpeg2000_stream::jp2_file);
}

image_data jp2_decode(const std::uint8_t* data, std::size_t size, jpeg2000_stream stream_kind)
{
    return jp2_decode(data, size, stream_kind, 1);
}

image_data jp2_decode(const std::uint8_t* data, std::size_t size, jpeg2000_stream stream_kind, std::size_t sample_bytes)
{
    if (sample_bytes != 1 && sample_bytes != 2 && sample_bytes != 4) {
        throw exception("JPEG 2000 samples of " + std::to_string(sample_bytes) + " bytes are not supported");
    }
    // Declared before the stream and the codec, which keep its address, so that it is destroyed
    // after them.
    jp2_memory_source source{data, size, 0, {}};
    std::unique_ptr<opj_stream_t, stream_deleter> stream(opj_stream_create(stream_buffer_size, OPJ_TRUE));
    if (!stream) {
        throw exception("JPEG 2000 stream cannot be created");
    }
    opj_stream_set_read_function(stream.get(), source_read);
    opj_stream_set_skip_function(stream.get(), source_skip);
    opj_stream_set_seek_function(stream.get(), source_seek);
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);

    std::unique_ptr<opj_codec_t, codec_deleter> codec(
        opj_create_decompress(stream_kind == jpeg2000_stream::j2k_codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!codec) {
        throw exception("JPEG 2000 decoder cannot be created");
    }
    opj_set_error_handler(codec.get(), record_error, &source);
    opj_set_warning_handler(codec.get(), ignore_message, &source);
    opj_set_info_handler(codec.get(), ignore_message, &source);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) {
        fail(source, "JPEG 2000 decoder cannot be set up");
    }
    // A partial bit stream is an error, not an image with missing detail.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
    opj_image_t* raw_image = nullptr;
    const bool header_read = opj_read_header(stream.get(), codec.get(), &raw_image) != 0;
    // Ownership is taken before the result is tested, so an image handed out by a failed header
    // read is freed too.
    std::unique_ptr<opj_image_t, image_deleter> image(raw_image);
    if (!header_read || !image) {
        fail(source, "JPEG 2000 header cannot be read");
    }
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
        fail(source, "JPEG 2000 image cannot be decoded");
    }
    // Tested before the subtractions below, because the coordinates are unsigned and x1 - x0 would
    // wrap if x1 were the smaller.
    if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->numcomps == 0) {
        throw exception("JPEG 2000 image has no pixels");
    }
    image_data result;
    result.width = image->x1 - image->x0;
    result.height = image->y1 - image->y0;
    const std::uint32_t components = image->numcomps;
    switch (image->color_space) {
    case OPJ_CLRSPC_SRGB:
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN:
        if (components == 2) {
            throw exception("JPEG 2000 colour image with 2 components is not supported");
        }
        break;
    case OPJ_CLRSPC_GRAY:
        if (components != 1 && components != 3) {
            throw exception("JPEG 2000 gray image with " + std::to_string(components) + " components is not supported");
        }
        break;
    default:
        throw exception("JPEG 2000 colour space " + std::to_string(static_cast<int>(image->color_space)) +
                        " is not supported");
    }
    for (std::uint32_t c = 0; c < components; ++c) {
        const opj_image_comp_t& component = image->comps[c];
        // interleave reads width * height samples from each plane, so a smaller plane would be
        // read past its end.
        if (component.data == nullptr || component.w != result.width || component.h != result.height) {
            throw exception("JPEG 2000 images with subsampled components are not supported");
        }
    }
    // interleave writes every byte of this buffer, so it can start uninitialised.
    result.pixels = byte_vector(std::size_t(result.width) * result.height * components * sample_bytes,
                                boost::container::default_init);
    interleave(*image, result.width, result.height, sample_bytes, result.pixels.data());
    return result;
}

} // namespace codecs
