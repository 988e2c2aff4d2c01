/*
 * Constructors of the codec exceptions, which hand their message to the base class; the BMP ones
 * pass fixed text, and the JPEG one appends the rejected channel count.
 */
#include "codecs/exception.hpp"

#include <utility>

namespace codecs {

invalid_bmp_file::invalid_bmp_file()
    : exception("Error! Unrecognized file format.")
{
}

bmp_unexpected_color_mask::bmp_unexpected_color_mask()
    : exception("Unexpected color mask format! The program expects the pixel data to be in the BGRA format.")
{
}

bmp_unexpected_color_space::bmp_unexpected_color_space()
    : exception("Unexpected color space type! The program expects sRGB values")
{
}

bmp_unexpected_orientation::bmp_unexpected_orientation()
    : exception("The program can treat only BMP images with the origin in the bottom left corner!")
{
}

bmp_unexpected_pixel_format::bmp_unexpected_pixel_format()
    : exception("Unsupported BMP image pixel format!")
{
}

// The count is turned into decimal digits at the end of the text, so 5 gives a message ending in
// ": 5", and a negative count keeps its sign.
invalid_jpeg_channels::invalid_jpeg_channels(long long channels)
    : exception("Unsuppoprted number of channels: " + std::to_string(channels))
{
}

} // namespace codecs
