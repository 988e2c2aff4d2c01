/*
 * Declares the exception types for BMP, PLY and JPEG input through BASE_EXCEPTION_TEXT, with
 * exception as the base of each. An entry gives the message and, where that has {} places, one
 * argument type per place in the same order.
 */
#pragma once

#include <string>

#include "codecs/payload/exception.hpp"

namespace codecs {

BASE_EXCEPTION_TEXT(invalid_bmp_file, exception, "Error! Unrecognized file format.");

BASE_EXCEPTION_TEXT(bmp_unexpected_color_mask, exception,
                    "Unexpected color mask format! The program expects the pixel data to be in the BGRA format.");

BASE_EXCEPTION_TEXT(bmp_unexpected_color_space, exception,
                    "Unexpected color space type! The program expects sRGB values");

BASE_EXCEPTION_TEXT(bmp_unexpected_orientation, exception,
                    "The program can treat only BMP images with the origin in the bottom left corner!");

BASE_EXCEPTION_TEXT(bmp_unexpected_pixel_format, exception, "Unsupported BMP image pixel format!");

// A PLY face index (face number, index, vertex count) outside the file's vertices.
BASE_EXCEPTION_TEXT(ply_face_outside_vertices, exception, "PLY face {} names vertex {}, but the file holds {} vertices",
                    unsigned long long, long long, unsigned long long);

BASE_EXCEPTION_TEXT(invalid_jpeg_channels, exception, "Unsuppoprted number of channels: {}", long long);

} // namespace codecs
