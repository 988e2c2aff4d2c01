/*
 * Decodes and encodes JPEG images in memory with libjpeg. The library's fatal errors leave by
 * longjmp, so each setjmp sits in a helper that returns false, while the public functions own the
 * buffers and library objects. jpeg_decode and jpeg_encode turn that false into an exception with
 * the message left in jpeg_error_state; jpeg_read_header returns zeros instead. Decoding reads the
 * header, sizes its buffers from it and then reads row by row. Encoding collects the output in a
 * small fixed buffer that is appended to the caller's vector whenever it fills up and once at the
 * end.
 */
#include "codecs/jpeg_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs/exception.hpp"

namespace codecs {

namespace {

struct jpeg_error_state {
    // Must stay the first member: the callbacks receive a pointer to the manager and cast it to
    // the whole state.
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo)
{
    auto* state = reinterpret_cast<jpeg_error_state*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// Warnings keep the library's output, except that entropy data running into
// a marker (the data ends before the image does) is an error.
void jpeg_emit_message(j_common_ptr cinfo, int level)
{
    if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) {
        auto* state = reinterpret_cast<jpeg_error_state*>(cinfo->err);
        std::snprintf(state->message, sizeof(state->message), "JPEG data is truncated or corrupt");
        std::longjmp(state->jump, 1);
    }
    // A negative level is a warning, any other a trace message. Each warning is counted, but after
    // the first they are printed only at trace level 3 or more.
    if (level < 0) {
        if (cinfo->err->num_warnings == 0 || cinfo->err->trace_level >= 3) {
            (*cinfo->err->output_message)(cinfo);
        }
        cinfo->err->num_warnings++;
    } else if (cinfo->err->trace_level >= level) {
        (*cinfo->err->output_message)(cinfo);
    }
}

void install_error_handling(jpeg_error_state& state)
{
    jpeg_std_error(&state.manager);
    state.manager.error_exit = jpeg_error_exit;
    state.manager.emit_message = jpeg_emit_message;
}

// The whole input span; asking for more data than it holds is an error.
void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

// The buffer holds the whole input from the start, so this call means the library wants bytes past
// its end. It never returns: the jump lands in the setjmp of the running helper.
boolean source_fill(j_decompress_ptr cinfo)
{
    auto* state = reinterpret_cast<jpeg_error_state*>(cinfo->err);
    std::snprintf(state->message, sizeof(state->message), "JPEG input buffer is incomplete");
    std::longjmp(state->jump, 1);
}

void source_skip(j_decompress_ptr cinfo, long count)
{
    if (count <= 0) {
        return;
    }
    auto* source = cinfo->src;
    const auto skip = static_cast<std::size_t>(count);
    // A skip past the end is no error by itself. It empties the buffer, and the next byte the
    // library needs leads to source_fill.
    if (skip > source->bytes_in_buffer) {
        source->next_input_byte += source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
    } else {
        source->next_input_byte += skip;
        source->bytes_in_buffer -= skip;
    }
}

void attach_source(jpeg_decompress_struct& cinfo, jpeg_source_mgr& source, const std::uint8_t* data, std::size_t size)
{
    source.next_input_byte = data;
    source.bytes_in_buffer = size;
    source.init_source = source_init;
    source.fill_input_buffer = source_fill;
    source.skip_input_data = source_skip;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = source_term;
    cinfo.src = &source;
}

// cinfo points at errors and source inside this same object, so a copy would point into the wrong
// one. The destructor releases the library object only once created is set.
struct decompressor {
    jpeg_error_state errors;
    jpeg_decompress_struct cinfo{};
    jpeg_source_mgr source{};
    bool created = false;

