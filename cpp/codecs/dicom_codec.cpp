#include "codecs/dicom_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include "codecs/dicom_log_bridge.hpp"
#include "codecs/dicom_memory_stream.hpp"
#include "codecs/jp2_codec.hpp"

namespace codecs {

void register_dicom_jpeg_decoders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        impl::route_dicom_library_log();
        // Some writers give the meta header explicit VR and then write the
        // data set with implicit VR; the library reads such a body when told
        // to, and logs its warning, which reaches our log at debug level.
        dcmAcceptUnexpectedImplicitEncoding.set(OFTrue);
        DJDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

namespace impl {
namespace {

constexpr std::uint8_t dtype_uint8 = 1;
constexpr std::uint8_t dtype_uint16 = 2;
constexpr std::uint8_t dtype_uint32 = 3;
constexpr std::uint8_t dtype_int8 = 5;
constexpr std::uint8_t dtype_int16 = 6;
constexpr std::uint8_t dtype_int32 = 7;

std::uint16_t read_u16(DcmDataset& dataset, const DcmTagKey& tag)
{
    Uint16 value = 0;
    if (dataset.findAndGetUint16(tag, value).bad()) {
        return 0;
    }
    return value;
}

std::uint8_t dtype_of(std::uint16_t bits_allocated, bool is_signed)
{
    switch (bits_allocated) {
    case 1:
        // Bits of a bitmap, unpacked to one byte 0 or 1 per pixel.
        return dtype_uint8;
    case 8: return is_signed ? dtype_int8 : dtype_uint8;
    case 16: return is_signed ? dtype_int16 : dtype_uint16;
    case 32: return is_signed ? dtype_int32 : dtype_uint32;
    default: throw dicom_image_read_error("Error reading DICOM image.");
    }
}

void read_geometry(DcmDataset& dataset, dicom_image& image)
{
    for (unsigned long i = 0; i < image.orientation.size(); ++i) {
        Float64 value = 0;
        image.orientation[i] = dataset.findAndGetFloat64(DCM_ImageOrientationPatient, value, i).good() ? value : 0.0;
    }
    for (unsigned long i = 0; i < image.position.size(); ++i) {
        Float64 value = 0;
        image.position[i] = dataset.findAndGetFloat64(DCM_ImagePositionPatient, value, i).good() ? value : 0.0;
    }
}

bool is_jpeg2000(E_TransferSyntax xfer)
{
    return xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000;
}

std::uint32_t load_be32(const std::uint8_t* p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The image size in the codestream's SIZ segment must be the rows and columns
// of the dataset; checked before decoding so that a damaged size field cannot
// make the decoder allocate for an image the file does not describe.
bool codestream_matches(const std::uint8_t* bytes, std::size_t length, const dicom_image& image)
{
    constexpr std::size_t siz_end = 4 + 2 + 2 + 16;
    if (length < siz_end || bytes[0] != 0xFF || bytes[1] != 0x4F || bytes[2] != 0xFF || bytes[3] != 0x51) {
        return true; // not a codestream the size can be read from; the decoder refuses it
    }
    const std::uint32_t x = load_be32(bytes + 8);
    const std::uint32_t y = load_be32(bytes + 12);
    const std::uint32_t x_offset = load_be32(bytes + 16);
    const std::uint32_t y_offset = load_be32(bytes + 20);
    return x >= x_offset && y >= y_offset && x - x_offset == image.columns && y - y_offset == image.rows;
}

// The bytes of one decoded sample: a bitmap's bits become bytes.
std::size_t sample_width(const dicom_image& image)
{
    return image.bits_allocated == 1 ? 1u : image.bits_allocated / 8u;
}

// One fragment of the encapsulated pixel data, decoded as a bare JPEG 2000
// codestream into samples of the width Bits Allocated gives, appended to
// the image's pixels.
void decode_jpeg2000_item(DcmPixelSequence& sequence, unsigned long item, dicom_image& image)
{
    DcmPixelItem* fragment = nullptr;
    OFCondition status = sequence.getItem(fragment, item);
    if (status.bad() || fragment == nullptr) {
        throw dicom_image_read_error(status.bad() ? status.text() : "Pixel fragment not found");
    }
    Uint8* bytes = nullptr;
    status = fragment->getUint8Array(bytes);
    const Uint32 length = fragment->getLength();
    if (status.bad() || bytes == nullptr || length == 0) {
        throw dicom_image_read_error(status.bad() ? status.text() : "Pixel fragment is empty");
    }
    if (!codestream_matches(bytes, length, image)) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    auto decoded = jp2_decode(bytes, length, jpeg2000_stream::j2k_codestream, sample_width(image));
    if (image.pixels.empty()) {
        image.pixels = std::move(decoded.pixels);
    } else {
        image.pixels.insert(image.pixels.end(), decoded.pixels.begin(), decoded.pixels.end());
    }
}

// The frames of JPEG 2000 pixel data: a file holding one fragment per frame
// after the offset table gives every frame; otherwise the first fragment is
// decoded, which must then hold all frames the record counts.
void decode_jpeg2000_fragment(DcmDataset& dataset, E_TransferSyntax xfer, dicom_image& image)
{
    DcmElement* element = nullptr;
    OFCondition status = dataset.findAndGetElement(DCM_PixelData, element, OFFalse);
    if (status.bad() || element == nullptr) {
        throw dicom_image_read_error(status.bad() ? status.text() : "Pixel data element not found");
    }
    // A damaged file can give the tag an element of another kind.
    if (element->ident() != EVR_PixelData) {
        throw dicom_image_read_error(OFCondition(EC_InvalidVR).text());
    }
    auto* pixel_data = OFstatic_cast(DcmPixelData*, element);
    DcmPixelSequence* sequence = nullptr;
    status = pixel_data->getEncapsulatedRepresentation(xfer, nullptr, sequence);
    if (status.bad() || sequence == nullptr) {
        throw dicom_image_read_error(status.bad() ? status.text() : "Pixel sequence not found");
    }
    const auto frames = static_cast<unsigned long>(image.frames);
    const unsigned long items = frames > 1 && sequence->card() == frames + 1 ? frames : 1;
    for (unsigned long item = 1; item <= items; ++item) {
        decode_jpeg2000_item(*sequence, item, image);
    }
}

bool pixel_data_complete(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    return dataset.findAndGetElement(DCM_PixelData, element, OFFalse).good() && element != nullptr &&
           element->transferState() == ERW_ready;
}

bool length_fits(DcmObject& object, std::size_t size)
{
    const Uint32 length = object.getLengthField();
    return length == DCM_UndefinedLength || length <= size;
}

// Every element and item, the fragments of encapsulated pixel data included.
bool lengths_fit(DcmFileFormat& file, std::size_t size)
{
    DcmStack stack;
    while (file.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        if (!length_fits(*object, size)) {
            return false;
        }
        if (object->ident() != EVR_PixelData) {
            continue;
        }
        E_TransferSyntax xfer = EXS_Unknown;
        const DcmRepresentationParameter* parameter = nullptr;
        auto* pixel_data = OFstatic_cast(DcmPixelData*, object);
        pixel_data->getOriginalRepresentationKey(xfer, parameter);
        DcmPixelSequence* sequence = nullptr;
        if (!DcmXfer(xfer).isEncapsulated() ||
            pixel_data->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || sequence == nullptr) {
            continue;
        }
        for (unsigned long i = 0; i < sequence->card(); ++i) {
            DcmPixelItem* item = nullptr;
            if (sequence->getItem(item, i).bad() || item == nullptr || !length_fits(*item, size)) {
                return false;
            }
        }
    }
    return true;
}

// The samples the dimensions of the record ask for.
unsigned __int128 dimension_samples(const dicom_image& image)
{
    return static_cast<unsigned __int128>(image.rows) * image.columns * image.samples_per_pixel *
           static_cast<std::uint32_t>(image.frames);
}

// The bytes the dimensions of the record ask for, as decoded.
unsigned __int128 dimension_bytes(const dicom_image& image)
{
    return dimension_samples(image) * sample_width(image);
}

// Pixel data may run past what the dimensions ask for (the pad byte of an
// odd length, padding of any size): those bytes are dropped, so that the
// record holds exactly its frames. Fewer bytes are refused.
void keep_dimensions_only(dicom_image& image)
{
    const unsigned __int128 needed = dimension_bytes(image);
    if (needed > image.pixels.size()) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    image.pixels.resize(static_cast<std::size_t>(needed));
}

void swap_halves_of_32_bit_values(byte_vector& pixels)
{
    for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        std::swap(pixels[i], pixels[i + 2]);
        std::swap(pixels[i + 1], pixels[i + 3]);
    }
}

// Colour by plane (every first sample of a frame, then every second, ...)
// rearranged into samples by pixel, frame by frame.
void interleave_planes(dicom_image& image)
{
    const std::size_t width = sample_width(image);
    const std::size_t samples = image.samples_per_pixel;
    const std::size_t pixels_per_frame = std::size_t(image.rows) * image.columns;
    const std::size_t frame_bytes = pixels_per_frame * samples * width;
    if (frame_bytes == 0) {
        return;
    }
    byte_vector interleaved(image.pixels.size());
    for (std::size_t frame = 0; frame + frame_bytes <= image.pixels.size(); frame += frame_bytes) {
        const std::uint8_t* planes = image.pixels.data() + frame;
        std::uint8_t* out = interleaved.data() + frame;
        for (std::size_t s = 0; s < samples; ++s) {
            const std::uint8_t* plane = planes + s * pixels_per_frame * width;
            for (std::size_t p = 0; p < pixels_per_frame; ++p) {
                std::memcpy(out + (p * samples + s) * width, plane + p * width, width);
            }
        }
    }
    image.pixels = std::move(interleaved);
}

// The decoders size their output from Rows, Columns, Samples per Pixel, Bits
// Allocated and Number of Frames. No registered JPEG process packs more than
// a few hundred output bytes into one input byte, so attributes that claim
// more than 1024 per byte are damaged and are refused before any allocation.
bool decompressed_size_plausible(DcmDataset& dataset, const dicom_image& image, std::size_t size)
{
    Sint32 frames = 1;
    dataset.findAndGetSint32(DCM_NumberOfFrames, frames);
    frames = std::max<Sint32>({frames, image.frames, 1});
    const unsigned __int128 output = static_cast<unsigned __int128>(image.rows) * image.columns *
                                     std::max<std::uint16_t>(image.samples_per_pixel, 1) *
                                     static_cast<std::uint32_t>(frames) * sample_width(image);
    return output <= static_cast<unsigned __int128>(size) * 1024u;
}

// Bitmap pixel data: one bit per sample, the first sample in the lowest bit
// of the first byte, frames following each other without padding. Each bit
// becomes a byte 0 or 1.
void unpack_bits(dicom_image& image)
{
    const unsigned __int128 samples = dimension_samples(image);
    if ((samples + 7) / 8 > image.pixels.size()) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    const auto count = static_cast<std::size_t>(samples);
    byte_vector unpacked(count, boost::container::default_init);
    for (std::size_t i = 0; i < count; ++i) {
        unpacked[i] = static_cast<std::uint8_t>((image.pixels[i / 8] >> (i % 8)) & 1u);
    }
    image.pixels = std::move(unpacked);
}

std::string photometric_of(DcmDataset& dataset)
{
    OFString value;
    if (dataset.findAndGetOFString(DCM_PhotometricInterpretation, value).bad()) {
        return {};
    }
    std::string text(value.c_str());
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

template <typename Sample>
Sample load_sample(const std::uint8_t* p) noexcept
{
    Sample value;
    std::memcpy(&value, p, sizeof(Sample));
    return value;
}

template <typename Sample>
void store_sample(std::uint8_t* p, Sample value) noexcept
{
    std::memcpy(p, &value, sizeof(Sample));
}

template <typename Sample>
void sign_extend_samples(byte_vector& pixels, unsigned bits)
{
    using unsigned_sample = std::make_unsigned_t<Sample>;
    const unsigned_sample sign = unsigned_sample(1) << (bits - 1);
    const auto low = static_cast<unsigned_sample>((sign << 1) - 1);
    for (std::size_t i = 0; i + sizeof(Sample) <= pixels.size(); i += sizeof(Sample)) {
        auto value = static_cast<unsigned_sample>(load_sample<Sample>(pixels.data() + i) & low);
        if ((value & sign) != 0) {
            value = static_cast<unsigned_sample>(value | ~low);
        }
        store_sample<Sample>(pixels.data() + i, static_cast<Sample>(value));
    }
}

// The samples of a signed image hold Bits Stored bits in two's complement;
// the bits above are the sign's, whatever the codestream said of its own
// signedness (a codestream marked unsigned gives 0..2^bits - 1).
void sign_extend(dicom_image& image, std::uint16_t bits_stored)
{
    const std::size_t width = sample_width(image);
    if (bits_stored == 0 || bits_stored >= width * 8) {
        return;
    }
    switch (width) {
    case 1: sign_extend_samples<std::int8_t>(image.pixels, bits_stored); break;
    case 2: sign_extend_samples<std::int16_t>(image.pixels, bits_stored); break;
    default: sign_extend_samples<std::int32_t>(image.pixels, bits_stored); break;
    }
}

// Full-range YCbCr to RGB (the JFIF equations), each result rounded and
// clamped to the sample's range; `maximum` is the largest sample value.
template <typename Sample>
void ycbcr_to_rgb(std::uint8_t* pixel, double maximum) noexcept
{
    const double middle = (maximum + 1) / 2;
    const double y = load_sample<Sample>(pixel);
    const double cb = load_sample<Sample>(pixel + sizeof(Sample)) - middle;
    const double cr = load_sample<Sample>(pixel + 2 * sizeof(Sample)) - middle;
    const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    for (std::size_t c = 0; c < 3; ++c) {
        const double v = std::clamp(std::floor(rgb[c] + 0.5), 0.0, maximum);
        store_sample<Sample>(pixel + c * sizeof(Sample), static_cast<Sample>(v));
    }
}

template <typename Sample>
void convert_ycbcr(byte_vector& pixels)
{
    const double maximum = static_cast<double>(std::numeric_limits<Sample>::max());
    for (std::size_t i = 0; i + 3 * sizeof(Sample) <= pixels.size(); i += 3 * sizeof(Sample)) {
        ycbcr_to_rgb<Sample>(pixels.data() + i, maximum);
    }
}

// Each pair of pixels of a row stored as Y Y Cb Cr (the two pixels share
// their chroma) becomes two pixels of Y Cb Cr. A row of odd width ends with
// one pixel stored as Y Y Cb Cr of which the second Y is not used.
void expand_422(dicom_image& image)
{
    const std::size_t width = sample_width(image);
    const std::size_t pairs = (std::size_t(image.columns) + 1) / 2;
    const std::size_t stored_row = pairs * 4 * width;
    const std::size_t rows = std::size_t(image.rows) * static_cast<std::uint32_t>(image.frames);
    if (static_cast<unsigned __int128>(stored_row) * rows > image.pixels.size()) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    const std::size_t full_row = std::size_t(image.columns) * 3 * width;
    byte_vector full(full_row * rows, boost::container::default_init);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* in = image.pixels.data() + r * stored_row;
        std::uint8_t* out = full.data() + r * full_row;
        for (std::size_t x = 0; x < image.columns; ++x) {
            const std::uint8_t* pair = in + (x / 2) * 4 * width;
            std::memcpy(out + (x * 3) * width, pair + (x % 2) * width, width);
            std::memcpy(out + (x * 3 + 1) * width, pair + 2 * width, 2 * width);
        }
    }
    image.pixels = std::move(full);
}

// YCbCr pixels, interleaved by pixel, as RGB.
void ycbcr_pixels_to_rgb(dicom_image& image)
{
    switch (sample_width(image)) {
    case 1: convert_ycbcr<std::uint8_t>(image.pixels); break;
    case 2: convert_ycbcr<std::uint16_t>(image.pixels); break;
    default: convert_ycbcr<std::uint32_t>(image.pixels); break;
    }
}

// A text from the file as it can be shown in a message: bytes other than
// printable ASCII become \xNN escapes.
std::string printable(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    return out;
}

} // namespace
} // namespace impl

std::string dicom_transfer_syntax(const std::uint8_t* data, std::size_t size)
{
    // The meta header follows the 128-byte preamble and "DICM", always in
    // explicit VR little endian; its elements are walked until group 0002 ends.
    constexpr std::size_t start = 132;
    if (size < start || std::memcmp(data + 128, "DICM", 4) != 0) {
        return "unknown";
    }
    std::size_t at = start;
    while (at + 8 <= size) {
        const std::uint16_t group = std::uint16_t(data[at] | (data[at + 1] << 8));
        const std::uint16_t element = std::uint16_t(data[at + 2] | (data[at + 3] << 8));
        if (group != 0x0002) {
            break;
        }
        const char vr[2] = {char(data[at + 4]), char(data[at + 5])};
        const bool long_form = (vr[0] == 'O' && (vr[1] == 'B' || vr[1] == 'W')) || (vr[0] == 'S' && vr[1] == 'Q') ||
                               (vr[0] == 'U' && (vr[1] == 'N' || vr[1] == 'T'));
        std::uint64_t length = 0;
        std::size_t value = 0;
        if (long_form) {
            if (at + 12 > size) {
                break;
            }
            length = std::uint32_t(data[at + 8]) | (std::uint32_t(data[at + 9]) << 8) |
                     (std::uint32_t(data[at + 10]) << 16) | (std::uint32_t(data[at + 11]) << 24);
            value = at + 12;
        } else {
            length = std::uint16_t(data[at + 6] | (data[at + 7] << 8));
            value = at + 8;
        }
        if (length > size - value) {
            break;
        }
        if (element == 0x0010) {
            std::string uid(reinterpret_cast<const char*>(data + value), static_cast<std::size_t>(length));
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) {
                uid.pop_back();
            }
            const DcmXfer xfer(uid.c_str());
            if (xfer.getXfer() == EXS_Unknown) {
                return uid.empty() ? "unknown" : impl::printable(uid);
            }
            return uid + " (" + xfer.getXferName() + ")";
        }
        at = value + static_cast<std::size_t>(length);
    }
    return "unknown";
}

