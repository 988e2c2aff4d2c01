#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chunk_format/header.hpp"
#include "chunk_format/runs.hpp"
#include "codecs/payload/compression.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace chunk_format {

// Stored bytes of a chunk that lie in a batch's own buffer, with the batch
// that keeps them alive.
struct held_bytes {
    std::span<const std::uint8_t> bytes;
    nd::array owner;
};

// Builds the tables and payload of one plain chunk from a batch of samples.
// A writer is filled once, read once and destroyed; it has no locks. It may
// keep a reference to a batch's elements instead of copying them until the
// chunk is written: the batch must not change before then.
class chunk_writer {
public:
    chunk_writer(codecs::compression chunk_compression, codecs::compression sample_compression);
    chunk_writer(const chunk_writer&) = delete;
    chunk_writer& operator=(const chunk_writer&) = delete;
    virtual ~chunk_writer();

    // Appends one sample.
    virtual void add_sample(const nd::array& sample) = 0;
    // Appends each row of the batch in order; a batch without dimensions is
    // one sample, a batch of zero rows adds nothing.
    virtual void add_samples(const nd::array& batch);
    // Size hint for the payload part of the output buffer.
    virtual std::int64_t payload_size() const = 0;
    virtual codecs::compression chunk_compression() const;
    virtual codecs::compression sample_compression() const;
    virtual const std::string& version() const;
    // The stored payload.
    virtual byte_vector take_payload() = 0;
    // Appends the stored payload to `out`, consuming it as `take_payload` does.
    virtual void append_payload(byte_vector& out);
    // About `bytes` more bytes of samples are coming, in several batches: a
    // kind that copies them may make room for all at once.
    virtual void expect_bytes(std::uint64_t bytes);
    // The payload's bytes where they lie in the batches held for it, in
    // order, when the payload is those bytes as they are and nothing else;
    // the writer lets them go and its payload is then empty. Else nothing,
    // and the payload stays whole.
    virtual std::vector<held_bytes> take_held_bytes();

    [[nodiscard]] const icm::vector<shape_run>& shape_table() const noexcept { return shapes_; }
    [[nodiscard]] const icm::vector<byte_run>& byte_positions() const noexcept { return byte_runs_; }

protected:
    // Records one sample of `shape` whose stored bytes are `stored`. Refuses
    // (and leaves the writer unchanged) a payload that would reach 4 GiB.
    void append_stored(const icm::shape& shape, bool is_null, std::span<const std::uint8_t> stored);
    // Records `count` samples of no dimensions whose stored bytes are the
    // texts', as as many append_stored calls would. False, with the writer
    // unchanged, when the texts might reach a bound of the payload or of a
    // table: append_stored then says which.
    bool append_texts(const std::string_view* texts, std::uint64_t count);
    // Makes room at once for `count` more texts of about `bytes` bytes in
    // all, which append_texts would otherwise find by doubling its buffers
    // block by block: a copy of what is there and fresh pages at each step.
    // Room never written is never mapped.
    void expect_texts(std::uint64_t count, std::uint64_t bytes);
    // Puts tables built from `shape_table` and `byte_positions` in their place.
    void replace_tables(icm::vector<shape_run> shapes, icm::vector<byte_run> lengths) noexcept;

    byte_vector payload_;

private:
    std::string version_;
    codecs::compression chunk_compression_;
    codecs::compression sample_compression_;
    icm::vector<shape_run> shapes_;
    icm::vector<byte_run> byte_runs_;
};

// The writer kind for a column's compressions: chunk compression first, then
// sample compression, else uncompressed.
std::unique_ptr<chunk_writer> make_chunk_writer(codecs::compression chunk_compression,
                                                codecs::compression sample_compression);

// The stored chunk: version, tables and payload in their stored order, with
// no slack. Its room comes from `take_chunk_buffer` (chunk_buffers.hpp), so
// that a buffer handed back serves it. Consumes the writer's payload. Throws chunk_format::exception when
// the chunk would reach 4 GiB or a table value does not fit 32 bits.
byte_vector write_chunk_bytes(chunk_writer& writer);