    decompressor() = default;
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;
    ~decompressor()
    {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

bool read_jpeg_header(decompressor& d, const std::uint8_t* data, std::size_t size)
{
    // The error table and the jump buffer must be ready before jpeg_create_decompress, which can
    // already report an error.
    install_error_handling(d.errors);
    d.cinfo.err = &d.errors.manager;
    if (setjmp(d.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    attach_source(d.cinfo, d.source, data, size);
    // This is the library's function, found through the type of its first argument; the one of the
    // same name in codecs takes bytes and a size.
    jpeg_read_header(&d.cinfo, TRUE);
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = 1;
    // Fills in the output dimensions without starting the decompression, so the caller can size
    // its buffers first.
    jpeg_calc_output_dimensions(&d.cinfo);
    return true;
}

// In inverted CMYK 255 means no ink, so each colour is about value * k / 255. With value 100 and k
// 200, 155 * 200 = 31000, shifted right by 8 is 121, and 200 - 121 gives 79. The part taken off
// never exceeds k, so the result stays between 0 and k.
void cmyk_row_to_rgb(const JSAMPLE* in, std::uint8_t* out, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x) {
        const unsigned k = in[4 * x + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned value = in[4 * x + c];
            out[3 * x + c] = static_cast<std::uint8_t>(k - (((255 - value) * k) >> 8));
        }
    }
}

bool read_jpeg_pixels(decompressor& d, std::uint8_t* pixels, std::size_t output_channels, JSAMPLE* row)
{
    // The jump buffer must be set again, because the one from read_jpeg_header became invalid when
    // that function returned.
    if (setjmp(d.errors.jump)) {
        return false;
    }
    jpeg_start_decompress(&d.cinfo);
    const std::size_t width = d.cinfo.output_width;
    // libjpeg delivers four samples per pixel here while pixels has room for three, so lines are
    // decoded into row first and converted from there.
    const bool cmyk = d.cinfo.output_components == 4;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        std::uint8_t* out = pixels + std::size_t(d.cinfo.output_scanline) * width * output_channels;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) {
            std::snprintf(d.errors.message, sizeof(d.errors.message), "JPEG input buffer is incomplete");
            return false;
        }
        if (cmyk) {
            cmyk_row_to_rgb(row, out, width);
        } else {
            std::memcpy(out, row, width * output_channels);
        }
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

struct compressor {
    jpeg_error_state errors;
    jpeg_compress_struct cinfo{};
    jpeg_destination_mgr destination{};
    JOCTET buffer[4096] = {};
    byte_vector* out = nullptr;
    bool created = false;

    compressor() = default;
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;
    ~compressor()
    {
        if (created) {
            jpeg_destroy_compress(&cinfo);
        }
    }
};

compressor* owner_of(j_compress_ptr cinfo)
{
    return static_cast<compressor*>(cinfo->client_data);
}

void destination_init(j_compress_ptr) {}

// Runs inside the library: a failure to grow the output becomes a library error.
void append_output(j_compress_ptr cinfo, const JOCTET* bytes, std::size_t count)
{
    auto* c = owner_of(cinfo);
    bool grown = true;
    // No C++ exception may pass through the C library. The jump waits until the catch block has
    // ended, so that the exception object is released before it.
    try {
        c->out->insert(c->out->end(), bytes, bytes + count);
    } catch (...) {
        grown = false;
    }
    if (!grown) {
        std::snprintf(c->errors.message, sizeof(c->errors.message), "JPEG output cannot grow");
        std::longjmp(c->errors.jump, 1);
    }
}

// libjpeg calls this when the buffer is full and expects the whole buffer to be written, whatever
// free_in_buffer says at that moment.
boolean destination_empty(j_compress_ptr cinfo)
{
    auto* c = owner_of(cinfo);
    append_output(cinfo, c->buffer, sizeof(c->buffer));
    c->destination.next_output_byte = c->buffer;
    c->destination.free_in_buffer = sizeof(c->buffer);
    return TRUE;
}

void destination_term(j_compress_ptr cinfo)
{
    auto* c = owner_of(cinfo);
    // Appends the part filled since the last flush: with 4000 of the 4096 bytes free, 96 are
    // written.
    append_output(cinfo, c->buffer, sizeof(c->buffer) - c->destination.free_in_buffer);
}

bool write_jpeg(compressor& c, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int channels)
{
    install_error_handling(c.errors);
    c.cinfo.err = &c.errors.manager;
    if (setjmp(c.errors.jump)) {
        return false;
    }
    jpeg_create_compress(&c.cinfo);
    c.created = true;
    // The destination callbacks find their compressor through client_data, so it must be set
    // before any output is produced.
    c.cinfo.client_data = &c;
    c.destination.next_output_byte = c.buffer;
    c.destination.free_in_buffer = sizeof(c.buffer);
    c.destination.init_destination = destination_init;
    c.destination.empty_output_buffer = destination_empty;
    c.destination.term_destination = destination_term;
    c.cinfo.dest = &c.destination;
    c.cinfo.image_width = width;
    c.cinfo.image_height = height;
    c.cinfo.input_components = channels;
    c.cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are derived from in_color_space, so that is set before; the quality follows
    // because this call would reset it.
    jpeg_set_defaults(&c.cinfo);
    c.cinfo.restart_interval = 0;
    jpeg_set_quality(&c.cinfo, 70, TRUE);
    jpeg_start_compress(&c.cinfo, TRUE);
    const std::size_t row_bytes = std::size_t(width) * std::size_t(channels);
    while (c.cinfo.next_scanline < c.cinfo.image_height) {
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(pixels + std::size_t(c.cinfo.next_scanline) * row_bytes)};
        jpeg_write_scanlines(&c.cinfo, rows, 1);
    }
    jpeg_finish_compress(&c.cinfo);
    return true;
}

} // namespace

image_data jpeg_decode(const std::uint8_t* data, std::size_t size)
{
    image_data image;
    decompressor d;
    if (!read_jpeg_header(d, data, size)) {
        throw exception(std::string("JPEG header cannot be read: ") + d.errors.message);
    }
    image.width = d.cinfo.output_width;
    image.height = d.cinfo.output_height;
    if (image.width == 0 || image.height == 0) {
        throw exception("JPEG image has no pixels");
    }
    const int components = d.cinfo.num_components;
    if (components > 4) {
        throw invalid_jpeg_channels(components);
    }
    const std::size_t output_channels = components < 4 ? static_cast<std::size_t>(components) : 3;
    const std::size_t row_samples = std::size_t(image.width) * static_cast<std::size_t>(d.cinfo.output_components);
    // Both buffers live here, outside the function that calls setjmp, so a longjmp cannot skip
    // their destructors.
    byte_vector row(row_samples, boost::container::default_init);
    // Every row is written before the image is returned.
    byte_vector pixels(std::size_t(image.width) * image.height * output_channels, boost::container::default_init);
    if (!read_jpeg_pixels(d, pixels.data(), output_channels, row.data())) {
        throw exception(std::string("JPEG decoding failed: ") + d.errors.message);
    }
    image.pixels = std::move(pixels);
    return image;
}

jpeg_header jpeg_read_header(const std::uint8_t* data, std::size_t size)
{
    jpeg_header header;
    decompressor d;
    if (read_jpeg_header(d, data, size)) {
        header.components = static_cast<std::uint32_t>(d.cinfo.num_components);
        header.height = d.cinfo.output_height;
        header.width = d.cinfo.output_width;
    }
    return header;
}

void jpeg_encode(const std::uint8_t* pixels, std::size_t size, std::uint32_t width, std::uint32_t height,
                 byte_vector& out)
{
    if (width == 0 || height == 0) {
        return;
    }
    const std::uint64_t pixel_count = std::uint64_t(width) * height;
    // The division drops a remainder, which the product test below catches: 350 bytes for 10 x 10
    // pixels give 3 channels, but 3 * 100 is not 350.
    const std::uint64_t channels = size / pixel_count;
    if (channels != 1 && channels != 3) {
        throw invalid_jpeg_channels(static_cast<long long>(channels));
    }
    if (channels * pixel_count != size) {
        throw exception("JPEG pixel data of " + std::to_string(size) + " bytes does not fit " + std::to_string(width) +
                        " x " + std::to_string(height) + " pixels");
    }
    compressor c;
    c.out = &out;
    const std::size_t initial_size = out.size();
    if (!write_jpeg(c, pixels, width, height, static_cast<int>(channels))) {
        // Part of the image may have been appended before the failure; cutting back leaves the
        // caller's earlier bytes as they were.
        out.resize(initial_size);
        throw exception(std::string("JPEG encoding failed: ") + c.errors.message);
    }
}

} // namespace codecs