std::string dicom_failure_text(std::string_view codec_text, const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = codec_text.empty() ? std::string_view("Unable to decode pixel data") : codec_text;
    return std::string(text) + " [transfer syntax " + dicom_transfer_syntax(data, size) + "]";
}

std::vector<std::int64_t> dicom_pixel_shape(const dicom_image& image)
{
    std::vector<std::int64_t> shape;
    if (image.frames != 1) {
        shape.push_back(image.frames);
    }
    shape.push_back(image.rows);
    shape.push_back(image.columns);
    if (image.samples_per_pixel >= 2) {
        shape.push_back(image.samples_per_pixel);
    }
    return shape;
}

dicom_image dicom_decode(const std::uint8_t* data, std::size_t size)
{
    register_dicom_jpeg_decoders();

    impl::dicom_memory_stream stream(data, size);

    // Owned here so that it is released on every path, the throwing ones included.
    auto file = std::make_unique<DcmFileFormat>();
    file->transferInit();
    const OFCondition read_status = file->read(stream, EXS_Unknown, EGL_noChange, 4096);
    DcmDataset& dataset = *file->getDataset();
    // Asked before transferEnd(), which forgets how far each value was read.
    const bool pixels_read = impl::pixel_data_complete(dataset);
    file->transferEnd();
    // Values above the read limit are still unread; refuse declared lengths
    // that the input cannot hold before anything is loaded for them.
    if (!impl::lengths_fit(*file, stream.content_size())) {
        throw dicom_image_read_error("Error reading DICOM image.");
    }

    dicom_image image;
    image.rows = impl::read_u16(dataset, DCM_Rows);
    image.columns = impl::read_u16(dataset, DCM_Columns);
    image.samples_per_pixel = impl::read_u16(dataset, DCM_SamplesPerPixel);
    image.bits_allocated = impl::read_u16(dataset, DCM_BitsAllocated);
    const std::uint16_t pixel_representation = impl::read_u16(dataset, DCM_PixelRepresentation);
    image.dtype = impl::dtype_of(image.bits_allocated, pixel_representation != 0);
    // A file cut short or damaged before the end of its pixel data leaves a
    // value that was never filled: refuse it rather than hand out those
    // bytes. Damage after complete pixel data is tolerated.
    if (read_status.bad() && !pixels_read) {
        throw dicom_image_read_error(read_status.text());
    }

    // Number of Frames counts the frames whatever else the file holds (a
    // multi-frame file need not name a Frame Increment Pointer); without a
    // readable one the file holds one frame.
    Sint32 frames = 1;
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad()) {
        frames = 1;
    }
    if (frames < 0) {
        throw dicom_image_read_error("Error reading DICOM image.");
    }
    image.frames = frames;
    impl::read_geometry(dataset, image);
    if (image.frames == 0) {
        return image;
    }

    const E_TransferSyntax stored_xfer = dataset.getOriginalXfer();
    const DcmXfer stored(stored_xfer);
    if (stored.isEncapsulated() || stored.isReferenced()) {
        if (impl::is_jpeg2000(stored_xfer)) {
            impl::decode_jpeg2000_fragment(dataset, stored_xfer, image);
            impl::keep_dimensions_only(image);
            if (pixel_representation != 0) {
                impl::sign_extend(image, impl::read_u16(dataset, DCM_BitsStored));
            }
            return image;
        }
        if (!impl::decompressed_size_plausible(dataset, image, size) ||
            dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
            !dataset.canWriteXfer(EXS_LittleEndianExplicit)) {
            throw dicom_image_read_error("Unable to decode pixel data");
        }
    }

    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    if (dataset.findAndGetUint8Array(DCM_PixelData, pixels, &count, OFTrue).bad() || pixels == nullptr) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    const bool stored_natively = !(stored.isEncapsulated() || stored.isReferenced());
    if (stored_natively && count > stream.content_size()) {
        throw dicom_image_read_error("unable to read pixel data from dicom");
    }
    image.pixels.assign(pixels, pixels + count);
    if (image.bits_allocated == 1) {
        impl::unpack_bits(image);
        return image;
    }
    // The decoders leave colour as they found it, except the JPEG ones,
    // which give RGB and say so in the dataset.
    const std::string photometric = impl::photometric_of(dataset);
    const bool subsampled = photometric == "YBR_FULL_422" && image.samples_per_pixel == 3 && stored_natively;
    if (subsampled) {
        impl::expand_422(image);
    } else {
        impl::keep_dimensions_only(image);
    }
    // The library hands out words of 16 bits in the machine's order; the
    // halves of a 32-bit value stored big-endian are then still swapped.
    if (stored_natively && stored.getByteOrder() == EBO_BigEndian && image.bits_allocated == 32) {
        impl::swap_halves_of_32_bit_values(image.pixels);
    }
    if (!subsampled && impl::read_u16(dataset, DCM_PlanarConfiguration) == 1 && image.samples_per_pixel > 1) {
        impl::interleave_planes(image);
    }
    if (image.samples_per_pixel == 3 && (photometric == "YBR_FULL" || photometric == "YBR_FULL_422")) {
        impl::ycbcr_pixels_to_rgb(image);
    }
    return image;
}

} // namespace codecs
