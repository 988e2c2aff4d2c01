#pragma once

// A small DICOM file writer for tests: a preamble, the file meta group and a
// dataset of the elements added, in one of the uncompressed transfer
// syntaxes or deflated. Values are encoded here byte by byte, so the files
// do not depend on the reader under test or on the library it uses.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dicom_test {

enum class syntax { explicit_little, explicit_big, implicit_little, deflated };

inline const char* transfer_syntax_uid(syntax s)
{
    switch (s) {
    case syntax::explicit_little: return "1.2.840.10008.1.2.1";
    case syntax::explicit_big: return "1.2.840.10008.1.2.2";
    case syntax::implicit_little: return "1.2.840.10008.1.2";
    case syntax::deflated: return "1.2.840.10008.1.2.1.99";
    }
    return "";
}

class dataset_writer {
public:
    // Value of `width` bytes each (1, 2 or 4), encoded in the dataset's byte
    // order when the file is written.
    void add_values(std::uint16_t group, std::uint16_t element, const char* vr, std::size_t width,
                    std::vector<std::uint64_t> values)
    {
        elements_.push_back({group, element, vr, width, std::move(values), {}});
    }
    void add_us(std::uint16_t group, std::uint16_t element, std::uint16_t value)
    {
        add_values(group, element, "US", 2, {value});
    }
    // An attribute tag value: group then element, each in the byte order.
    void add_at(std::uint16_t group, std::uint16_t element, std::uint16_t tag_group, std::uint16_t tag_element)
    {
        add_values(group, element, "AT", 2, {tag_group, tag_element});
    }
    // Text padded to an even length with a space (a NUL for UI).
    void add_text(std::uint16_t group, std::uint16_t element, const char* vr, std::string text)
    {
        if (text.size() % 2 != 0) {
            text.push_back(std::string(vr) == "UI" ? '\0' : ' ');
        }
        elements_.push_back({group, element, vr, 1, std::vector<std::uint64_t>(text.begin(), text.end()), {}});
    }
    // Pixel Data (7FE0,0010) of `width`-byte values; a value of odd byte
    // length gets one zero pad byte, as files must.
    void add_pixels(std::size_t width, std::vector<std::uint64_t> values, std::size_t extra_padding = 0)
    {
        const char* vr = width == 1 ? "OB" : "OW";
        elements_.push_back({0x7FE0, 0x0010, vr, width, std::move(values), {}});
        const std::size_t length = elements_.back().values.size() * width + extra_padding;
        elements_.back().padding.assign(extra_padding + length % 2, 0);
    }

