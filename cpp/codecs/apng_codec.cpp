/*
 * Decodes an animated or plain PNG into one interleaved buffer holding a single byte per pixel and
 * frame. The walk checks each chunk's bounds, type and CRC, then feeds image data to a frame
 * reader that is started anew for every later frame. Finished frames are composed onto a
 * four-byte-per-pixel canvas, and the first byte of each canvas pixel is kept. Two canvases
 * alternate, so that a frame's disposal can be prepared for the next one. Errors are thrown as
 * codecs::exception.
 */
#include "codecs/apng_codec.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "codecs/apng_frame_reader.hpp"
#include "codecs/exception.hpp"

namespace codecs {

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t signature_size = 8;
// The header chunk is 4 bytes of length, 4 of type, 13 of data and 4 of CRC.
constexpr std::size_t ihdr_chunk_size = 25;
// Length, type and CRC take 4 bytes each; this is also the size of the smallest possible chunk.
constexpr std::size_t chunk_overhead = 12;
constexpr std::size_t frame_control_size = 26;
// Deflate expands at most about 1032 times and a pixel takes at least one bit;
// a canvas larger than that bound of the data cannot be backed by it.
constexpr std::uint64_t max_pixels_per_byte = 8 * 1040;
// The slack lets small canvases through however short the data is: 100 bytes allow 100 * 8320 +
// 65536 = 897536 pixels.
constexpr std::uint64_t pixel_slack = 1 << 16;

std::uint32_t be32(const std::uint8_t* p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint16_t be16(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_be32(std::uint8_t* p, std::uint32_t value) noexcept
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

bool is_ascii_letter(std::uint8_t c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The view points into the chunk, 4 bytes in, just after the length.
std::string_view type_of(const std::uint8_t* chunk) noexcept
{
    return {reinterpret_cast<const char*>(chunk + 4), 4};
}

// The stored CRC covers the type and the data.
void check_crc(const std::uint8_t* chunk, std::uint32_t length)
{
    // The inner call yields zlib's initial CRC value. The caller must already have checked that
    // the whole chunk lies within the data.
    const auto computed = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), chunk + 4, length + 4));
    if (computed != be32(chunk + 8 + length)) {
        throw exception("APNG chunk " + std::string(type_of(chunk)) + " has a bad CRC");
    }
}

struct frame_control {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t delay_numerator = 0;
    std::uint16_t delay_denominator = 0;
    std::uint8_t dispose_op = 0;
    std::uint8_t blend_op = 0;
};

enum dispose : std::uint8_t { dispose_none = 0, dispose_background = 1, dispose_previous = 2 };

// A zeroed image of 4 bytes per pixel with a pointer to the start of each row. The row pointers
// refer to this object's own pixels, so a copied canvas would still point into the source;
// frame_walk therefore swaps owning pointers instead.
struct canvas {
    byte_vector pixels;
    std::vector<std::uint8_t*> rows;

