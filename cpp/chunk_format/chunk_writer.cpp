#include "chunk_format/chunk_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "chunk_format/chunk_buffers.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace chunk_format {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

// Appends `bytes` to `out` in one copy: the vector copies a range of raw
// pointers as a block, any other iterators one element at a time.
void append_bytes(byte_vector& out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

icm::shape zero_extents(std::size_t dimensions)
{
    const icm::vector<std::int64_t> zeros(dimensions, 0);
    return icm::shape(std::span<const std::int64_t>(zeros.data(), zeros.size()));
}

bool all_zero(const icm::shape& shape)
{
    return std::all_of(shape.begin(), shape.end(), [](std::int64_t e) { return e == 0; });
}

void check_storable(const icm::shape& shape)
{
    if (shape.is_dynamic()) {
        return;
    }
    for (const std::int64_t extent : shape) {
        if (extent < 0 || std::uint64_t(extent) > u32_limit) {
            throw exception("sample extent " + std::to_string(extent) + " cannot be stored in a chunk");
        }
    }
}

// The sample materialised, with its bytes; "Null array" without storage.
nd::array materialised(const nd::array& sample)
{
    if (sample.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    if (sample.is_null_value()) {
        return sample;
    }
    return nd::eval(sample);
}

// Whether the shape of an encoded sample is read from its header; the other
// compressions give it from the byte length or a fixed form.
bool shape_needs_header(codecs::compression c) noexcept
{
    switch (c) {
    case codecs::compression::nii:
    case codecs::compression::nii_gz:
    case codecs::compression::dcm:
    case codecs::compression::wav:
    case codecs::compression::mp3:
    case codecs::compression::stl:
    case codecs::compression::ply: return false;
    default: return true;
    }
}

} // namespace

void append_shape(icm::vector<shape_run>& runs, const icm::shape& shape, bool is_null, bool earlier_samples_empty)
{
    check_storable(shape);
    if (runs.empty()) {
        append_shape_run(runs, shape);
        return;
    }
    const shape_run& last = runs.back();
    if (shape.size() == last.shape.size()) {
        append_shape_run(runs, shape);
        return;
    }
    if (is_null) {
        append_shape_run(runs, zero_extents(last.shape.size()));
        return;
    }
    const bool only_empty_samples =
        runs.size() == 1 && (last.shape.empty() ? earlier_samples_empty : all_zero(last.shape));
    if (!only_empty_samples) {
        throw dimensions_mismatch(shape.size(), last.shape.size());
    }
    const shape_run widened{zero_extents(shape.size()), last.last};
    runs.back() = widened;
    append_shape_run(runs, shape);
}

void append_byte_length(icm::vector<byte_run>& runs, std::uint64_t n)
{
    append_byte_run(runs, n);
}

chunk_writer::chunk_writer(codecs::compression chunk_compression, codecs::compression sample_compression)
    : version_(chunk_version)
    , chunk_compression_(chunk_compression)
    , sample_compression_(sample_compression)
{
}

chunk_writer::~chunk_writer() = default;

void chunk_writer::expect_bytes(std::uint64_t) {}

std::vector<held_bytes> chunk_writer::take_held_bytes()
{
    return {};
}

void chunk_writer::add_samples(const nd::array& batch)
{
    const icm::shape shape = batch.shape();
    if (shape.empty()) {
        add_sample(batch);
        return;
    }
    // The appended pieces of a stack are added piece by piece, so each
    // contiguous piece takes the chunk kind's own path for whole batches
    // instead of one sample array per row.
    if (const auto stacked = nd::impl::pieces_of_stack(batch)) {
        std::uint64_t bytes = 0;
        for (const auto& piece : stacked->pieces) {
            if (!piece.is_null() && piece.is_contiguous() && nd::is_numeric(piece.dtype())) {
                bytes += piece.data().size();
            }
        }
        expect_bytes(std::min(bytes, u32_limit));
        for (const auto& piece : stacked->pieces) {
            add_samples(piece);
        }
        return;
    }
    const auto rows = static_cast<std::uint64_t>(shape[0]);
    if (const auto* list = nd::impl::rows_of_dynamic_array(batch); list != nullptr && list->size() >= rows) {
        for (std::uint64_t i = 0; i < rows; ++i) {
            add_sample((*list)[i]);
        }
        return;
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        add_sample(batch[i]);
    }
}

codecs::compression chunk_writer::chunk_compression() const
{
    return chunk_compression_;
}

codecs::compression chunk_writer::sample_compression() const
{
    return sample_compression_;
}

const std::string& chunk_writer::version() const
{
    return version_;
}

void chunk_writer::append_payload(byte_vector& out)
{
    const byte_vector payload = take_payload();
    append_bytes(out, payload);
}

void chunk_writer::append_stored(const icm::shape& shape, bool is_null, std::span<const std::uint8_t> stored)
{
    if (payload_.size() + stored.size() > u32_limit) {
        throw exception("chunk payload would reach " + std::to_string(payload_.size() + stored.size()) +
                        " bytes, more than 32-bit offsets can hold");
    }
    append_shape(shapes_, shape, is_null, payload_.empty());
    append_byte_length(byte_runs_, stored.size());
    append_bytes(payload_, stored);
}

bool chunk_writer::append_texts(const std::string_view* texts, std::uint64_t count)
{
    // An index below this leaves room for every text's entry in both tables.
    constexpr std::uint64_t last_index_bound = u32_limit - 1;
    if (count == 0) {
        return true;
    }
    std::uint64_t bytes = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        bytes += texts[k].size();
    }
    if (payload_.size() + bytes > u32_limit || (!shapes_.empty() && shapes_.back().last + count > last_index_bound) ||
        (!byte_runs_.empty() && byte_runs_.back().last + count > last_index_bound)) {
        return false;
    }
    // The first text settles the shape run (or refuses the rank as
    // append_stored would); every later one joins it.
    append_shape(shapes_, icm::shape(), false, payload_.empty());
    shapes_.back().last += count - 1;
    append_text_byte_runs(byte_runs_, texts, count);
    auto at = payload_.size();
    payload_.resize(at + bytes, boost::container::default_init);
    // Texts of one block of bytes lie one after another: each run of them is
    // copied at once rather than text by text.
    for (std::uint64_t k = 0; k < count;) {
        const char* const from = texts[k].data();
        std::size_t run = texts[k].size();
        for (++k; k < count && texts[k].data() == from + run; ++k) {
            run += texts[k].size();
        }
        if (run != 0) {
            std::memcpy(payload_.data() + at, from, run);
        }
        at += run;
    }
    return true;
}

