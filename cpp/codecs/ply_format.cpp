/*
 * Turns the bytes of a PLY file into elements whose kept property values are stored as doubles,
 * one column per property. A single cursor runs through the input: the header pass builds the
 * elements and properties in file order, then the body pass goes on from the same position and
 * fills them item by item. The body carries no names or types, so it can only be read by the order
 * the header declared. Names and values are copied, so the result does not refer to the input. An
 * error throws and drops the partly filled result.
 */
#include "codecs/ply_format.hpp"
#include "codecs/payload/exception.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace codecs::impl {
namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw exception(message);
}

// The number of bytes one value takes in a binary body; an ASCII body is split by whitespace
// instead.
std::size_t size_of(ply_type t) noexcept
{
    switch (t) {
    case ply_type::int8:
    case ply_type::uint8: return 1;
    case ply_type::int16:
    case ply_type::uint16: return 2;
    case ply_type::int32:
    case ply_type::uint32:
    case ply_type::float32: return 4;
    case ply_type::float64: return 8;
    }
    return 1;
}

// Accepts the C-style and the sized spelling of each type, matched exactly and with case. An
// unknown name returns false and leaves `out` as it was.
bool parse_type(std::string_view name, ply_type& out) noexcept
{
    struct entry {
        std::string_view name;
        ply_type type;
    };
    static constexpr entry table[] = {
        {"char", ply_type::int8},       {"int8", ply_type::int8},       {"uchar", ply_type::uint8},
        {"uint8", ply_type::uint8},     {"short", ply_type::int16},     {"int16", ply_type::int16},
        {"ushort", ply_type::uint16},   {"uint16", ply_type::uint16},   {"int", ply_type::int32},
        {"int32", ply_type::int32},     {"uint", ply_type::uint32},     {"uint32", ply_type::uint32},
        {"float", ply_type::float32},   {"float32", ply_type::float32}, {"double", ply_type::float64},
        {"float64", ply_type::float64},
    };
    for (const auto& e : table) {
        if (e.name == name) {
            out = e.type;
            return true;
        }
    }
    return false;
}

// A run of spaces and tabs counts as one separator, so no word is empty and a blank line gives no
// words. The words are views into `line` and last only as long as the bytes behind it.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        // Blanks at the end of the line leave an empty word here, which is dropped.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// The input read from front to back.
class cursor {
public:
    cursor(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::size_t remaining() const noexcept { return size_ - position_; }

    // Returns false only when no bytes are left; a last line without a newline still counts as a
    // line. The view points into the input.
    bool next_line(std::string_view& line) noexcept
    {
        if (position_ >= size_) {
            return false;
        }
        const auto* begin = reinterpret_cast<const char*>(data_ + position_);
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', remaining()));
        const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - begin) : remaining();
        line = std::string_view(begin, length);
        // The newline is consumed but not returned, so after the end_header line the cursor stands
        // on the first byte of the body. The step uses the full length, before the carriage return
        // is cut: "ply\r\n" yields "ply" and moves on by 5.
        position_ += length + (newline != nullptr ? 1 : 0);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return true;
    }

    // The next whitespace-separated token of the ASCII body.
    std::string_view next_token()
    {
        while (position_ < size_ && is_space(data_[position_])) {
            ++position_;
        }
        const std::size_t start = position_;
        while (position_ < size_ && !is_space(data_[position_])) {
            ++position_;
        }
        // The first loop stops at a non-space byte or at the end, so an empty token means that the
        // input has run out. Line breaks count as plain whitespace, so an item may span several
        // lines.
        if (position_ == start) {
            fail("PLY parser: unexpected end of data");
        }
        return {reinterpret_cast<const char*>(data_ + start), position_ - start};
    }