// The stored chunk as write_chunk_bytes gives it, in pieces: `head`
// (version, tables and any payload the writer copied) followed by the bytes
// of `held`, the batches the writer held, in order. The head's room comes
// from `take_chunk_buffer`. Throws as write_chunk_bytes does.
struct chunk_pieces {
    byte_vector head;
    std::vector<held_bytes> held;
};
chunk_pieces write_chunk_pieces(chunk_writer& writer);

// Records one more sample shape. A sample whose number of dimensions differs
// from the chunk's is accepted when it is null (it is recorded with zero
// extents of the chunk's number of dimensions) and when every sample so far
// is empty (the single run takes zero extents of the new number of
// dimensions; `earlier_samples_empty` tells whether a dimensionless first
// run held bytes). Otherwise throws dimensions_mismatch; extents that a
// chunk cannot store throw chunk_format::exception. The table is unchanged
// by a failed append.
void append_shape(icm::vector<shape_run>& runs, const icm::shape& shape, bool is_null,
                  bool earlier_samples_empty = true);

// Records one more sample of n stored bytes.
void append_byte_length(icm::vector<byte_run>& runs, std::uint64_t n);

namespace impl {

// Raw bytes of each sample.
class uncompressed_chunk : public chunk_writer {
public:
    uncompressed_chunk();
    void add_sample(const nd::array& sample) override;
    // A regular batch of numbers whose bytes lie in row order is stored with
    // one copy; any other batch row by row.
    void add_samples(const nd::array& batch) override;
    std::int64_t payload_size() const override;
    byte_vector take_payload() override;
    // Copies the samples' bytes straight from a held batch.
    void append_payload(byte_vector& out) override;
    // Notes how many bytes the batches that follow bring, so that a payload
    // they are copied into grows once instead of at every doubling.
    void expect_bytes(std::uint64_t bytes) override;
    // The held batches' bytes, which are the whole payload while held.
    std::vector<held_bytes> take_held_bytes() override;

protected:
    uncompressed_chunk(codecs::compression chunk_compression, codecs::compression sample_compression);

    // The number of stored bytes so far, held or copied.
    [[nodiscard]] std::uint64_t stored_size() const noexcept;
    // The samples' bytes in stored order in one block: a single held
    // batch's own, else the payload's, into which several held batches are
    // copied first.
    [[nodiscard]] std::span<const std::uint8_t> contiguous_bytes();

private:
    // A batch kept instead of a copy of its bytes (`bytes`, which it owns).
    struct held_batch {
        nd::array batch;
        std::span<const std::uint8_t> bytes;
    };

    // Copies the held batches' bytes into the payload and lets them go.
    void copy_held();
    // Makes room in the payload for `more` bytes and the ones still expected.
    void reserve_payload(std::uint64_t more);
    // Stores the texts of the batch's first rows read in place, block by
    // block, up to the first block holding a row that cannot be read so;
    // the number of rows stored.
    std::uint64_t add_text_rows(const nd::array& batch, std::uint64_t rows);

    // Batches that are the whole payload so far, in order, kept until the
    // chunk is written (their bytes then copied once, straight into it) or
    // a sample that is not such a batch follows.
    icm::vector<held_batch> held_;
    std::uint64_t held_size_ = 0;
    // Bytes announced by expect_bytes and not stored yet.
    std::uint64_t expected_bytes_ = 0;
};

// Each sample encoded by the sample compression, or kept as it is when it
// arrives encoded (dtype bytes).
class sample_compressed_chunk : public chunk_writer {
public:
    explicit sample_compressed_chunk(codecs::compression sample_compression);
    void add_sample(const nd::array& sample) override;
    std::int64_t payload_size() const override;
    byte_vector take_payload() override;
};

// Raw bytes of each sample, the whole payload compressed at once: zlib for
// compression::zlib, LZ4 for any other identifier.
class chunk_compressed_chunk : public uncompressed_chunk {
public:
    explicit chunk_compressed_chunk(codecs::compression chunk_compression);
    std::int64_t payload_size() const override;
    byte_vector take_payload() override;
    // The compressed payload, never the raw bytes.
    void append_payload(byte_vector& out) override;
    // Nothing: the held bytes are compressed.
    std::vector<held_bytes> take_held_bytes() override;
};

} // namespace impl

} // namespace chunk_format