    std::vector<std::uint8_t> file(syntax s) const
    {
        // The preamble, then the prefix "DICM".
        std::vector<std::uint8_t> out(132, 0);
        out[128] = 'D';
        out[129] = 'I';
        out[130] = 'C';
        out[131] = 'M';
        std::vector<std::uint8_t> meta;
        put_element(meta, {0x0002, 0x0001, "OB", 1, {0, 1}, {}}, false, true);
        put_element(meta, text_element(0x0002, 0x0002, "1.2.840.10008.5.1.4.1.1.7"), false, true);
        put_element(meta, text_element(0x0002, 0x0003, "1.2.3.4.5.6.7"), false, true);
        put_element(meta, text_element(0x0002, 0x0010, transfer_syntax_uid(s)), false, true);
        put_element(out, {0x0002, 0x0000, "UL", 4, {meta.size()}, {}}, false, true);
        out.insert(out.end(), meta.begin(), meta.end());

        std::vector<element> sorted = elements_;
        std::stable_sort(sorted.begin(), sorted.end(), [](const element& a, const element& b) {
            return (std::uint32_t(a.group) << 16 | a.tag) < (std::uint32_t(b.group) << 16 | b.tag);
        });
        std::vector<std::uint8_t> body;
        for (const element& e : sorted) {
            put_element(body, e, s == syntax::explicit_big, s != syntax::implicit_little);
        }
        if (s == syntax::deflated) {
            body = deflate_raw(body);
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

private:
    struct element {
        std::uint16_t group;
        std::uint16_t tag;
        std::string vr;
        std::size_t width;
        std::vector<std::uint64_t> values;
        std::vector<std::uint8_t> padding;
    };

    static element text_element(std::uint16_t group, std::uint16_t tag, std::string text)
    {
        if (text.size() % 2 != 0) {
            text.push_back('\0');
        }
        return {group, tag, "UI", 1, std::vector<std::uint64_t>(text.begin(), text.end()), {}};
    }

    static void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width, bool big)
    {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = 8 * (big ? width - 1 - i : i);
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    static void put_element(std::vector<std::uint8_t>& out, const element& e, bool big, bool explicit_vr)
    {
        const std::size_t length = e.values.size() * e.width + e.padding.size();
        put(out, e.group, 2, big);
        put(out, e.tag, 2, big);
        if (explicit_vr) {
            out.insert(out.end(), e.vr.begin(), e.vr.end());
            const bool long_form = e.vr == "OB" || e.vr == "OW" || e.vr == "SQ" || e.vr == "UN" || e.vr == "UT";
            if (long_form) {
                put(out, 0, 2, big);
                put(out, length, 4, big);
            } else {
                put(out, length, 2, big);
            }
        } else {
            put(out, length, 4, big);
        }
        for (const std::uint64_t v : e.values) {
            put(out, v, e.width, big);
        }
        out.insert(out.end(), e.padding.begin(), e.padding.end());
    }

    static std::vector<std::uint8_t> deflate_raw(const std::vector<std::uint8_t>& in)
    {
        z_stream z{};
        if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
        std::vector<std::uint8_t> out(deflateBound(&z, in.size()));
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        if (status != Z_STREAM_END) {
            throw std::runtime_error("deflate failed");
        }
        return out;
    }

    std::vector<element> elements_;
};

// An image to write: its attributes and how its pixels are laid out.
struct image_spec {
    const char* name = "";
    syntax transfer = syntax::explicit_little;
    std::uint16_t bits = 8;
    bool is_signed = false;
    std::uint16_t samples = 1;
    std::uint16_t planar = 0;
    std::uint16_t rows = 2;
    std::uint16_t columns = 3;
    int frames = 1;
    bool frame_increment_pointer = false;
    bool number_of_frames = true; // written only with the frame increment pointer
    std::size_t extra_padding = 0;
};

// The value of sample s of pixel (r, c) of frame f: distinct over the image
// and using every byte of the width (negative half of the time when signed).
inline std::int64_t sample_value(const image_spec& spec, int f, int r, int c, int s)
{
    const std::int64_t i = ((std::int64_t(f) * spec.rows + r) * spec.columns + c) * spec.samples + s;
    switch (spec.bits) {
    case 8: return spec.is_signed ? (i * 37 % 256) - 128 : (i * 37 + 3) % 256;
    case 16: return spec.is_signed ? (i * 2741 % 65536) - 32768 : (i * 2741 + 300) % 65536;
    default: return spec.is_signed ? -1249000 - i * 7919 : 1249000 + i * 104729;
    }
}

inline std::uint64_t sample_bits(const image_spec& spec, std::int64_t value)
{
    const std::uint64_t mask = spec.bits == 64 ? ~0ULL : (1ULL << spec.bits) - 1;
    return static_cast<std::uint64_t>(value) & mask;
}

// The file, its pixel values written in the file's byte order, by plane
// when the planar configuration is 1.
inline std::vector<std::uint8_t> image_file(const image_spec& spec)
{
    dataset_writer d;
    d.add_text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    d.add_text(0x0008, 0x0018, "UI", "1.2.3.4.5.6.7");
    d.add_us(0x0028, 0x0002, spec.samples);
    d.add_text(0x0028, 0x0004, "CS", spec.samples == 3 ? "RGB" : "MONOCHROME2");
    if (spec.samples > 1) {
        d.add_us(0x0028, 0x0006, spec.planar);
    }
    if (spec.frame_increment_pointer) {
        if (spec.number_of_frames) {
            d.add_text(0x0028, 0x0008, "IS", std::to_string(spec.frames));
        }
        d.add_at(0x0028, 0x0009, 0x0018, 0x1063);
    }
    d.add_us(0x0028, 0x0010, spec.rows);
    d.add_us(0x0028, 0x0011, spec.columns);
    d.add_us(0x0028, 0x0100, spec.bits);
    d.add_us(0x0028, 0x0101, spec.bits);
    d.add_us(0x0028, 0x0102, static_cast<std::uint16_t>(spec.bits - 1));
    d.add_us(0x0028, 0x0103, spec.is_signed ? 1 : 0);
    std::vector<std::uint64_t> values;
    for (int f = 0; f < spec.frames; ++f) {
        if (spec.planar == 1) {
            for (int s = 0; s < spec.samples; ++s) {
                for (int r = 0; r < spec.rows; ++r) {
                    for (int c = 0; c < spec.columns; ++c) {
                        values.push_back(sample_bits(spec, sample_value(spec, f, r, c, s)));
                    }
                }
            }
            continue;
        }
        for (int r = 0; r < spec.rows; ++r) {
            for (int c = 0; c < spec.columns; ++c) {
                for (int s = 0; s < spec.samples; ++s) {
                    values.push_back(sample_bits(spec, sample_value(spec, f, r, c, s)));
                }
            }
        }
    }
    d.add_pixels(spec.bits / 8u, std::move(values), spec.extra_padding);
    return d.file(spec.transfer);
}

// What a reader must return: frames, rows, columns, then samples, each value
// in the machine's byte order.
inline std::vector<std::uint8_t> expected_pixels(const image_spec& spec)
{
    std::vector<std::uint8_t> out;
    const std::size_t width = spec.bits / 8u;
    for (int f = 0; f < spec.frames; ++f) {
        for (int r = 0; r < spec.rows; ++r) {
            for (int c = 0; c < spec.columns; ++c) {
                for (int s = 0; s < spec.samples; ++s) {
                    const std::uint64_t v = sample_bits(spec, sample_value(spec, f, r, c, s));
                    std::uint8_t bytes[8];
                    if (width == 1) {
                        bytes[0] = static_cast<std::uint8_t>(v);
                    } else if (width == 2) {
                        const auto w = static_cast<std::uint16_t>(v);
                        std::memcpy(bytes, &w, 2);
                    } else {
                        const auto w = static_cast<std::uint32_t>(v);
                        std::memcpy(bytes, &w, 4);
                    }
                    out.insert(out.end(), bytes, bytes + width);
                }
            }
        }
    }
    return out;
}

// The shape a reader gives the pixels: (rows, columns) for one frame,
// (frames, rows, columns) otherwise, and a last axis of samples when a
// pixel has two or more.
inline std::vector<std::int64_t> expected_shape(const image_spec& spec)
{
    std::vector<std::int64_t> shape;
    if (spec.frames != 1) {
        shape.push_back(spec.frames);
    }
    shape.push_back(spec.rows);
    shape.push_back(spec.columns);
    if (spec.samples >= 2) {
        shape.push_back(spec.samples);
    }
    return shape;
}

} // namespace dicom_test
