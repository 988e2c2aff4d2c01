/*
 * Decodes generated DICOM files and compares pixels, attributes and refusals with what was
 * written. Files come from three sources: DCMTK's own writer through make_file and write_file, the
 * byte-level writer of dicom_test, and OpenJPEG codestreams placed in a DCMTK dataset as
 * fragments. decode returns the image, while decode_error turns the DICOM error into its text so
 * that refusals can be compared. Compressed files need the library's encoders registered first and
 * the dataset converted before it is written. That registration is global and carries over between
 * tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmimage/diregist.h> // colour images for the lossy encoder
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/oflog/oflog.h>
#include <openjpeg.h>
#include <unistd.h>

#include "base/logger.hpp"

#include "../support/dicom_writer.hpp"
#include "codecs/dicom_codec.hpp"
#include "codecs/exception.hpp"
#include "image_test_support.hpp"

namespace {

using codecs_test::bytes;

// What a generated DICOM file holds.
struct dicom_spec {
    // The defaults describe one unsigned 8-bit grey frame of 2 x 3 pixels, 6 bytes in all; a test
    // changes just the fields it is about. The values go into the file as given, even when they
    // contradict the pixels.
    Uint16 rows = 2;
    Uint16 columns = 3;
    Uint16 samples_per_pixel = 1;
    Uint16 bits_allocated = 8;
    Uint16 pixel_representation = 0;
    Uint16 bits_stored = 0; // 0: Bits Allocated
    int number_of_frames = 1;
    bool frame_increment_pointer = false;
    const char* orientation = nullptr; // e.g. "1\\0\\0\\0\\1\\0"
    const char* position = nullptr;
    bool with_pixels = true;
    long pixel_bytes = -1; // -1: what the dimensions need
};

std::size_t needed_bytes(const dicom_spec& s)
{
    // The product is taken in size_t so that large specs do not overflow int. With 300 x 400
    // pixels of 16 bits and 2 frames it is 480000. The division drops a remainder, so depths must
    // be multiples of 8 for an exact count.
    return std::size_t(s.rows) * s.columns * s.samples_per_pixel * std::size_t(s.number_of_frames) *
           (s.bits_allocated / 8u);
}

// Builds the dataset in memory; the caller owns the returned file, and the dataset pointer d
// belongs to it. The pixels are not compared with the attributes, which lets tests give too few
// bytes or none.
std::unique_ptr<DcmFileFormat> make_file(const dicom_spec& s, const bytes& pixels)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset* d = file->getDataset();
    char uid[100];
    d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    // The generator writes the new identifier into uid and returns that same buffer, so uid must
    // stay alive for the insertion.
    d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    d->putAndInsertUint16(DCM_Rows, s.rows);
    d->putAndInsertUint16(DCM_Columns, s.columns);
    d->putAndInsertUint16(DCM_SamplesPerPixel, s.samples_per_pixel);
    d->putAndInsertString(DCM_PhotometricInterpretation, s.samples_per_pixel == 3 ? "RGB" : "MONOCHROME2");
    if (s.samples_per_pixel == 3) {
        d->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    }
    d->putAndInsertUint16(DCM_BitsAllocated, s.bits_allocated);
    const Uint16 stored = s.bits_stored != 0 ? s.bits_stored : s.bits_allocated;
    d->putAndInsertUint16(DCM_BitsStored, stored);
    // High Bit is the index of the top stored bit: 13 stored bits give 12. Bits Stored falls back
    // to Bits Allocated when the spec leaves it at 0.
    d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(stored - 1));
    d->putAndInsertUint16(DCM_PixelRepresentation, s.pixel_representation);
    d->putAndInsertString(DCM_NumberOfFrames, std::to_string(s.number_of_frames).c_str());
    if (s.frame_increment_pointer) {
        d->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
    }
    if (s.orientation != nullptr) {
        d->putAndInsertString(DCM_ImageOrientationPatient, s.orientation);
    }
    if (s.position != nullptr) {
        d->putAndInsertString(DCM_ImagePositionPatient, s.position);
    }
    if (s.with_pixels) {
        // Above 8 bits the library gets 16-bit words and a count of words, not bytes, so that it
        // can swap them when the file is big endian. The reinterpretation takes the bytes of the
        // pattern in the machine's own order.
        if (s.bits_allocated <= 8) {
            d->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
        } else {
            d->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()),
                                       pixels.size() / 2);
        }
    }
    return file;
}

// Serialises the file into memory in the given transfer syntax. For a compressed syntax the
// dataset must already hold that representation, which is why the tests call chooseRepresentation
// beforehand.
bytes write_file(DcmFileFormat& file, E_TransferSyntax xfer)
{
    // A fixed 4 MiB: the stream writes into this memory and does not grow it, so a larger file
    // would end in a bad status.
    std::vector<char> buffer(1 << 22);
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    // transferInit resets the write state of the whole object tree and transferEnd closes it;
    // DCMTK needs the pair around each write.
    file.transferInit();
    const OFCondition status = file.write(out, xfer, EET_ExplicitLength, nullptr);
    file.transferEnd();
    EXPECT_TRUE(status.good()) << status.text();
    out.flush(); // a deflating writer holds back its last bytes until then
    void* written = nullptr;
    offile_off_t length = 0;
    // Hands out a pointer into buffer and the count of bytes written. The bytes are copied on
    // return because buffer is freed with the function.
    out.flushBuffer(written, length);
    const auto* begin = static_cast<const std::uint8_t*>(written);
    return bytes(begin, begin + length);
}

bytes make_dicom(const dicom_spec& s, const bytes& pixels, E_TransferSyntax xfer = EXS_LittleEndianExplicit)
{
    auto file = make_file(s, pixels);
    return write_file(*file, xfer);
}

codecs::dicom_image decode(const bytes& file)
{
    return codecs::dicom_decode(file.data(), file.size());
}

// Gives the message of the DICOM read error, or "no error" when decoding succeeds. An exception of
// another type passes through and fails the calling test.
std::string decode_error(const bytes& file)
{
    try {
        decode(file);
    } catch (const codecs::dicom_image_read_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(dicom_decode, reads_uncompressed_pixels_and_attributes)
{
    struct row {
        Uint16 bits;
        Uint16 representation;
        Uint16 samples;
        std::uint8_t dtype;
        E_TransferSyntax xfer;
    };
    // The dtype column shows the codes: 1, 2 and 3 for unsigned values of 8, 16 and 32 bits, and
    // 5, 6 and 7 for the signed ones. Three samples per pixel do not change the code.
    const row rows[] = {
        {8, 0, 1, 1, EXS_LittleEndianExplicit},  {8, 1, 1, 5, EXS_LittleEndianImplicit},
        {16, 0, 1, 2, EXS_LittleEndianExplicit}, {16, 1, 1, 6, EXS_BigEndianExplicit},
        {32, 0, 1, 3, EXS_LittleEndianExplicit}, {32, 1, 1, 7, EXS_LittleEndianExplicit},
        {8, 0, 3, 1, EXS_LittleEndianExplicit},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << " bits, signed " << r.representation << ", xfer " << r.xfer);
        dicom_spec s;
        s.bits_allocated = r.bits;
        s.pixel_representation = r.representation;
        s.samples_per_pixel = r.samples;
        const bytes pixels = codecs_test::pattern(needed_bytes(s));
        bytes file;
        if (r.bits == 32) {
            // At 32 bits make_file writes the attributes alone and the pixels are inserted
            // afterwards as plain bytes, going round its 16-bit branch.
            dicom_spec bare = s;
            bare.with_pixels = false;
            auto f = make_file(bare, {});
            f->getDataset()->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
            file = write_file(*f, r.xfer);
        } else {
            file = make_dicom(s, pixels, r.xfer);
        }
        const auto image = decode(file);
        EXPECT_EQ(image.rows, 2);
        EXPECT_EQ(image.columns, 3);
        EXPECT_EQ(image.samples_per_pixel, r.samples);
        EXPECT_EQ(image.bits_allocated, r.bits);
        EXPECT_EQ(image.dtype, r.dtype);
        EXPECT_EQ(image.frames, 1);
        // Holds for the big endian file too: the library swapped the words when writing, and the
        // decoder must give them back in the machine's order.
        EXPECT_EQ(codecs_test::to_bytes(image.pixels), pixels);
    }
}

// Files written byte by byte in every uncompressed layout; the pixels must
// come back as written: frames, rows, columns, samples by pixel, each value
// in the machine's byte order, and nothing past them.
TEST(dicom_decode, pixels_come_back_as_written)
{
    using dicom_test::syntax;
    // The specs vary byte order, depth, sign, plane layout, padding and size. Those called "loaded
    // on demand" have more than 4096 bytes of pixels, for example 40 * 50 * 2 * 3 = 12000, while 3
    // x 5 at 8 bits gives 15 bytes, an odd length that DICOM has to pad.
    const dicom_test::image_spec specs[] = {
        {.name = "8-bit, odd length padded", .rows = 3, .columns = 5},
        {.name = "8-bit signed, implicit VR", .transfer = syntax::implicit_little, .is_signed = true},
        {.name = "16-bit little endian", .bits = 16, .rows = 3, .columns = 4},
        {.name = "16-bit big endian", .transfer = syntax::explicit_big, .bits = 16, .rows = 3, .columns = 4},
        {.name = "16-bit big endian signed, loaded on demand",
         .transfer = syntax::explicit_big,
         .bits = 16,
         .is_signed = true,
         .rows = 40,
         .columns = 50,
         .frames = 3,
         .frame_increment_pointer = true},
        {.name = "32-bit little endian signed", .bits = 32, .is_signed = true},
        {.name = "32-bit big endian", .transfer = syntax::explicit_big, .bits = 32},
        {.name = "32-bit big endian, loaded on demand",
         .transfer = syntax::explicit_big,
         .bits = 32,
         .rows = 30,
         .columns = 40,
         .frames = 2,
         .frame_increment_pointer = true},
        {.name = "RGB by pixel, two frames", .samples = 3, .frames = 2, .frame_increment_pointer = true},
        {.name = "RGB by plane, odd length", .samples = 3, .planar = 1, .rows = 3, .columns = 3},
        {.name = "RGB by plane, 16-bit big endian, two frames",
         .transfer = syntax::explicit_big,
         .bits = 16,
         .samples = 3,
         .planar = 1,
         .rows = 3,
         .columns = 5,
         .frames = 2,
         .frame_increment_pointer = true},
        {.name = "RGB by plane, loaded on demand", .samples = 3, .planar = 1, .rows = 40, .columns = 60},
        {.name = "128 bytes of padding", .bits = 16, .rows = 64, .columns = 64, .extra_padding = 128},
        {.name = "frame increment pointer without number of frames",
         .frame_increment_pointer = true,
         .number_of_frames = false},
        {.name = "deflated, small", .transfer = syntax::deflated, .bits = 16},
        {.name = "deflated, larger than its compressed bytes",
         .transfer = syntax::deflated,
         .rows = 256,
         .columns = 512,
         .frames = 2,
         .frame_increment_pointer = true},
        {.name = "deflated RGB by plane, 32-bit",
         .transfer = syntax::deflated,
         .bits = 32,
         .samples = 3,
         .planar = 1,
         .rows = 20,
         .columns = 30,
         .frames = 2,
         .frame_increment_pointer = true},
    };
    for (const auto& spec : specs) {
        SCOPED_TRACE(spec.name);
        const bytes file = dicom_test::image_file(spec);
        codecs::dicom_image image;
        // The assertion is fatal, so a decode that throws ends the test here and the default-built
        // image is not compared.
        ASSERT_NO_THROW(image = decode(file));
        EXPECT_EQ(image.rows, spec.rows);
        EXPECT_EQ(image.columns, spec.columns);
        EXPECT_EQ(image.samples_per_pixel, spec.samples);
        EXPECT_EQ(image.frames, spec.frames);
        EXPECT_EQ(image.bits_allocated, spec.bits);
        EXPECT_EQ(codecs::dicom_pixel_shape(image), dicom_test::expected_shape(spec));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both vectors
        // on a mismatch, up to 262144 bytes for the largest spec.
        EXPECT_TRUE(codecs_test::to_bytes(image.pixels) == dicom_test::expected_pixels(spec));
    }
}

// Written by the library's own deflating writer: the dataset inflates to
// many times its stored size.
TEST(dicom_decode, a_large_deflated_file_decodes)
{
    dicom_spec s;
    s.rows = 300;
    s.columns = 400;
    s.bits_allocated = 16;
    s.number_of_frames = 2;
    s.frame_increment_pointer = true;
    bytes pixels(needed_bytes(s));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Runs of 512 equal bytes compress well; the value wraps after 256 runs, which does no
        // harm here. The assertion on the file size below makes sure that the dataset really
        // inflates to more than four times the file.
        pixels[i] = static_cast<std::uint8_t>(i / 512);
    }
    const bytes file = make_dicom(s, pixels, EXS_DeflatedLittleEndianExplicit);
    ASSERT_LT(file.size() * 4, pixels.size());
    const auto image = decode(file);
    EXPECT_EQ(image.frames, 2);
    EXPECT_TRUE(codecs_test::to_bytes(image.pixels) == pixels);
    // Cut short, it fails like any truncated file.
    EXPECT_NE(decode_error(bytes(file.begin(), file.end() - 100)), "no error");
}

// Multi-frame files need not name a Frame Increment Pointer.
TEST(dicom_decode, number_of_frames_gives_the_frames_with_or_without_a_frame_increment_pointer)
{
    dicom_spec s;
    s.number_of_frames = 5;
    const bytes pixels = codecs_test::pattern(needed_bytes(s));
    for (const bool pointer : {true, false}) {
        SCOPED_TRACE(pointer ? "with pointer" : "without pointer");
        // The last pass leaves the pointer switched off, so the short file after the loop is
        // tested without one.
        s.frame_increment_pointer = pointer;
        const auto image = decode(make_dicom(s, pixels));
        EXPECT_EQ(image.frames, 5);
        EXPECT_TRUE(codecs_test::to_bytes(image.pixels) == pixels);
        EXPECT_EQ(codecs::dicom_pixel_shape(image), (std::vector<std::int64_t>{5, 2, 3}));
    }
    // Fewer bytes than the frames need are refused, not cut to one frame.
    EXPECT_EQ(decode_error(make_dicom(s, bytes(pixels.begin(), pixels.begin() + 12))),
              "unable to read pixel data from dicom");
}

TEST(dicom_decode, zero_frames_give_no_pixels)
{
    // The file does hold 6 bytes of pixels. The frame count of zero decides, and the result is an
    // empty image, not an error.
    dicom_spec s;
    s.number_of_frames = 0;
    s.frame_increment_pointer = true;
    const auto image = decode(make_dicom(s, codecs_test::pattern(6)));
    EXPECT_EQ(image.frames, 0);
    EXPECT_TRUE(image.pixels.empty());
}

TEST(dicom_decode, reads_orientation_and_position_or_zeros)
{
    dicom_spec s;
    const bytes pixels = codecs_test::pattern(needed_bytes(s));
    const auto bare = decode(make_dicom(s, pixels));
    EXPECT_EQ(bare.orientation, (std::array<double, 6>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bare.position, (std::array<double, 3>{0, 0, 0}));
    // A backslash separates the values of a DICOM string, and C++ needs it doubled. Fractions and
    // negative numbers are included to show that they are parsed as decimals.
    s.orientation = "1\\0\\0\\0\\0.5\\-1";
    s.position = "-12.5\\3\\7";
    const auto placed = decode(make_dicom(s, pixels));
    EXPECT_EQ(placed.orientation, (std::array<double, 6>{1, 0, 0, 0, 0.5, -1}));
    EXPECT_EQ(placed.position, (std::array<double, 3>{-12.5, 3, 7}));
}

TEST(dicom_decode, refusals_carry_their_messages)
{
    // make is a function so that each file is built at the moment its row is checked. The messages
    // fall in two groups: one for a file or attribute that cannot be accepted, one for pixel data
    // that is missing or too short.
    struct row {
        const char* name;
        std::function<bytes()> make;
        const char* message;
    };
    const row rows[] = {
        {"12 bits allocated",
         [] {
             dicom_spec s;
             // 12 bits take the 16-bit branch of make_file, so the 12 bytes are stored as six
             // words. The depth itself is what is refused.
             s.bits_allocated = 12;
             return make_dicom(s, codecs_test::pattern(12));
         },
         "Error reading DICOM image."},
        {"not DICOM", [] { return bytes(300, 0x41); }, "Error reading DICOM image."},
        {"empty input", [] { return bytes{}; }, "Error reading DICOM image."},
        {"no pixel data",
         [] {
             dicom_spec s;
             s.with_pixels = false;
             return make_dicom(s, {});
         },
         "unable to read pixel data from dicom"},
        {"fewer pixel bytes than the dimensions need",
         [] {
             dicom_spec s;
             // 20 rows of 3 columns need 60 bytes and the file holds 6.
             s.rows = 20;
             return make_dicom(s, codecs_test::pattern(6));
         },
         "unable to read pixel data from dicom"},
        {"more frames than pixel bytes",
         [] {
             dicom_spec s;
             // 1000 frames of 6 bytes need 6000 bytes; the frame count must not be believed over
             // the 12 bytes present.
             s.number_of_frames = 1000;
             s.frame_increment_pointer = true;
             return make_dicom(s, codecs_test::pattern(12));
         },
         "unable to read pixel data from dicom"},
        {"damage after complete pixel data is tolerated",
         [] {
             dicom_spec s;
             bytes file = make_dicom(s, codecs_test::pattern(6));
             // Trailing padding whose length runs past the end.
             const bytes trailer = {0xFC, 0xFF, 0xFC, 0xFF, 'O', 'B', 0, 0, 0x00, 0x01, 0, 0, 1, 2};
             // The element declares 0x0100 = 256 bytes but 2 follow. It comes after the pixel
             // data, which is complete, so decoding still has all it needs.
             file.insert(file.end(), trailer.begin(), trailer.end());
             return file;
         },
         "no error"},
        {"negative number of frames",
         [] {
             dicom_spec s;
             // A negative count gives the general reading error, not the one for missing pixels,
             // so it is refused as an attribute.
             s.number_of_frames = -3;
             s.frame_increment_pointer = true;
             return make_dicom(s, codecs_test::pattern(6));
         },
         "Error reading DICOM image."},
    };
    for (const row& r : rows) {
        EXPECT_EQ(decode_error(r.make()), r.message) << r.name;
    }
}

TEST(dicom_decode, lossless_jpeg_decodes_through_the_registered_decoders)
{
    // The encoders alone are registered here; the test registers no decoder, so decode has to see
    // to that itself.
    DJEncoderRegistration::registerCodecs();
    for (const auto& [bits, samples] : {std::pair<Uint16, Uint16>{8, 1}, {16, 1}, {8, 3}}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << samples << " samples");
        dicom_spec s;
        s.rows = 16;
        s.columns = 24;
        s.bits_allocated = bits;
        s.samples_per_pixel = samples;
        const bytes pixels = codecs_test::pattern(needed_bytes(s));
        auto file = make_file(s, pixels);
        const DJ_RPLossless lossless;
        // Compresses the pixels inside the dataset. It has to come before write_file, which can
        // write the lossless syntax just because the dataset now holds it.
        ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless).good());
        const bytes encoded = write_file(*file, EXS_JPEGProcess14SV1);
        const auto image = decode(encoded);
        EXPECT_EQ(image.bits_allocated, bits);
        // Process 14 with selection value 1 is lossless, so the comparison is exact, for RGB as
        // well.
        EXPECT_EQ(codecs_test::to_bytes(image.pixels), pixels);
    }
}

// Values above the 4096-byte read limit are loaded only when asked for.
TEST(dicom_decode, large_pixel_data_is_loaded_on_demand)
{
    DJEncoderRegistration::registerCodecs();
    dicom_spec s;
    s.rows = 96;
    s.columns = 128;
    s.bits_allocated = 16;
    s.number_of_frames = 3;
    s.frame_increment_pointer = true;
    // 96 * 128 * 2 * 3 = 73728 bytes, far above the limit, so the value stays in the input stream
    // until the decoder asks for it.
    const bytes pixels = codecs_test::pattern(needed_bytes(s));
    const bytes native = make_dicom(s, pixels);
    EXPECT_EQ(codecs_test::to_bytes(decode(native).pixels), pixels);
    // The pixel data ends the file, so each cut shortens it: by one byte, by 100, and down to its
    // first 10 bytes.
    for (std::size_t cut : {std::size_t{1}, std::size_t{100}, pixels.size() - 10}) {
        EXPECT_NE(decode_error(bytes(native.begin(), native.end() - static_cast<std::ptrdiff_t>(cut))), "no error")
            << cut;
    }
    auto file = make_file(s, pixels);
    const DJ_RPLossless lossless;
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless).good());
    const auto image = decode(write_file(*file, EXS_JPEGProcess14SV1));
    EXPECT_EQ(image.frames, 3);
    EXPECT_EQ(codecs_test::to_bytes(image.pixels), pixels);
}

// A declared length that the input cannot hold is refused before the
// library allocates for it.
TEST(dicom_decode, oversized_declared_lengths_are_refused)
{
    dicom_spec s;
    s.rows = 64;
    s.columns = 80;
    bytes file = make_dicom(s, codecs_test::pattern(needed_bytes(s)));
    // The tag (7FE0,0010) in little endian, the type OB and two reserved bytes, as the explicit
    // syntax stores them. The 4-byte length comes right after these 8 bytes.
    const std::uint8_t pixel_tag[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0};
    const auto at = std::search(file.begin(), file.end(), std::begin(pixel_tag), std::end(pixel_tag));
    ASSERT_NE(at, file.end());
    const std::size_t length_offset = static_cast<std::size_t>(at - file.begin()) + 8;
    // Two lengths of about 2 and 4 GiB, and one just larger than the whole file. 0xFFFFFFFF is not
    // used, because DICOM reserves it for an undefined length.
    for (std::uint32_t length : {0x7FFFFFF0u, 0xFFFFFFF0u, static_cast<std::uint32_t>(file.size() + 2)}) {
        bytes mutated = file;
        // Copies the length in the machine's byte order, which matches the file on a little endian
        // machine.
        std::memcpy(mutated.data() + length_offset, &length, 4);
        EXPECT_NE(decode_error(mutated), "no error") << length;
    }
}

TEST(dicom_decode, compressed_files_claiming_huge_images_are_refused_before_decoding)
{
    DJEncoderRegistration::registerCodecs();
    dicom_spec s;
    s.rows = 16;
    s.columns = 16;
    auto file = make_file(s, codecs_test::pattern(needed_bytes(s)));
    const DJ_RPLossless lossless;
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless).good());
    // Rewritten attributes: a decoder would size its output from them.
    file->getDataset()->putAndInsertString(DCM_NumberOfFrames, "2000000000");
    EXPECT_EQ(decode_error(write_file(*file, EXS_JPEGProcess14SV1)), "Unable to decode pixel data");
}

// Encoded by the library's own RLE encoder; the decoded pixels must be the
// ones given to it.
TEST(dicom_decode, rle_lossless_decodes_to_the_encoded_pixels)
{
    // RLE has its own registration, separate from the JPEG encoders used in the other tests.
    DcmRLEEncoderRegistration::registerCodecs();
    struct row {
        Uint16 bits;
        Uint16 representation;
        Uint16 samples;
        int frames;
        std::uint8_t dtype;
    };
    const row rows[] = {
        {8, 0, 1, 1, 1}, {16, 0, 1, 1, 2}, {16, 1, 1, 2, 6}, {8, 0, 3, 1, 1}, {32, 1, 1, 1, 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << " bits, signed " << r.representation << ", " << r.samples
                                        << " samples, " << r.frames << " frames");
        dicom_spec s;
        // 7 * 9 = 63 pixels make an odd number of bytes at 8 bits, so padding left in the decoded
        // result would break the comparison.
        s.rows = 7;
        s.columns = 9;
        s.bits_allocated = r.bits;
        s.pixel_representation = r.representation;
        s.samples_per_pixel = r.samples;
        s.number_of_frames = r.frames;
        s.frame_increment_pointer = r.frames > 1;
        const bytes pixels = codecs_test::pattern(needed_bytes(s));
        std::unique_ptr<DcmFileFormat> file;
        if (r.bits == 32) {
            dicom_spec bare = s;
            bare.with_pixels = false;
            file = make_file(bare, {});
            file->getDataset()->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
        } else {
            file = make_file(s, pixels);
        }
        // RLE takes no encoding parameters, hence the null pointer. As with JPEG, the conversion
        // must come before the write.
        ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_RLELossless, nullptr).good());
        const bytes encoded = write_file(*file, EXS_RLELossless);
        const auto image = decode(encoded);
        EXPECT_EQ(image.dtype, r.dtype);
        EXPECT_EQ(image.frames, r.frames);
        EXPECT_TRUE(codecs_test::to_bytes(image.pixels) == pixels);
    }
}

// OpenJPEG's encoder writing a bare codestream of one component.
bytes encode_j2k(std::uint32_t width, std::uint32_t height, std::uint32_t precision, const std::vector<int>& samples,
                 bool is_signed = false)
{
    // samples must hold width * height values, row by row; nothing here checks that. The zeroed
    // descriptor leaves offsets at 0, and a step of 1 in both directions means no subsampling.
    opj_image_cmptparm_t component{};
    component.dx = component.dy = 1;
    component.w = width;
    component.h = height;
    component.prec = precision;
    component.sgnd = is_signed ? 1 : 0;
    opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
    // opj_image_create takes the size from the component alone, so the extent of the image on the
    // reference grid has to be set by hand.
    image->x1 = width;
    image->y1 = height;
    std::copy(samples.begin(), samples.end(), image->comps[0].data);
    opj_cparameters_t settings;
    // The default settings code without loss, which the tests rely on when they compare samples
    // exactly.
    opj_set_default_encoder_parameters(&settings);
    settings.numresolution = 1; // the images are tiny
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    EXPECT_TRUE(opj_setup_encoder(codec, &settings, image));
    // Collects the output. data and position are kept apart because the encoder may seek back to
    // fill in a length it could not know earlier; a write then replaces bytes in the middle, and
    // data grows just when the write goes past its end.
    struct sink_state {
        bytes data;
        std::size_t position = 0;
    } sink;
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    // The callbacks capture nothing, so they convert to the C function pointers the library wants,
    // and the state arrives through user.
    opj_stream_set_write_function(stream, [](void* buffer, OPJ_SIZE_T n, void* user) -> OPJ_SIZE_T {
        auto* s = static_cast<sink_state*>(user);
        if (s->data.size() < s->position + n) {
            s->data.resize(s->position + n);
        }
        std::memcpy(s->data.data() + s->position, buffer, n);
        s->position += n;
        return n;
    });
    opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_OFF_T {
        static_cast<sink_state*>(user)->position += static_cast<std::size_t>(n);
        return n;
    });
    opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_BOOL {
        static_cast<sink_state*>(user)->position = static_cast<std::size_t>(n);
        return OPJ_TRUE;
    });
    // The state is on the stack, so no function to free it is given. It must outlive the stream,
    // which is destroyed before the function returns.
    opj_stream_set_user_data(stream, &sink, nullptr);
    EXPECT_TRUE(opj_start_compress(codec, image, stream));
    EXPECT_TRUE(opj_encode(codec, stream));
    EXPECT_TRUE(opj_end_compress(codec, stream));
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return sink.data;
}

// A DICOM file whose pixel data is the given fragments after an empty offset table.
bytes make_jpeg2000_dicom(const dicom_spec& s, const std::vector<bytes>& fragments)
{
    // Copies the fields that matter for one grey component; samples per pixel stays at 1, and no
    // Frame Increment Pointer is written even with several frames.
    auto file = make_file({.rows = s.rows,
                           .columns = s.columns,
                           .bits_allocated = s.bits_allocated,
                           .pixel_representation = s.pixel_representation,
                           .bits_stored = s.bits_stored,
                           .number_of_frames = s.number_of_frames,
                           .with_pixels = false},
                          {});
    // Ownership moves along the chain with each call: items go to the sequence, the sequence to
    // the pixel data, the pixel data to the dataset and so to file. None of them may be deleted
    // here.
    auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    // The first item of a pixel sequence is the offset table. It stays empty, so a reader has to
    // find the frames from the fragments.
    sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
    for (const bytes& fragment : fragments) {
        auto* item = new DcmPixelItem(DCM_PixelItemTag);
        bytes even = fragment;
        // DICOM values have an even length, so an odd codestream gets a zero byte, which comes
        // after its end marker.
        if (even.size() % 2 != 0) {
            even.push_back(0);
        }
        item->putUint8Array(even.data(), static_cast<Uint32>(even.size()));
        sequence->insert(item);
    }
    auto* pixel_data = new DcmPixelData(DCM_PixelData);
    // Declares the fragments to be the original data in this syntax, so the library writes them as
    // they are and needs no JPEG 2000 encoder.
    pixel_data->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
    file->getDataset()->insert(pixel_data);
    return write_file(*file, EXS_JPEG2000LosslessOnly);
}

// Samples keep the precision and the sign that Bits Allocated and Pixel
// Representation give, as the codestream holds them.
TEST(dicom_decode, jpeg2000_keeps_precision_and_sign)
{
    struct row {
        const char* name;
        Uint16 bits;
        Uint16 representation;
        std::uint32_t precision;
        std::uint8_t dtype;
        std::vector<int> samples;
    };
    // In the 12-bit rows Bits Stored is left at its default, so the header says 16 while the
    // codestream says 12. The signed row then shows that -2048 arrives as a 16-bit -2048 and not
    // as 2048.
    const row rows[] = {
        {"16-bit unsigned", 16, 0, 16, 2, {0, 1, 127, 2145, 40000, 65535}},
        {"16-bit signed", 16, 1, 16, 6, {-32768, -1024, -1, 0, 1500, 32767}},
        {"12 bits stored in 16", 16, 0, 12, 2, {0, 4095, 17, 2048, 1000, 3}},
        {"signed 12 bits stored in 16", 16, 1, 12, 6, {-2048, -7, 0, 2047, 5, -300}},
        {"8-bit", 8, 0, 8, 1, {0, 255, 128, 7, 99, 200}},
        {"8-bit signed", 8, 1, 8, 5, {-128, 127, -1, 0, 50, -60}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dicom_spec s;
        s.rows = 2;
        s.columns = 3;
        s.bits_allocated = r.bits;
        s.pixel_representation = r.representation;
        const auto image =
            decode(make_jpeg2000_dicom(s, {encode_j2k(3, 2, r.precision, r.samples, r.representation != 0)}));
        EXPECT_EQ(image.bits_allocated, r.bits);
        EXPECT_EQ(image.dtype, r.dtype);
        ASSERT_EQ(image.pixels.size(), r.samples.size() * (r.bits / 8u));
        for (std::size_t i = 0; i < r.samples.size(); ++i) {
            std::int64_t got = 0;
            if (r.bits == 16) {
                std::uint16_t u = 0;
                // memcpy avoids an unaligned read from the byte buffer. The cast to a signed type
                // follows when the row is signed, so 0xFFFF reads as -1.
                std::memcpy(&u, image.pixels.data() + 2 * i, 2);
                got = r.representation != 0 ? std::int64_t(static_cast<std::int16_t>(u)) : std::int64_t(u);
            } else {
                const std::uint8_t u = image.pixels[i];
                got = r.representation != 0 ? std::int64_t(static_cast<std::int8_t>(u)) : std::int64_t(u);
            }
            EXPECT_EQ(got, r.samples[i]) << i;
        }
    }
}

// A signed image's samples hold Bits Stored bits of two's complement,
// whether the codestream calls its samples signed or not.
TEST(dicom_decode, jpeg2000_samples_of_a_signed_image_take_the_sign_of_bits_stored)
{
    // Both lists describe the same 13-bit patterns. With the sign bit set, 2^13 = 8192 is taken
    // off: 4096 becomes -4096, 8191 becomes -1 and 6192 becomes -2000, while 4095 stays.
    const std::vector<int> as_unsigned = {0, 4095, 4096, 8191, 6192, 1896};
    const std::vector<int> as_signed = {0, 4095, -4096, -1, -2000, 1896};
    for (const bool codestream_signed : {false, true}) {
        SCOPED_TRACE(codestream_signed ? "codestream signed" : "codestream unsigned");
        dicom_spec s;
        s.bits_allocated = 16;
        s.bits_stored = 13;
        s.pixel_representation = 1;
        const auto image = decode(make_jpeg2000_dicom(
            s, {encode_j2k(3, 2, 13, codestream_signed ? as_signed : as_unsigned, codestream_signed)}));
        EXPECT_EQ(image.dtype, 6);
        ASSERT_EQ(image.pixels.size(), as_signed.size() * 2);
        for (std::size_t i = 0; i < as_signed.size(); ++i) {
            std::int16_t got = 0;
            std::memcpy(&got, image.pixels.data() + 2 * i, 2);
            EXPECT_EQ(got, as_signed[i]) << i;
        }
    }
    // An unsigned image keeps the codestream's values.
    dicom_spec s;
    s.bits_allocated = 16;
    s.bits_stored = 13;
    const auto image = decode(make_jpeg2000_dicom(s, {encode_j2k(3, 2, 13, as_unsigned)}));
    for (std::size_t i = 0; i < as_unsigned.size(); ++i) {
        std::uint16_t got = 0;
        std::memcpy(&got, image.pixels.data() + 2 * i, 2);
        // Here 4096 and above must not be turned negative, because Pixel Representation is 0.
        EXPECT_EQ(got, as_unsigned[i]) << i;
    }
}

// One fragment per frame: every frame is decoded, in order.
TEST(dicom_decode, jpeg2000_frames_of_one_fragment_each_all_decode)
{
    dicom_spec s;
    s.number_of_frames = 2;
    const std::vector<int> first = {1, 2, 3, 4, 5, 6};
    const std::vector<int> second = {60, 50, 40, 30, 20, 10};
    const auto image = decode(make_jpeg2000_dicom(s, {encode_j2k(3, 2, 8, first), encode_j2k(3, 2, 8, second)}));
    EXPECT_EQ(image.frames, 2);
    EXPECT_EQ(codecs::dicom_pixel_shape(image), (std::vector<std::int64_t>{2, 2, 3}));
    EXPECT_EQ(codecs_test::to_bytes(image.pixels), (bytes{1, 2, 3, 4, 5, 6, 60, 50, 40, 30, 20, 10}));
    // A fragment short of the frames counted is refused.
    EXPECT_EQ(decode_error(make_jpeg2000_dicom(s, {encode_j2k(3, 2, 8, first)})),
              "unable to read pixel data from dicom");
}

TEST(dicom_decode, jpeg2000_without_a_fragment_fails)
{
    dicom_spec s;
    // The sequence then consists of the empty offset table alone.
    EXPECT_NE(decode_error(make_jpeg2000_dicom(s, {})), "no error");
    // A codestream smaller than the rows and columns claim is refused too.
    s.rows = 40;
    // 40 rows of 3 columns need 120 samples, and the codestream holds 6.
    EXPECT_EQ(decode_error(make_jpeg2000_dicom(s, {encode_j2k(3, 2, 8, std::vector<int>(6, 7))})),
              "unable to read pixel data from dicom");
}

// A file of the given attributes whose pixel data holds `pixel_bytes` as
// they are, written byte by byte.
bytes raw_pixel_file(std::uint16_t rows, std::uint16_t columns, std::uint16_t samples, std::uint16_t bits,
                     const char* photometric, const std::vector<std::uint8_t>& pixel_bytes, int frames = 1)
{
    // The elements are added in ascending order of their tags, as a DICOM dataset requires; a new
    // one has to go in at its place.
    dicom_test::dataset_writer d;
    d.add_text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    d.add_text(0x0008, 0x0018, "UI", "1.2.3.4.5.6.7");
    d.add_us(0x0028, 0x0002, samples);
    d.add_text(0x0028, 0x0004, "CS", photometric);
    if (samples > 1) {
        // Planar Configuration 0, samples stored pixel by pixel. It is written just for images of
        // more than one sample.
        d.add_us(0x0028, 0x0006, 0);
    }
    if (frames != 1) {
        d.add_text(0x0028, 0x0008, "IS", std::to_string(frames));
        // The pointer names (0018,1063), Frame Time. Both frame elements are left out for a single
        // frame.
        d.add_at(0x0028, 0x0009, 0x0018, 0x1063);
    }
    d.add_us(0x0028, 0x0010, rows);
    d.add_us(0x0028, 0x0011, columns);
    d.add_us(0x0028, 0x0100, bits);
    d.add_us(0x0028, 0x0101, bits);
    // One value serves as Bits Allocated and Bits Stored, and High Bit follows from it: 0 for
    // bitmaps, 7 for bytes.
    d.add_us(0x0028, 0x0102, static_cast<std::uint16_t>(bits - 1));
    d.add_us(0x0028, 0x0103, 0);
    // The bytes are widened to the value type of the writer but still go out as one byte each,
    // whatever bits says.
    d.add_pixels(1, std::vector<std::uint64_t>(pixel_bytes.begin(), pixel_bytes.end()));
    return d.file(dicom_test::syntax::explicit_little);
}

// One bit per pixel, the first pixel in the lowest bit, frames not padded
// to a byte: every pixel becomes a byte 0 or 1.
TEST(dicom_decode, bitmaps_unpack_to_one_byte_per_pixel)
{
    // Two frames of 3 x 5 pixels: 30 bits in 4 bytes, the second frame
    // starting in the middle of the second byte.
    const std::vector<std::uint8_t> expected = {
        1, 0, 1, 1, 0, /**/ 0, 0, 0, 1, 1, /**/ 1, 1, 1, 1, 1, // frame 0
        0, 1, 0, 0, 0, /**/ 1, 0, 0, 1, 0, /**/ 0, 0, 1, 1, 1, // frame 1
    };
    std::vector<std::uint8_t> packed((expected.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Pixel i goes to bit i % 8 of byte i / 8. The first eight pixels 1, 0, 1, 1, 0, 0, 0, 0
        // give 1 + 4 + 8 = 0x0D. Pixel 15, the first of frame 1, is the top bit of 0x7F and is 0.
        packed[i / 8] |= static_cast<std::uint8_t>(expected[i] << (i % 8));
    }
    ASSERT_EQ(packed, (std::vector<std::uint8_t>{0x0D, 0x7F, 0x91, 0x38}));
    const auto image = decode(raw_pixel_file(3, 5, 1, 1, "MONOCHROME2", packed, 2));
    EXPECT_EQ(image.dtype, 1);
    EXPECT_EQ(image.frames, 2);
    EXPECT_EQ(codecs::dicom_pixel_shape(image), (std::vector<std::int64_t>{2, 3, 5}));
    EXPECT_EQ(codecs_test::to_bytes(image.pixels), expected);
    // A single frame of 2 x 3 pixels in one byte.
    const auto small = decode(raw_pixel_file(2, 3, 1, 1, "MONOCHROME2", {0b0010'1001}));
    EXPECT_EQ(codecs_test::to_bytes(small.pixels), (std::vector<std::uint8_t>{1, 0, 0, 1, 0, 1}));
    // Fewer bytes than the bits need.
    EXPECT_EQ(decode_error(raw_pixel_file(4, 5, 1, 1, "MONOCHROME2", {0xFF, 0xFF})),
              "unable to read pixel data from dicom");
}

// YCbCr by the JFIF equations, the expected values worked out by hand:
// R = Y + 1.402 (Cr - 128), G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128),
// B = Y + 1.772 (Cb - 128), rounded and clamped to 0..255.
TEST(dicom_decode, ycbcr_comes_back_as_rgb)
{
    // Four rows of four pixels, pairs sharing chroma: Y0 Y1 Cb Cr.
    const std::vector<std::uint8_t> subsampled = {
        128, 200, 128, 128, /**/ 76,  30,  85,  255, // grey pair; red-ish pair
        150, 29,  255, 107, /**/ 0,   255, 128, 128, // blue-ish pair; black and white
        10,  20,  128, 128, /**/ 100, 100, 60,  200, 255, 0, 0, 0, /**/ 50, 60, 255, 0,
    };
    // Worked for 76, 85, 255: red is 76 + 1.402 * 127 = 254.05, green is 76 + 14.8 - 90.7 = 0.1
    // and blue is 76 - 76.2 = -0.2, which gives 254, 0, 0 after rounding and clamping. Its
    // neighbour shares the chroma but has a luma of 30, so red falls to 208.
    const std::vector<std::uint8_t> expected = {
        128, 128, 128, /**/ 200, 200, 200, /**/ 254, 0,  0,   /**/ 208, 0,   0,
        121, 121, 255, /**/ 0,   0,   254, /**/ 0,   0,  0,   /**/ 255, 255, 255,
        10,  10,  10,  /**/ 20,  20,  20,  /**/ 201, 72, 0,   /**/ 201, 72,  0,
        76,  255, 28,  /**/ 0,   135, 0,   /**/ 0,   98, 255, /**/ 0,   108, 255,
    };
    // 16 pixels make 8 pairs of 4 bytes, 32 in all, where full RGB would take 48. The shape still
    // reports three samples per pixel.
    const auto image = decode(raw_pixel_file(4, 4, 3, 8, "YBR_FULL_422", subsampled));
    EXPECT_EQ(image.samples_per_pixel, 3);
    EXPECT_EQ(codecs::dicom_pixel_shape(image), (std::vector<std::int64_t>{4, 4, 3}));
    EXPECT_EQ(codecs_test::to_bytes(image.pixels), expected);

    // Without subsampling every pixel has its own chroma.
    const std::vector<std::uint8_t> full = {128, 128, 128, 76, 85, 255, 150, 255, 107, 0, 128, 128};
    const auto full_image = decode(raw_pixel_file(2, 2, 3, 8, "YBR_FULL", full));
    EXPECT_EQ(codecs_test::to_bytes(full_image.pixels),
              (std::vector<std::uint8_t>{128, 128, 128, 254, 0, 0, 121, 121, 255, 0, 0, 0}));
    // An odd width: the last pixel of a row is stored as a pair.
    const std::vector<std::uint8_t> odd = {128, 200, 128, 128, 90, 0, 128, 128};
    // Three pixels take two pairs, 8 bytes. The second luma of the last pair, 0, is filler and
    // must not appear in the result.
    const auto odd_image = decode(raw_pixel_file(1, 3, 3, 8, "YBR_FULL_422", odd));
    EXPECT_EQ(codecs_test::to_bytes(odd_image.pixels),
              (std::vector<std::uint8_t>{128, 128, 128, 200, 200, 200, 90, 90, 90}));
    // Fewer bytes than the pairs need.
    EXPECT_EQ(decode_error(raw_pixel_file(4, 4, 3, 8, "YBR_FULL_422", std::vector<std::uint8_t>(20, 1))),
              "unable to read pixel data from dicom");
}

// Colour JPEG baseline as the library encodes it, in YCbCr and in RGB: the
// pixels come back as RGB near the ones encoded.
// Colour JPEG baseline as the library encodes it, in YCbCr and in RGB, small
// and with fragments above the read limit: the pixels come back as RGB near
// the ones encoded.
TEST(dicom_decode, colour_jpeg_baseline_decodes_to_rgb)
{
    struct size {
        Uint16 rows;
        Uint16 columns;
    };
    for (const auto colour : {ECC_lossyYCbCr, ECC_lossyRGB}) {
        for (const size& extent : {size{16, 24}, size{200, 240}}) {
            SCOPED_TRACE(testing::Message()
                         << (colour == ECC_lossyRGB ? "RGB " : "YCbCr ") << extent.rows << " x " << extent.columns);
            // registerCodecs does nothing while the encoders are registered, so the earlier
            // registration has to be dropped before the new colour setting can take effect.
            DJEncoderRegistration::cleanup();
            DJEncoderRegistration::registerCodecs(colour);
            dicom_spec s;
            s.rows = extent.rows;
            s.columns = extent.columns;
            s.samples_per_pixel = 3;
            bytes pixels(needed_bytes(s));
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const std::size_t pixel = i / 3;
                const std::size_t x = pixel % s.columns;
                const std::size_t y = pixel / s.columns;
                // A smooth image with a little texture, so that the
                // encoder's loss stays small.
                pixels[i] = static_cast<std::uint8_t>(10 + x * 60 / s.columns + y * 40 / s.rows + 60 * (i % 3) +
                                                      (x * 7 + y * 13) % 5);
            }
            auto file = make_file(s, pixels);
            const DJ_RPLossy quality(95);
            const OFCondition encoded_status = file->getDataset()->chooseRepresentation(EXS_JPEGProcess1, &quality);
            ASSERT_TRUE(encoded_status.good()) << encoded_status.text();
            const bytes encoded = write_file(*file, EXS_JPEGProcess1);
            codecs::dicom_image image;
            // The text after << is evaluated just on failure; it decodes a second time to get the
            // message.
            ASSERT_NO_THROW(image = decode(encoded)) << decode_error(encoded);
            EXPECT_EQ(image.samples_per_pixel, 3);
            ASSERT_EQ(image.pixels.size(), pixels.size());
            int worst = 0;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                worst = std::max(worst, std::abs(int(image.pixels[i]) - int(pixels[i])));
            }
            // Lossy coding rules out equality, so the largest difference of any sample is bounded
            // instead. 12 is well below the distance of 60 between channels.
            EXPECT_LE(worst, 12);
            if (extent.rows > 100) {
                // Makes sure that the larger image does exceed the 4096-byte read limit; otherwise
                // it would take the same path as the small one.
                EXPECT_GT(encoded.size(), 2u * 4096u);
            }
        }
    }
    // Puts the default colour setting back for the tests that run later in the same process.
    DJEncoderRegistration::cleanup();
    DJEncoderRegistration::registerCodecs();
}

TEST(dicom_decode, transfer_syntax_is_named_from_the_meta_header)
{
    dicom_spec s;
    const bytes plain = make_dicom(s, codecs_test::pattern(needed_bytes(s)));
    EXPECT_EQ(codecs::dicom_transfer_syntax(plain.data(), plain.size()),
              "1.2.840.10008.1.2.1 (Little Endian Explicit)");
    DcmRLEEncoderRegistration::registerCodecs();
    auto file = make_file(s, codecs_test::pattern(needed_bytes(s)));
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_RLELossless, nullptr).good());
    const bytes rle = write_file(*file, EXS_RLELossless);
    EXPECT_EQ(codecs::dicom_transfer_syntax(rle.data(), rle.size()), "1.2.840.10008.1.2.5 (RLE Lossless)");
    const bytes junk(300, 0x41);
    // Input without a readable header gives "unknown" and does not throw. 140 bytes end 8 bytes
    // after the 128-byte preamble and the 4-byte mark, inside the meta header and before the
    // syntax is named.
    EXPECT_EQ(codecs::dicom_transfer_syntax(junk.data(), junk.size()), "unknown");
    EXPECT_EQ(codecs::dicom_transfer_syntax(plain.data(), 140), "unknown");
}