    // Compares with what remains rather than adding to the position, so a large request cannot
    // overflow. The pointer is good for `bytes` bytes.
    const std::uint8_t* take(std::size_t bytes)
    {
        if (remaining() < bytes) {
            fail("PLY parser: unexpected end of data");
        }
        const std::uint8_t* p = data_ + position_;
        position_ += bytes;
        return p;
    }

private:
    static bool is_space(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    const std::uint8_t* data_;
    std::size_t size_;
    // Never passes size_, which keeps the subtraction in remaining() from wrapping.
    std::size_t position_ = 0;
};

// Copies the bytes out first because a value in the body may start at any address, aligned or not.
// With `swap` on a little-endian host, the bytes 00 00 01 02 give the 32-bit integer 258.
template <typename T>
T load(const std::uint8_t* p, bool swap) noexcept
{
    std::array<std::uint8_t, sizeof(T)> bytes;
    std::memcpy(bytes.data(), p, sizeof(T));
    if (swap) {
        std::reverse(bytes.begin(), bytes.end());
    }
    return std::bit_cast<T>(bytes);
}

// A double holds every value of these types exactly, 32-bit integers included, so one return type
// serves them all. Swapping leaves one-byte types unchanged.
double read_binary(cursor& in, ply_type t, bool swap)
{
    const std::uint8_t* p = in.take(size_of(t));
    switch (t) {
    case ply_type::int8: return load<std::int8_t>(p, swap);
    case ply_type::uint8: return load<std::uint8_t>(p, swap);
    case ply_type::int16: return load<std::int16_t>(p, swap);
    case ply_type::uint16: return load<std::uint16_t>(p, swap);
    case ply_type::int32: return load<std::int32_t>(p, swap);
    case ply_type::uint32: return load<std::uint32_t>(p, swap);
    case ply_type::float32: return load<float>(p, swap);
    case ply_type::float64: return load<double>(p, swap);
    }
    return 0;
}

// The whole token must parse and fit T. For int8, "127" passes, "128" is out of range, and "12.0"
// fails because ".0" is left over.
template <typename T>
double parse_integer(std::string_view token)
{
    T value{};
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) {
        fail("PLY parser: bad value '" + std::string(token) + "'");
    }
    return static_cast<double>(value);
}

double read_ascii(cursor& in, ply_type t)
{
    const std::string_view token = in.next_token();
    switch (t) {
    case ply_type::int8: return parse_integer<std::int8_t>(token);
    case ply_type::uint8: return parse_integer<std::uint8_t>(token);
    case ply_type::int16: return parse_integer<std::int16_t>(token);
    case ply_type::uint16: return parse_integer<std::uint16_t>(token);
    case ply_type::int32: return parse_integer<std::int32_t>(token);
    case ply_type::uint32: return parse_integer<std::uint32_t>(token);
    case ply_type::float32:
    case ply_type::float64: {
        double value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || end != token.data() + token.size()) {
            fail("PLY parser: bad value '" + std::string(token) + "'");
        }
        // Rounded to float precision, so that a property declared float does not carry more digits
        // in an ASCII file than a binary one could store.
        return t == ply_type::float32 ? static_cast<double>(static_cast<float>(value)) : value;
    }
    }
    return 0;
}

// Reads up to and including the end_header line. The format line may stand anywhere before it, and
// if there are several the last one sets the encoding.
void parse_header(cursor& in, ply_file& file, ply_keep_rule keep)
{
    std::string_view line;
    if (!in.next_line(line) || line != "ply") {
        fail("PLY parser: File does not appear to be ply file. First line should be 'ply'");
    }
    bool has_format = false;
    for (;;) {
        if (!in.next_line(line)) {
            fail("PLY parser: header has no end_header line");
        }
        const auto words = split_words(line);
        // A blank line in the header is an error, not skipped; this also guarantees that words[0]
        // exists.
        if (words.empty()) {
            fail("Unrecognized header line: " + std::string(line));
        }
        const std::string_view key = words[0];
        if (key == "end_header") {
            break;
        }
        if (key == "comment" || key == "obj_info") {
            continue;
        }
        if (key == "format") {
            if (words.size() != 3) {
                fail("PLY parser: bad format line");
            }
            if (words[1] == "ascii") {
                file.encoding = ply_encoding::ascii;
            } else if (words[1] == "binary_little_endian") {
                file.encoding = ply_encoding::binary_little_endian;
            } else if (words[1] == "binary_big_endian") {
                file.encoding = ply_encoding::binary_big_endian;
            } else {
                fail("PLY parser: bad format line");
            }
            if (words[2] != "1.0") {
                fail("PLY parser: encountered file with version != 1.0. Don't know how to parse that");
            }
            has_format = true;
        } else if (key == "element") {
            // Parsing into an unsigned type refuses a negative count.
            std::uint64_t count = 0;
            if (words.size() != 3 ||
                std::from_chars(words[2].data(), words[2].data() + words[2].size(), count).ec != std::errc()) {
                fail("PLY parser: bad element line");
            }
            file.elements.push_back({std::string(words[1]), count, {}});
        } else if (key == "property") {
            // A property belongs to the element line most recently read, so the order of header
            // lines matters.
            if (file.elements.empty()) {
                fail("PLY parser: property declared before any element");
            }
            ply_property property;
            // A list takes five words, as in "property list uchar int vertex_indices", and a
            // scalar three, as in "property float x". A floating-point count type is refused
            // because the count is used as a list length.
            const bool list = words.size() >= 2 && words[1] == "list";
            if (list ? (words.size() != 5 || !parse_type(words[2], property.count_type) ||
                        !parse_type(words[3], property.type) || property.count_type == ply_type::float32 ||
                        property.count_type == ply_type::float64)
                     : (words.size() != 3 || !parse_type(words[1], property.type))) {
                fail("PLY parser: bad property line");
            }
            property.is_list = list;
            property.name = std::string(words.back());
            // Asked once per property here, so the body loop only has to test a flag.
            property.keep = keep(file.elements.back().name, property.name);
            file.elements.back().properties.push_back(std::move(property));
        } else {
            fail("Unrecognized header line: " + std::string(line));
        }
    }
    if (!has_format) {
        fail("PLY parser: bad format line");
    }
}

