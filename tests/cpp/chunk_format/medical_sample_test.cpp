/*
 * Builds DICOM files in memory, passes them to decode_sample with the dcm compression code and
 * compares the resulting shape, dtype and bytes. One test runs a table of specs whose files and
 * expected results both come from the dicom_test helpers. The other writes a tiny file through
 * DCMTK and checks that cut copies of it throw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "../support/dicom_writer.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"

namespace {

using namespace chunk_test;

// An 8-bit monochrome DICOM file of `frames` frames of rows x columns.
bytes make_dicom(Uint16 rows, Uint16 columns, int frames, const bytes& pixels)
{
    DcmFileFormat file;
    DcmDataset* d = file.getDataset();
    // A DICOM UID has at most 64 characters, so 100 bytes hold it with its terminator.
    char uid[100];
    d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    d->putAndInsertUint16(DCM_Rows, rows);
    d->putAndInsertUint16(DCM_Columns, columns);
    d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d->putAndInsertUint16(DCM_BitsAllocated, 8);
    d->putAndInsertUint16(DCM_BitsStored, 8);
    // The high bit is counted from zero, so 8 stored bits put it at 7; the two values have to
    // change together.
    d->putAndInsertUint16(DCM_HighBit, 7);
    d->putAndInsertUint16(DCM_PixelRepresentation, 0);
    d->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    d->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
    d->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
    // The output stream writes into this fixed 1 MiB block and cannot grow it, so header and
    // pixels together must fit.
    std::vector<char> buffer(1 << 20);
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    // DCMTK keeps the state of a transfer inside the objects, so a write has to stand between
    // transferInit and transferEnd.
    file.transferInit();
    EXPECT_TRUE(file.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
    file.transferEnd();
    void* written = nullptr;
    offile_off_t length = 0;
    // flushBuffer hands back a pointer into `buffer` and the count of bytes written, so the bytes
    // are copied out before `buffer` is destroyed on return.
    out.flushBuffer(written, length);
    const auto* begin = static_cast<const std::uint8_t*>(written);
    return bytes(begin, begin + length);
}

// Frames, rows, columns, then samples, in the file's row order: a pixel at
// row r and column c of frame f is read back at [f][r][c].
TEST(medical_samples, dicom_pixels_keep_frames_rows_and_columns_as_stored)
{
    using dicom_test::syntax;
    // Fields a spec does not name keep the defaults of image_spec. The last two rows tell a
    // missing frame count from a count of zero.
    const dicom_test::image_spec specs[] = {
        {.name = "one frame", .rows = 2, .columns = 3},
        {.name = "five frames", .rows = 2, .columns = 3, .frames = 5, .frame_increment_pointer = true},
        {.name = "RGB by plane, two frames, big endian 16-bit",
         .transfer = syntax::explicit_big,
         .bits = 16,
         .samples = 3,
         .planar = 1,
         .rows = 4,
         .columns = 7,
         .frames = 2,
         .frame_increment_pointer = true},
        {.name = "32-bit big endian, odd padding",
         .transfer = syntax::explicit_big,
         .bits = 32,
         .rows = 3,
         .columns = 5,
         .extra_padding = 3},
        {.name = "no number of frames",
         .rows = 3,
         .columns = 2,
         .frame_increment_pointer = true,
         .number_of_frames = false},
        {.name = "zero frames", .rows = 3, .columns = 2, .frames = 0, .frame_increment_pointer = true},
    };
    for (const auto& spec : specs) {
        SCOPED_TRACE(spec.name);
        const bytes file = dicom_test::image_file(spec);
        // The stored shape and dtype are not used.
        const nd::array a =
            chunk_format::decode_sample(file.data(), file.size(), {1}, false, 9, code(codecs::compression::dcm));
        const auto extents = dicom_test::expected_shape(spec);
        EXPECT_EQ(a.shape(), icm::shape::from_extents(extents.data(), extents.size()));
        EXPECT_EQ(a.dtype(), spec.bits == 8    ? nd::dtype::uint8
                             : spec.bits == 16 ? nd::dtype::uint16
                                               : nd::dtype::uint32);
        EXPECT_EQ(bytes_of(a), dicom_test::expected_pixels(spec));
    }
}

TEST(medical_samples, truncated_dicom_fails)
{
    const bytes file = make_dicom(2, 3, 1, pattern(6));
    // The cuts leave nothing, part of the 128-byte preamble, exactly the preamble and its 4-byte
    // DICM mark, half the file, and all but the last pixel byte.
    for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(132), file.size() / 2, file.size() - 1}) {
        const bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(cut));
        EXPECT_ANY_THROW(
            chunk_format::decode_sample(prefix.data(), prefix.size(), {1}, false, 1, code(codecs::compression::dcm)))
            << cut;
    }
}

} // namespace
