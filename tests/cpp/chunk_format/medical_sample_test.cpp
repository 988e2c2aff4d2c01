#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>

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
    char uid[100];
    d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    d->putAndInsertUint16(DCM_Rows, rows);
    d->putAndInsertUint16(DCM_Columns, columns);
    d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d->putAndInsertUint16(DCM_BitsAllocated, 8);
    d->putAndInsertUint16(DCM_BitsStored, 8);
    d->putAndInsertUint16(DCM_HighBit, 7);
    d->putAndInsertUint16(DCM_PixelRepresentation, 0);
    d->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    d->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
    d->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
    std::vector<char> buffer(1 << 20);
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    file.transferInit();
    EXPECT_TRUE(file.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
    file.transferEnd();
    void* written = nullptr;
    offile_off_t length = 0;
    out.flushBuffer(written, length);
    const auto* begin = static_cast<const std::uint8_t*>(written);
    return bytes(begin, begin + length);
}

TEST(medical_samples, dicom_frames_are_shaped_and_flipped)
{
    struct case_t {
        int frames;
        icm::shape expected;
    };
    for (const auto& c : std::vector<case_t>{{5, {5, 3, 2, 1}}, {1, {3, 2, 1}}}) {
        bytes pixels(std::size_t(c.frames) * 6);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<std::uint8_t>(i);
        }
        const bytes file = make_dicom(2, 3, c.frames, pixels);
        // The stored shape and dtype are not used.
        const nd::array a =
            chunk_format::decode_sample(file.data(), file.size(), {1}, false, 9, code(codecs::compression::dcm));
        EXPECT_EQ(a.shape(), c.expected);
        EXPECT_EQ(a.dtype(), nd::dtype::uint8);
        // The (columns, rows) axis pair as stored, with the columns axis reversed.
        bytes expected(pixels.size());
        for (int f = 0; f < c.frames; ++f) {
            for (int col = 0; col < 3; ++col) {
                for (int row = 0; row < 2; ++row) {
                    expected[std::size_t(f * 6 + col * 2 + row)] = pixels[std::size_t(f * 6 + (2 - col) * 2 + row)];
                }
            }
        }
        EXPECT_EQ(bytes_of(a), expected) << c.frames;
    }
}

TEST(medical_samples, truncated_dicom_fails)
{
    const bytes file = make_dicom(2, 3, 1, pattern(6));
    for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(132), file.size() / 2, file.size() - 1}) {
        const bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(cut));
        EXPECT_ANY_THROW(chunk_format::decode_sample(prefix.data(), prefix.size(), {1}, false, 1,
                                                     code(codecs::compression::dcm)))
            << cut;
    }
}

} // namespace