// Reads the items of each element in header order and spreads their values over the property
// columns. A property that is not kept is still read, since the cursor must move past its bytes to
// reach the next one.
void read_elements(cursor& in, ply_file& file)
{
    const bool ascii = file.encoding == ply_encoding::ascii;
    // True when the file's byte order differs from the host's: a big-endian file on a
    // little-endian host gives true != false, so it swaps. ASCII reads ignore it.
    const bool swap = (file.encoding == ply_encoding::binary_big_endian) != (std::endian::native == std::endian::big);
    auto read_value = [&](ply_type t) { return ascii ? read_ascii(in, t) : read_binary(in, t, swap); };

    for (ply_element& element : file.elements) {
        if (element.properties.empty()) {
            continue; // nothing to read, however large the count
        }
        // Every item takes at least one byte per property, so a count that
        // the remaining bytes cannot hold is refused before any reservation.
        if (element.count > in.remaining() / element.properties.size()) {
            fail("PLY parser: element " + element.name + " declares more items than the data holds");
        }
        for (ply_property& property : element.properties) {
            if (property.keep) {
                property.values.reserve(static_cast<std::size_t>(element.count));
                if (property.is_list) {
                    property.offsets.reserve(static_cast<std::size_t>(element.count) + 1);
                    // The leading 0 gives n lists n + 1 offsets, so even an element with no items
                    // has one entry.
                    property.offsets.push_back(0);
                }
            }
        }
        for (std::uint64_t item = 0; item < element.count; ++item) {
            for (ply_property& property : element.properties) {
                if (!property.is_list) {
                    const double value = read_value(property.type);
                    if (property.keep) {
                        property.values.push_back(value);
                    }
                    continue;
                }
                const double count_value = read_value(property.count_type);
                // A signed count type can give a negative length, which must be refused before the
                // cast to size_t. Each list item takes at least one byte, so a length above the
                // remaining bytes cannot be met either.
                if (count_value < 0 || count_value > static_cast<double>(in.remaining())) {
                    fail("PLY parser: list length does not fit the data");
                }
                const auto length = static_cast<std::size_t>(count_value);
                for (std::size_t k = 0; k < length; ++k) {
                    const double value = read_value(property.type);
                    if (property.keep) {
                        property.values.push_back(value);
                    }
                }
                if (property.keep) {
                    // Records where this list ends, which is where the next begins: lists of 3 and
                    // 4 items give the offsets 0, 3, 7. An empty list repeats the previous offset.
                    property.offsets.push_back(property.values.size());
                }
            }
        }
    }
}

} // namespace

// Returns the first property of that name, so a later duplicate is not reachable this way. The
// pointer lasts while `properties` is left unchanged.
const ply_property* ply_element::find(const std::string& property) const noexcept
{
    for (const auto& p : properties) {
        if (p.name == property) {
            return &p;
        }
    }
    return nullptr;
}

// The first element of that name wins, as with properties.
const ply_element* ply_file::find(const std::string& element) const noexcept
{
    for (const auto& e : elements) {
        if (e.name == element) {
            return &e;
        }
    }
    return nullptr;
}

// `keep` is called for each property line and must not be null.
ply_file parse_ply(const std::uint8_t* data, std::size_t size, ply_keep_rule keep)
{
    cursor in(data, size);
    ply_file file;
    parse_header(in, file, keep);
    read_elements(in, file);
    return file;
}

} // namespace codecs::impl
