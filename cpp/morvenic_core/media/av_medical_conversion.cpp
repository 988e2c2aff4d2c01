/*
 * Decides which video, medical and audio values a column accepts and how the stored ones read
 * back. Failed dtype and content checks throw from the call itself, not through the returned
 * promise. Decoding leaves video as it is, decompresses medical values in media tasks unless the
 * column's compression is null, and gives empty bytes for a None in an audio column. Batches that
 * need work on their rows become one promise a row, joined in the end.
 */
#include "codecs/payload/compression.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/none_array.hpp"

// Video, audio and medical values are stored as the files the caller gives;
// only their leading bytes are looked at.
namespace morvenic_core {

namespace {

std::string_view dtype_text(const nd::array& value)
{
    return nd::dtype_name(value.dtype());
}

// A wav file ("RIFF") or an mp3 file with an ID3 tag of version 1 to 3.
bool looks_like_wav_or_mp3(std::span<const std::uint8_t> bytes) noexcept
{
    // The test below reads `bytes[3]`, so shorter input, empty input included, counts as neither
    // format.
    if (bytes.size() < 4) {
        return false;
    }
    if (impl::starts_with(bytes, "RIFF")) {
        return true;
    }
    // The byte after "ID3" is compared as a number: 3 passes, 4 fails. An mp3 file that starts
    // without the tag fails too.
    return impl::starts_with(bytes, "ID3") && bytes[3] >= 1 && bytes[3] <= 3;
}

nd::array empty_audio_sample()
{
    // This is a bytes value of length zero, not a None, so readers get the same dtype as for any
    // stored file.
    return nd::array::inline_value(nd::dtype::bytes, std::span<const std::uint8_t>{});
}

bool is_wav_or_mp3(std::uint8_t compression) noexcept
{
    return compression == compression::wav || compression == compression::mp3;
}

void test_medical_bytes(const nd::array& value, const medical_type& t)
{
    // Only a dcm column is tested; with any other compression a NIfTI file passes this point.
    if (t.compression != compression::dcm) {
        return;
    }
    const auto bytes = impl::bytes_of(value);
    // This rules out one wrong format and does not prove that the bytes are DICOM: other content
    // passes.
    if (codecs::is_nifti(bytes.data(), bytes.size())) {
        throw unexpected_input_data_for_dicom_column();
    }
}

async::promise<nd::array> decode_medical(const nd::array& value, std::uint8_t compression)
{
    // Shape and bytes are taken out first so that the task captures no reference to `value`, which
    // may be gone by the time it runs.
    auto shape = value.shape();
    auto bytes = impl::bytes_of(value);
    // The None is made with the stored value's number of dimensions and its dtype: a shape of
    // three entries gives a None of three dimensions.
    if (bytes.empty()) {
        // A None written to the column is stored without bytes and reads
        // as None; there is nothing to decode.
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(shape.size()), value.dtype()));
    }
    return impl::run_media_task([bytes = std::move(bytes), compression, shape = std::move(shape)] {
        // The decompressor is asked for uint8 whatever the dtype of the stored value, with the
        // shape that value carries.
        return decompress_sample(bytes.data(), bytes.size(), nd::dtype::uint8, compression, shape);
    });
}

} // namespace