// Keeps the log records it receives so that a test can look through them afterwards. The mutex
// guards the list because a logger may be called from several threads; entries returns a copy made
// under the lock. The string from name is what the registry's remove is called with.
class recording_sink final : public base::logger_adapter {
public:
    struct entry {
        int level;
        std::string logger;
        std::string message;
    };
    std::string name() const override { return "dicom-test"; }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, logger, message});
    }
    std::vector<entry> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<entry> entries_;
};

// Standard error pointed at a temporary file for the life of the object.
class stderr_capture {
public:
    // file_ is declared before saved_, so it is opened first. saved_ keeps a duplicate of the real
    // standard error to go back to.
    stderr_capture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO))
    {
        // Text buffered before the capture has to go to the real standard error, not into the
        // file.
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~stderr_capture()
    {
        restore();
        std::fclose(file_);
    }
    std::string text()
    {
        // Ends the capture before reading, which also pushes buffered text into the file. Output
        // after this call goes to the real standard error again.
        restore();
        std::string out;
        std::rewind(file_);
        // c is an int so that EOF stays distinct from a byte of 0xFF.
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            out.push_back(static_cast<char>(c));
        }
        return out;
    }

private:
    void restore()
    {
        // text and the destructor both come here. Setting saved_ to -1 makes the second call do
        // nothing, so the descriptor is closed once. The flushes must come before dup2, while the
        // descriptor still points at the file.
        if (saved_ >= 0) {
            std::fflush(stderr);
            std::cerr.flush();
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_;
    int saved_;
};

// The library's log goes to the system's log under the root component
// logger, warnings at debug level and errors at info level, and nothing to
// standard error.
TEST(dicom_decode, library_log_goes_to_the_system_log_not_to_stderr)
{
    // Has to run before the probes, because the library's log is redirected as part of this
    // registration.
    codecs::register_dicom_jpeg_decoders();
    auto sink = std::make_shared<recording_sink>();
    base::logger_registry::add(sink);
    std::string printed;
    {
        stderr_capture capture;
        OFLOG_WARN(DCM_dcmdataLogger, "probe warning");
        OFLOG_ERROR(DCM_dcmdataLogger, "probe error");
        OFLOG_DEBUG(DCM_dcmdataLogger, "probe debug");
        // A file cut inside its pixel data, which the library reports.
        dicom_spec s;
        s.rows = 64;
        s.columns = 64;
        const bytes file = make_dicom(s, codecs_test::pattern(needed_bytes(s)));
        EXPECT_NE(decode_error(bytes(file.begin(), file.end() - 100)), "no error");
        // Read inside the block, while the capture exists. The check on it waits until standard
        // error is back.
        printed = capture.text();
    }
    base::logger_registry::remove("dicom-test");
    EXPECT_EQ(printed, "");
    // A copy that lives to the end of the test, since find returns pointers into it.
    const auto entries = sink->entries();
    const auto find = [&](const std::string& text) -> const recording_sink::entry* {
        for (const auto& e : entries) {
            if (e.message.find(text) != std::string::npos) {
                return &e;
            }
        }
        return nullptr;
    };
    const auto* warning = find("probe warning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->level, base::log_level::debug);
    EXPECT_EQ(warning->logger, "morvenic");
    const auto* error = find("probe error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->level, base::log_level::info);
    // Below the library's warning level nothing is passed on.
    EXPECT_EQ(find("probe debug"), nullptr);
}

// Every cut and many single-byte mutations of small files either fail with
// the DICOM error or give pixels that cover the dimensions they report.
TEST(dicom_decode, truncated_and_mutated_files_fail_cleanly)
{
    codecs::register_dicom_jpeg_decoders(); // the library's reports of damaged files go to the log
    DJEncoderRegistration::registerCodecs();
    dicom_spec s;
    s.bits_allocated = 16;
    s.number_of_frames = 2;
    s.frame_increment_pointer = true;
    const bytes plain = make_dicom(s, codecs_test::pattern(needed_bytes(s)));
    auto jpeg_file = make_file(s, codecs_test::pattern(needed_bytes(s)));
    const DJ_RPLossless lossless;
    ASSERT_TRUE(jpeg_file->getDataset()->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless).good());
    const bytes jpeg = write_file(*jpeg_file, EXS_JPEGProcess14SV1);
    const bytes j2k =
        make_jpeg2000_dicom({.rows = 2, .columns = 3, .bits_allocated = 8}, {encode_j2k(3, 2, 8, {1, 2, 3, 4, 5, 6})});

    // Decodes one damaged input. Success is accepted if the buffer covers the reported dimensions,
    // and so is a refusal by a codecs exception with a text; any other exception escapes and fails
    // the test.
    auto check = [](const bytes& data, const std::string& what) {
        // An exact-size copy so that reading past the end is caught.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[data.empty() ? 1 : data.size()]);
        std::copy(data.begin(), data.end(), copy.get());
        try {
            const auto image = codecs::dicom_decode(copy.get(), data.size());
            const std::size_t needed = std::size_t(image.rows) * image.columns * image.samples_per_pixel *
                                       std::size_t(image.frames) * (image.bits_allocated / 8u);
            EXPECT_GE(image.pixels.size(), needed) << what;
        } catch (const codecs::exception& e) {
            // the DICOM error, or the JPEG 2000 decoder's own refusal
            EXPECT_STRNE(e.what(), "") << what;
        }
    };
    // Cut inside the pixel data, which ends the file: never decoded.
    for (std::size_t n = plain.size() - needed_bytes(s); n < plain.size(); ++n) {
        EXPECT_NE(decode_error(bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n))), "no error")
            << "cut at " << n;
    }
    const bytes deflated = dicom_test::image_file({.transfer = dicom_test::syntax::deflated,
                                                   .bits = 16,
                                                   .rows = 4,
                                                   .columns = 6,
                                                   .frames = 2,
                                                   .frame_increment_pointer = true});
    for (const bytes* file : {&plain, &jpeg, &j2k, &deflated}) {
        for (std::size_t n = 0; n < file->size(); ++n) {
            check(bytes(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(n)), "cut at " + std::to_string(n));
        }
        // Starts after the 128-byte preamble, whose content DICOM leaves free, so changes there
        // would test nothing.
        for (std::size_t offset = 128; offset < file->size(); ++offset) {
            // 0xFF inverts the whole byte and gives large changes in lengths and tags; 0x01
            // changes the lowest bit and gives values that are off by one.
            for (std::uint8_t flip : {0xFF, 0x01}) {
                bytes mutated = *file;
                mutated[offset] ^= flip;
                check(mutated, "mutated at " + std::to_string(offset));
            }
        }
    }
}

} // namespace