    canvas(std::uint32_t width, std::uint32_t height) : pixels(std::size_t(width) * height * 4), rows(height)
    {
        for (std::uint32_t r = 0; r < height; ++r) {
            rows[r] = pixels.data() + std::size_t(r) * width * 4;
        }
    }
};

// Holds the state of one pass over the data and serves for a single run(). It owns the reader
// handles, which the destructor releases even when decoding throws; copying is disabled because
// two copies would release the same handles.
class frame_walk {
public:
    frame_walk(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    frame_walk(const frame_walk&) = delete;
    frame_walk& operator=(const frame_walk&) = delete;
    ~frame_walk() { apng_release_frame_reader(png_, info_); }

    image_data run()
    {
        read_header();
        std::size_t position = signature_size + ihdr_chunk_size;
        bool ended = false;
        while (position < size_ && !ended) {
            // Checking the remaining size first keeps the subtraction in the length check below
            // from wrapping around.
            if (size_ - position < chunk_overhead) {
                throw exception("APNG chunk at byte " + std::to_string(position) + " is cut short");
            }
            const std::uint8_t* chunk = data_ + position;
            const std::uint32_t length = be32(chunk);
            if (length > size_ - position - chunk_overhead) {
                throw exception("APNG chunk at byte " + std::to_string(position) + " runs past the end of the data");
            }
            for (int k = 4; k < 8; ++k) {
                if (!is_ascii_letter(chunk[k])) {
                    throw exception("APNG chunk at byte " + std::to_string(position) + " has an invalid type");
                }
            }
            check_crc(chunk, length);
            position += std::size_t(length) + chunk_overhead;
            // The walk stops at IEND, so bytes after it are not examined.
            ended = handle_chunk(chunk, length);
        }
        if (!ended) {
            throw exception("APNG data ends before its IEND chunk");
        }
        return result();
    }

private:
    void read_header()
    {
        // The size test comes first, so memcmp never reads beyond short input.
        if (size_ < signature_size + ihdr_chunk_size || std::memcmp(data_, png_signature, signature_size) != 0) {
            throw exception("APNG data does not start with a PNG signature and header");
        }
        const std::uint8_t* ihdr = data_ + signature_size;
        if (be32(ihdr) != 13 || type_of(ihdr) != "IHDR") {
            throw exception("APNG data does not start with a PNG signature and header");
        }
        check_crc(ihdr, 13);
        ihdr_.assign(ihdr, ihdr + ihdr_chunk_size);
        width_ = be32(ihdr + 8);
        height_ = be32(ihdr + 12);
        if (apng_start_frame_reader(png_, info_, frame_, false, ihdr_, header_chunks_) != 0) {
            throw exception(std::string("APNG header is refused: ") + frame_.errors.message);
        }
        // The declared size is checked before the canvases are allocated, so a tiny file cannot
        // demand a huge amount of memory.
        if (std::uint64_t(width_) * height_ > max_pixels_per_byte * size_ + pixel_slack) {
            throw exception("APNG header declares " + std::to_string(width_) + " x " + std::to_string(height_) +
                            " pixels, more than its " + std::to_string(size_) + " bytes can hold");
        }
        current_ = std::make_unique<canvas>(width_, height_);
        next_ = std::make_unique<canvas>(width_, height_);
        // Without an fcTL chunk the image is one frame that covers the whole canvas, with no
        // blending or disposal.
        control_.width = width_;
        control_.height = height_;
    }

    // Returns true at the end of the walk.
    bool handle_chunk(const std::uint8_t* chunk, std::uint32_t length)
    {
        const std::string_view type = type_of(chunk);
        const std::size_t count = std::size_t(length) + chunk_overhead;
        // Animation counts only when announced before the image data; otherwise later fcTL and
        // fdAT chunks are skipped. The index 1 assumes that the default image is not part of the
        // animation until an fcTL ahead of it says otherwise.
        if (type == "acTL" && !image_data_ && !animated_) {
            animated_ = true;
            first_frame_ = 1;
        } else if (type == "fcTL" && (!image_data_ || animated_)) {
            start_frame(chunk, length);
        } else if (type == "IDAT") {
            feed(chunk, count);
            image_data_ = true;
        } else if (type == "fdAT" && animated_) {
            if (length < 4) {
                throw exception("APNG fdAT chunk has no sequence number");
            }
            // Rebuilds the chunk as an IDAT. Dropping the old length field leaves type, sequence
            // number, data and CRC; the new length then overwrites the type, and "IDAT" the
            // sequence number. An fdAT of length 104 becomes a 112-byte buffer declaring 100 data
            // bytes. The last four bytes remain the fdAT's own CRC, which run() has already
            // checked.
            byte_vector idat(chunk + 4, chunk + count);
            put_be32(idat.data(), length - 4);
            std::memcpy(idat.data() + 4, "IDAT", 4);
            feed(idat.data(), idat.size());
            image_data_ = true;
        } else if (type == "IEND") {
            // The last frame has no following fcTL to finish it, so it is finished here.
            if (image_data_) {
                finish_frame();
            }
            return true;
        } else if (type != "fcTL" && type != "fdAT" && !image_data_) {
            feed(chunk, count);
            // Chunks ahead of the image data are also kept, because the readers started for later
            // frames are given them again.
            header_chunks_.emplace_back(chunk, chunk + count);
        }
        return false;
    }

    void start_frame(const std::uint8_t* chunk, std::uint32_t length)
    {
        if (length != frame_control_size) {
            throw exception("APNG fcTL chunk has " + std::to_string(length) + " data bytes");
        }
        // An fcTL after image data ends the frame before it. This must happen before control_ is
        // replaced, since finish_frame() composes with the old values.
        if (image_data_ && png_ != nullptr) {
            finish_frame();
        }
        // The first four data bytes are the sequence number, which is not read.
        const std::uint8_t* d = chunk + 8;
        frame_control fc;
        fc.width = be32(d + 4);
        fc.height = be32(d + 8);
        fc.x = be32(d + 12);
        fc.y = be32(d + 16);
        fc.delay_numerator = be16(d + 20);
        fc.delay_denominator = be16(d + 22);
        fc.dispose_op = d[24];
        fc.blend_op = d[25];
        // The sums are made in 64 bits: an x of 4294967295 with a width of 2 would wrap to 1 in 32
        // bits and pass.
        if (fc.width == 0 || fc.height == 0 || std::uint64_t(fc.x) + fc.width > width_ ||
            std::uint64_t(fc.y) + fc.height > height_) {
            throw exception("APNG frame of " + std::to_string(fc.width) + " x " + std::to_string(fc.height) +
                            " pixels at (" + std::to_string(fc.x) + ", " + std::to_string(fc.y) +
                            ") lies outside the canvas");
        }
        // With a default image outside the animation, this holds when only that image is stored.
        // The first animation frame then overwrites its region instead of blending with it, and
        // the region is cleared afterwards rather than restored.
        if (frames_.size() == first_frame_) {
            fc.blend_op = 0;
            if (fc.dispose_op == dispose_previous) {
                fc.dispose_op = dispose_background;
            }
        }
        control_ = fc;
        // This fcTL describes the default image, whose reader read_header() has already started,
        // so only the control values are recorded.
        if (!image_data_) {
            first_frame_ = 0;
            return;
        }
        // The frame's reader gets the original header with width and height replaced; they sit at
        // offsets 8 and 12, after the length and type.
        byte_vector frame_header = ihdr_;
        put_be32(frame_header.data() + 8, fc.width);
        put_be32(frame_header.data() + 12, fc.height);
        if (apng_start_frame_reader(png_, info_, frame_, true, frame_header, header_chunks_) != 0) {
            throw exception(std::string("APNG frame is refused: ") + frame_.errors.message);
        }
    }

    void feed(const std::uint8_t* chunk, std::size_t count)
    {
        if (apng_feed_chunk(png_, info_, chunk, count) != 0) {
            throw exception(std::string("APNG frame cannot be decoded: ") + frame_.errors.message);
        }
    }

    void finish_frame()
    {
        if (apng_finish_frame(png_, info_) != 0) {
            throw exception(std::string("APNG frame cannot be decoded: ") + frame_.errors.message);
        }
        // Composition reads control_.width by control_.height pixels from the decoded rows, so a
        // frame of another size must be refused first.
        if (frame_.width != control_.width || frame_.height != control_.height) {
            throw exception("APNG frame has no image data");
        }
        // The canvas has to be saved before the frame is drawn on it; after the swap below this
        // copy is the base of the next frame.
        if (control_.dispose_op == dispose_previous) {
            std::memcpy(next_->pixels.data(), current_->pixels.data(), current_->pixels.size());
        }
        apng_compose_frame(current_->rows.data(), frame_.rows.data(), control_.blend_op != 0, control_.x, control_.y,
                           control_.width, control_.height);
        // The plane is taken after composition but before disposal, so it shows the full canvas as
        // displayed, not just the frame's region.
        keep_red_plane();
        // For the other disposals the next frame starts from the composed canvas, with this
        // frame's region zeroed if the background is asked for.
        if (control_.dispose_op != dispose_previous) {
            std::memcpy(next_->pixels.data(), current_->pixels.data(), current_->pixels.size());
            if (control_.dispose_op == dispose_background) {
                for (std::uint32_t r = 0; r < control_.height; ++r) {
                    std::memset(next_->rows[control_.y + r] + std::size_t(control_.x) * 4, 0,
                                std::size_t(control_.width) * 4);
                }
            }
        }
        std::swap(current_, next_);
    }

    void keep_red_plane()
    {
        const std::size_t pixels = std::size_t(width_) * height_;
        // The buffer is left uninitialised because the loop writes every byte.
        byte_vector red(pixels, boost::container::default_init);
        for (std::size_t p = 0; p < pixels; ++p) {
            red[p] = current_->pixels[4 * p];
        }
        frames_.push_back(std::move(red));
    }

    image_data result() const
    {
        image_data image;
        if (frames_.empty()) {
            throw exception("APNG data holds no frame");
        }
        image.width = width_;
        image.height = height_;
        const std::size_t pixels = std::size_t(width_) * height_;
        const std::size_t frame_count = frames_.size();
        image.pixels = byte_vector(pixels * frame_count, boost::container::default_init);
        for (std::size_t f = 0; f < frame_count; ++f) {
            const std::uint8_t* red = frames_[f].data();
            for (std::size_t p = 0; p < pixels; ++p) {
                // Frames become the last dimension: with 3 frames, pixel 2 of frame 1 lands at 2 *
                // 3 + 1 = 7. Dividing the byte count by the area, as image_sample() does, thus
                // gives the frame count as the channels.
                image.pixels[p * frame_count + f] = red[p];
            }
        }
        return image;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    byte_vector ihdr_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    apng_frame_buffer frame_;
    std::unique_ptr<canvas> current_;
    std::unique_ptr<canvas> next_;
    frame_control control_;
    bool animated_ = false;
    bool image_data_ = false;
    // Position in frames_ of the animation's first frame: 1 when a default image without its own
    // fcTL precedes it, else 0.
    std::size_t first_frame_ = 0;
    std::vector<byte_vector> header_chunks_;
    std::vector<byte_vector> frames_;
};

} // namespace

image_data decode_apng_frames(const std::uint8_t* data, std::size_t size)
{
    frame_walk walk(data, size);
    return walk.run();
}

} // namespace codecs
