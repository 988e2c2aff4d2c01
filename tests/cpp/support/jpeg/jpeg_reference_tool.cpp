// libjpeg on its own, for the Python tests: an encoder that makes JPEG files
// to store and a decoder that tells what pixels a stored JPEG holds, with
// none of the module's code in between.
//   morvenic_jpeg_reference encode WIDTH HEIGHT CHANNELS QUALITY < pixels > jpeg
//   morvenic_jpeg_reference decode < jpeg > (width, height, channels as
//       little-endian uint32) pixels
// Pixels are row-major and interleaved, one byte per sample.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// The manager must stay the first member: libjpeg only knows a pointer to it, and on_error casts
// that pointer back to the whole struct to find the jump buffer.
struct error_state {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
};

// Replaces libjpeg's default handler, which would exit the process. libjpeg does not expect this
// function to return, so it prints the message and jumps to the setjmp of the running decode or
// encode.
[[noreturn]] void on_error(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<error_state*>(cinfo->err)->jump, 1);
}

std::vector<unsigned char> read_all(std::FILE* in)
{
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
        bytes.insert(bytes.end(), block, block + n);
    }
    return bytes;
}

bool write_all(const void* data, std::size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size;
}

// Shifts the lowest byte out first, whatever the machine's byte order: 640 is 0x0280 and gives 80
// 02 00 00.
void put_u32(unsigned char* out, unsigned value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

int decode()
{
    const auto jpeg = read_all(stdin);
    error_state errors;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    // Set before the decompressor is created, so that an error in any later libjpeg call lands
    // here and gives exit status 1.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return 1;
    }
    jpeg_create_decompress(&cinfo);
    // libjpeg reads straight from this vector without copying it, so it must outlive the
    // decompression.
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output size is known only after jpeg_start_decompress. Rows are packed without padding:
    // 5 pixels of 3 components take 15 bytes, and row 2 starts at byte 30.
    const std::size_t row_bytes = std::size_t(cinfo.output_width) * cinfo.output_components;
    std::vector<unsigned char> pixels(row_bytes * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + std::size_t(cinfo.output_scanline) * row_bytes;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    unsigned char header[12];
    put_u32(header, cinfo.output_width);
    put_u32(header + 4, cinfo.output_height);
    put_u32(header + 8, static_cast<unsigned>(cinfo.output_components));
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return write_all(header, sizeof header) && write_all(pixels.data(), pixels.size()) ? 0 : 1;
}

int encode(unsigned width, unsigned height, int channels, int quality)
{
    const auto pixels = read_all(stdin);
    // Checked before any libjpeg object exists, so there is nothing to clean up. A 4 by 2 image
    // with 3 channels needs exactly 24 bytes. Status 2 marks bad arguments, 1 a libjpeg error or a
    // failed write.
    if ((channels != 1 && channels != 3) || pixels.size() != std::size_t(width) * height * channels) {
        std::fputs("the pixels do not fill the given size\n", stderr);
        return 2;
    }
    error_state errors;
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    // Null and zero make jpeg_mem_dest allocate and grow the buffer itself with malloc, hence the
    // std::free. The final size is set by jpeg_finish_compress, so the output is written after
    // that.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return 1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first, and the quality comes after
    // them because they would reset it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row_bytes = std::size_t(width) * channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPLE*>(pixels.data() + std::size_t(cinfo.next_scanline) * row_bytes);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    const bool written = write_all(out, out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Without arguments the mode is empty, matches neither branch and ends in the usage text.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 2) {
        return decode();
    }
    if (mode == "encode" && argc == 6) {
        return encode(static_cast<unsigned>(std::atoi(argv[2])), static_cast<unsigned>(std::atoi(argv[3])),
                      std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fputs("usage: morvenic_jpeg_reference encode WIDTH HEIGHT CHANNELS QUALITY | decode\n", stderr);
    return 2;
}
