#pragma once

#include <string>

#include "codecs/payload/exception.hpp"

namespace codecs {

class invalid_bmp_file : public exception {
public:
    invalid_bmp_file();
};

class bmp_unexpected_color_mask : public exception {
public:
    bmp_unexpected_color_mask();
};

class bmp_unexpected_color_space : public exception {
public:
    bmp_unexpected_color_space();
};

class bmp_unexpected_orientation : public exception {
public:
    bmp_unexpected_orientation();
};

class bmp_unexpected_pixel_format : public exception {
public:
    bmp_unexpected_pixel_format();
};

class invalid_jpeg_channels : public exception {
public:
    explicit invalid_jpeg_channels(long long channels);
};

} // namespace codecs