namespace {

// Room for `more` elements past the size, at least doubling the capacity
// when it grows: many batches each expecting their own texts reserve in
// linear time, not one exact reallocation and copy per batch.
template <typename Vector>
void reserve_more(Vector& vector, std::uint64_t more)
{
    const auto wanted = vector.size() + static_cast<std::size_t>(more);
    if (wanted > vector.capacity()) {
        vector.reserve(std::max(wanted, 2 * vector.capacity()));
    }
}

} // namespace

void chunk_writer::expect_texts(std::uint64_t count, std::uint64_t bytes)
{
    // Texts of many lengths start a length run nearly each.
    reserve_more(byte_runs_, std::min(count, u32_limit));
    reserve_more(payload_, std::min(bytes, u32_limit));
}

void chunk_writer::replace_tables(icm::vector<shape_run> shapes, icm::vector<byte_run> lengths) noexcept
{
    shapes_ = std::move(shapes);
    byte_runs_ = std::move(lengths);
}

namespace impl {

uncompressed_chunk::uncompressed_chunk() : chunk_writer(codecs::compression::none, codecs::compression::none) {}

uncompressed_chunk::uncompressed_chunk(codecs::compression chunk_compression, codecs::compression sample_compression)
    : chunk_writer(chunk_compression, sample_compression)
{
}

void uncompressed_chunk::add_sample(const nd::array& sample)
{
    copy_held();
    const nd::array values = materialised(sample);
    append_stored(values.shape(), values.is_null_value(), values.data());
}

std::uint64_t uncompressed_chunk::add_text_rows(const nd::array& batch, std::uint64_t rows)
{
    const icm::shape scalar;
    std::uint64_t added = 0;
    static_cast<void>(nd::for_each_present_text_block(
        batch, 0, rows, [&](std::uint64_t, const std::string_view* texts, std::uint64_t count) {
            copy_held();
            if (added == 0 && rows > count) {
                // The first block's texts tell the size of the others well
                // enough, with a quarter more for longer ones later on; past
                // the bound the payload grows by doubling again, so that a
                // block of long texts first reserves no more than that.
                constexpr std::uint64_t most_expected_bytes = std::uint64_t{64} << 20;
                std::uint64_t bytes = 0;
                for (std::uint64_t k = 0; k < count; ++k) {
                    bytes += texts[k].size();
                }
                const auto per_row = static_cast<double>(bytes) / static_cast<double>(count) * 1.25;
                expect_texts(rows, static_cast<std::uint64_t>(
                                       std::min(per_row * static_cast<double>(rows), double{most_expected_bytes})));
            }
            if (!append_texts(texts, count)) {
                for (std::uint64_t k = 0; k < count; ++k) {
                    append_stored(scalar, false,
                                  {reinterpret_cast<const std::uint8_t*>(texts[k].data()), texts[k].size()});
                }
            }
            added += count;
        }));
    return added;
}

void uncompressed_chunk::add_samples(const nd::array& batch)
{
    const icm::shape shape = batch.shape();
    if (!shape.empty() && !batch.is_null() && batch.is_dynamic() && batch.dtype() == nd::dtype::str) {
        // Texts are stored as their bytes, read in place; rows that cannot
        // be read so (a missing row) go on row by row.
        const auto rows = static_cast<std::uint64_t>(shape[0]);
        for (auto i = add_text_rows(batch, rows); i < rows; ++i) {
            add_sample(batch[i]);
        }
        return;
    }
    if (shape.empty() || batch.is_null() || batch.is_null_value() || batch.is_dynamic() || batch.is_lazy() ||
        !batch.is_contiguous() || !nd::is_numeric(batch.dtype())) {
        chunk_writer::add_samples(batch);
        return;
    }
    const auto rows = static_cast<std::uint64_t>(shape[0]);
    const icm::shape row_shape(std::span<const std::int64_t>(shape.data() + 1, shape.size() - 1));
    std::uint64_t row_bytes = nd::dtype_size(batch.dtype());
    for (const auto extent : row_shape) {
        row_bytes *= static_cast<std::uint64_t>(extent);
    }
    const std::span<const std::uint8_t> data = batch.data();
    if (rows == 0 || data.size() != rows * row_bytes) {
        chunk_writer::add_samples(batch);
        return;
    }
    const std::uint64_t stored = stored_size();
    if (stored + data.size() > u32_limit) {
        throw exception("chunk payload would reach " + std::to_string(stored + data.size()) +
                        " bytes, more than 32-bit offsets can hold");
    }
    // The tables as the rows one by one would leave them; a failed append
    // (a rank the chunk cannot take) leaves them and the payload unchanged.
    auto shapes = shape_table();
    auto lengths = byte_positions();
    bool empty = stored == 0;
    std::uint64_t i = 0;
    for (; i < rows; ++i) {
        const auto shape_runs = shapes.size();
        const auto byte_runs = lengths.size();
        append_shape(shapes, row_shape, false, empty);
        append_byte_length(lengths, row_bytes);
        empty = empty && row_bytes == 0;
        // Once a row joins the runs of the row before, every later row joins
        // them too: the runs' last samples move to the batch's last row.
        const auto left = rows - 1 - i;
        if (i > 0 && shapes.size() == shape_runs && lengths.size() == byte_runs && row_bytes != 0 &&
            lengths.back().last + left <= u32_limit) {
            shapes.back().last += left;
            lengths.back().last += static_cast<std::uint32_t>(left);
            break;
        }
    }
    expected_bytes_ -= std::min<std::uint64_t>(expected_bytes_, data.size());
    if (payload_.empty()) {
        // The chunk's bytes are copied once, into the written chunk.
        held_.push_back(held_batch{batch, data});
        held_size_ += data.size();
        replace_tables(std::move(shapes), std::move(lengths));
        return;
    }
    reserve_payload(data.size());
    append_bytes(payload_, data);
    replace_tables(std::move(shapes), std::move(lengths));
}

std::int64_t uncompressed_chunk::payload_size() const
{
    return static_cast<std::int64_t>(stored_size());
}

byte_vector uncompressed_chunk::take_payload()
{
    copy_held();
    return std::move(payload_);
}

void uncompressed_chunk::append_payload(byte_vector& out)
{
    // Held batches and copied bytes never coexist: a copy lets the held go.
    for (const held_batch& held : held_) {
        append_bytes(out, held.bytes);
    }
    append_bytes(out, {payload_.data(), payload_.size()});
    held_.clear();
    held_size_ = 0;
    payload_ = byte_vector();
}

std::uint64_t uncompressed_chunk::stored_size() const noexcept
{
    return held_size_ + payload_.size();
}

std::span<const std::uint8_t> uncompressed_chunk::contiguous_bytes()
{
    if (held_.size() == 1) {
        return held_.front().bytes;
    }
    copy_held();
    return {payload_.data(), payload_.size()};
}

void uncompressed_chunk::expect_bytes(std::uint64_t bytes)
{
    expected_bytes_ = bytes;
}

std::vector<held_bytes> uncompressed_chunk::take_held_bytes()
{
    // Held batches and copied bytes never coexist: a copy lets the held go.
    if (held_.empty()) {
        return {};
    }
    std::vector<held_bytes> taken;
    taken.reserve(held_.size());
    for (held_batch& held : held_) {
        taken.push_back(held_bytes{held.bytes, std::move(held.batch)});
    }
    held_.clear();
    held_size_ = 0;
    return taken;
}

void uncompressed_chunk::reserve_payload(std::uint64_t more)
{
    const auto wanted = static_cast<std::size_t>(payload_.size() + more + expected_bytes_);
    if (wanted > payload_.capacity()) {
        payload_.reserve(wanted);
    }
}

void uncompressed_chunk::copy_held()
{
    if (held_.empty()) {
        return;
    }
    reserve_payload(held_size_);
    for (const held_batch& held : held_) {
        append_bytes(payload_, held.bytes);
    }
    held_.clear();
    held_size_ = 0;
}

sample_compressed_chunk::sample_compressed_chunk(codecs::compression sample_compression)
    : chunk_writer(codecs::compression::none, sample_compression)
{
}

void sample_compressed_chunk::add_sample(const nd::array& sample)
{
    const nd::array values = materialised(sample);
    const codecs::compression c = sample_compression();
    if (values.is_null_value()) {
        // A missing value is recognised by its shape alone; nothing is stored.
        append_stored(values.shape(), true, {});
        return;
    }
    if (values.dtype() == nd::dtype::bytes) {
        const std::span<const std::uint8_t> encoded = values.data();
        if (encoded.empty() && shape_needs_header(c)) {
            // No encoded bytes: there is no header to read a shape from, and
            // the sample is stored empty like a missing value.
            append_stored(values.shape(), true, {});
            return;
        }
        const icm::shape shape = c == codecs::compression::lz4 || c == codecs::compression::zlib
                                     ? values.shape()
                                     : shape_from_header(encoded.data(), encoded.size(), c);
        append_stored(shape, false, encoded);
        return;
    }
    icm::shape shape = values.shape();
    if (shape.empty()) {
        shape = icm::shape({1});
    }
    const byte_vector encoded = encode_sample(values, c);
    append_stored(shape, false, encoded);
}

std::int64_t sample_compressed_chunk::payload_size() const
{
    return static_cast<std::int64_t>(payload_.size());
}

byte_vector sample_compressed_chunk::take_payload()
{
    return std::move(payload_);
}

chunk_compressed_chunk::chunk_compressed_chunk(codecs::compression chunk_compression)
    : uncompressed_chunk(chunk_compression, codecs::compression::none)
{
}

std::int64_t chunk_compressed_chunk::payload_size() const
{
    // LZ4's worst-case bound, computed in 64 bits, plus the size prefix.
    const auto n = static_cast<std::int64_t>(stored_size());
    return n + n / 255 + 16 + 4;
}

byte_vector chunk_compressed_chunk::take_payload()
{
    const std::span<const std::uint8_t> bytes = contiguous_bytes();
    if (chunk_compression() == codecs::compression::zlib) {
        return codecs::zlib_compress(bytes.data(), bytes.size());
    }
    return codecs::lz4_compress(bytes.data(), bytes.size());
}

void chunk_compressed_chunk::append_payload(byte_vector& out)
{
    chunk_writer::append_payload(out);
}

std::vector<held_bytes> chunk_compressed_chunk::take_held_bytes()
{
    return {};
}

} // namespace impl