async::promise<nd::array> media_convert_sample(nd::array value, const video_type&)
{
    // None is tested before the dtype so that it gets its own error instead of one about a wrong
    // dtype.
    if (impl::is_none(value)) {
        throw none_in_video_column();
    }
    if (value.dtype() != nd::dtype::bytes) {
        throw wrong_video_dtype(dtype_text(value));
    }
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_convert_batch(nd::array batch, const video_type& t)
{
    if (impl::is_none(batch)) {
        throw none_in_video_column();
    }
    // The dtype test in the sample overload looks at the batch as a whole, so the rows of a
    // dynamic batch are tested here. A single None row fails the entire batch.
    if (batch.is_dynamic()) {
        const std::uint64_t n = impl::row_count(batch);
        for (std::uint64_t i = 0; i < n; ++i) {
            const nd::array row = batch[i];
            if (row.is_null_value()) {
                throw none_in_video_column();
            }
            if (row.dtype() != nd::dtype::bytes) {
                throw wrong_video_dtype(dtype_text(row));
            }
        }
    }
    // The batch goes through whole, as one value; this call supplies the dtype test for batches
    // that are not dynamic.
    return media_convert_sample(std::move(batch), t);
}

async::promise<nd::array> media_decode_sample(nd::array value, const video_type&)
{
    // Nothing is decoded: the reader gets the video file's bytes.
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_decode_batch(nd::array batch, const video_type&)
{
    return impl::ready(std::move(batch));
}

async::promise<nd::array> media_convert_sample(nd::array value, const medical_type& t)
{
    // Unlike video, there is no separate error for None; the dtype alone decides at this step.
    if (value.dtype() != nd::dtype::bytes) {
        throw unexpected_medical_type_input_data(dtype_text(value));
    }
    test_medical_bytes(value, t);
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_convert_batch(nd::array batch, const medical_type& t)
{
    if (batch.dtype() != nd::dtype::bytes) {
        throw unexpected_medical_type_input_data(dtype_text(batch));
    }
    impl::check_rows_of_dynamic_batch(batch, [](const nd::array& row) {
        if (row.dtype() != nd::dtype::bytes) {
            throw unexpected_medical_type_input_data(dtype_text(row));
        }
    });
    // Row 0 stands for the whole batch in the NIfTI test, and the count keeps a batch without rows
    // from being indexed.
    if (impl::row_count(batch) > 0) {
        test_medical_bytes(batch[0], t);
    }
    return impl::ready(std::move(batch));
}

async::promise<nd::array> media_decode_sample(nd::array value, const medical_type& t)
{
    // With null compression there is nothing to decompress, so the value is returned without a
    // task.
    if (t.compression == compression::null) {
        return impl::ready(std::move(value));
    }
    return decode_medical(value, t.compression);
}

async::promise<nd::array> media_decode_batch(nd::array batch, const medical_type& t)
{
    if (t.compression == compression::null) {
        return impl::ready(std::move(batch));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Promises are added in row order. A row without bytes adds a None that is already
        // complete, the others a decoding task each.
        rows.push_back(decode_medical(batch[i], t.compression));
    }
    return impl::join_rows(std::move(rows));
}

async::promise<nd::array> media_convert_sample(nd::array value, const audio_type& t)
{
    if (value.dtype() != nd::dtype::bytes) {
        throw unexpected_audio_type_input_data(dtype_text(value));
    }
    // Either header suits either compression: a wav file passes in an mp3 column. Columns with
    // another compression skip the header test.
    if (is_wav_or_mp3(t.sample_compression) && !looks_like_wav_or_mp3(impl::bytes_of(value).span())) {
        throw unexpected_input_data_for_audio_column();
    }
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_convert_batch(nd::array batch, const audio_type& t)
{
    // A batch of dtype bytes holds files and is returned as given; every other dtype is checked
    // against the column's element type further down.
    if (batch.dtype() == nd::dtype::bytes) {
        impl::check_rows_of_dynamic_batch(batch, [](const nd::array& row) {
            if (row.dtype() != nd::dtype::bytes) {
                throw unexpected_audio_type_input_data(dtype_text(row));
            }
        });
        return impl::ready(std::move(batch));
    }
    check_batch(t.element_type, batch);
    auto coerced = coerce_batch(t.element_type, batch);
    // With null compression the coerced values are themselves the result, and no file header is
    // looked for.
    if (t.sample_compression == compression::null) {
        return impl::ready(std::move(coerced));
    }
    if (is_wav_or_mp3(t.sample_compression)) {
        // A batch without rows has no first row to carry a file header.
        const bool has_header = impl::row_count(batch) > 0 && looks_like_wav_or_mp3(impl::bytes_of(batch[0]).span());
        if (!has_header) {
            throw unexpected_input_data_for_audio_column();
        }
    }
    return impl::ready(std::move(batch));
}

// A None written to a plain audio column is stored as a sample without
// bytes, and a stored sample reads as its bytes; a None still waiting in the
// column reads as those same empty bytes, so a row does not change form when
// it is committed.
async::promise<nd::array> media_decode_sample(nd::array value, const audio_type&)
{
    if (impl::is_none(value)) {
        return impl::ready(empty_audio_sample());
    }
    return impl::ready(std::move(value));
}

async::promise<nd::array> media_decode_batch(nd::array batch, const audio_type& t)
{
    const auto n = impl::row_count(batch);
    bool any_none = false;
    // The scan stops at the first None. A batch without one is returned whole, with no promise
    // made for its rows.
    for (std::uint64_t i = 0; i < n && !any_none; ++i) {
        any_none = impl::is_none(batch[i]);
    }
    if (!any_none) {
        return impl::ready(std::move(batch));
    }
    // One None means going row by row: of three rows with a None in the middle, rows 0 and 2 keep
    // their values and row 1 becomes empty bytes.
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(media_decode_sample(batch[i], t));
    }
    return impl::join_rows(std::move(rows));
}

} // namespace morvenic_core
