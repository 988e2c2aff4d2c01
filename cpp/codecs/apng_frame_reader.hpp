#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <png.h>

#include "codecs/impl/png_support.hpp"
#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// The frame being decoded by a progressive PNG reader: 8-bit RGBA rows, sized
// when the reader has seen the frame's header.
struct apng_frame_buffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    byte_vector pixels;
    std::vector<std::uint8_t*> rows;
    impl::png_error_state errors;
};

// Creates a progressive reader that delivers every frame as 8-bit RGBA into
// `frame`, feeds it the PNG signature and the IHDR chunk and, when
// `feed_chunks` is set, each of `chunks`. CRC mismatches are neither reported
// nor fatal here. Returns 0 on success, 1 on failure (the reader is destroyed).
int apng_start_frame_reader(png_structp& png, png_infop& info, apng_frame_buffer& frame, bool feed_chunks,
                            std::span<const std::uint8_t> ihdr_chunk, const std::vector<byte_vector>& chunks);

// Feeds one whole chunk (length, type, data, CRC). 0 on success, 1 when a
// handle is missing or the library fails.
int apng_feed_chunk(png_structp png, png_infop info, const std::uint8_t* chunk, std::size_t count);

// Feeds an empty IEND chunk and destroys the reader. 0 on success, 1 when a
// handle is missing or the library fails.
int apng_finish_frame(png_structp& png, png_infop& info);

// Destroys a reader without finishing its frame.
void apng_release_frame_reader(png_structp& png, png_infop& info) noexcept;

// Copies a width x height frame into the RGBA canvas at (x, y); with `blend`
// each pixel is composited over the canvas by its alpha. The caller keeps the
// rectangle inside the canvas.
void apng_compose_frame(std::uint8_t* const* canvas_rows, const std::uint8_t* const* frame_rows, bool blend,
                        std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

} // namespace codecs