std::unique_ptr<chunk_writer> make_chunk_writer(codecs::compression chunk_compression,
                                                codecs::compression sample_compression)
{
    if (chunk_compression != codecs::compression::none) {
        return std::make_unique<impl::chunk_compressed_chunk>(chunk_compression);
    }
    if (sample_compression != codecs::compression::none) {
        return std::make_unique<impl::sample_compressed_chunk>(sample_compression);
    }
    return std::make_unique<impl::uncompressed_chunk>();
}

namespace {

// The chunk's version and tables, in room for them and the payload the
// writer still holds; throws when its samples would end past 32-bit offsets.
byte_vector chunk_head(chunk_writer& writer)
{
    const std::int64_t hint = writer.payload_size();
    const icm::vector<shape_run>& shapes = writer.shape_table();
    const std::uint64_t columns = shapes.empty() ? 0 : shapes.front().shape.size() + 1;
    const std::uint64_t header =
        plain_header_size(writer.version().size(), shapes.size(), columns, writer.byte_positions().size());
    byte_vector out = take_chunk_buffer(header + static_cast<std::uint64_t>(std::max<std::int64_t>(hint, 0)));
    write_plain_header(out, writer.version(), shapes, writer.byte_positions());
    // Offsets count from the chunk's first byte, also over a decompressed payload.
    const icm::vector<byte_run>& runs = writer.byte_positions();
    if (!runs.empty()) {
        const std::int64_t previous_last = runs.size() >= 2 ? std::int64_t(runs[runs.size() - 2].last) : -1;
        const std::uint64_t samples_end =
            std::uint64_t(runs.back().start) +
            std::uint64_t(runs.back().length) * run_members(runs.back().last, previous_last);
        if (out.size() + samples_end > u32_limit) {
            throw exception("chunk samples reach " + std::to_string(out.size() + samples_end) +
                            " bytes, more than 32-bit offsets can hold");
        }
    }
    return out;
}

void check_chunk_size(std::uint64_t size)
{
    if (size > u32_limit) {
        throw exception("chunk of " + std::to_string(size) + " bytes exceeds 32-bit offsets");
    }
}

} // namespace

byte_vector write_chunk_bytes(chunk_writer& writer)
{
    byte_vector out = chunk_head(writer);
    writer.append_payload(out);
    check_chunk_size(out.size());
    return out;
}

chunk_pieces write_chunk_pieces(chunk_writer& writer)
{
    // Taken first, so that the head's room is that of the tables and of any
    // payload copied.
    chunk_pieces pieces;
    pieces.held = writer.take_held_bytes();
    pieces.head = chunk_head(writer);
    writer.append_payload(pieces.head);
    std::uint64_t size = pieces.head.size();
    for (const held_bytes& held : pieces.held) {
        size += held.bytes.size();
    }
    check_chunk_size(size);
    return pieces;
}

} // namespace chunk_format
